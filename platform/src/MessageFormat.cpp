/*
 * Puts ready-made argument texts in place of %@, %d, %s and %ld, strictly in order and without
 * converting or checking types.
 */
#include "platform/MessageFormat.h"

namespace sorvel::platform {

namespace {

// The length of the placeholder starting at `rest` (which follows a '%'), or 0.
size_t placeholderLength(std::string_view rest)
{
    if (rest.starts_with('@') || rest.starts_with('d') || rest.starts_with('s'))
        return 1;
    if (rest.starts_with("ld"))
        return 2;
    return 0;
}

} // namespace

std::string formatMessage(std::string_view format, std::span<const std::string_view> arguments)
{
    std::string result;
    result.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            // Both signs are skipped together, so "%%d" is copied as it stands and uses no
            // argument.
            result += "%%";
            ++i;
            continue;
        }
        if (format[i] == '%' && next < arguments.size() && i + 1 < format.size()) {
            if (const size_t length = placeholderLength(format.substr(i + 1)); length > 0) {
                result += arguments[next++];
                i += length;
                continue;
            }
        }
        // Placeholders without an argument stay visible: "%s of %s" with only "3" gives "3 of %s".
        result += format[i];
    }
    return result;
}

} // namespace sorvel::platform
