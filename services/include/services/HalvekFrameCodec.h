#pragma once

// HalvekFrameCodec: the frames and service messages of the monitoring
// protocol, as pure functions (no state, no I/O), so that every byte that
// comes from the network is checked in one place.
//
// A frame is one letter, the standard base64 text of a body, and ";":
//   'A' (plain)   body = the UTF-8 JSON text of one message
//   'B' (sealed)  body = 12-byte nonce | AES-256-GCM ciphertext of the JSON | 16-byte tag
// Every message is a JSON object whose "type" is a two-letter text.
//
// Each reading function returns nothing and fills `dropReason` when its input
// must be dropped; the reason never quotes the input, so it is safe to log.
//
// Thread safety: all functions may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class HalvekFrameCodec {
public:
    static constexpr uint8_t kPlainLetter = 'A';
    static constexpr uint8_t kSealedLetter = 'B';
    static constexpr uint8_t kTerminator = ';';
    // The longest frame accepted, terminator included. The service's messages
    // are a few dozen bytes; a longer frame means a broken or hostile peer.
    static constexpr size_t kMaxFrameLength = 8192;
    static constexpr size_t kPublicKeyLength = 32;
    static constexpr size_t kAdditionalDataLength = 16;

    HalvekFrameCodec() = delete;

    enum class FrameKind { Plain, Sealed };

    struct ReceivedFrame {
        FrameKind kind = FrameKind::Plain;
        std::string_view base64Body;   // points into the frame given to splitFrame
    };

    enum class ServiceMessageType {
        PublicKey,                // "pk"
        KeyRequest,               // "kr"
        ConfigurationAccepted,    // "co"
        ConfigurationRequested,   // "cr"
        StatusAccepted,           // "so"
        TestDone,                 // "to"
    };

    struct ServiceMessage {
        ServiceMessageType type = ServiceMessageType::KeyRequest;
        std::array<uint8_t, kPublicKeyLength> publicKey {};   // "pk" only
    };

    // A frame as read up to its terminator: its kind and its base64 text.
    // Dropped: longer than kMaxFrameLength, shorter than 3 bytes, not ended by
    // ";", or a letter other than 'A' and 'B'.
    static std::optional<ReceivedFrame> splitFrame(std::span<const uint8_t> frame, std::string& dropReason);

    // The body of a frame. Dropped: not strict base64.
    static std::optional<std::vector<uint8_t>> decodeBody(std::string_view base64Body, std::string& dropReason);

    // The JSON text inside a sealed body. Dropped: shorter than nonce and tag
    // (28 bytes), or not authentic under `key` and `additionalData`.
    static std::optional<std::vector<uint8_t>> openSealedBody(std::span<const uint8_t> body,
                                                              std::span<const uint8_t, 32> key,
                                                              std::span<const uint8_t> additionalData,
                                                              std::string& dropReason);

    // One message from the service. Dropped: not JSON, not an object, no text
    // "type", a type the client does not take, or a "pk" whose "key" is not
    // the base64 text of exactly 32 bytes.
    static std::optional<ServiceMessage> parseServiceMessage(std::span<const uint8_t> json, std::string& dropReason);

    // letter | base64(body) | ";" (for whoever writes a frame in one piece).
    static std::vector<uint8_t> encodeFrame(FrameKind kind, std::span<const uint8_t> body);
};

} // namespace sorvel
