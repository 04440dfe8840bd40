/*
 * Bridges Qt strings and the platform layer's text functions, which work on std::string data in
 * UTF-8.
 */
#include "shell/ShellText.h"

#include "platform/Localization.h"
#include "platform/MessageFormat.h"

#include <string>
#include <vector>

namespace sorvel::ShellText {

QString localized(std::string_view englishText)
{
    return QString::fromStdString(platform::localized(englishText));
}

QString format(const QString& format, const QStringList& arguments)
{
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(arguments.size()));
    for (const QString& argument : arguments)
        texts.push_back(argument.toStdString());
    // The views point into texts, so texts must be complete before they are made and must outlive
    // the formatMessage call.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    return QString::fromStdString(platform::formatMessage(format.toStdString(), views));
}

} // namespace sorvel::ShellText
