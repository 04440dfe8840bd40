#pragma once

// Text helpers of the service pages.
//
// Thread safety: pure functions.

#include "platform/Localization.h"
#include "platform/MessageFormat.h"
#include "platform/Text.h"

#include <QString>

#include <string>
#include <string_view>

namespace sorvel::ServiceText {

// platform::localized() as a QString.
inline QString localized(std::string_view englishText)
{
    return QString::fromStdString(platform::localized(englishText));
}

// `format` with its first placeholder filled with `argument`, by
// platform::formatMessage() (the argument itself is never searched for
// placeholders).
inline QString withArgument(const QString& format, const QString& argument)
{
    const std::string text = argument.toStdString();
    return QString::fromStdString(platform::formatMessage(format.toStdString(), {std::string_view(text)}));
}

// Without leading and trailing spaces and tabs.
inline QString trimmedSpacesAndTabs(const QString& text)
{
    return QString::fromStdString(platform::trimSpacesAndTabs(text.toStdString()));
}

} // namespace sorvel::ServiceText
