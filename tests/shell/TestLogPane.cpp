// The log pane: 200 lines at most, its text always the concatenation of its
// lines, the line format, the scroll rule, and when the Log button is marked.

#include "ShellTestSupport.h"

#include "shell/LogPane.h"

#include <QAction>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <chrono>

namespace sorvel::test {
namespace {

// Joins without a separator, because each line in the list already ends in its own newline.
QString joined(const QStringList& lines)
{
    return lines.join(QString());
}

TEST(LogPaneTest, TheTwoHundredAndFirstLineDropsExactlyTheFirst)
{
    LogPane pane;
    for (int i = 1; i <= LogPane::kMaxLines; ++i)
        pane.appendLine(QStringLiteral("line %1\n").arg(i));
    ASSERT_EQ(pane.logMessages().size(), LogPane::kMaxLines);
    EXPECT_EQ(pane.toPlainText(), joined(pane.logMessages()));

    pane.appendLine(QStringLiteral("line 201\n"));
    EXPECT_EQ(pane.logMessages().size(), LogPane::kMaxLines);
    EXPECT_EQ(pane.logMessages().front(), "line 2\n");
    EXPECT_EQ(pane.logMessages().back(), "line 201\n");
    // Catches a trim that cuts in the wrong place, such as one that leaves an empty first line
    // behind.
    EXPECT_TRUE(pane.toPlainText().startsWith("line 2\nline 3\n"));
    EXPECT_EQ(pane.toPlainText(), joined(pane.logMessages()));
}

TEST(LogPaneTest, LinesOfDifferentLengthsKeepPaneAndListEqual)
{
    // 607 lines go in, so 407 are dropped one after another. Their lengths vary: i = 14 gives one
    // letter and the number, "x14". A trim that miscounts characters for any of them would make
    // the pane drift from the list.
    LogPane pane;
    // Lines of varied length, some with multi-byte characters, trimmed many times over.
    for (int i = 0; i < 3 * LogPane::kMaxLines + 7; ++i)
        pane.appendLine(QString(i % 13, QChar(i % 2 ? u'é' : u'x')) + QString::number(i) + "\n");
    EXPECT_EQ(pane.logMessages().size(), LogPane::kMaxLines);
    EXPECT_EQ(pane.toPlainText(), joined(pane.logMessages()));
}

TEST(LogPaneTest, LineIsShortDateMediumTimeDashMessage)
{
    using namespace std::chrono;
    // 2024-03-05 14:07:09 UTC
    const system_clock::time_point when{seconds{1709647629}};
    // Locale and time zone are passed in, so the expected text does not depend on the machine that
    // runs the test.
    const QString english = LogPane::formatLine("Socket is open", when, "en_US", "UTC");
    // Recent ICU puts a narrow no-break space before the day period.
    QString normalised = english;
    // Does nothing where the formatter already uses an ordinary space, so the expectation holds
    // for either form.
    normalised.replace(QChar(0x202F), QChar(' '));
    EXPECT_EQ(normalised, "3/5/24, 2:07:09 PM - Socket is open\n");
    EXPECT_EQ(LogPane::formatLine("Socket is open", when, "de_DE", "UTC"), "05.03.24, 14:07:09 - Socket is open\n");
}

TEST(LogPaneTest, ViewAtTheEndFollowsNewLinesAndAScrolledViewStays)
{
    LogPane pane;
    pane.resize(300, 120);
    pane.show();
    for (int i = 0; i < 60; ++i)
        pane.appendLine(QStringLiteral("line %1\n").arg(i));
    QScrollBar* bar = pane.verticalScrollBar();
    // Guards the test itself: if 60 lines fitted into the pane, the value and the maximum would
    // both be 0 and the checks below would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    pane.appendLine("at the end\n");
    EXPECT_EQ(bar->value(), bar->maximum());

    // Any position short of the end counts as scrolled up. The new line makes the text longer, but
    // the view must stay at 3.
    bar->setValue(3);
    pane.appendLine("while scrolled up\n");
    EXPECT_EQ(bar->value(), 3);
}

TEST(LogPaneTest, ALongLineWrapsAtThePanesEdge)
{
    LogPane pane;
    pane.resize(300, 200);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    pane.appendLine("Remote 'A' is sending unencrypted packets.  Encryption is required for remote 'A', and must be "
                    "enabled on the remote side or disabled on the local side.\n");
    QCoreApplication::processEvents();
    // A maximum of 0 means there is nowhere to scroll to sideways, so the whole width is in view.
    EXPECT_EQ(pane.horizontalScrollBar()->maximum(), 0) << "nothing out of sight to the right";
    const QTextBlock first = pane.document()->firstBlock();
    ASSERT_NE(first.layout(), nullptr);
    // The message is one block of text laid out over several visual lines. Wrapping must not
    // insert real line breaks, or the text would no longer match the list.
    EXPECT_GT(first.layout()->lineCount(), 1);
    EXPECT_EQ(pane.logMessages().size(), 1) << "still one line of the log";
}

class LogButtonTest : public ::testing::Test {
protected:
    // Reads the image name kept as a property on the button. It needs harness.delegate, so a test
    // has to call make() or launch() first.
    QString logImage() const
    {
        return harness.delegate->mainInterface().logButton->property("imageName").toString();
    }
    ShellHarness harness;
};

TEST_F(LogButtonTest, LinesBeforeStartUpDoNotMarkTheButton)
{
    // Uses make() and not launch(), so the application exists but has not started up. The line is
    // logged all the same; only the mark is held back.
    AppDelegate& app = harness.make();
    app.audioLog("Audio thread initialized and running");
    EXPECT_EQ(logImage(), "logNormal");
    ASSERT_EQ(app.logMessages().size(), 1);
    EXPECT_TRUE(app.logMessages().front().endsWith(" - Audio thread initialized and running\n"));
}

TEST_F(LogButtonTest, LaterLinesMarkItExceptWhileTheLogIsShown)
{
    AppDelegate& app = harness.launch();
    app.audioLog("one");
    EXPECT_EQ(logImage(), "logRed");
    app.switchToWindow(MainInterface::Outgoing);
    EXPECT_EQ(logImage(), "logNormal") << "every view switch clears the mark";
    app.audioLog("two");
    EXPECT_EQ(logImage(), "logRed");
    // With the log in view the next line is already seen, so "three" leaves the button normal
    // although "two" had marked it.
    app.switchToWindow(MainInterface::Log);
    app.audioLog("three");
    EXPECT_EQ(logImage(), "logNormal");
}

TEST_F(LogButtonTest, StatusReportsQueueTheirLines)
{
    AppDelegate& app = harness.launch();
    const auto before = app.logMessages().size();
    app.audioMessage_withContent("Capture Audio Device Failure",
                                 "The capture audio device has been removed from the system");
    EXPECT_EQ(app.logMessages().size(), before) << "queued, even on the main thread";
    // Runs the event loop until the queued line arrives or the time is up, since nothing else here
    // would deliver it.
    QTRY_COMPARE(app.logMessages().size(), before + 1);
    EXPECT_TRUE(app.logMessages().back().endsWith(" - The capture audio device has been removed from the system\n"));
    app.audioWorkingFine();
    QTRY_COMPARE(app.logMessages().size(), before + 2);
    EXPECT_TRUE(app.logMessages().back().endsWith(" - Audio device(s) initialized and working properly\n"));
}

} // namespace
} // namespace sorvel::test
