#pragma once

// The port-reachability check: asks the web service whether a UDP port of this
// station is reachable from outside, with one GET of
// "<halvekServiceBaseURL>/port_open_checker.php?port=<port>&type=UDP", and
// reports the verdict to its delegate.
//
// Every check that is started ends in exactly one delegate call (while a
// delegate is set): the verdict, or a failure with its message. An answer the
// service should never give (a JSON object without a numeric "status") is a
// failure too, so a caller waiting for the result is never left hanging; so is
// a check refused because no acceptable base URL is set (nothing is sent).
//
// Threads: checkPortForwarding may be called from any thread and returns at
// once; answers are parsed, and the delegate called, on the client's answer
// queue (a serial queue with a thread of its own,
// "org.sorvel.halvek.portcheckqueue"), never on the HTTPS client's completion
// queue that other clients' results share: an answer may be as large as the
// HTTPS client allows. The client keeps no state between checks; several may
// run at once.
//
// Ownership: the delegate is not owned and must outlive the client. Destroying
// the client drops the answers still to come (and waits for a delegate call in
// progress on another thread).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/HttpsClient.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"
#include "services/HalvekServiceSettings.h"
#include "services/PortForwardingProtocol.h"
#include "services/ServiceConfigurationFile.h"

namespace sorvel {

template <class Delegate>
class DelegateSlot;

class CheckPortForwarding {
public:
    // The longest a check takes: the HTTPS client's default bound on an
    // exchange (the check sets none of its own); a service that does not
    // answer by then fails it with a time-out. The check's sheet promises this
    // figure.
    static constexpr double kTimeoutSeconds = 60.0;

    struct Result {
        bool result = false;
        int32_t status = 0;
        std::string errorString;
    };

    // initWithDelegate: `delegate` may be null (answers are then dropped).
    // `defaults` and `file` hold the settings (HalvekServiceSettings; the file
    // must outlive the client); `httpsClient` defaults to the process-wide
    // client. Every check trusts the operator's certificate authorities
    // setting, whichever client sends it. `answerQueue` is the serial queue
    // answers are parsed and delivered on; none means a queue of the client's own.
    explicit CheckPortForwarding(PortForwardingProtocol* delegate,
                                 platform::UserDefaults& defaults = platform::UserDefaults::standard(),
                                 std::shared_ptr<platform::HttpsClient> httpsClient = nullptr,
                                 const ServiceConfigurationFile& file = ServiceConfigurationFile::standard(),
                                 std::shared_ptr<platform::SerialQueue> answerQueue = nullptr);
    ~CheckPortForwarding();
    CheckPortForwarding(const CheckPortForwarding&) = delete;
    CheckPortForwarding& operator=(const CheckPortForwarding&) = delete;

    // Starts one check of `port` (written in decimal as given).
    void checkPortForwarding(int32_t port);

    // The verdict carried by a JSON answer's body: true with the integer value
    // of a numeric "status" (fractions cut towards zero, clamped to 32 bits),
    // else false, 0 and the reason.
    static Result processResponseData(const platform::Bytes& body);

private:
    HalvekServiceSettings settings;
    std::shared_ptr<platform::HttpsClient> httpsClient;
    std::shared_ptr<platform::SerialQueue> answerQueue;
    std::shared_ptr<DelegateSlot<PortForwardingProtocol>> delegateSlot;
};

} // namespace sorvel
