#pragma once

// What the service pages ask of the three service clients: the monitoring
// client (HalvekMonitor), the online backup (ZRMHalvekBackupToCloud) and the
// port check (CheckPortForwarding). The application adapts its clients to
// this interface; tests hand in a recorder. Every operation returns at once;
// answers come back through the clients' delegate protocols.
//
// Called on: the main thread.

#include "services/ConfigurationDictionary.h"

#include <cstdint>
#include <string>

namespace sorvel {

class HalvekClientOperations {
public:
    virtual ~HalvekClientOperations() = default;

    // Monitoring client.
    virtual void setEnabled(bool enabled) = 0;
    virtual void makeConfigDirty() = 0;
    // Asks for a test alert of text type 0 lost, 1 error or 2 recovered.
    virtual void testConfiguration(int32_t alertType) = 0;

    // Online backup client.
    virtual void retrieveBackupList() = 0;
    virtual void restoreBackupFile(const std::string& fileName) = 0;

    // Port check.
    virtual void checkPortForwarding(int32_t port) = 0;
};

} // namespace sorvel
