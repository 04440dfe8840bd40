#pragma once

// Fills the system's message formats. A format is written with "%@" for a text
// and "%d", "%ld" or "%s" for a value; each placeholder takes the next
// argument, already turned into text, left to right. Arguments are inserted
// as they are (never searched for placeholders themselves); placeholders
// without an argument stay as written; "%%" and any other "%" stay as written.
//
// The engine's log lines, the shell's texts and the service pages' alerts all
// go through this one function (the Qt side through thin QString wrappers), so
// a format reads the same wherever it is shown.
//
// Thread safety: a pure function. Not for real-time threads: allocates.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::platform {

std::string formatMessage(std::string_view format, std::span<const std::string_view> arguments);

inline std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> arguments)
{
    return formatMessage(format, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

inline std::string numberText(int64_t value)
{
    return std::to_string(value);
}

} // namespace sorvel::platform
