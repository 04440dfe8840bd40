#pragma once

// The log pane of the main window: the engine's reports and the shell's audio
// status lines, newest last, at most 200 lines. The pane's text is always the
// concatenation of logMessages(), each line ending in a line feed. Lines
// wrap at the pane's width.
//
// A line appended while the pane shows its end keeps the end in view; one
// appended while the user has scrolled up leaves the view where it is.
//
// Thread safety: a widget; main thread only.

#include <QPlainTextEdit>
#include <QStringList>

#include <chrono>
#include <string>

namespace sorvel {

class LogPane : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 200;

    explicit LogPane(QWidget* parent = nullptr);

    // Appends one finished line (ending in a line feed), dropping the oldest
    // line first when the pane already holds kMaxLines.
    void appendLine(const QString& line);
    const QStringList& logMessages() const { return lines; }

    // "<date and time> - <message>\n", the date and time in the short date
    // and medium time styles of `localeName` (empty: the user's locale) in
    // `timeZoneId` (empty: the computer's zone).
    static QString formatLine(const std::string& message, std::chrono::system_clock::time_point when,
                              const std::string& localeName = {}, const std::string& timeZoneId = {});

private:
    QStringList lines;
};

} // namespace sorvel
