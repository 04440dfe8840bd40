#include "platform/Localization.h"

namespace sorvel::platform {

std::string localized(std::string_view englishText)
{
    // No translations are shipped yet: the English text is its own translation.
    return std::string(englishText);
}

} // namespace sorvel::platform
