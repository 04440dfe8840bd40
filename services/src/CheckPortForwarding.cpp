/*
 * Asks the online service whether a UDP port can be reached from outside and reports the outcome
 * to a delegate. checkPortForwarding() builds the request, the answer is turned into a Result, and
 * the delegate is called through a shared slot. The work in flight holds only that slot and not
 * this object, so an answer may arrive after the object has gone and is then dropped.
 */
#include "services/CheckPortForwarding.h"

#include "DelegateSlot.h"
#include "ServiceResponse.h"

#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel {

namespace {

// Fits any JSON number into 32 bits by limiting it to the range rather than wrapping: 5000000000
// becomes 2147483647.
int32_t clampToInt32(const nlohmann::json& number)
{
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    // Tested first because is_number_integer() is also true for unsigned values, and one above the
    // int64_t maximum would turn negative if read as signed.
    if (number.is_number_unsigned())
        return static_cast<int32_t>(std::min<uint64_t>(number.get<uint64_t>(), kMax));
    if (number.is_number_integer())
        return static_cast<int32_t>(std::clamp<int64_t>(number.get<int64_t>(), kMin, kMax));
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The limits are applied
    // while the value is still a double, since converting an out-of-range double to an integer is
    // undefined.
    const double value = std::trunc(number.get<double>());
    return static_cast<int32_t>(std::clamp(value, static_cast<double>(kMin), static_cast<double>(kMax)));
}

} // namespace

CheckPortForwarding::CheckPortForwarding(PortForwardingProtocol* delegate, platform::UserDefaults& defaults,
                                         std::shared_ptr<platform::HttpsClient> httpsClient,
                                         const ServiceConfigurationFile& file,
                                         std::shared_ptr<platform::SerialQueue> answerQueue)
    : settings(defaults, file)
    , httpsClient(httpsClient ? std::move(httpsClient) : platform::HttpsClient::shared())
    , answerQueue(service_response::answerQueue(std::move(answerQueue), "org.sorvel.halvek.portcheckqueue"))
    , delegateSlot(std::make_shared<DelegateSlot<PortForwardingProtocol>>(delegate))
{
}

CheckPortForwarding::~CheckPortForwarding()
{
    // Waits for a delegate call running on another thread, so the delegate may be released once
    // this destructor has returned.
    delegateSlot->clear();
}

void CheckPortForwarding::checkPortForwarding(int32_t port)
{
    const auto baseURL = settings.halvekServiceBaseURL();
    if (!baseURL) {
        HalvekServiceSettings::logRefusal(baseURL.problem);
        // The refusal goes through the answer queue instead of being reported inside this call, so
        // the delegate hears of it in the same way as of a real answer.
        answerQueue->async([slot = delegateSlot, message = "Online services are not configured: " + baseURL.problem] {
            slot->notify([&](PortForwardingProtocol& delegate) {
                delegate.checkPortForwardingResult_withStatus_withErrorString(false, 0, message);
            });
        });
        return;
    }
    platform::HttpRequest request;
    request.url = baseURL.value + "/port_open_checker.php?port=" + std::to_string(port) + "&type=UDP";
    request.caCertificatesFile = settings.caCertificatesFile();
    const auto handle = [slot = delegateSlot](const platform::HttpResult& answer) {
        Result result;
        if (!answer) {
            result.errorString = "Error checking port forwarding, error is " + answer.errorDescription;
        } else if (answer.response.mimeType != "application/json") {
            // The status code is not looked at: an error page is reported by its type.
            platform::logFormat("Port forwarding check answered with media type '%s'",
                                platform::escapedForLog(answer.response.mimeType).c_str());
            result.errorString = "Bad response type, type is " + answer.response.mimeType;
        } else {
            // Can be called without capturing this because processResponseData() is static.
            result = processResponseData(answer.response.body);
        }
        slot->notify([&](PortForwardingProtocol& delegate) {
            delegate.checkPortForwardingResult_withStatus_withErrorString(result.result, result.status,
                                                                          result.errorString);
        });
    };
    httpsClient->send(std::move(request), service_response::handOverTo(answerQueue, handle));
}

// A true result means that the answer held a numeric status, not that the port is open:
// {"status":0} gives true with status 0, and the delegate has to interpret the number. Each
// failure gives false, status 0 and a text.
CheckPortForwarding::Result CheckPortForwarding::processResponseData(const platform::Bytes& body)
{
    auto parsed = service_response::parseJsonObject(body);
    if (auto* failure = std::get_if<std::string>(&parsed))
        return { false, 0, *failure };
    const auto& object = std::get<nlohmann::json>(parsed);
    const auto status = object.find("status");
    // JSON true and false are not numbers here.
    if (status == object.end() || !status->is_number())
        return { false, 0, "Status not found in response" };
    return { true, clampToInt32(*status), "" };
}

} // namespace sorvel
