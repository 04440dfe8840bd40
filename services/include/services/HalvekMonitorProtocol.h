#pragma once

// HalvekMonitorProtocol: what the monitoring client (HalvekMonitor) reports to
// the application and asks of it.
//
// Called on: the monitoring client's serial queue (".monitorqueue"), never on
// the main thread; an implementation moves user-interface work to the main
// thread itself.

#include <cstdint>
#include <string>

namespace sorvel {

class HalvekMonitorProtocol {
public:
    virtual ~HalvekMonitorProtocol() = default;

    // Whether the monitoring service is reachable, told only when that
    // changes. `status` is always 0; `errorString` is empty when reachable,
    // otherwise "Connection failed to remote Halvek monitoring service." (localised).
    virtual void halvekMonitorStatus_withStatus_withErrorString(bool success, int32_t status,
                                                                const std::string& errorString) = 0;

    // The answer to a test alert: true when the service sent it, else false
    // with the reason (localised). `status` is always 0.
    virtual void halvekMonitorTestResult_withStatus_withErrorString(bool success, int32_t status,
                                                                    const std::string& errorString) = 0;

    // The machine name sent to the service with the alert configuration.
    virtual std::string halvekGetOurMachineName() = 0;
};

} // namespace sorvel
