#include "shell/LogPane.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace sorvel {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName("logTextView");
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

void LogPane::appendLine(const QString& line)
{
    if (lines.size() >= kMaxLines) {
        const QString oldest = lines.takeFirst();
        QTextCursor head(document());
        head.movePosition(QTextCursor::Start);
        head.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, int(oldest.size()));
        head.removeSelectedText();
    }
    lines.append(line);

    QScrollBar* scrollBar = verticalScrollBar();
    const bool atEnd = scrollBar->value() == scrollBar->maximum();

    QTextCursor tail(document());
    tail.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(palette().color(QPalette::Text));
    tail.insertText(line, format);

    if (atEnd)
        scrollBar->setValue(scrollBar->maximum());
}

QString LogPane::formatLine(const std::string& message, std::chrono::system_clock::time_point when,
                            const std::string& localeName, const std::string& timeZoneId)
{
    const icu::Locale locale = localeName.empty() ? icu::Locale::getDefault() : icu::Locale(localeName.c_str());
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium, locale));
    QString stamp;
    if (formatter) {
        if (!timeZoneId.empty())
            formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
        const auto milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
        icu::UnicodeString text;
        formatter->format(static_cast<UDate>(milliseconds), text);
        stamp = QString::fromUtf16(reinterpret_cast<const char16_t*>(text.getBuffer()), text.length());
    }
    return stamp + " - " + QString::fromStdString(message) + "\n";
}

} // namespace sorvel
