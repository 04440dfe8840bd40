/*
 * Seals and opens AES-256-GCM messages laid out as a 12-byte nonce, the ciphertext and a 16-byte
 * tag, so a message is 28 bytes longer than its text. The public calls check sizes and overlap,
 * then pass through sealWith or openWith, where resolve picks libsodium or OpenSSL. Opening
 * funnels through openCombined, which wipes the output when the tag does not verify. The vector
 * versions are built on sealInto and openInto. The shared state is one pair of OpenSSL contexts
 * per thread and the once-computed libsodium availability.
 */
#include "engine/CryptoWrapper.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "platform/SystemLog.h"

namespace sorvel {

namespace {

using Tag = std::array<uint8_t, CryptoWrapper::kTagLength>;
using ConstBytes = std::span<const uint8_t>;

// The numbers are added to kLogKindBase to form the throttle's log kind, so renumbering an entry
// changes the kind it is logged under.
enum class Failure : uint32_t {
    ShortMessage = 1,
    BufferTooSmall = 2,
    Overlap = 3,
    AuthenticationFailed = 4,
};

const char* describe(Failure failure)
{
    // There is no default case, so a compiler that checks enum switches can point out a new
    // Failure without a text. AuthenticationFailed leaves the switch and shares the final return.
    switch (failure) {
    case Failure::ShortMessage: return "message shorter than 28 bytes";
    case Failure::BufferTooSmall: return "plaintext buffer too small";
    case Failure::Overlap: return "plaintext buffer overlaps the message";
    case Failure::AuthenticationFailed: break;
    }
    return "authentication failed";
}

void logFailure(Failure failure, const CryptoWrapper::FailureLog* failureLog = nullptr)
{
    // With a FailureLog, each failure has its own throttle kind: AuthenticationFailed goes out as
    // kLogKindBase + 4, ShortMessage as kLogKindBase + 1. Without one, the line goes directly to
    // the platform log.
    if (failureLog)
        failureLog->throttle.logFormat(CryptoWrapper::kLogKindBase + static_cast<uint32_t>(failure),
                                       failureLog->source, "Weird catch error %s", describe(failure));
    else
        platform::logFormat("Weird catch error %s", describe(failure));
}

bool sodiumAesGcmAvailable()
{
    // sodium_init detects the processor's features; it is idempotent and
    // thread-safe, and only its first result matters here.
    static const bool available = sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() != 0;
    return available;
}

// A backend that cannot run here falls back to OpenSSL's, which always can:
// the bytes are the same.
CryptoWrapper::Backend resolve(CryptoWrapper::Backend backend)
{
    if (backend == CryptoWrapper::Backend::Sodium && !sodiumAesGcmAvailable())
        return CryptoWrapper::Backend::OpenSSL;
    // Automatic is turned into a concrete backend here, so the result is either Sodium or OpenSSL.
    // The switches in sealWith and openWith rely on this when their default case means OpenSSL.
    if (backend == CryptoWrapper::Backend::Automatic)
        return CryptoWrapper::automaticBackend();
    return backend;
}

// Tells whether two half-open byte ranges share a byte. Ranges that only touch do not: with a at
// 100 and b at 110, both 10 long, b starts before 110 is false. An empty range overlaps nothing.
bool overlaps(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength)
{
    if (aLength == 0 || bLength == 0)
        return false;
    // std::less gives a total order even for pointers into unrelated buffers, where the plain <
    // operator promises none.
    std::less<const uint8_t*> before;
    return before(a, b + bLength) && before(b, a + aLength);
}

// ---- OpenSSL ---------------------------------------------------------------

// One sealing and one opening context per thread, made on the thread's first
// call. Re-initialising a context with only a new key and nonce keeps the
// cipher it was made with and allocates nothing, so the per-packet path stays
// free of allocation and of OpenSSL's algorithm look-up.
struct ThreadCipherContexts {
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;

