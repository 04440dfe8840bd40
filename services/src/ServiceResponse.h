#pragma once

// Checks shared by the web service clients' answer parsers, and the hand-over
// of an answer to the queue it is parsed on.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/Dispatch.h"
#include "platform/HttpsClient.h"
#include "platform/KeyedArchive.h"

namespace sorvel::service_response {

// The body as a JSON object, or the failure message for the delegate:
// "Empty JSON data", "JSON parse error, error is %@" or "JSON general format error".
std::variant<nlohmann::json, std::string> parseJsonObject(const platform::Bytes& body);

// The "payload" member of the body's JSON object, or the failure message: one
// of parseJsonObject's or "Payload not found in response".
std::variant<nlohmann::json, std::string> parsePayload(const platform::Bytes& body);

// A completion that only hands the result over to `queue` and runs
// `handle(result)` there. An answer may be as large as the HTTPS client allows,
// and its checks and parsing must not hold up the other results of the
// client's shared completion queue. The queued task holds the queue, so a
// queue its client has already let go ends on its own thread instead of
// making the completion queue wait for its work.
platform::HttpCompletion handOverTo(std::shared_ptr<platform::SerialQueue> queue,
                                    std::function<void(const platform::HttpResult&)> handle);

// The queue a client parses its answers on: `chosen`, or a new one with a
// thread of its own (parsing a large answer may take a good part of a second,
// too long to hold a worker of the shared pool).
std::shared_ptr<platform::SerialQueue> answerQueue(std::shared_ptr<platform::SerialQueue> chosen, std::string label);

} // namespace sorvel::service_response
