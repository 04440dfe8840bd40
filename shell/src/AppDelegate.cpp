// AppDelegate: construction, start-up, timers, showing the window, quit,
// About, updates and the manual. The views, settings, engine bridge and
// configuration file parts are in the AppDelegate*.cpp files beside this one.

#include "shell/AppDelegate.h"

#include "platform/SystemLog.h"
#include "services/HalvekServiceSettings.h"
#include "shell/AboutWindowController.h"
#include "shell/AlertPresenter.h"
#include "shell/EngineControl.h"
#include "shell/GeneralView.h"
#include "shell/HalvekServices.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/LogPane.h"
#include "shell/MicrophoneAuthorization.h"
#include "shell/NamedImages.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/SavedGeometry.h"
#include "shell/ShellText.h"
#include "shell/SoftwareUpdater.h"
#include "shell/StatusMenu.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <chrono>
#include <future>
#include <thread>

namespace sorvel {

using ShellText::localized;

// Takes over the dependencies, fills the optional ones that have a default, wires the window and
// the controls, and creates the timers. No timer is started here and no engine exists yet:
// buildStatusMenu starts the tray check, startSorvelSession makes the engine and starts the
// housekeeping and meter timers, and the two single-shot timers run only on demand.
AppDelegate::AppDelegate(ShellDependencies deps, QObject* parent)
    : QObject(parent), dependencies(std::move(deps)), ui(MainInterface::load()),
      preferences(std::make_shared<Preferences>())
{
    // Only the clock, the tray query and the terminate call get a default, because they are used
    // later without a test. Other dependencies, such as the tables, the updater and the factories,
    // may stay empty and are tested before use. The alerts dependency has neither a default nor a
    // test, so the caller must supply it.
    if (!dependencies.clock)
        dependencies.clock = &platform::MonotonicClock::shared();
    if (!dependencies.statusItemAvailable)
        dependencies.statusItemAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!dependencies.terminate)
        dependencies.terminate = [] { QCoreApplication::exit(0); };

    ui.window->setKeyboardDelegate(this);
    ui.window->setShouldClose([this] { return windowShouldClose(); });
    ui.window->installEventFilter(this);
    for (QAction* item : ui.toolbarItems)
        connect(item, &QAction::triggered, this, [this, item] { switchView(item); });
    connectControls();

    // The interval is multiplied before the cast, so a fractional period survives: 0.25 s gives
    // 250 ms, whereas casting first would give 0.
    housekeepingTimer = new QTimer(this);
    housekeepingTimer->setInterval(static_cast<int>(kHousekeepingSeconds * 1000));
    connect(housekeepingTimer, &QTimer::timeout, this, &AppDelegate::quornbawdb);
    meterTimer = new QTimer(this);
    meterTimer->setInterval(static_cast<int>(kMeterSeconds * 1000));
    connect(meterTimer, &QTimer::timeout, this, &AppDelegate::updateSignalMeters);
    // Single shot and restarted by eventFilter on each resize, so windowDidEndLiveResize runs
    // once, after the size has stayed unchanged for the whole interval.
    liveResizeTimer = new QTimer(this);
    liveResizeTimer->setSingleShot(true);
    liveResizeTimer->setInterval(kLiveResizeEndMilliseconds);
    connect(liveResizeTimer, &QTimer::timeout, this, &AppDelegate::windowDidEndLiveResize);
    // Gives the window manager time to place and size a window that was just shown. When the time
    // is up, the size the window has then is taken as the settled one.
    settleTimer = new QTimer(this);
    settleTimer->setSingleShot(true);
    settleTimer->setInterval(kSettleMilliseconds);
    connect(settleTimer, &QTimer::timeout, this, [this] { settledSize = ui.window->size(); });
    trayCheckTimer = new QTimer(this);
    trayCheckTimer->setInterval(kTrayCheckMilliseconds);
    connect(trayCheckTimer, &QTimer::timeout, this, &AppDelegate::placeStatusMenu);

