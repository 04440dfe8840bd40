/*
 * Turns answer bodies into JSON or a failure text, and moves that work to a queue of the client's
 * choosing. parsePayload builds on parseJsonObject and passes its failure on unchanged, so callers
 * test just one variant.
 */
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
    // Valid JSON whose top level is an array, text or number is refused too, since parsePayload
    // looks up a member by name.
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
    // The payload is moved out of the local tree, which is dropped on return, to spare a copy of a
    // possibly large text.
    return std::move(*payload);
}

platform::HttpCompletion handOverTo(std::shared_ptr<platform::SerialQueue> queue,
                                    std::function<void(const platform::HttpResult&)> handle)
{
    return [queue = std::move(queue), handle = std::move(handle)](platform::HttpResult result) {
        queue->async([queue, handle, result = std::move(result)] { handle(result); });
    };
}

std::shared_ptr<platform::SerialQueue> answerQueue(std::shared_ptr<platform::SerialQueue> chosen, std::string label)
{
    return chosen ? std::move(chosen) : platform::SerialQueue::createWithThread(std::move(label));
}

} // namespace sorvel::service_response
