/*
 * Connects the Halvek page, the service clients and the application, so that they meet through
 * interfaces instead of knowing one another. Requests from the application go to the page objects
 * or the clients; the page objects call back here, either as their host, which leads to the
 * application, or as their client operations, which lead to the monitor, backup and port check.
 * The clients in turn are given the page-side objects that receive their results. These links make
 * construction and destruction order matter.
 */
#include "shell/HalvekServicesAdapter.h"

#include "servicepages/HalvekPage.h"
#include "servicepages/HalvekServiceResults.h"
#include "servicepages/HalvekView.h"
#include "servicepages/PortForwardingCheck.h"
#include "services/CheckPortForwarding.h"
#include "services/HalvekMonitor.h"
#include "services/HalvekServiceSettings.h"
#include "services/ZRMHalvekBackupToCloud.h"
#include "shell/AlertPresenter.h"
#include "shell/AppDelegate.h"
#include "shell/KeyboardHandlerWindow.h"

#include <QVBoxLayout>

namespace sorvel {

// The page objects are built first because the clients receive pointers or references to them.
// While they are being built the clients do not exist yet, so a page object must not call a client
// operation from its constructor. The application, alerts and defaults are kept by reference and
// must outlive this object.
HalvekServicesAdapter::HalvekServicesAdapter(AppDelegate& application, AlertPresenter& alerts,
                                             platform::UserDefaults& defaults,
                                             std::shared_ptr<platform::HttpsClient> httpsClient)
    : application(application), alerts(alerts), defaults(defaults)
{
    // The main interface must already exist, since its placeholder widget becomes the parent of
    // the view.
    QWidget* container = application.mainInterface().halvekView;
    halvekView = new HalvekView(container);
    // A widget can have just one layout, so an existing one is reused. A new layout given the
    // container as parent installs itself there.
    if (!container->layout()) {
        auto* layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    container->layout()->addWidget(halvekView);

    // Two names for this same object, one for each role, make plain which interface the
    // constructors below are given.
    HalvekPageHost& host = *this;
    HalvekClientOperations& operations = *this;
    halvekPage = std::make_unique<HalvekPage>(*halvekView, host, operations);
    serviceResults = std::make_unique<HalvekServiceResults>(*halvekPage, host, operations);
    portForwardingCheck = std::make_unique<PortForwardingCheck>(host, operations);

    // The HTTPS client is shared by the port check and the backup; the monitor is not given it.
    portForwarding = std::make_unique<CheckPortForwarding>(portForwardingCheck.get(), defaults, httpsClient);
    backupToCloud = std::make_unique<ZRMHalvekBackupToCloud>(serviceResults.get(), defaults, httpsClient);
    monitor = std::make_unique<HalvekMonitor>(*serviceResults, defaults);
}

HalvekServicesAdapter::~HalvekServicesAdapter()
{
    // The reverse of the construction order: clients go before the objects they report to, and
    // those before the page and its view. Left to the members' own destruction, the view would be
    // deleted first, here in the body, while the page still referred to it.
    monitor.reset();
    backupToCloud.reset();
    portForwarding.reset();
    portForwardingCheck.reset();
    serviceResults.reset();
    halvekPage.reset();
    // The container may have deleted its child view already; the guarded pointer is then null and
    // the delete does nothing.
    delete halvekView.data();
}

// ---- HalvekServices ------------------------------------------------------------

void HalvekServicesAdapter::halvekBackupToCloud(const ConfigurationDictionary& dictionary)
{
    backupToCloud->halvekBackupToCloud(dictionary);
}

void HalvekServicesAdapter::sendStatusToMonitor(int32_t status)
{
    monitor->sendStatusToMonitor(status);
}

void HalvekServicesAdapter::importConfigFromCloud()
{
    // Without a configured service the request would go nowhere: the user
    // is told why instead of seeing nothing happen.
    if (const std::string problem = onlineBackupProblem(); !problem.empty()) {
        // The main window is brought up first because the sheet is attached to it.
        showWindow();
        beginSheet(Alert::localized(Alert::Style::Warning, "Restore configuration from Halvek",
                                    QString::fromStdString(problem), {"OK"}),
                   [](int) {});
        return;
    }
    // The request starts at the results object rather than at the backup client; that object was
    // given the operations interface, through which the client's list and restore calls can be
    // reached.
    serviceResults->importConfigFromCloud();
}

void HalvekServicesAdapter::doCheckPortForwarding()
{
    // Starts on the page side. The network request itself is made when checkPortForwarding() below
    // is called with a port.
    portForwardingCheck->doCheckPortForwarding();
}

void HalvekServicesAdapter::fillPrefInformation(const Preferences& preferences)
{
    // Called whenever the delegate's record was replaced: the monitoring
    // client's machine name comes from the new one from now on.
    serviceResults->setStationRecord(application.userPreferenceRecord());
    // Done after the station record is set, so the page is filled when the results object already
    // has the new record.
    halvekPage->fillPrefInformation(preferences);
}

void HalvekServicesAdapter::setHalvekTextByType()
{
    halvekPage->setHalvekTextByType();
}

void HalvekServicesAdapter::setHalvekEnableDisables()
{
    halvekPage->setHalvekEnableDisables();
}

void HalvekServicesAdapter::showBackupPending(bool)
{
    // The indicator reads the pending flag and the switch itself.
    halvekPage->setBackupIndicator();
}

// ---- HalvekPageHost ---------------------------------------------------------------

Preferences& HalvekServicesAdapter::userPreference()
{
    // Returns the application's own record by reference, so changes made by the page act on the
    // live settings. Saving them is a separate call to saveConfig().
    return application.userPreference();
}

void HalvekServicesAdapter::saveConfig(bool force)
{
    application.saveConfig(force);
}

void HalvekServicesAdapter::setLastHalvekMonitor(double seconds)
{
    application.setLastHalvekMonitor(seconds);
}

bool HalvekServicesAdapter::halvekBackupNeeded() const
{
    return application.halvekBackupNeeded();
}

void HalvekServicesAdapter::setHalvekBackupNeeded(bool pending)
{
    // The pending flag lives in the application, not here, so the page and the application see one
    // value.
    application.setHalvekBackupNeeded(pending);
}

bool HalvekServicesAdapter::quitAfterHalvekBackup() const
{
    return application.quitAfterHalvekBackup();
}

void HalvekServicesAdapter::shutdownAndTerminate()
{
    application.shutdownAndTerminate();
}

bool HalvekServicesAdapter::
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
        const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
        const std::string& currentNetworkDevice)
{
    return application
        .restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
            dictionary, restoreHardwareConfig, currentAudioInputDevice, currentAudioOutputDevice, currentNetworkDevice);
}

