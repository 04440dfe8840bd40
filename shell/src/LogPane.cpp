/*
 * Shows log lines in a read-only text pane that holds a limited number of them. formatLine makes a
 * stamped line, appendLine puts it at the end, and lines keeps the same strings as the document so
 * that the oldest can be cut again.
 */
#include "shell/LogPane.h"

#include "platform/DateFormatting.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>

namespace sorvel {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName("logTextView");
    setReadOnly(true);
    // With undo on, the document would record each insertion and removal made below.
    setUndoRedoEnabled(false);
    // Long lines (a mismatch explained in full) wrap at the pane's edge
    // rather than run out of sight.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void LogPane::appendLine(const QString& line)
{
    // At the limit one line goes before the new one comes, and its kept length tells how far to
    // select from the start.
    if (lines.size() >= kMaxLines) {
        const QString oldest = lines.takeFirst();
        QTextCursor head(document());
        head.movePosition(QTextCursor::Start);
        head.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, int(oldest.size()));
        head.removeSelectedText();
    }
    lines.append(line);

    QScrollBar* scrollBar = verticalScrollBar();
    // Read before the insertion, which can raise the maximum. A reader who has scrolled up is left
    // in place.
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
    using Style = platform::DateFormatter::Style;
    const platform::DateFormatter formatter(Style::Short, Style::Medium, localeName, timeZoneId);
    const QString stamp = QString::fromStdString(formatter.format(when));
    // The newline belongs to the line itself, as appendLine adds none.
    return stamp + " - " + QString::fromStdString(message) + "\n";
}

} // namespace sorvel
