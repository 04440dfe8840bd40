#pragma once

// What the application delegate asks of the Halvek service clients (online
// backup, monitoring, port check) and of the Halvek settings page. The
// service helpers adapt their clients to this interface; the application runs
// without one until they exist, and every call is then skipped.
//
// Called on: the main thread.

#include "shell/ConfigurationFile.h"

#include <cstdint>

namespace sorvel {

class Preferences;

class HalvekServices {
public:
    virtual ~HalvekServices() = default;

    // Uploads a configuration dictionary to the online backup.
    virtual void halvekBackupToCloud(const ConfigurationDictionary& dictionary) = 0;
    // Sends the monitoring status: 0 audio working, 1 audio problem.
    virtual void sendStatusToMonitor(int32_t status) = 0;
    // Status-menu commands "Restore configuration from Halvek" and
    // "Check Port Forwarding/External Client Access...".
    virtual void importConfigFromCloud() = 0;
    virtual void doCheckPortForwarding() = 0;
    // Fills the Halvek page's controls from the settings record.
    virtual void fillPrefInformation(const Preferences& preferences) = 0;
    // The Halvek page's reactions to its combo boxes (alert text shown, which
    // repeat controls are enabled).
    virtual void setHalvekTextByType() = 0;
    virtual void setHalvekEnableDisables() = 0;
    // Shows whether an online backup is pending.
    virtual void showBackupPending(bool pending) = 0;
};

} // namespace sorvel
