#pragma once

// Localised date texts for display (ICU).
//
// Thread safety: every function may be called from any thread.

#include <string>

#include "platform/KeyedArchive.h"

namespace sorvel::platform {

// `moment` as the locale's medium date and short time ("Jan 31, 2024, 11:59 PM"
// in en_US). `localeId` (as "de_DE") and `timeZoneId` (as "Europe/Berlin")
// default, when empty, to the user's locale and time zone.
std::string localizedMediumDateShortTime(Date moment, const std::string& localeId = {},
                                         const std::string& timeZoneId = {});

} // namespace sorvel::platform
