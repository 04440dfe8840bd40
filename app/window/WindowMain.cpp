// Sorvel with its window: the status item, the main window and the settings.
// One instance per user; a second launch shows the running one's window, says
// so on its standard output and exits.

#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/NetworkInterfaces.h"
#include "platform/StopSignals.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "shell/AlertPresenter.h"
#include "shell/AppDelegate.h"
#include "shell/AudioHandlerEngine.h"
#include "shell/AudioHardwareDeviceQuery.h"
#include "shell/HalvekServicesAdapter.h"
#include "shell/LoginItems.h"
#include "shell/PackageManagerUpdater.h"
#include "shell/QtMainQueue.h"
#include "shell/IncomingTableAdapter.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/OutgoingTableAdapter.h"
#include "shell/RemoteTableAdapter.h"
#include "shell/SingleInstance.h"
#include "shell/TableAlertSheets.h"
#include "shell/ZRSApplication.h"
#include "tables/IncomingTableController.h"
#include "tables/OutgoingTableController.h"
#include "tables/RemoteTableController.h"

#include <QDesktopServices>
#include <QTimer>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace sorvel;
    // First of all, so that a stop asked at any moment of start-up is kept.
    platform::StopSignals::install(platform::StopSignals::kGracePeriod);
    if (sodium_init() < 0)
        platform::logLine("Well heck");

    ZRSApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    QtMainQueue mainQueue;
    platform::MainQueue::install(&mainQueue);

    SingleInstance instance;
    if (!instance.becomePrimary()) {
        // Whoever started this one learns where the station is, in one line.
        platform::MainQueue::install(nullptr);
        if (!instance.runningWindowShown()) {
            platform::logLine("Sorvel is already running but did not take the request to show its window");
            platform::flushLog();
            return 1;
        }
        std::printf("%s\n", SingleInstance::alreadyRunningNotice());
        std::fflush(stdout);
        return 0;
    }

    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    MessageBoxAlertPresenter alerts;
    PackageManagerUpdater updater(alerts);
    XdgAutostartLoginItems loginItems = XdgAutostartLoginItems::forCurrentUser();
    TableAlertSheets tableAlerts(alerts);
    RemoteTableController remoteController(defaults, tableAlerts);
    RemoteTableAdapter remoteTable(remoteController);
    IncomingTableController incomingController(defaults, tableAlerts);
    IncomingTableAdapter incomingTable(incomingController);
    OutgoingTableController outgoingController(defaults, tableAlerts);
    OutgoingTableAdapter outgoingTable(outgoingController);
    AudioHardwareDeviceQuery audioDevices(platform::AudioHardware::shared());

    ShellDependencies dependencies;
    dependencies.defaults = &defaults;
    dependencies.audioDevices = &audioDevices;
    dependencies.listNetworkInterfaces = [] { return platform::listNetworkInterfaces(); };
    dependencies.loginItems = &loginItems;
    dependencies.alerts = &alerts;
    dependencies.updater = &updater;
    dependencies.incomingTable = &incomingTable;
    dependencies.outgoingTable = &outgoingTable;
    dependencies.remoteTable = &remoteTable;
    dependencies.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    dependencies.makeEngine = [](AudioDelegateProtocol& engineDelegate) -> std::unique_ptr<EngineControl> {
        return std::make_unique<AudioHandlerEngine>(engineDelegate);
    };
    // The service clients are made during start-up, once the delegate exists.
    AppDelegate* madeDelegate = nullptr;
    dependencies.makeServices = [&madeDelegate, &alerts, &defaults]() -> std::unique_ptr<HalvekServices> {
        return std::make_unique<HalvekServicesAdapter>(*madeDelegate, alerts, defaults);
    };
    AppDelegate delegate(std::move(dependencies));
    madeDelegate = &delegate;
    updater.setWindow(delegate.window());
    remoteTable.setInterface(delegate.mainInterface().remoteTables);
    incomingTable.setInterface(delegate.mainInterface().incomingTables);
    outgoingTable.setInterface(delegate.mainInterface().outgoingTables);

    QObject::connect(&instance, &SingleInstance::showRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });

    // A stop that came while the tables loaded ends here, before the launch.
    if (platform::StopSignals::stopRequested()) {
        platform::MainQueue::install(nullptr);
        platform::flushLog();
        return 0;
    }
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    // A termination signal stops audio and ends the process without the
    // confirmation: nobody is there to answer it. The stop is queued behind
    // the launch, and a stop that comes before the event loop runs waits in
    // its queue. A loop blocked for good is ended by the grace period.
    platform::StopSignals::setStopAction([&delegate] {
        QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.shutdownAndTerminate(); },
                                  Qt::QueuedConnection);
    });
    const int result = application.exec();
    platform::StopSignals::setStopAction({});
    if (delegate.audioAbandoned()) {
        // Audio did not stop in time and a thread is still inside the engine
        // or the audio server's library: no clean-up may wait for it.
        platform::flushLog();
        std::_Exit(result);
    }
    platform::MainQueue::install(nullptr);
    platform::flushLog();
    return result;
}