    // A filter on the application object sees the events of the objects in the main thread, not
    // only its own, which is why eventFilter has to test the watched object before it acts.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
}

AppDelegate::~AppDelegate()
{
    // Members are destroyed before the QObject base would drop the filter by itself, so it is
    // removed explicitly; otherwise application events could reach eventFilter while its members
    // are going away.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
    // The engine reports to this object; it goes first.
    engine.reset();
}

// First stage of start-up: resets the state, sizes and shows the window with a busy indicator, and
// leaves the slower work to deferredLaunchSetup. The session itself starts only at the end of that
// second stage, in finishInitialization.
void AppDelegate::applicationDidFinishLaunching()
{
    // The spacer may stretch from 1 to 2000 pixels in width while its height stays fixed at 1.
    ui.flexibleSpace->setMinimumSize(1, 1);
    ui.flexibleSpace->setMaximumSize(2000, 1);

    resizing = false;
    terminateGranted = false;
    // While this is false, audioLog does not mark the Log button, so lines written during start-up
    // raise no flag.
    initCompleted = false;
    backupNeeded = false;
    quitAfterBackup = false;
    statusForMonitor = 0;
    // Zero means "report at the next housekeeping tick", so the first tick after start-up sends a
    // status if monitoring is enabled.
    lastMonitor = 0;
    lastSave = now();
    viewTag = MainInterface::General;
    firstAppearance = true;

    ui.contentView->setCurrentWidget(ui.generalView);
    // The computed rectangle includes the window frame, but resize() expects the size without it,
    // hence the conversion.
    const QRect frame = newFrameForNewContentView_withTag(ui.generalView, MainInterface::General);
    ui.window->resize(clientRectForFrame(frame).size());
    applyResizableState(MainInterface::General);
    validateToolbarItems();

    getNetworkStuff();
    fillAudioDevices();
    buildStatusMenu();
    ui.initializationProgress->setRange(0, 0);   // busy
    ui.initializationProgressItem->setVisible(true);
    showWindow();
    // Queued, so control returns to the event loop first and the window can appear with its busy
    // indicator before the longer setup occupies this thread.
    QMetaObject::invokeMethod(this, [this] { deferredLaunchSetup(); }, Qt::QueuedConnection);
}

// Second stage of start-up. The order matters: the stored geometry is migrated before split
// positions are read, the remotes are loaded before the tables receive them, and the configuration
// is loaded before the session can create an engine.
void AppDelegate::deferredLaunchSetup()
{
    // Geometry stored by an earlier layout is discarded once: the current version is stored first,
    // so the next start skips the reset.
    if (SavedGeometry::needsMigration(*dependencies.defaults)) {
        SavedGeometry::storeCurrentVersion(*dependencies.defaults);
        resetWindowSizes();
    }
    // The minimum sizes come from the designed size kept as a property on each view, not from the
    // size the view happens to have now.
    minRemote = ui.remoteView->property(MainInterface::kDesignedSizeProperty).toSize();
    minIncoming = ui.sourceView->property(MainInterface::kDesignedSizeProperty).toSize();
    minOutgoing = ui.destinationView->property(MainInterface::kDesignedSizeProperty).toSize();
    restoreSplitPositions();

    if (dependencies.makeServices)
        halvekServices = dependencies.makeServices();
    loadRemotes();
    if (dependencies.incomingTable) {
        // The readable flag is handed over before the list, so the table already knows whether the
        // list could be read when it receives it.
        dependencies.incomingTable->setRemoteListReadable(remoteListReadable);
        dependencies.incomingTable->initializeController_withDelegate_withRemoteList(*this, remoteList);
    }
    if (dependencies.outgoingTable) {
        dependencies.outgoingTable->setRemoteListReadable(remoteListReadable);
        dependencies.outgoingTable->initializeController_withDelegate_withRemoteList(*this, remoteList);
    }
    if (dependencies.remoteTable)
        dependencies.remoteTable->initializeController_withDelegate(*this);
    loadConfig();
    setDockStatus();
    ui.initializationProgress->setRange(0, 1);
    ui.initializationProgressItem->setVisible(false);
    finishInitialization();
}

