#pragma once

// Fakes for the service pages: a host standing for the application delegate
// (its settings record, saves, pending flag, quit and restore, sheets kept
// until the test answers them) and a recorder of the calls to the service
// clients. Included by the service page tests, after the shell's test support
// (which brings the offscreen application's main).

#include "engine/Preferences.h"
#include "servicepages/HalvekClientOperations.h"
#include "servicepages/HalvekPageHost.h"
#include "servicepages/Alert.h"
#include "servicepages/ServiceImages.h"
#include "shell/QtMainQueue.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {

class FakeServiceClients final : public HalvekClientOperations {
public:
    std::vector<std::string> calls;

    void setEnabled(bool on) override { calls.push_back(on ? "setEnabled(true)" : "setEnabled(false)"); }
    void makeConfigDirty() override { calls.push_back("makeConfigDirty"); }
    void testConfiguration(int32_t type) override
    {
        calls.push_back("testConfiguration(" + std::to_string(type) + ")");
    }
    void retrieveBackupList() override { calls.push_back("retrieveBackupList"); }
    void restoreBackupFile(const std::string& name) override { calls.push_back("restoreBackupFile(" + name + ")"); }
    void checkPortForwarding(int32_t port) override
    {
        calls.push_back("checkPortForwarding(" + std::to_string(port) + ")");
    }

    size_t count(const std::string& call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }
};

class FakePageHost final : public HalvekPageHost {
public:
    struct Sheet {
        Alert alert;
        std::function<void(int)> completion;
    };
    struct Restore {
        ConfigurationDictionary dictionary;
        bool restoreHardwareConfig;
        std::string input;
        std::string output;
        std::string network;
    };

    std::shared_ptr<Preferences> record = std::make_shared<Preferences>(true);
    int saves = 0;
    double lastHalvekMonitor = -1;
    bool backupNeeded = false;
    bool quitAfterBackup = false;
    int terminations = 0;
    int windowShown = 0;
    std::vector<Restore> restores;
    bool restoreAccepted = true;   // what the restore answers
    std::vector<QString> dismissedCombos;
    std::deque<Sheet> openSheets;
    std::vector<Alert> shown;
    // Parent of the accessory views handed over with sheets.
    QWidget accessoryOwner;
    QAction halvekToolbarItem;
    QAction portCheckMenuItem;

    Preferences& userPreference() override { return *record; }
    void saveConfig(bool) override
    {
        ++saves;
        backupNeeded = true;   // as the delegate's save marks the backup pending
    }
    void setLastHalvekMonitor(double seconds) override { lastHalvekMonitor = seconds; }
    bool halvekBackupNeeded() const override { return backupNeeded; }
    void setHalvekBackupNeeded(bool pending) override { backupNeeded = pending; }
    bool quitAfterHalvekBackup() const override { return quitAfterBackup; }
    void shutdownAndTerminate() override { ++terminations; }
    bool
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool hardware, const std::string& input, const std::string& output,
        const std::string& network) override
    {
        restores.push_back({dictionary, hardware, input, output, network});
        return restoreAccepted;
    }
    void showWindow() override { ++windowShown; }
    void beginSheet(const Alert& alert, std::function<void(int)> completion) override
    {
        if (alert.accessoryView)
            alert.accessoryView->setParent(&accessoryOwner);
        shown.push_back(alert);
        openSheets.push_back({alert, std::move(completion)});
    }
    void comboBoxWillDismiss(QComboBox* combo) override { dismissedCombos.push_back(combo->objectName()); }
    QAction* toolbarHalvek() override { return &halvekToolbarItem; }
    QAction* checkPortForwardingMenu() override { return &portCheckMenuItem; }

    // The sheet shown first and not yet answered.
    const Alert& sheet() const { return openSheets.front().alert; }
    // Answers the oldest open sheet with a button number.
    void answer(int button)
    {
        Sheet sheet = std::move(openSheets.front());
        openSheets.pop_front();
        sheet.completion(button);
    }
};

inline std::string imageShown(const QObject* item)
{
    return item->property(ServiceImages::kImageNameProperty).toString().toStdString();
}

// Installs the Qt main queue for the life of a test, so hops to the main
// thread run on the test's event loop.
struct MainQueueInstalled {
    QtMainQueue queue;
    MainQueueInstalled() { platform::MainQueue::install(&queue); }
    ~MainQueueInstalled() { platform::MainQueue::install(nullptr); }
};

} // namespace sorvel::test
