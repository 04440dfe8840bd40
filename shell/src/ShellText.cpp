#include "shell/ShellText.h"

#include "platform/Localization.h"

namespace sorvel::ShellText {

QString localized(std::string_view englishText)
{
    return QString::fromStdString(platform::localized(englishText));
}

QString format(const QString& format, const QStringList& arguments)
{
    QString result;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const bool placeholder = format[i] == QLatin1Char('%') && i + 1 < format.size()
                                 && (format[i + 1] == QLatin1Char('@') || format[i + 1] == QLatin1Char('d'));
        if (placeholder && next < arguments.size()) {
            result += arguments[next++];
            ++i;
        } else {
            result += format[i];
        }
    }
    return result;
}

} // namespace sorvel::ShellText