    // Runs when the thread ends. A context the thread never needed is still null, which
    // EVP_CIPHER_CTX_free accepts.
    ~ThreadCipherContexts()
    {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
};

// Returns this thread's context for one direction, or null if it could not be made. The context
// stays owned by the thread's ThreadCipherContexts, so callers must neither free it nor hand it to
// another thread.
EVP_CIPHER_CTX* threadContext(bool forSeal)
{
    thread_local ThreadCipherContexts contexts;
    EVP_CIPHER_CTX*& context = forSeal ? contexts.seal : contexts.open;
    if (context == nullptr) {
        EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
        if (made == nullptr)
            return nullptr;
        if (EVP_CipherInit_ex(made, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, forSeal ? 1 : 0) != 1) {
            EVP_CIPHER_CTX_free(made);
            return nullptr;
        }
        // Stored only once the cipher is set, so a failed attempt leaves the slot null and the
        // next call tries again instead of using a half-made context.
        context = made;
    }
    return context;
}

// EVP takes int lengths; feed larger inputs in pieces.
constexpr size_t kMaxUpdateLength = size_t{1} << 30;

// Must run after the key and nonce are set and before any text, as GCM authenticates the
// additional data first. Empty data skips the loop and counts as success.
bool updateAdditionalData(EVP_CIPHER_CTX* context, ConstBytes additionalData)
{
    for (size_t done = 0; done < additionalData.size();) {
        const size_t piece = std::min(additionalData.size() - done, kMaxUpdateLength);
        int written = 0;
        // A null output pointer is what tells EVP that these bytes are additional data, to be
        // authenticated but not encrypted.
        if (EVP_CipherUpdate(context, nullptr, &written, additionalData.data() + done,
                             static_cast<int>(piece)) != 1)
            return false;
        done += piece;
    }
    return true;
}

// Encrypts or decrypts, depending on how the context was initialised. GCM yields one byte out per
// byte in, so a piece that writes any other count is treated as failure. A text of 2.5 GiB goes
// through as pieces of 1, 1 and 0.5 GiB.
bool updateText(EVP_CIPHER_CTX* context, const uint8_t* in, size_t length, uint8_t* out)
{
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, kMaxUpdateLength);
        int written = 0;
        if (EVP_CipherUpdate(context, out + done, &written, in + done, static_cast<int>(piece)) != 1
            || static_cast<size_t>(written) != piece)
            return false;
        done += piece;
    }
    return true;
}

// `out` may equal `in`.
bool opensslSeal(const uint8_t* in, size_t length, ConstBytes additionalData,
                 const uint8_t* nonce, const uint8_t* key, uint8_t* out, uint8_t* tag)
{
    EVP_CIPHER_CTX* context = threadContext(true);
    if (context == nullptr)
        return false;
    int finalLength = 0;
    // The order is fixed: key and nonce, additional data, text, final, and only then the tag,
    // which does not exist before the final call. The null cipher argument keeps the one chosen in
    // threadContext.
    const bool sealed = EVP_CipherInit_ex(context, nullptr, nullptr, key, nonce, 1) == 1
        && updateAdditionalData(context, additionalData)
        && updateText(context, in, length, out)
        && EVP_CipherFinal_ex(context, out + length, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, CryptoWrapper::kTagLength, tag) == 1;
    if (!sealed)
        ERR_clear_error();
    return sealed;
}

// `out` may equal `in`. Returns false when the tag does not verify.
bool opensslOpen(const uint8_t* in, size_t length, ConstBytes additionalData,
                 const uint8_t* nonce, const uint8_t* key, const Tag& tag, uint8_t* out)
{
    EVP_CIPHER_CTX* context = threadContext(false);
    if (context == nullptr)
        return false;
    Tag expected = tag;   // the control call wants a writable pointer
    int finalLength = 0;
    // The expected tag has to be set before the final call, because that call does the comparison.
    // By then updateText has already written plaintext to out, so on false the caller must discard
    // it, as openCombined does.
    const bool opened = EVP_CipherInit_ex(context, nullptr, nullptr, key, nonce, 0) == 1
        && updateAdditionalData(context, additionalData)
        && updateText(context, in, length, out)
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, CryptoWrapper::kTagLength,
                               expected.data()) == 1
        && EVP_CipherFinal_ex(context, out + length, &finalLength) == 1;
    // Empties this thread's OpenSSL error queue, so that a rejected message does not show up as an
    // error in later, unrelated OpenSSL use on the thread.
    if (!opened)
        ERR_clear_error();
    return opened;
}

// ---- libsodium -------------------------------------------------------------

