#pragma once

// The port check's report to its delegate (the application delegate).

#include <cstdint>
#include <string>

namespace sorvel {

class PortForwardingProtocol {
public:
    virtual ~PortForwardingProtocol() = default;

    // Called on the port check's answer queue, never on the main thread.
    // result true: the service answered and `status` is its verdict (0: the
    // port is reachable; bit 2 set: it is not), `errorString` is empty.
    // result false: the check failed, `status` is 0 and `errorString` says why.
    virtual void checkPortForwardingResult_withStatus_withErrorString(bool result, int32_t status,
                                                                      const std::string& errorString) = 0;
};

} // namespace sorvel