// Starts the session only once audio input is permitted. Without a microphone dependency there is
// nothing to ask and the session starts at once; a refusal ends in an alert whose answer quits the
// application.
void AppDelegate::finishInitialization()
{
    MicrophoneAuthorization* microphone = dependencies.microphone;
    if (!microphone) {
        startSorvelSession();
        return;
    }

    const auto refuse = [this](bool restricted) {
        Alert alert;
        alert.style = Alert::Style::Critical;
        alert.messageText = restricted ? localized("Access to Audio Input Devices Restricted")
                                       : localized("Access to Audio Input Devices Denied");
        alert.informativeText =
            localized("Without access to Audio Input devices, Sorvel cannot function properly.") + "\n\n"
            + (restricted ? localized("The current OSX user does not have permission to access input audio devices.")
                          : localized("To allow access, go to System Preferences - Security & Privacy - Microphone "
                                      "and allow access."))
            + "\n\n" + localized("Sorvel will now exit.");
        alert.buttons = {localized("OK")};
        // Termination is granted here without the confirmation in killOurself, and whichever
        // button index comes back is ignored: no engine has been created at this point, so there
        // is no audio to stop.
        showAlertSheet(alert, [this](int) {
            terminateGranted = true;
            dependencies.terminate();
        });
    };

    switch (microphone->authorizationStatus()) {
    case MicrophoneAuthorization::Status::NotDetermined: {
        // The user may answer long after this method has returned, so the callback holds a guarded
        // pointer instead of relying on this object still being there. The call is posted to the
        // application object for the same reason.
        QPointer<AppDelegate> self(this);
        microphone->requestAccess([self, refuse](bool granted) {
            // The answer may come on any thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, refuse, granted] {
                    // Tested on the main thread, where this object lives. It must come before
                    // refuse, which carries a plain pointer to the same object.
                    if (!self)
                        return;
                    if (granted)
                        self->startSorvelSession();
                    else
                        refuse(false);
                },
                Qt::QueuedConnection);
        });
        break;
    }
    case MicrophoneAuthorization::Status::Restricted:
        refuse(true);
        break;
    case MicrophoneAuthorization::Status::Denied:
        refuse(false);
        break;
    case MicrophoneAuthorization::Status::Authorized:
        startSorvelSession();
        break;
    }
}

// Last stage of start-up, reached only with permission or without a microphone dependency. The
// timers start even when no engine could be made; the methods they call cope with a null engine.
void AppDelegate::startSorvelSession()
{
    if (dependencies.updater)
        dependencies.updater->start();
    if (dependencies.makeEngine) {
        engine = dependencies.makeEngine(*this);
        // The concealment switch is not stored: the engine starts with what
        // the check box shows.
        if (engine)
            engine->enableMagic(ui.generalView->jitterConceal->isChecked());
    }
    // From here on, new log lines may mark the Log button.
    initCompleted = true;
    housekeepingTimer->start();
    meterTimer->start();
}

// Housekeeping tick with two independent jobs: uploading a pending backup once the configuration
// has been quiet for a while, and sending the monitoring status at intervals.
void AppDelegate::quornbawdb()
{
    const double time = now();
    // The delay counts from lastSave, which each change of remotes, sources or destinations
    // renews, so a burst of edits leads to one upload. With a delay of 30 s and changes at 100 and
    // 120, a tick at 140 sees 20 and waits, and a tick at 151 sees 31 and uploads.
    if (backupNeeded && time - lastSave > kBackupDelaySeconds && preferences->enableOnlineBackup()) {
        backupNeeded = false;
        const ConfigurationDictionary dictionary = createSaveDictionary();
        if (halvekServices)
            halvekServices->halvekBackupToCloud(dictionary);
    }

    const double stamp = lastMonitor.load();
    // Zero bypasses the interval; the engine reports store it when the status changes. Otherwise,
    // with an interval of 60 s and a stamp of 100, a tick at 160 still returns and one at 161 goes
    // on.
    if (stamp != 0 && time - stamp <= kMonitorIntervalSeconds)
        return;
    // Stamped even when monitoring is off, so after it is switched on the first report can take up
    // to one interval, unless a status change resets the stamp.
    lastMonitor = time;
    if (preferences->enableMonitoring() && halvekServices)
        halvekServices->sendStatusToMonitor(statusForMonitor.load());
}

