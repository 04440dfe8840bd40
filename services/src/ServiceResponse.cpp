#include "ServiceResponse.h"

namespace sorvel::service_response {

std::variant<nlohmann::json, std::string> parseJsonObject(const platform::Bytes& body)
{
    if (body.empty())
        return std::string("Empty JSON data");
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& error) {
        return std::string("JSON parse error, error is ") + error.what();
    }
    if (!parsed.is_object())
        return std::string("JSON general format error");
    return parsed;
}

std::variant<nlohmann::json, std::string> parsePayload(const platform::Bytes& body)
{
    auto parsed = parseJsonObject(body);
    if (std::holds_alternative<std::string>(parsed))
        return parsed;
    auto& object = std::get<nlohmann::json>(parsed);
    const auto payload = object.find("payload");
    if (payload == object.end())
        return std::string("Payload not found in response");
    return std::move(*payload);
}

} // namespace sorvel::service_response
