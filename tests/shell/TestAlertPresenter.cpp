// The message-box alerts: styles, button numbering and the accessory view a
// sheet may carry (a field or a list the user fills in before answering).

#include "ShellTestSupport.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace sorvel::test {
namespace {

// Drives MessageBoxAlertPresenter through real QMessageBox widgets and checks the answer it
// reports. A sheet test fills an Alert, calls beginSheet with a callback that writes to locals,
// waits for the box to turn up under the window, then clicks or types and waits for the button
// number. openBox and buttonNumbered supply that wait and the lookup by number. Answers start at
// -2, which no test expects, so a callback that never ran can't pass for an answer.
QMessageBox* openBox(QWidget& window)
{
    QMessageBox* box = nullptr;
    // The lambda stores each lookup in box, so the last one found is returned. A timeout records a
    // failure but doesn't end the test, which is why callers still assert that the pointer isn't
    // null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return (box = window.findChild<QMessageBox*>()) && box->isVisible(); }, 5000));
    return box;
}

QPushButton* buttonNumbered(QMessageBox* box, int number)
{
    // The number comes from a property on the button, since the order of buttons() need not be the
    // order in which the alert listed them.
    for (QAbstractButton* button : box->buttons())
        if (button->property("alertButtonIndex").toInt() == number)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

TEST(AlertPresenterTest, SheetShowsItsAccessoryAboveTheButtonsUntilTheAnswerIsHandled)
{
    QWidget window;
    window.show();
    MessageBoxAlertPresenter presenter;
    auto* field = new QLineEdit("20102");
    field->setObjectName("portNumberLineEdit");
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.messageText = "Title";
    alert.informativeText = "Text";
    alert.buttons = {"Cancel", "Test"};
    alert.accessoryView = field;

    int answered = -2;
    QString read;
    presenter.beginSheet(&window, alert, [&](int button) {
        answered = button;
        // Finds the field through the window rather than by pointer, so the accessory must still
        // be in the widget tree while the answer is handled. If the box were torn down first,
        // findChild would return null.
        read = window.findChild<QLineEdit*>("portNumberLineEdit")->text();
    });
    QMessageBox* box = openBox(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_TRUE(box->isAncestorOf(field));
    EXPECT_TRUE(field->isVisible());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_LT(field->geometry().bottom(), buttons->geometry().top()) << "between the texts and the buttons";

    field->setText("30123");
    // Numbers follow alert.buttons from 0, so 1 is "Test". The text was changed just before, so
    // the callback has to read the edited value and not the initial one.
    buttonNumbered(box, 1)->click();
    // Keeps the event loop running until the answer arrives, so the callback may run inside
    // click() or on a later turn.
    QTRY_COMPARE(answered, 1);
    EXPECT_EQ(read, "30123");
}

TEST(AlertPresenterTest, StylesPickTheirIcons)
{
    const struct {
        Alert::Style style;
        QMessageBox::Icon icon;
    } cases[] = {
        {Alert::Style::Informational, QMessageBox::Information},
        {Alert::Style::Warning, QMessageBox::Warning},
        {Alert::Style::Critical, QMessageBox::Critical},
    };
    // Each round has its own window, so openBox can't find the box of the round before.
    for (const auto& c : cases) {
        QWidget window;
        window.show();
        MessageBoxAlertPresenter presenter;
        Alert alert;
        alert.style = c.style;
        alert.buttons = {"OK"};
        int answered = -2;
        presenter.beginSheet(&window, alert, [&](int button) { answered = button; });
        QMessageBox* box = openBox(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->icon(), c.icon);
        buttonNumbered(box, 0)->click();
        QTRY_COMPARE(answered, 0);
    }
}

TEST(AlertPresenterTest, EscapeAnswersCancelWhereverItStands)
{
    // The expected number is the place of "Cancel": 0 in the first row, 1 in the second. The third
    // row has no "Cancel", and Escape answers with the single button, 0.
    const struct {
        QStringList buttons;
        int expected;
    } cases[] = {
        {{"Cancel", "OK"}, 0},
        {{"Delete", "Cancel"}, 1},
        {{"OK"}, 0},
    };
    for (const auto& c : cases) {
        QWidget window;
        window.show();
        MessageBoxAlertPresenter presenter;
        Alert alert;
        alert.messageText = "Exit Sorvel";
        alert.buttons = c.buttons;
        int answered = -2;
        presenter.beginSheet(&window, alert, [&](int button) { answered = button; });
        QMessageBox* box = openBox(window);
        ASSERT_NE(box, nullptr);
        QTest::keyClick(box, Qt::Key_Escape);
        QTRY_COMPARE(answered, c.expected);
    }

    // The modal confirmation too.
    MessageBoxAlertPresenter presenter;
    Alert alert;
    alert.buttons = {"Cancel", "OK"};
    // runModal blocks until it is answered, so the key press is queued beforehand and runs inside
    // the modal event loop.
    QTimer::singleShot(0, [] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(presenter.runModal(alert), 0);
}

TEST(AlertPresenterTest, EnterPressesTheButtonThatDoesTheAlertsWork)
{
    // A field in the sheet (the port check's): Enter typed into it answers
    // with the default button, the first unless the alert names another.
    for (const int defaultButton : {0, 1}) {
        QWidget window;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        MessageBoxAlertPresenter presenter;
        Alert alert;
        alert.messageText = "Check Port Forwarding Status";
        alert.buttons = {"Cancel", "Test"};
        alert.defaultButton = defaultButton;
        auto* field = new QLineEdit;
        alert.accessoryView = field;
        int answered = -2;
        presenter.beginSheet(&window, alert, [&](int button) { answered = button; });
        QMessageBox* box = openBox(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->defaultButton(), buttonNumbered(box, defaultButton));
        field->setFocus();
        QTest::keyClicks(field, "30123");
        // The key goes to the field, not to a button, so the answer depends on Return reaching the
        // box's default button. In the second round that is "Test", 1.
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(answered, defaultButton);
    }
}

TEST(AlertPresenterTest, TextsAreShownPlainUnderTheApplicationsTitle)
{
    QWidget window;
    window.show();
    MessageBoxAlertPresenter presenter;
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = "DNS Failure";
    // What a server may send back (markup and a link), and a long line that
    // must not wrap narrowly.
    const QString markup = "The answer was text/<b>bold</b><img src=x> & "
                           "<a href=\"https://elsewhere.example\">Click</a>";
    const QString longLine = "Can't resolve address studio-b.broadcast.example.org for remote stream name Studio B";
    alert.informativeText = markup + "\n" + longLine;
    alert.buttons = {"OK"};
    int answered = -2;
    presenter.beginSheet(&window, alert, [&](int button) { answered = button; });
    QMessageBox* box = openBox(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Sorvel");
    // Without this flag the loop would pass even if no label carried the text.
    bool shown = false;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(label->openExternalLinks());
        if (label->text() == alert.informativeText) {
            shown = true;
            EXPECT_GE(label->width(), std::min(label->fontMetrics().horizontalAdvance(longLine), 560))
                << "the box is wide enough for its line";
        }
    }
    EXPECT_TRUE(shown) << "the text is shown as it came";
    buttonNumbered(box, 0)->click();
    QTRY_COMPARE(answered, 0);
}

} // namespace
} // namespace sorvel::test