// Refreshes only the table whose view is showing, so hidden meters cost no engine query. The
// incoming table is merely told to update; for the outgoing table the peaks are fetched here and
// passed along.
void AppDelegate::updateSignalMeters()
{
    if (!engine)
        return;
    if (viewTag == MainInterface::Incoming) {
        if (dependencies.incomingTable)
            dependencies.incomingTable->updateSignalMeters();
    } else if (viewTag == MainInterface::Outgoing) {
        // Zeroed, so a channel the engine does not fill shows as silent instead of as leftover
        // memory.
        float peaks[EngineControl::kPeakChannelCount] = {};
        engine->getMaxSignalsForCapture(peaks);
        if (dependencies.outgoingTable)
            dependencies.outgoingTable->updateSignalMeters(peaks);
    }
}

// Used for the first display and for each later request to bring the window forward. Only the
// first call centres the window; later calls leave it where the user put it.
void AppDelegate::showWindow()
{
    KeyboardHandlerWindow* window = ui.window.get();
    if (firstAppearance) {
        platform::logLine("First Appearance Display");
        if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
            QRect frame = window->frameGeometry();
            // Centres the outer frame, not the client area: an 800 x 600 frame in an available
            // area of 1920 x 1040 starting at 0,0 goes to 560,220.
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        window->show();
        window->raise();
        window->activateWindow();
        // No control starts with the keyboard focus.
        window->setFocus(Qt::OtherFocusReason);
        firstAppearance = false;
    } else {
        platform::logLine("Successive Appearance Display");
    }
    // A minimised window is brought back as it was before (maximised or not):
    // without a taskbar entry nothing else could restore it.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

// Returns false in both cases, so the window is not closed by the toolkit. With a tray icon it is
// hidden and audio continues; without one, closing is treated as a request to quit.
bool AppDelegate::windowShouldClose()
{
    platform::logLine("Trying to close window");
    // Queued, so the modal confirmation does not run inside the handling of the close event.
    if (!menuInTray) {
        // Hidden, the window could only come back through a second launch.
        QMetaObject::invokeMethod(this, [this] { killOurself(); }, Qt::QueuedConnection);
        return false;
    }
    ui.window->hide();
    return false;
}

// Moves the menu between the tray and the toolbar button as the tray comes and goes. A timer calls
// it repeatedly, so it returns at once when nothing has changed.
void AppDelegate::placeStatusMenu()
{
    const bool available = dependencies.statusItemAvailable();
    if (available == menuInTray)
        return;
    menuInTray = available;
    if (trayIcon)
        trayIcon->setVisible(available);
    ui.statusMenuButtonItem->setVisible(!available);
    // The window keeps a taskbar entry while there is no tray.
    setDockStatus();
    // Without the firstAppearance test, the call from buildStatusMenu during start-up would show
    // the window too early on a system without a tray.
    if (!available && !ui.window->isVisible() && !firstAppearance)
        showWindow();   // the tray it was reached by went away
}

bool AppDelegate::applicationShouldHandleReopen()
{
    showWindow();
    return true;
}

// Asks for confirmation, then quits directly or after a last upload. The window is shown first, as
// the request may come from the tray while it is hidden.
void AppDelegate::killOurself()
{
    showWindow();
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = localized("Exit Sorvel");
    alert.informativeText = localized("You are about to close Sorvel, which will stop all audio");
    alert.buttons = {localized("Cancel"), localized("OK")};
    // The answer is an index into the buttons: 0 is Cancel and 1 is OK. Anything but 1, including
    // a dialog dismissed in some other way, keeps the application running.
    if (dependencies.alerts->runModal(alert) != 1) {
        terminateGranted = false;
        return;
    }

    const std::string accountKey = HalvekServiceSettings(*dependencies.defaults).accountKey();
    // The quit waits for an upload only if one is pending, the user enabled backups, an account
    // key is set and the services exist. If one of these is missing, it goes straight on to the
    // shutdown.
    if (backupNeeded && preferences->enableOnlineBackup() && !accountKey.empty() && halvekServices) {
        // The upload's result finishes the quit (shutdownAndTerminate).
        backupNeeded = false;
        quitAfterBackup = true;
        halvekServices->halvekBackupToCloud(createSaveDictionary());
        return;
    }
    shutdownAndTerminate();
}

// Stops the audio within a bounded time and then terminates. It blocks the calling thread for at
// most kShutdownDeadlineSeconds.
void AppDelegate::shutdownAndTerminate()
{
    if (engine) {
        // Stopping waits for the engine's queue, and a device call on that
        // queue may never return (an audio server that died under it): the
        // wait is done on a thread of its own, and the quit does not depend
        // on its end.
        auto stopped = std::make_shared<std::promise<void>>();
        // The promise is shared with the thread, because after a timeout this method returns while
        // the thread may still set the value.
        std::future<void> done = stopped->get_future();
        std::thread([target = engine.get(), stopped] {
            target->shutdownAudioHandler();
            stopped->set_value();
        }).detach();
        // If the engine stops in time it stays owned here and the destructor destroys it.
        // Destroying it after a timeout would pull it from under the thread still running in it,
        // so ownership is given up instead.
        if (done.wait_for(std::chrono::duration<double>(kShutdownDeadlineSeconds)) != std::future_status::ready) {
            platform::logFormat("Audio did not stop within %.0f s; quitting without it", kShutdownDeadlineSeconds);
            // Its thread still runs in it: the engine is never destroyed.
            [[maybe_unused]] EngineControl* abandoned = engine.release();
            engineAbandoned = true;
        }
    }
    // Set before the call, so that a quit event raised by terminating passes
    // applicationShouldTerminate instead of asking the user again.
    terminateGranted = true;
    dependencies.terminate();
}

// Gate for quit requests from outside, such as the session ending. An ungranted request is refused
// and turned into the confirmation dialog, queued so that it runs after the quit event has been
// dealt with.
bool AppDelegate::applicationShouldTerminate()
{
    if (terminateGranted)
        return true;
    QMetaObject::invokeMethod(this, [this] { killOurself(); }, Qt::QueuedConnection);
    return false;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true swallows the event. The result is therefore inverted: a quit that may not
    // proceed is filtered out.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        return !applicationShouldTerminate();
    if (watched == ui.window.get()) {
        if (event->type() == QEvent::Show) {
            // A window shown again may be placed and sized anew by the window manager.
            beginSettling();
        } else if (event->type() == QEvent::Resize && !resizing) {
            // Soon after a show, a new size is the window manager's doing and is just recorded.
            // Later ones count as the user's, and matter only in the three table views. The
            // resizing flag keeps size changes made by the program itself out of both paths.
            if (settleTimer->isActive())
                settledSize = static_cast<QResizeEvent*>(event)->size();
            else if (viewTag == MainInterface::Remotes || viewTag == MainInterface::Incoming
                     || viewTag == MainInterface::Outgoing)
                liveResizeTimer->start();
        }
    }
    return QObject::eventFilter(watched, event);
}

// Builds one menu and gives it to both the tray icon and the toolbar button; placeStatusMenu
// decides which of the two is visible.
void AppDelegate::buildStatusMenu()
{
    menu = StatusMenu::build();
    // Looks the action up by its command name, so these strings must match the names used by
    // StatusMenu::build.
    const auto bind = [this](const char* command, auto handler) {
        connect(StatusMenu::action(*menu, command), &QAction::triggered, this, handler);
    };
    bind("about", [this] { about(); });
    bind("showWindow", [this] { showWindow(); });
    bind("showManual", [this] { showManual(); });
    bind("exportConfig", [this] { exportConfig(); });
    bind("importConfig", [this] { importConfig(); });
    bind("importConfigFromCloud", [this] {
        if (halvekServices)
            halvekServices->importConfigFromCloud();
    });
    bind("checkUpdates", [this] { checkUpdates(); });
    bind("doCheckPortForwarding", [this] {
        if (halvekServices)
            halvekServices->doCheckPortForwarding();
    });
    bind("killOurself", [this] { killOurself(); });
    restoreFileItem = StatusMenu::action(*menu, "importConfig");
    restoreCloudItem = StatusMenu::action(*menu, "importConfigFromCloud");
    portCheckItem = StatusMenu::action(*menu, "doCheckPortForwarding");

    trayIcon = new QSystemTrayIcon(NamedImages::imageNamed("statusIcon"), this);
    trayIcon->setObjectName("statusItem");
    trayIcon->setToolTip(localized("Sorvel"));
    trayIcon->setContextMenu(menu.get());
    // A plain click opens the menu at the pointer; the context menu set above already covers the
    // other button.
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu->popup(QCursor::pos());
    });
    ui.statusMenuButton->setMenu(menu.get());
    // Setting the opposite of the real state defeats the early return in placeStatusMenu, so its
    // first call does apply the placement.
    menuInTray = !dependencies.statusItemAvailable();   // differs: placed below
    placeStatusMenu();
    trayCheckTimer->start();
}

