/*
 * Takes apart and builds the frames exchanged with the monitoring service: one letter for plain or
 * sealed, a base64 body and a closing ';'. A received frame goes through splitFrame(), then
 * decodeBody(), then openSealedBody() if it is sealed, and last parseServiceMessage(). Each step
 * returns an empty optional on failure and puts the cause in dropReason, which is left untouched
 * on success. The functions keep no state between calls, so keys and additional data come from the
 * caller.
 */
#include "services/HalvekFrameCodec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/CryptoWrapper.h"
#include "platform/Text.h"

namespace sorvel {

namespace {

struct TypeName {
    std::string_view text;
    HalvekFrameCodec::ServiceMessageType type;
};

// The message types accepted from the service. The comparison is exact and case-sensitive, and a
// type missing here is refused even if the client itself sends it, as with "cf" or "st".
constexpr TypeName kServiceTypes[] = {
    { "pk", HalvekFrameCodec::ServiceMessageType::PublicKey },
    { "kr", HalvekFrameCodec::ServiceMessageType::KeyRequest },
    { "co", HalvekFrameCodec::ServiceMessageType::ConfigurationAccepted },
    { "cr", HalvekFrameCodec::ServiceMessageType::ConfigurationRequested },
    { "so", HalvekFrameCodec::ServiceMessageType::StatusAccepted },
    { "to", HalvekFrameCodec::ServiceMessageType::TestDone },
};

} // namespace

std::optional<HalvekFrameCodec::ReceivedFrame> HalvekFrameCodec::splitFrame(std::span<const uint8_t> frame,
                                                                           std::string& dropReason)
{
    if (frame.size() > kMaxFrameLength) {
        dropReason = "frame longer than " + std::to_string(kMaxFrameLength) + " bytes";
        return std::nullopt;
    }
    // Three bytes are the letter, at least one body character and the terminator. This test must
    // come before front() and back(), which are undefined on an empty span.
    if (frame.size() < 3) {
        dropReason = "frame shorter than 3 bytes";
        return std::nullopt;
    }
    if (frame.back() != kTerminator) {
        dropReason = "frame not ended by ';'";
        return std::nullopt;
    }
    ReceivedFrame received;
    if (frame.front() == kPlainLetter) {
        received.kind = FrameKind::Plain;
    } else if (frame.front() == kSealedLetter) {
        received.kind = FrameKind::Sealed;
    } else {
        dropReason = "unknown frame letter";
        return std::nullopt;
    }
    // A view into the caller's bytes, not a copy, so the frame must outlive the result. A 10-byte
    // frame gives the 8 characters from index 1 to 8.
    received.base64Body = std::string_view(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 2);
    return received;
}

std::optional<std::vector<uint8_t>> HalvekFrameCodec::decodeBody(std::string_view base64Body, std::string& dropReason)
{
    auto body = platform::base64Decode(base64Body);
    if (!body) {
        dropReason = "frame body is not base64";
    }
    return body;
}

std::optional<std::vector<uint8_t>> HalvekFrameCodec::openSealedBody(std::span<const uint8_t> body,
                                                                    std::span<const uint8_t, 32> key,
                                                                    std::span<const uint8_t> additionalData,
                                                                    std::string& dropReason)
{
    // A body of exactly the overhead length passes and can open to an empty text, which
    // parseServiceMessage() then refuses as not being JSON.
    if (body.size() < CryptoWrapper::kOverheadLength) {
        dropReason = "sealed body shorter than " + std::to_string(CryptoWrapper::kOverheadLength) + " bytes";
        return std::nullopt;
    }
    // Opening succeeds only with the key and the additional data used for sealing. A difference in
    // either, or a changed byte in the body, ends in the same drop reason.
    auto opened = CryptoWrapper::aes256GCMDecrypt_additionalData_key(body, additionalData, key);
    if (!opened) {
        dropReason = "sealed body does not authenticate";
    }
    return opened;
}

std::optional<HalvekFrameCodec::ServiceMessage> HalvekFrameCodec::parseServiceMessage(std::span<const uint8_t> json,
                                                                                    std::string& dropReason)
{
    // No exceptions: a parse failure gives a discarded value. The parser keeps
    // its own stack, so deep nesting cannot exhaust the thread's.
    const nlohmann::json message = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (message.is_discarded()) {
        dropReason = "message is not JSON";
        return std::nullopt;
    }
    if (!message.is_object()) {
        dropReason = "message is not a JSON object";
        return std::nullopt;
    }
    const auto typeMember = message.find("type");
    if (typeMember == message.end() || !typeMember->is_string()) {
        dropReason = "message has no text \"type\"";
        return std::nullopt;
    }
    // get_ref() borrows the string inside the parsed message without copying it. It needs the
    // is_string() test above, as it throws on another type.
    const std::string& typeText = typeMember->get_ref<const std::string&>();
    const auto known = std::find_if(std::begin(kServiceTypes), std::end(kServiceTypes),
                                    [&](const TypeName& entry) { return typeText == entry.text; });
    if (known == std::end(kServiceTypes)) {
        dropReason = "message of a type the client does not take";
        return std::nullopt;
    }
    ServiceMessage parsed;
    parsed.type = known->type;
    // Only "pk" carries a value that is read here. Other members of a message are ignored, so
    // additional ones do not make it fail.
    if (parsed.type == ServiceMessageType::PublicKey) {
        const auto keyMember = message.find("key");
        if (keyMember == message.end() || !keyMember->is_string()) {
            dropReason = "\"pk\" without a text \"key\"";
            return std::nullopt;
        }
        const auto key = platform::base64Decode(keyMember->get_ref<const std::string&>());
        // The exact length is required before the copy below, which writes as many bytes as were
        // decoded into a fixed-size array.
        if (!key || key->size() != kPublicKeyLength) {
            dropReason = "\"pk\" whose \"key\" is not 32 bytes in base64";
            return std::nullopt;
        }
        std::copy(key->begin(), key->end(), parsed.publicKey.begin());
    }
    return parsed;
}

// The reverse of splitFrame() and decodeBody(). The base64 alphabet has no ';', so the terminator
// cannot appear inside the body. Three body bytes become 4 characters and a 6-byte frame.
std::vector<uint8_t> HalvekFrameCodec::encodeFrame(FrameKind kind, std::span<const uint8_t> body)
{
    const std::string text = platform::base64Encode(body.data(), body.size());
    std::vector<uint8_t> frame;
    frame.reserve(text.size() + 2);
    frame.push_back(kind == FrameKind::Plain ? kPlainLetter : kSealedLetter);
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back(kTerminator);
    return frame;
}

} // namespace sorvel
