#pragma once

// The tables' texts in the user's language, looked up by their English text.

#include "platform/Localization.h"

#include <QString>

namespace sorvel {

inline QString localizedText(const char* english)
{
    return QString::fromStdString(platform::localized(english));
}

} // namespace sorvel
