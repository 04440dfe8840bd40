#pragma once

// This computer's identifier for the online services.
//
// Linux keeps a random 128-bit machine ID in /etc/machine-id (or, on older
// systems, /var/lib/dbus/machine-id). That ID must not leave the computer as it
// stands, so the identifier sent is derived from it the way systemd derives
// application-specific IDs: HMAC-SHA256 keyed with the machine ID over a fixed
// application ID, cut to 128 bits and marked as a version 4 UUID. It is as
// stable as the machine ID itself, the same for every user of the computer, and
// tells nothing about the machine ID. It is written as 32 upper-case
// hexadecimal digits.
//
// Thread safety: every function may be called from any thread.

#include <optional>
#include <string>

namespace sorvel::platform {

// The identifier of this computer, or none when no machine ID can be read.
std::optional<std::string> machineIdentifier();

// The identifier derived from the machine-ID file at `path` (32 hexadecimal
// digits, then optionally a line break), or none when the file is missing or
// malformed.
std::optional<std::string> machineIdentifierFromFile(const std::string& path);

} // namespace sorvel::platform
