#pragma once

// Fills the engine's message formats, which are written with "%@" for a text
// and "%d", "%ld" or "%s" for a value: each placeholder takes the next
// argument, already turned into text, in order. Placeholders without an
// argument stay as written; "%%" is left alone.
//
// Not for real-time threads: allocates.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace sorvel {

inline std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> arguments)
{
    std::string result;
    result.reserve(format.size() + 32);
    auto next = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && next != arguments.end() && i + 1 < format.size()) {
            const std::string_view rest = format.substr(i + 1);
            size_t length = 0;
            if (rest.starts_with("@") || rest.starts_with("d") || rest.starts_with("s"))
                length = 1;
            else if (rest.starts_with("ld"))
                length = 2;
            if (length > 0) {
                result += *next++;
                i += length;
                continue;
            }
        }
        result += format[i];
    }
    return result;
}

inline std::string numberText(int64_t value)
{
    return std::to_string(value);
}

} // namespace sorvel
