#pragma once

// The tables' texts in the user's language, looked up by their English text.

#include "platform/Localization.h"
#include "platform/MessageFormat.h"

#include <QString>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

inline QString localizedText(const char* english)
{
    return QString::fromStdString(platform::localized(english));
}

// A message format ("%@", "%d") filled by platform::formatMessage(), the
// formatter of every other text; the arguments are never searched for
// placeholders.
inline QString formattedText(const QString& format, const QStringList& arguments)
{
    std::vector<std::string> texts;
    for (const QString& argument : arguments)
        texts.push_back(argument.toStdString());
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    return QString::fromStdString(platform::formatMessage(format.toStdString(), views));
}

} // namespace sorvel