bool sodiumSeal(const uint8_t* in, size_t length, ConstBytes additionalData,
                const uint8_t* nonce, const uint8_t* key, uint8_t* out, uint8_t* tag)
{
    unsigned long long tagLength = 0;
    return crypto_aead_aes256gcm_encrypt_detached(out, tag, &tagLength, in, length,
                                                  additionalData.data(), additionalData.size(),
                                                  nullptr, nonce, key) == 0
        && tagLength == CryptoWrapper::kTagLength;
}

bool sodiumOpen(const uint8_t* in, size_t length, ConstBytes additionalData,
                const uint8_t* nonce, const uint8_t* key, const Tag& tag, uint8_t* out)
{
    return crypto_aead_aes256gcm_decrypt_detached(out, nullptr, in, length, tag.data(),
                                                  additionalData.data(), additionalData.size(),
                                                  nonce, key) == 0;
}

// ---- Both ------------------------------------------------------------------

bool sealWith(CryptoWrapper::Backend backend, const uint8_t* in, size_t length,
          ConstBytes additionalData, const uint8_t* nonce, const uint8_t* key, uint8_t* out,
          uint8_t* tag)
{
    switch (resolve(backend)) {
    case CryptoWrapper::Backend::Sodium:
        return sodiumSeal(in, length, additionalData, nonce, key, out, tag);
    default:
        return opensslSeal(in, length, additionalData, nonce, key, out, tag);
    }
}

bool openWith(CryptoWrapper::Backend backend, const uint8_t* in, size_t length,
          ConstBytes additionalData, const uint8_t* nonce, const uint8_t* key, const Tag& tag,
          uint8_t* out)
{
    switch (resolve(backend)) {
    case CryptoWrapper::Backend::Sodium:
        return sodiumOpen(in, length, additionalData, nonce, key, tag, out);
    default:
        return opensslOpen(in, length, additionalData, nonce, key, tag, out);
    }
}

// Opens `combined` with its plaintext written to `out`, which is either
// disjoint from `combined` or exactly its ciphertext (combined + 12).
std::optional<size_t> openCombined(ConstBytes combined, ConstBytes additionalData,
                                   CryptoWrapper::Key key, uint8_t* out,
                                   CryptoWrapper::Backend backend,
                                   const CryptoWrapper::FailureLog* failureLog = nullptr)
{
    // Callers must have checked that combined holds at least 28 bytes, otherwise this subtraction
    // wraps. A 128-byte message has 100 bytes of ciphertext at offset 12 and its tag at offset
    // 112.
    const size_t length = combined.size() - CryptoWrapper::kOverheadLength;
    const uint8_t* nonce = combined.data();
    const uint8_t* ciphertext = nonce + CryptoWrapper::kNonceLength;
    Tag tag;
    std::memcpy(tag.data(), ciphertext + length, tag.size());
    if (!openWith(backend, ciphertext, length, additionalData, nonce, key.data(), tag, out)) {
        // Never leave unauthenticated plaintext behind.
        if (length > 0)
            std::memset(out, 0, length);
        logFailure(Failure::AuthenticationFailed, failureLog);
        return std::nullopt;
    }
    return length;
}

} // namespace

bool CryptoWrapper::isBackendAvailable(Backend backend)
{
    // Only Sodium depends on the processor. Automatic also counts as available, since it resolves
    // to a backend that can run.
    return backend != Backend::Sodium || sodiumAesGcmAvailable();
}

CryptoWrapper::Backend CryptoWrapper::automaticBackend()
{
    return sodiumAesGcmAvailable() ? Backend::Sodium : Backend::OpenSSL;
}

