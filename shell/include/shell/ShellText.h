#pragma once

// Text helpers of the shell: localised look-up as Qt text, and filling the
// system's message formats, whose "%@" and "%d" placeholders take the
// arguments in order.
//
// Thread safety: pure functions.

#include <QString>
#include <QStringList>

#include <string>
#include <string_view>

namespace sorvel::ShellText {

// platform::localized() as a QString.
QString localized(std::string_view englishText);

// platform::formatMessage() over Qt texts: each "%@" or "%d" (or "%ld", "%s")
// of `format`, left to right, takes the next argument; placeholders without an
// argument stay as they are.
QString format(const QString& format, const QStringList& arguments);

inline QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace sorvel::ShellText
