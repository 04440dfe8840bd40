#pragma once

// What the Halvek page and the service sheets need of the application
// delegate: its settings record and how it is saved, the online backup's
// pending flag, the quit that waits for an upload, the configuration restore,
// the main window and its sheets, and two items of the window and the status
// menu. The application adapts its delegate to this interface; tests hand in
// a fake.
//
// Called on: the main thread only.

#include "servicepages/Alert.h"
#include "services/ConfigurationDictionary.h"

#include <functional>
#include <string>

class QAction;
class QComboBox;

namespace sorvel {

class Preferences;

class HalvekPageHost {
public:
    virtual ~HalvekPageHost() = default;

    // The application's settings record. A configuration restore replaces
    // it, so callers ask again rather than keep the reference.
    virtual Preferences& userPreference() = 0;
    // Stores the record under "Preferences" (and marks the online backup
    // pending); with false it does nothing until start-up is complete.
    virtual void saveConfig(bool force) = 0;
    // The time the monitoring status was last due; 0 sends it at the next
    // housekeeping tick.
    virtual void setLastHalvekMonitor(double seconds) = 0;

    // Why the online backup service cannot be used ("Online services are not
    // configured: ..."), or empty when it is configured.
    virtual std::string onlineBackupProblem() const { return {}; }

    virtual bool halvekBackupNeeded() const = 0;
    virtual void setHalvekBackupNeeded(bool pending) = 0;
    // A quit is waiting for the result of an upload.
    virtual bool quitAfterHalvekBackup() const = 0;
    // Stops the engine and ends the process.
    virtual void shutdownAndTerminate() = 0;

    // Restores a configuration dictionary; without `restoreHardwareConfig`
    // the three given devices stay. False when the dictionary was refused:
    // nothing changed and the user has been shown why.
    virtual bool
    restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
        const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
        const std::string& currentNetworkDevice) = 0;

    // Shows and activates the main window.
    virtual void showWindow() = 0;
    // Shows the alert as a sheet on the main window and returns; when it
    // ends, the application comes to the front, then `completion` gets the
    // number of the button (or -1 when it was closed otherwise).
    virtual void beginSheet(const Alert& alert, std::function<void(int button)> completion) = 0;
    // The settings panel's combo-box dispatch, which handles the page's
    // "halvekTextTypeCombo", "halvekRepeatCombo" and "halvekRepeatTimesCombo".
    virtual void comboBoxWillDismiss(QComboBox* comboBox) = 0;

    // The Halvek page's toolbar item; may be null.
    virtual QAction* toolbarHalvek() = 0;
    // The status menu's "Check Port Forwarding/External Client Access..."
    // item; may be null.
    virtual QAction* checkPortForwardingMenu() = 0;
};

} // namespace sorvel
