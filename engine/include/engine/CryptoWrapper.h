#pragma once

// CryptoWrapper: the program's one authenticated cipher, AES-256-GCM with a
// 32-byte key, a 12-byte nonce, a 16-byte tag and caller-supplied additional
// data, in the combined layout
//
//     nonce (12 bytes) | ciphertext (as long as the plaintext) | tag (16 bytes)
//
// so a sealed message is 28 bytes longer than its plaintext. The additional
// data is authenticated but not carried.
//
// Two backends give the same bytes: OpenSSL's EVP AES-256-GCM (always there)
// and libsodium's crypto_aead_aes256gcm_* (only where the processor has the
// instructions it needs). Backend::Automatic picks libsodium's where it is
// available, else OpenSSL's; tests name a backend to compare them. Naming
// libsodium's where it is not available gives OpenSSL's.
//
// Opening fails when the message is shorter than 28 bytes or the tag does not
// verify (wrong key, other additional data, altered bytes). A failure writes one
// line "Weird catch error <description>" to the system log and gives no result;
// callers that open what anyone may send (the link's audio) pass a FailureLog,
// and the line then goes through their throttle (at most one per kind of
// failure per sender per interval, with the count held back).
//
// Called on: any thread, at the same time. The class holds no shared state and
// is never instantiated. The per-packet forms (sealInto, openInto, openInPlace)
// allocate nothing after a thread's first call (each thread keeps its own
// cipher contexts), take no lock and never throw; on failure they log through
// the lock-free system log.

#include "platform/LogThrottle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

class CryptoWrapper {
public:
    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kNonceLength = 12;
    static constexpr size_t kTagLength = 16;
    // What sealing adds to a plaintext: the nonce in front, the tag behind.
    static constexpr size_t kOverheadLength = kNonceLength + kTagLength;

    using Key = std::span<const uint8_t, kKeyLength>;
    using Nonce = std::span<const uint8_t, kNonceLength>;

    // Where an opening's failure line goes instead of straight to the log: the
    // caller's throttle, as a line from `source`. Kinds kLogKindBase + 1..4
    // (one per failure) are the wrapper's in that throttle.
    struct FailureLog {
        platform::LogThrottle& throttle;
        uint64_t source = 0;
    };
    static constexpr uint32_t kLogKindBase = 0x43570000;

    enum class Backend {
        Automatic,   // libsodium's where available, else OpenSSL's
        OpenSSL,
        Sodium,
    };

    CryptoWrapper() = delete;

    // Whether `backend` can be used on this processor (Automatic and OpenSSL
    // always can).
    static bool isBackendAvailable(Backend backend);
    // The backend Automatic stands for on this processor.
    static Backend automaticBackend();
    // Whether any AES-256-GCM implementation is present: true in every build.
    static bool isAvailable() { return true; }

    // Seals `plaintext`: returns nonce | ciphertext | tag (plaintext length + 28).
    static std::vector<uint8_t> aes256GCMEncrypt_additionalData_nonce_key(
        std::span<const uint8_t> plaintext, std::span<const uint8_t> additionalData,
        Nonce nonce, Key key, Backend backend = Backend::Automatic);

    // Opens a combined message: the plaintext (message length - 28), or nullopt
    // (and one log line) when it is shorter than 28 bytes or does not verify.
    static std::optional<std::vector<uint8_t>> aes256GCMDecrypt_additionalData_key(
        std::span<const uint8_t> combined, std::span<const uint8_t> additionalData,
        Key key, Backend backend = Backend::Automatic);

    // Seals into a caller's buffer, which must hold plaintext length + 28 bytes.
    // The plaintext may lie anywhere, inside `combinedOut` too (it is moved to
    // its place behind the nonce first). Returns the combined length, or 0 when
    // the buffer is too small (nothing is written then).
    [[nodiscard]] static size_t sealInto(std::span<const uint8_t> plaintext,
                                         std::span<const uint8_t> additionalData, Nonce nonce,
                                         Key key, std::span<uint8_t> combinedOut,
                                         Backend backend = Backend::Automatic);

    // Opens into a caller's buffer of at least combined length - 28 bytes, which
    // must not overlap `combined` (use openInPlace for that). Returns the
    // plaintext length, or nullopt (one log line) on failure; the buffer's
    // contents are then zeroed.
    [[nodiscard]] static std::optional<size_t> openInto(std::span<const uint8_t> combined,
                                                        std::span<const uint8_t> additionalData,
                                                        Key key, std::span<uint8_t> plaintextOut,
                                                        Backend backend = Backend::Automatic);

    // Opens a combined message in place: on success the plaintext starts at
    // message[0] and its length is returned. On failure returns nullopt (one log
    // line); bytes 12 .. length - 17 of the message are then zeroed, so no
    // unauthenticated plaintext is left behind.
    [[nodiscard]] static std::optional<size_t> openInPlace(std::span<uint8_t> message,
                                                           std::span<const uint8_t> additionalData,
                                                           Key key,
                                                           Backend backend = Backend::Automatic,
                                                           const FailureLog* failureLog = nullptr);
};

} // namespace sorvel
