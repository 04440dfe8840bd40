#pragma once

// HalvekServicesAdapter: the application's Halvek services. It owns the three
// service clients (port check, online backup, monitoring, made in that order)
// and the Halvek page with the service sheets, which it puts into the main
// window's Halvek view; it answers the application delegate through the
// HalvekServices seam and gives the page what it needs of the delegate.
//
// Threads: made and called on the main thread. The clients report on their
// own queues to the page's result handlers, which move their work to the main
// thread themselves.
//
// Ownership: the application delegate owns the adapter (through
// ShellDependencies::makeServices); the delegate, the alert presenter and the
// defaults store are borrowed and must outlive it. The clients go first when
// the adapter is destroyed, so no answer reaches a handler that is gone.

#include "servicepages/HalvekClientOperations.h"
#include "servicepages/HalvekView.h"
#include "servicepages/HalvekPageHost.h"
#include "shell/HalvekServices.h"

#include <QPointer>

#include <memory>

namespace sorvel {

namespace platform {
class HttpsClient;
class UserDefaults;
} // namespace platform

class AlertPresenter;
class AppDelegate;
class CheckPortForwarding;
class HalvekMonitor;
class HalvekPage;
class HalvekServiceResults;
class PortForwardingCheck;
class ZRMHalvekBackupToCloud;

class HalvekServicesAdapter final : public HalvekServices, private HalvekPageHost, private HalvekClientOperations {
public:
    // `httpsClient` serves the port check and the online backup; null means
    // the process-wide client.
    HalvekServicesAdapter(AppDelegate& application, AlertPresenter& alerts, platform::UserDefaults& defaults,
                          std::shared_ptr<platform::HttpsClient> httpsClient = nullptr);
    ~HalvekServicesAdapter() override;
    HalvekServicesAdapter(const HalvekServicesAdapter&) = delete;
    HalvekServicesAdapter& operator=(const HalvekServicesAdapter&) = delete;

    HalvekView* view() const { return halvekView; }
    HalvekPage& page() const { return *halvekPage; }
    HalvekServiceResults& results() const { return *serviceResults; }
    PortForwardingCheck& portCheck() const { return *portForwardingCheck; }

    // ---- HalvekServices -----------------------------------------------------
    void halvekBackupToCloud(const ConfigurationDictionary& dictionary) override;
    void sendStatusToMonitor(int32_t status) override;
    void importConfigFromCloud() override;
    void doCheckPortForwarding() override;
    void fillPrefInformation(const Preferences& preferences) override;
    void setHalvekTextByType() override;
    void setHalvekEnableDisables() override;
    void showBackupPending(bool pending) override;

private:
    // ---- HalvekPageHost ---------------------------------------------------------
    Preferences& userPreference() override;
    void saveConfig(bool force) override;
    void setLastHalvekMonitor(double seconds) override;
    std::string onlineBackupProblem() const override;
    bool halvekBackupNeeded() const override;
    void setHalvekBackupNeeded(bool pending) override;
    bool quitAfterHalvekBackup() const override;
    void shutdownAndTerminate() override;
    bool
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
        const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
        const std::string& currentNetworkDevice) override;
    void showWindow() override;
    void beginSheet(const Alert& alert, std::function<void(int button)> completion) override;
    void comboBoxWillDismiss(QComboBox* comboBox) override;
    QAction* toolbarHalvek() override;
    QAction* checkPortForwardingMenu() override;

    // ---- HalvekClientOperations ----------------------------------------------------
    void setEnabled(bool enabled) override;
    void makeConfigDirty() override;
    void testConfiguration(int32_t alertType) override;
    void retrieveBackupList() override;
    void restoreBackupFile(const std::string& fileName) override;
    void checkPortForwarding(int32_t port) override;

    AppDelegate& application;
    AlertPresenter& alerts;
    platform::UserDefaults& defaults;
    QPointer<HalvekView> halvekView;
    std::unique_ptr<HalvekPage> halvekPage;
    std::unique_ptr<HalvekServiceResults> serviceResults;
    std::unique_ptr<PortForwardingCheck> portForwardingCheck;
    // Declared last: destroyed first.
    std::unique_ptr<CheckPortForwarding> portForwarding;
    std::unique_ptr<ZRMHalvekBackupToCloud> backupToCloud;
    std::unique_ptr<HalvekMonitor> monitor;
};

} // namespace sorvel