// Does not wait for the answer: the completion runs later with the index of the button, so what it
// captures must still be valid by then.
void AppDelegate::showAlertSheet(const Alert& alert, std::function<void(int)> completion)
{
    dependencies.alerts->beginSheet(ui.window.get(), alert, [this, completion = std::move(completion)](int button) {
        // The application comes to the front before the answer is handled.
        ui.window->raise();
        ui.window->activateWindow();
        completion(button);
    });
}

void AppDelegate::about()
{
    showWindow();
    // The controller is kept after its first use, so a second request brings the same window
    // forward instead of opening another.
    if (aboutController) {
        aboutController->centerWindow(ui.window.get());
        aboutController->show();
        aboutController->raise();
        aboutController->activateWindow();
        return;
    }
    aboutController = std::make_unique<AboutWindowController>();
    aboutController->centerWindow(ui.window.get());
    aboutController->show();
    // It takes the keyboard, so that Escape closes it.
    aboutController->activateWindow();
}

void AppDelegate::checkUpdates()
{
    showWindow();
    if (dependencies.updater)
        dependencies.updater->checkForUpdatesByUser();
}

void AppDelegate::showManual()
{
    // The manual lives on the online service; when it cannot be reached
    // from here the user is told where it is and why it did not open.
    const auto baseURL = HalvekServiceSettings(*dependencies.defaults).halvekServiceBaseURL();
    // A missing base URL carries the reason in its problem field, which goes into the alert
    // together with the manual's path.
    if (!baseURL) {
        showWindow();
        showAlertSheet(Alert::localized(Alert::Style::Warning, "Documentation",
                                        ShellText::format(localized("The manual (%@) is read from the online "
                                                                    "service.\n\nOnline services are not configured: "
                                                                    "%@"),
                                                          {QString::fromLatin1(kManualPath),
                                                           QString::fromStdString(baseURL.problem)}),
                                        {"OK"}),
                       [](int) {});
        return;
    }
    const QUrl url(QString::fromStdString(baseURL.value) + QString::fromLatin1(kManualPath));
    // No opener and an opener that reports failure are treated alike: the user gets the full
    // address to open by hand.
    if (dependencies.openUrl && dependencies.openUrl(url))
        return;
    showWindow();
    showAlertSheet(Alert::localized(Alert::Style::Warning, "Documentation",
                                    ShellText::format(localized("The manual is at %@, but no program to open it "
                                                                "is installed."),
                                                      {url.toString()}),
                                    {"OK"}),
                   [](int) {});
}

} // namespace sorvel
