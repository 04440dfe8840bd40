/*
 * Derives a stable identifier of 32 uppercase hex digits from the system's machine ID. The ID is
 * read and checked strictly, combined with the application ID through HMAC-SHA-256, and shortened
 * to the shape of a UUID without dashes. The machine ID cannot be read back from the result, which
 * stays the same as long as both inputs do.
 */
#include "platform/MachineIdentifier.h"

#include "platform/Text.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace sorvel::platform {

namespace {

constexpr size_t kIdBytes = 16;

// Sorvel's application ID for the derivation (a random UUID chosen once;
// changing it changes every station's identifier).
constexpr std::array<uint8_t, kIdBytes> kApplicationId = {
    0xaf, 0x7a, 0x4d, 0xbb, 0x35, 0x2f, 0x47, 0x2e, 0xb0, 0x84, 0x46, 0xfd, 0x20, 0x71, 0x51, 0xf9,
};

// Accepts both letter cases, so the case used in the file does not affect the identifier. -1 marks
// any other character.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, kIdBytes>> readMachineId(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // The file is 33 bytes; read a little more to see whether it is longer.
    std::string text(64, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end of the file early is the normal case, so the byte count decides and not the
    // stream state.
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() == 2 * kIdBytes + 1 && text.back() == '\n')
        text.pop_back();
    // Exactly 32 digits after at most one newline; a file ending in "\r\n" is refused.
    if (text.size() != 2 * kIdBytes)
        return std::nullopt;
    std::array<uint8_t, kIdBytes> id {};
    for (size_t i = 0; i < kIdBytes; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        id[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // An all-zero ID means "not set up yet" (an image before first boot).
    bool allZero = true;
    for (uint8_t byte : id)
        allZero = allZero && byte == 0;
    if (allZero)
        return std::nullopt;
    return id;
}

} // namespace

std::optional<std::string> machineIdentifierFromFile(const std::string& path)
{
    const auto machineId = readMachineId(path);
    if (!machineId)
        return std::nullopt;
    std::vector<uint8_t> derived
        = hmacSha256(machineId->data(), machineId->size(), kApplicationId.data(), kApplicationId.size());
    // The digest has 32 bytes; the first 16 are kept.
    derived.resize(kIdBytes);
    // Only the upper four bits change: 0x9C becomes 0x4C.
    derived[6] = static_cast<uint8_t>((derived[6] & 0x0F) | 0x40); // version 4
    derived[8] = static_cast<uint8_t>((derived[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : derived) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<std::string> machineIdentifier()
{
    // The second path is tried when the first is missing or holds no usable ID.
    for (const char* path : { "/etc/machine-id", "/var/lib/dbus/machine-id" })
        if (auto identifier = machineIdentifierFromFile(path))
            return identifier;
    return std::nullopt;
}

} // namespace sorvel::platform