// Returns the sealed length, or 0 on failure. The two cannot be confused, as even an empty
// plaintext seals to 28 bytes.
size_t CryptoWrapper::sealInto(std::span<const uint8_t> plaintext,
                               std::span<const uint8_t> additionalData, Nonce nonce, Key key,
                               std::span<uint8_t> combinedOut, Backend backend)
{
    const size_t length = plaintext.size();
    // Compared in two steps because length + 28 could wrap. For 100 bytes of text, an output of
    // 127 leaves 27 and is refused, while 128 is accepted.
    if (combinedOut.size() < length || combinedOut.size() - length < kOverheadLength)
        return 0;
    // The nonce is copied first in case the caller keeps it in the output buffer.
    std::array<uint8_t, kNonceLength> nonceCopy;
    std::memcpy(nonceCopy.data(), nonce.data(), nonceCopy.size());

    uint8_t* ciphertext = combinedOut.data() + kNonceLength;
    const uint8_t* in = plaintext.data();
    if (length > 0 && in != ciphertext && overlaps(in, length, combinedOut.data(), combinedOut.size())) {
        // Seal in place behind the nonce's slot: both backends allow in == out.
        std::memmove(ciphertext, in, length);
        in = ciphertext;
    }
    if (!sealWith(backend, in, length, additionalData, nonceCopy.data(), key.data(), ciphertext,
              ciphertext + length)) {
        // Only a failed allocation of a thread's first context gets here.
        std::memset(combinedOut.data(), 0, length + kOverheadLength);
        return 0;
    }
    // Taken from the copy, since the memmove or the ciphertext may have overwritten the caller's
    // nonce if it lay in the output buffer.
    std::memcpy(combinedOut.data(), nonceCopy.data(), nonceCopy.size());
    return length + kOverheadLength;
}

std::optional<size_t> CryptoWrapper::openInto(std::span<const uint8_t> combined,
                                              std::span<const uint8_t> additionalData, Key key,
                                              std::span<uint8_t> plaintextOut, Backend backend)
{
    // Has to come before the subtraction below, which would wrap for a shorter message.
    if (combined.size() < kOverheadLength) {
        logFailure(Failure::ShortMessage);
        return std::nullopt;
    }
    const size_t length = combined.size() - kOverheadLength;
    if (plaintextOut.size() < length) {
        logFailure(Failure::BufferTooSmall);
        return std::nullopt;
    }
    uint8_t* out = plaintextOut.data();
    // Output exactly on the ciphertext is allowed, as both backends work in place. Any other
    // overlap is refused, because plaintext could be written over ciphertext not yet read. The
    // refusals up to here leave plaintextOut untouched.
    if (out != combined.data() + kNonceLength && overlaps(out, length, combined.data(), combined.size())) {
        logFailure(Failure::Overlap);
        return std::nullopt;
    }
    return openCombined(combined, additionalData, key, out, backend);
}

// Returns the plaintext length, with the text moved to the start of message. A failed tag check
// zeroes the ciphertext part, so the same buffer cannot be tried again with another key.
std::optional<size_t> CryptoWrapper::openInPlace(std::span<uint8_t> message,
                                                 std::span<const uint8_t> additionalData, Key key,
                                                 Backend backend, const FailureLog* failureLog)
{
    if (message.size() < kOverheadLength) {
        logFailure(Failure::ShortMessage, failureLog);
        return std::nullopt;
    }
    // Decrypt where the ciphertext lies (in == out, which both backends allow),
    // then move the plaintext to the front over the nonce.
    uint8_t* ciphertext = message.data() + kNonceLength;
    const auto length = openCombined(message, additionalData, key, ciphertext, backend, failureLog);
    if (!length)
        return std::nullopt;
    // The regions overlap when the text is longer than 12 bytes, hence memmove. For a 128-byte
    // message, bytes 12 to 111 move to 0 to 99, and what follows is left over, so callers must go
    // by the returned length.
    std::memmove(message.data(), ciphertext, *length);
    return length;
}

std::vector<uint8_t> CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
    std::span<const uint8_t> plaintext, std::span<const uint8_t> additionalData, Nonce nonce,
    Key key, Backend backend)
{
    std::vector<uint8_t> combined(plaintext.size() + kOverheadLength);
    // A failed seal returns 0 and shrinks the vector to empty, which is how the caller recognises
    // failure.
    combined.resize(sealInto(plaintext, additionalData, nonce, key, combined, backend));
    return combined;
}

std::optional<std::vector<uint8_t>> CryptoWrapper::aes256GCMDecrypt_additionalData_key(
    std::span<const uint8_t> combined, std::span<const uint8_t> additionalData, Key key,
    Backend backend)
{
    // A message under 28 bytes gets an empty buffer instead of a wrapped size, and openInto then
    // rejects and logs it. Otherwise the size is already exact, so no resize follows. A valid
    // 28-byte message gives an empty vector, not nullopt.
    std::vector<uint8_t> plaintext(combined.size() >= kOverheadLength ? combined.size() - kOverheadLength : 0);
    const auto length = openInto(combined, additionalData, key, plaintext, backend);
    if (!length)
        return std::nullopt;
    return plaintext;
}

} // namespace sorvel
