#pragma once

// Small text and digest services: UUID texts, MD5, HMAC-SHA256, base64, Unicode trimming,
// locale-independent full upper-casing and case-insensitive comparison (ICU),
// and the "leading integer" parse.
//
// Thread safety: all functions are pure and safe from any thread (not from
// real-time threads: they allocate).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform {

// A random UUID, 36 characters, upper-case hex 8-4-4-4-12.
std::string uuidString();

// MD5 digest (16 bytes).
std::vector<uint8_t> md5(const uint8_t* data, size_t size);
std::vector<uint8_t> md5(std::string_view text);

// HMAC-SHA256 (RFC 2104) of `data` under a key of any length (32 bytes).
std::vector<uint8_t> hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t size);

// Base64, standard alphabet with "=" padding.
std::string base64Encode(const uint8_t* data, size_t size);
std::string base64Encode(const std::vector<uint8_t>& data);
// Strict: any character outside the alphabet (a line break included) or bad
// padding gives nullopt.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// Removes leading and trailing Unicode white space and line-end characters
// (UTF-8 in, UTF-8 out).
std::string trimWhitespaceAndNewlines(std::string_view text);
// Removes leading and trailing spaces and tabs only.
std::string trimSpacesAndTabs(std::string_view text);

// Full Unicode upper-casing without locale: "straße" -> "STRASSE".
std::string uppercaseFull(std::string_view text);

// Compares without regard to case (Unicode case folding). <0, 0, >0.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return caseInsensitiveCompare(a, b) == 0;
}

// The integer at the start of the text: leading blanks, an optional sign, then
// digits; anything else gives 0. Saturates at the int32 range.
int32_t leadingInt(std::string_view text);

// A text from outside (a server's answer, a file name it lists, a peer's
// labels) made safe for one log line: control characters, DEL and bytes that
// are not well-formed UTF-8 become escapes ("\n", "\r", "\t", "\x1b", "\xff"),
// and "\" becomes "\\", so the text cannot start a line of its own, break
// the log's encoding or pass for something the program wrote. Well-formed
// UTF-8 stays as it is.
std::string escapedForLog(std::string_view text);

} // namespace sorvel::platform
