#pragma once

// Checks shared by the web service clients' answer parsers.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "platform/KeyedArchive.h"

namespace sorvel::service_response {

// The body as a JSON object, or the failure message for the delegate:
// "Empty JSON data", "JSON parse error, error is %@" or "JSON general format error".
std::variant<nlohmann::json, std::string> parseJsonObject(const platform::Bytes& body);

// The "payload" member of the body's JSON object, or the failure message: one
// of parseJsonObject's or "Payload not found in response".
std::variant<nlohmann::json, std::string> parsePayload(const platform::Bytes& body);

} // namespace sorvel::service_response
