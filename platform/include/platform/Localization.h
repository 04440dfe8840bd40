#pragma once

// Localisation look-up with the English text as key. Until translations exist
// the key itself is returned.

#include <string>
#include <string_view>

namespace sorvel::platform {

std::string localized(std::string_view englishText);

} // namespace sorvel::platform
