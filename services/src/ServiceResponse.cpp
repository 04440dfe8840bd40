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

} // namespace sorvel::service_response