std::string HalvekServicesAdapter::onlineBackupProblem() const
{
    // The settings are read from the defaults afresh on each call, so a change to them counts at
    // once. An empty result means no problem; a problem text "no server" would come back as
    // "Online services are not configured: no server".
    const std::string problem = HalvekServiceSettings(defaults).backupServiceProblem();
    return problem.empty() ? std::string() : "Online services are not configured: " + problem;
}

void HalvekServicesAdapter::showWindow()
{
    application.showWindow();
}

// Shows the alert on the main window and reports the chosen button to completion. The completion
// must be callable, which is why a caller with nothing to do passes an empty lambda and not an
// empty function.
void HalvekServicesAdapter::beginSheet(const Alert& alert, std::function<void(int button)> completion)
{
    KeyboardHandlerWindow* window = application.window();
    // Owned by the window until the presenter takes it, so it is never lost.
    if (alert.accessoryView && !alert.accessoryView->parent()) {
        // An accessory that already has a parent is left alone, since its owner is responsible for
        // it.
        alert.accessoryView->setParent(window);
        // Hidden so that it does not appear loose inside the main window before the alert places
        // it.
        alert.accessoryView->hide();
    }
    // The window is held by a guarded pointer because it may be destroyed before the answer comes.
    // Raising it is then skipped, but the completion still runs, so callers waiting for an answer
    // get one.
    alerts.beginSheet(window, alert, [window = QPointer<QWidget>(window), completion = std::move(completion)](int b) {
        // The application comes to the front before the answer is handled.
        if (window) {
            window->raise();
            window->activateWindow();
        }
        completion(b);
    });
}

void HalvekServicesAdapter::comboBoxWillDismiss(QComboBox* comboBox)
{
    application.comboBoxWillDismiss(comboBox);
}

QAction* HalvekServicesAdapter::toolbarHalvek()
{
    return application.mainInterface().toolbarHalvek;
}

QAction* HalvekServicesAdapter::checkPortForwardingMenu()
{
    return application.checkPortForwardingMenu();
}

// ---- HalvekClientOperations ------------------------------------------------------------

void HalvekServicesAdapter::setEnabled(bool enabled)
{
    // From here on the calls go to the service clients, which exist once the constructor has
    // finished.
    monitor->setEnabled(enabled);
}

void HalvekServicesAdapter::makeConfigDirty()
{
    monitor->makeConfigDirty();
}

void HalvekServicesAdapter::testConfiguration(int32_t alertType)
{
    monitor->testConfiguration(alertType);
}

void HalvekServicesAdapter::retrieveBackupList()
{
    // The list is not returned here; the backup client was given the results object at
    // construction as its place to report to.
    backupToCloud->retrieveBackupList();
}

void HalvekServicesAdapter::restoreBackupFile(const std::string& fileName)
{
    backupToCloud->restoreBackupFile(fileName);
}

void HalvekServicesAdapter::checkPortForwarding(int32_t port)
{
    // The counterpart of doCheckPortForwarding(): this one goes to the client, which holds the
    // page-side check object it was built with.
    portForwarding->checkPortForwarding(port);
}

} // namespace sorvel
