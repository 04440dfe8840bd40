#include "platform/Text.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace sorvel::platform {

namespace {

constexpr size_t kMd5Bytes = 16;

void ensureSodium()
{
    // sodium_init is itself safe to call from several threads; the static
    // makes it run once and keeps its result.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

bool isWhitespaceOrNewline(UChar32 c)
{
    if (u_isUWhiteSpace(c))
        return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The byte offset of the first code point from `offset` on that `skipped`
// rejects; an invalid UTF-8 sequence is never skipped.
template <class Predicate>
int32_t skipForward(const uint8_t* bytes, int32_t offset, int32_t length, Predicate skipped)
{
    while (offset < length) {
        int32_t next = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !skipped(c))
            break;
        offset = next;
    }
    return offset;
}

int32_t clampedLength(std::string_view text)
{
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

// The text without the leading and trailing code points that `isTrimmed`
// accepts; an invalid UTF-8 sequence counts as content.
template <class Predicate>
std::string trimCodePoints(std::string_view text, Predicate isTrimmed)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t begin = skipForward(bytes, 0, clampedLength(text), isTrimmed);
    int32_t end = clampedLength(text);
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isTrimmed(c))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

icu::UnicodeString unicodeFromUtf8(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

} // namespace

std::string uuidString()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return std::string(text, 36);
}

std::vector<uint8_t> md5(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> digest(kMd5Bytes);
    unsigned int length = 0;
    static const uint8_t kEmpty = 0;
    if (EVP_Digest(size ? data : &kEmpty, size, digest.data(), &length, EVP_md5(), nullptr) != 1 || length != kMd5Bytes)
        throw std::runtime_error("MD5 digest failed");
    return digest;
}

std::vector<uint8_t> md5(std::string_view text)
{
    return md5(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::vector<uint8_t> hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t size)
{
    ensureSodium();
    // The init/update/final form takes keys of any length (longer ones are
    // hashed first, as HMAC prescribes); crypto_auth_hmacsha256 alone would
    // insist on 32 bytes.
    static const uint8_t kEmpty = 0;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, keyLength ? key : &kEmpty, keyLength);
    crypto_auth_hmacsha256_update(&state, size ? data : &kEmpty, size);
    std::vector<uint8_t> mac(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_final(&state, mac.data());
    sodium_memzero(&state, sizeof state);
    return mac;
}

std::string base64Encode(const uint8_t* data, size_t size)
{
    ensureSodium();
    const size_t encodedLength = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
    std::string text(encodedLength, '\0'); // includes the terminating NUL
    sodium_bin2base64(text.data(), encodedLength, size ? data : nullptr, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(encodedLength - 1);
    return text;
}

std::string base64Encode(const std::vector<uint8_t>& data)
{
    return base64Encode(data.data(), data.size());
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text)
{
    ensureSodium();
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    size_t length = 0;
    // No ignored characters and no end pointer: anything that is not base64
    // with correct padding, up to the last character, is an error.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimCodePoints(text, isWhitespaceOrNewline);
}

std::string trimSpacesAndTabs(std::string_view text)
{
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    const size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string uppercaseFull(std::string_view text)
{
    // The root locale: no language-specific rules (no Turkish dotted I), full
    // mappings (ß -> SS), so every station computes the same link hash.
    icu::UnicodeString unicode = unicodeFromUtf8(text);
    unicode.toUpper(icu::Locale::getRoot());
    std::string upper;
    unicode.toUTF8String(upper);
    return upper;
}

int caseInsensitiveCompare(std::string_view a, std::string_view b)
{
    const int8_t order = unicodeFromUtf8(a).caseCompare(unicodeFromUtf8(b), U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int32_t leadingInt(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = clampedLength(text);
    // Blanks: horizontal white space (spaces and tabs, Unicode's included).
    int32_t offset = skipForward(bytes, 0, length, [](UChar32 c) { return u_isblank(c) != 0; });
    bool negative = false;
    if (offset < length && (bytes[offset] == '+' || bytes[offset] == '-')) {
        negative = bytes[offset] == '-';
        ++offset;
    }
    // Accumulates up to one past INT32_MAX, enough to saturate either way.
    constexpr int64_t kLimit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; offset < length && bytes[offset] >= '0' && bytes[offset] <= '9'; ++offset)
        magnitude = std::min(kLimit, magnitude * 10 + (bytes[offset] - '0'));
    return static_cast<int32_t>(negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX));
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at the
// start of `text` (no overlong forms, no surrogates, nothing above U+10FFFF),
// or 0 when there is none.
size_t utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;   // overlong below
        else if (lead == 0xED)
            high = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string escapedForLog(std::string_view text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = utf8SequenceLength(text.substr(at));
            if (length > 0) {
                escaped.append(text.substr(at, length));
                at += length;
                continue;
            }
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '\\': escaped += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                escaped += "\\x";
                escaped += kDigits[c >> 4];
                escaped += kDigits[c & 0x0F];
            } else {
                escaped += static_cast<char>(c);
            }
        }
        ++at;
    }
    return escaped;
}

} // namespace sorvel::platform
