// The Halvek page: validation of recipients, the switches and their sheets,
// enabled states, the schedule, the alert texts and the backup indicator,
// driven through the controls' object names against a fake application.

#include "shell/ShellTestSupport.h"

#include "ServicePagesTestSupport.h"

#include "engine/SharedTextList.h"
#include "servicepages/HalvekPage.h"
#include "servicepages/HalvekView.h"
#include "support/LogCapture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPushButton>

#include <thread>

namespace sorvel::test {
namespace {

class HalvekPageTest : public ::testing::Test {
protected:
    // A missing name is reported as a non-fatal failure and null is still returned, because
    // gtest's fatal ASSERT macros cannot be used in a function that returns a value. A caller that
    // dereferences the result at once will crash right after the message.
    template <class Widget>
    Widget* control(const char* objectName)
    {
        auto* widget = view.findChild<Widget*>(QString::fromLatin1(objectName));
        EXPECT_NE(widget, nullptr) << objectName;
        return widget;
    }

    // Filling may itself leave calls behind, so the counters are reset afterwards and a test sees
    // what its own action caused. Sheets, shown alerts, dismissed combos and lastHalvekMonitor are
    // left alone; tests that fill repeatedly clear those themselves.
    void fill()
    {
        page.fillPrefInformation(*host.record);
        clients.calls.clear();
        host.saves = 0;
        host.backupNeeded = false;
    }
    // The switch has to be in the record before the fill, since the fill is what carries it to the
    // controls.
    void fillWithMonitoring(bool on = true)
    {
        host.record->setEnableMonitoring(on);
        fill();
    }
    // Setting the text does not commit it; the Return key sent to the combo's inner line edit
    // does, as it would for a user.
    static void enter(QComboBox* combo, const QString& text)
    {
        combo->setEditText(text);
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    }
    // QLineEdit::setText does not emit editingFinished, which Qt sends on Return or loss of focus,
    // so it is emitted by hand.
    static void type(QLineEdit* field, const QString& text)
    {
        field->setText(text);
        emit field->editingFinished();
    }
    // Brings a stored time to the unit of QDateTime::toMSecsSinceEpoch, cutting off anything finer
    // than a millisecond, so the two can be compared as integers.
    static int64_t toMilliseconds(platform::Date date)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    }
    // Reads the rows of the drop-down itself. They are kept apart from the record's list, and some
    // tests expect the two to differ.
    static std::vector<std::string> items(const QComboBox* combo)
    {
        std::vector<std::string> result;
        for (int i = 0; i < combo->count(); ++i)
            result.push_back(combo->itemText(i).toStdString());
        return result;
    }

    // Declaration order matters here: the page holds on to the view and the fakes, so it comes
    // last and is destroyed first, while the main queue is installed before anything can post to
    // it and removed after everything else is gone.
    MainQueueInstalled mainQueue;
    FakePageHost host;
    FakeServiceClients clients;
    HalvekView view;
    HalvekPage page{view, host, clients};
};

TEST_F(HalvekPageTest, EmailAddressesMatchThePatternAsAWhole)
{
    // The rows mark the edges of the pattern: "info" with four letters passes and "museum" with
    // six fails, "co" passes and "c" fails. An underscore is accepted before the "@" but not in
    // the domain.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"user@example.com", true},
        {"First.Last+tag@mail.example.org", true},
        {"a_b%c-d@x-y.co", true},
        {"user@example.info", true},
        {"user@example.museum", false},   // top-level part of 2 to 4 letters
        {"user@example.c", false},
        {"user@example", false},
        {"@example.com", false},
        {"user@@example.com", false},
        {"user name@example.com", false},
        {"user@exa_mple.com", false},
        {"user@example.com and more", false},   // the whole text must match
        {"j\u00f6rg@example.com", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HalvekPage::validateEmailWithString(QString::fromUtf8(c.text)), c.valid) << c.text;
}

TEST_F(HalvekPageTest, PhoneNumbersMatchThePatternWithoutTheirPunctuation)
{
    // Between them the rows fix 6 to 14 digits after an optional "+" or "00". "+1 (555) 123-4567"
    // shrinks to "+15551234567", eleven digits, and passes. "0012345678901234" has sixteen
    // characters but passes because the leading "00" is not counted, leaving fourteen.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"+1 (555) 123-4567", true},   // "+" and eleven digits in groups
        {"+44.20.7946.0958", true},
        {"123456", true},
        {"12345", false},               // five digits
        {"12345678901234", true},       // fourteen
        {"123456789012345", false},     // fifteen without "00"
        {"0012345678901234", true},     // "00" and fourteen
        {"00123456789012345", false},   // "00" and fifteen
        {"+123456", true},
        {"+12345", false},
        {"++1234567", false},
        {"1 2 3 4 5 6", true},
        {"555-abc-4567", false},
        {"+44 20/7946 0958", false},   // "/" is not removed
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HalvekPage::validatePhone(QString::fromUtf8(c.text)), c.valid) << c.text;
}

TEST_F(HalvekPageTest, EnteringARecipientAddsItRefusesItOrPicksTheListedOne)
{
    // Added and AlreadyListed both accept the text, but only Added changes the record. Refused
    // raises a sheet, while Blank is passed over without one.
    enum class Outcome { Added, AlreadyListed, Refused, Blank };
    const struct {
        const char* combo;
        const char* deleteButton;
        const char* typed;
        Outcome outcome;
        std::string stored;   // the entry added or matched
        std::string logLine;
        const char* sheetTitle;
        const char* sheetText;
    } cases[] = {
        {"halvekEmailCombo", "deleteEmailButton", " \tnew@example.com\t ", Outcome::Added, "new@example.com",
         "Email new@example.com has been added", nullptr, nullptr},
        {"halvekEmailCombo", "deleteEmailButton", "  Studio@EXAMPLE.com ", Outcome::AlreadyListed, "studio@example.com",
         "Studio@EXAMPLE.com already in list", nullptr, nullptr},
        {"halvekEmailCombo", "deleteEmailButton", " bad@address ", Outcome::Refused, "", "", "Invalid Email Format",
         "'bad@address' is not in the correct format.\n\nPlease re-enter the email address"},
        {"halvekEmailCombo", "deleteEmailButton", " \t ", Outcome::Blank, "", "", nullptr, nullptr},
        {"halvekPhoneNumbersCombo", "deleteNumberButton", "+1 (555) 123-4567", Outcome::Added, "+1 (555) 123-4567",
         "Phone number +1 (555) 123-4567 has been added", nullptr, nullptr},
        {"halvekPhoneNumbersCombo", "deleteNumberButton", "0044 20 7946 0958", Outcome::AlreadyListed,
         "0044 20 7946 0958", "0044 20 7946 0958 already in list", nullptr, nullptr},
        {"halvekPhoneNumbersCombo", "deleteNumberButton", "12345", Outcome::Refused, "", "",
         "Invalid Phone Number Format", "'12345' is not in the correct format.\n\nPlease re-enter the phone number"},
        {"halvekPhoneNumbersCombo", "deleteNumberButton", "", Outcome::Blank, "", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The same page serves every row, so both lists are replaced each time; otherwise an entry
        // added by one row would still be listed in the next.
        host.record->setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"studio@example.com"}));
        host.record->setPhoneArray(std::make_shared<SharedTextList>(std::vector<std::string>{"0044 20 7946 0958"}));
        fillWithMonitoring();
        // fill() keeps old sheets, and a Refused row leaves its sheet unanswered, so both
        // containers are emptied before the next row counts them.
        host.shown.clear();
        host.openSheets.clear();
        const bool isEmail = std::string(c.combo) == "halvekEmailCombo";
        // The list is fetched from the record on every call, so calling it after the entry shows
        // the current state, while "before" stays a copy of the earlier one.
        auto list = [&] { return (isEmail ? host.record->emailArray() : host.record->phoneArray())->texts(); };
        const std::vector<std::string> before = list();
        auto* combo = control<QComboBox>(c.combo);
        auto* deleteButton = control<QPushButton>(c.deleteButton);
        // An Added row starts with the button enabled, so finding it disabled afterwards shows
        // that adding turned it off. A Blank row starts with it disabled and must leave it so.
        deleteButton->setEnabled(c.outcome != Outcome::Blank);

        LogCapture log;
        enter(combo, QString::fromUtf8(c.typed));
        const std::vector<std::string> lines = log.take();

        if (c.outcome == Outcome::Added) {
            std::vector<std::string> expected = before;
            expected.push_back(c.stored);
            EXPECT_EQ(list(), expected);
            EXPECT_EQ(items(combo), expected);
            EXPECT_TRUE(combo->currentText().isEmpty());
            EXPECT_FALSE(deleteButton->isEnabled());
            EXPECT_EQ(host.saves, 1);
            EXPECT_EQ(clients.count("makeConfigDirty"), 1u);
            // One entry was listed at the start, so the hint must count two. It shows in the field
            // because adding has just emptied it.
            EXPECT_EQ(combo->lineEdit()->placeholderText(),
                      isEmail ? "2 emails in dropdown list" : "2 numbers in dropdown list");
        } else {
            EXPECT_EQ(list(), before);
            EXPECT_EQ(host.saves, 0);
            EXPECT_EQ(clients.count("makeConfigDirty"), 0u);
        }
        // A listed recipient may be deleted next, so its button is on; with a blank field there is
        // nothing to delete. Added rows were checked above, and for Refused rows the button's
        // state is left open.
        if (c.outcome == Outcome::AlreadyListed || c.outcome == Outcome::Blank) {
            EXPECT_EQ(deleteButton->isEnabled(), c.outcome == Outcome::AlreadyListed);
        }
        // The line is searched for among all those captured, so further log output does not fail
        // the test, but its wording must match exactly. It quotes the trimmed text as typed, not
        // the stored spelling.
        if (!c.logLine.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
        }
        if (c.sheetTitle) {
            // Fatal on purpose: the next lines index shown[0], which must not be read from an
            // empty vector.
            ASSERT_EQ(host.shown.size(), 1u);
            EXPECT_EQ(host.shown[0].style, Alert::Style::Critical);
            EXPECT_EQ(host.shown[0].messageText, c.sheetTitle);
            EXPECT_EQ(host.shown[0].informativeText, c.sheetText);
            EXPECT_EQ(host.shown[0].buttons, QStringList{"Ok"});
        } else {
            EXPECT_TRUE(host.shown.empty());
        }
    }
}

TEST_F(HalvekPageTest, ChoosingAListedRecipientFromTheListPicksItForDeletion)
{
    host.record->setEmailArray(
        std::make_shared<SharedTextList>(std::vector<std::string>{"a@example.com", "b@example.com"}));
    fillWithMonitoring();
    auto* combo = control<QComboBox>("halvekEmailCombo");
    // Checked first, so that the button found enabled below can only have been switched on by the
    // choice.
    ASSERT_FALSE(control<QPushButton>("deleteEmailButton")->isEnabled());
    combo->setCurrentIndex(1);
    // setCurrentIndex from code does not emit activated, which Qt reserves for a choice made by
    // the user, so the test emits it.
    emit combo->activated(1);
    EXPECT_TRUE(control<QPushButton>("deleteEmailButton")->isEnabled());
    EXPECT_EQ(host.record->emailArray()->count(), 2u);
    // Picking an entry is no change to the settings, hence no save.
    EXPECT_EQ(host.saves, 0);
}

TEST_F(HalvekPageTest, DeletingARecipientAsksAndRemovesEveryEqualEntry)
{
    const struct {
        const char* combo;
        const char* deleteButton;
        const char* title;
        const char* text;
    } kinds[] = {
        {"halvekEmailCombo", "deleteEmailButton", "Delete Email Address",
         "Do you wish to delete the email 'B@EXAMPLE.COM' from the notification list?"},
        {"halvekPhoneNumbersCombo", "deleteNumberButton", "Delete Phone Number",
         "Do you wish to delete the phone number 'B@EXAMPLE.COM' from the SMS notification list?"},
    };
    for (const auto& kind : kinds) {
        // The numbers are positions in the sheet's button list {"No", "Yes"}, so 0 declines and 1
        // confirms.
        for (const int answer : {0, 1}) {
            SCOPED_TRACE(std::string(kind.combo) + (answer == 1 ? " Yes" : " No"));
            // Both lists hold texts that only the e-mail rule would accept as
            // typed; the delete path does not validate.
            const std::vector<std::string> stored{"a@example.com", "b@example.com", "c@example.com", "b@example.com"};
            // Each list is built from its own copy of the four texts, so a removal in one cannot
            // show up in the other. The lists are rebuilt for every answer, since "Yes" takes
            // entries out.
            host.record->setEmailArray(std::make_shared<SharedTextList>(stored));
            host.record->setPhoneArray(std::make_shared<SharedTextList>(stored));
            fillWithMonitoring();
            host.openSheets.clear();
            const bool isEmail = std::string(kind.combo) == "halvekEmailCombo";
            auto* combo = control<QComboBox>(kind.combo);
            combo->setEditText(" B@EXAMPLE.COM\t");

            LogCapture log;
            // QAbstractButton::click does nothing on a disabled button, so the button is enabled
            // explicitly first.
            control<QPushButton>(kind.deleteButton)->setEnabled(true);
            control<QPushButton>(kind.deleteButton)->click();
            EXPECT_EQ(log.count("B@EXAMPLE.COM found in list"), 1u);
            // host.sheet() and host.answer() take the front of the deque, which is undefined when
            // it is empty, so the test has to stop here if no sheet came up.
            ASSERT_EQ(host.openSheets.size(), 1u);
            EXPECT_EQ(host.sheet().style, Alert::Style::Warning);
            EXPECT_EQ(host.sheet().messageText, kind.title);
            EXPECT_EQ(host.sheet().informativeText, kind.text);
            EXPECT_EQ(host.sheet().buttons, (QStringList{"No", "Yes"}));
            host.answer(answer);

            const auto list = (isEmail ? host.record->emailArray() : host.record->phoneArray())->texts();
            if (answer == 1) {
                // Both entries equal to the typed text go, at positions 1 and 3, and the other two
                // keep their order.
                EXPECT_EQ(list, (std::vector<std::string>{"a@example.com", "c@example.com"}));
                EXPECT_EQ(items(combo), (std::vector<std::string>{"a@example.com", "c@example.com", "b@example.com"}))
                    << "the list loses the item found, the first of the twins";
                EXPECT_TRUE(combo->currentText().isEmpty());
                EXPECT_FALSE(control<QPushButton>(kind.deleteButton)->isEnabled());
                // One confirmed deletion is one save, although two entries were removed.
                EXPECT_EQ(host.saves, 1);
                EXPECT_EQ(clients.count("makeConfigDirty"), 1u);
            } else {
                EXPECT_EQ(list, stored);
                EXPECT_EQ(host.saves, 0);
            }
        }
    }
}

TEST_F(HalvekPageTest, DeletingAnUnlistedOrBlankRecipientAsksNothing)
{
    host.record->setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"a@example.com"}));
    fillWithMonitoring();
    auto* combo = control<QComboBox>("halvekEmailCombo");
    auto* deleteButton = control<QPushButton>("deleteEmailButton");

    combo->setEditText("z@example.com");
    deleteButton->setEnabled(true);
    deleteButton->click();
    // A text that is not in the list has nothing to confirm, so no sheet is shown and the record
    // keeps its entry.
    EXPECT_TRUE(combo->currentText().isEmpty());
    EXPECT_TRUE(deleteButton->isEnabled()) << "an unlisted text only empties the field";

    combo->setEditText(" \t");
    // This click still works because the unlisted text left the button enabled; with a blank field
    // it is the click itself that turns the button off.
    deleteButton->click();
    EXPECT_FALSE(deleteButton->isEnabled());
    EXPECT_TRUE(host.shown.empty());
    EXPECT_EQ(host.record->emailArray()->count(), 1u);
}

TEST_F(HalvekPageTest, WithMonitoringOffOnlyTheSwitchesCanBeUsed)
{
    // Each of these settings would enable something if monitoring were on: the address the test
    // button, the blackout day its two pickers, and the repeat its count. That makes the disabled
    // state below the work of the switch alone.
    host.record->setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"a@example.com"}));
    host.record->setBlackout(2, true);
    host.record->setHalvekRepeat(10);
    fillWithMonitoring(false);
    EXPECT_EQ(clients.calls, std::vector<std::string>{});   // cleared by fill; redo to see the call
    // Passes the switch on to the service client as well as updating the controls, so
    // setEnabled(false) must be the single call recorded.
    page.setHalvekEnableDisables();
    EXPECT_EQ(clients.calls, std::vector<std::string>{"setEnabled(false)"});

    const QStringList switches{"enableOnlineBackupButton", "enableMonitoringButton"};
    int controls = 0;
    // findChildren goes down the whole tree, so it also returns the inner line edits of combos and
    // date pickers, which have no object name of their own to check.
    for (QWidget* widget : view.findChildren<QWidget*>()) {
        const bool isControl = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)
            || qobject_cast<QLineEdit*>(widget) || qobject_cast<QDateTimeEdit*>(widget);
        if (!isControl || qobject_cast<QLineEdit*>(widget->parent()) || qobject_cast<QComboBox*>(widget->parent())
            || qobject_cast<QDateTimeEdit*>(widget->parent()))
            continue;   // parts of a compound control follow their owner
        ++controls;
        EXPECT_EQ(widget->isEnabled(), switches.contains(widget->objectName())) << widget->objectName().toStdString();
    }
    // Adds up to 33: the two switches; a box and two pickers for each of seven days; two recipient
    // combos with their delete buttons; three settings combos; two text fields; the test button.
    // It keeps the loop from passing because it found too little, and must be changed when the
    // view gains or loses a control.
    EXPECT_EQ(controls, 2 + 7 * 3 + 4 + 3 + 2 + 1);
    EXPECT_EQ(imageShown(host.toolbarHalvek()), "halvek_tab");
}

TEST_F(HalvekPageTest, WithMonitoringOnPickersFollowTheirDayAndRepeatCountFollowsTheRepeat)
{
    // Days count from Sunday as 0, so these are Monday and Saturday.
    host.record->setBlackout(1, true);
    host.record->setBlackout(6, true);
    for (const int repeat : {0, 15}) {
        host.record->setHalvekRepeat(repeat);
        fillWithMonitoring();
        for (size_t day = 0; day < HalvekView::kDayCount; ++day) {
            // With monitoring on, a day's box can be used whatever its state, but its pickers only
            // while the day is blacked out.
            const bool blackout = day == 1 || day == 6;
            EXPECT_TRUE(view.blackoutButtons[day]->isEnabled()) << day;
            EXPECT_EQ(view.startPickers[day]->isEnabled(), blackout) << day;
            EXPECT_EQ(view.stopPickers[day]->isEnabled(), blackout) << day;
        }
        // With a repeat of 0 the number of repeats has no use and its combo is off; with 15 it is
        // on. The repeat combo itself stays usable in both cases, or the user could not get away
        // from 0.
        EXPECT_EQ(control<QComboBox>("halvekRepeatTimesCombo")->isEnabled(), repeat > 0) << repeat;
        EXPECT_TRUE(control<QComboBox>("halvekRepeatCombo")->isEnabled());
    }

    // Switching a day on through its box enables its pickers and saves.
    control<QCheckBox>("wednesdayBlackoutButton")->click();
    // Wednesday was off in the record, so this one click must reach the record, both pickers and
    // the save without a new fill.
    EXPECT_TRUE(host.record->wednesdayBlackout());
    EXPECT_TRUE(control<QDateTimeEdit>("wednesdayStartPicker")->isEnabled());
    EXPECT_TRUE(control<QDateTimeEdit>("wednesdayStopPicker")->isEnabled());
    EXPECT_EQ(host.saves, 1);
    EXPECT_EQ(clients.count("makeConfigDirty"), 1u);
}

TEST_F(HalvekPageTest, EachTimePickerStoresTheWholeDateTimeInItsOwnSlot)
{
    fillWithMonitoring();
    const char* const days[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    // A slot number holds day and end together: slot / 2 is the day and an odd slot is the stop
    // time. Slot 3 gives day 1 and "mondayStopPicker". The seven names cover slots 0 to 13.
    for (int slot = 0; slot < int(Preferences::ScheduleSlotCount); ++slot) {
        const std::string name = std::string(days[slot / 2]) + (slot % 2 ? "StopPicker" : "StartPicker");
        auto* picker = control<QDateTimeEdit>(name.c_str());
        ASSERT_NE(picker, nullptr);
        // The tag must agree with the numbering of Preferences::ScheduleSlot, or a picker's time
        // would be looked for in another slot.
        EXPECT_EQ(picker->property("tag").toInt(), slot);
        // Date, hour and minute all vary with the slot, so a time stored in the wrong place is
        // noticed: slot 3 gets 4 March 2024, 03:10. Comparing milliseconds also shows that the
        // date is kept and not just the time of day.
        const QDateTime chosen(QDate(2024, 3, 1 + slot), QTime(slot, 7 + slot));
        const int savesBefore = host.saves;
        const size_t dirtyBefore = clients.count("makeConfigDirty");
        picker->setDateTime(chosen);
        EXPECT_EQ(toMilliseconds(host.record->scheduleTime(static_cast<Preferences::ScheduleSlot>(slot))),
                  chosen.toMSecsSinceEpoch())
            << name;
        // Here it is enough that the change was saved at all; the exact number of saves is checked
        // with a key press further down.
        EXPECT_GT(host.saves, savesBefore);
        EXPECT_GT(clients.count("makeConfigDirty"), dirtyBefore);
    }

    // One step of the user's is one save.
    host.record->setBlackout(1, true);
    fillWithMonitoring();
    view.show();
    auto* picker = control<QDateTimeEdit>("mondayStopPicker");
    // The Up key steps the current section, so the minutes are selected first. The save count is
    // taken after that, so it covers the key press alone.
    picker->setCurrentSection(QDateTimeEdit::MinuteSection);
    const int savesBefore = host.saves;
    QTest::keyClick(picker, Qt::Key_Up);
    EXPECT_EQ(host.saves, savesBefore + 1);
    EXPECT_EQ(toMilliseconds(host.record->mondayStopTime()), picker->dateTime().toMSecsSinceEpoch());
}

TEST_F(HalvekPageTest, MonitoringSwitchActsOnARealChangeAndAsksBeforeSwitchingOff)
{
    // Values from 0 up are button positions and -1 is a sheet closed without a button, so "no
    // sheet expected" needs a number outside both.
    enum Answer { NoSheet = -2 };
    const struct {
        const char* what;
        bool encryption;
        bool initiallyOn;
        int answer;   // button pressed on the sheet
        const char* title;
        QStringList buttons;
        Alert::Style style;
        bool finallyOn;
        bool saved;
    } cases[] = {
        {"on", true, false, NoSheet, nullptr, {}, {}, true, true},
        {"on without AES",
         false,
         false,
         0,
         "Online Monitoring is Unavailable",
         {"Ok"},
         Alert::Style::Critical,
         false,
         false},
        {"off, No", true, true, 0, "Disable Sorvel Monitoring", {"No", "Yes"}, Alert::Style::Warning, true, false},
        {"off, closed", true, true, -1, "Disable Sorvel Monitoring", {"No", "Yes"}, Alert::Style::Warning, true, false},
        {"off, Yes", true, true, 1, "Disable Sorvel Monitoring", {"No", "Yes"}, Alert::Style::Warning, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.record = std::make_shared<Preferences>(c.encryption);
        // With a recipient listed, the test button depends on the monitoring switch alone, which
        // is what the check below relies on.
        host.record->setPhoneArray(std::make_shared<SharedTextList>(std::vector<std::string>{"123456"}));
        fillWithMonitoring(c.initiallyOn);
        // The indicator starts as connected so that its reset is visible: only a confirmed
        // switch-off turns it to "statusNone", and the other rows must leave it as it is.
        page.showMonitoringIndicator("statusConnected");
        // The start value of -1 differs from the 0 the page sets on a real change, so an untouched
        // value can be told from a reset one.
        host.lastHalvekMonitor = -1;
        host.openSheets.clear();
        auto* box = control<QCheckBox>("enableMonitoringButton");

        // The click flips the box at once, before any sheet is answered, so box and record
        // disagree until then. If the change is declined or unavailable, the box has to be put
        // back.
        box->click();
        if (c.title) {
            ASSERT_EQ(host.openSheets.size(), 1u);
            EXPECT_EQ(host.sheet().messageText, c.title);
            EXPECT_EQ(host.sheet().buttons, c.buttons);
            EXPECT_EQ(host.sheet().style, c.style);
            EXPECT_EQ(host.record->enableMonitoring(), c.initiallyOn) << "nothing changes while the sheet is up";
            host.answer(c.answer);
        } else {
            EXPECT_TRUE(host.openSheets.empty());
        }
        // Traced for "off, Yes": box and record end off, with one save, one makeConfigDirty, one
        // setEnabled(false) and the monitor time at 0. For "off, closed" the answer -1 counts as
        // "No": the box is ticked again and nothing is saved.
        EXPECT_EQ(box->isChecked(), c.finallyOn);
        EXPECT_EQ(host.record->enableMonitoring(), c.finallyOn);
        EXPECT_EQ(host.saves, c.saved ? 1 : 0);
        EXPECT_EQ(clients.count("makeConfigDirty"), c.saved ? 1u : 0u);
        EXPECT_EQ(host.lastHalvekMonitor, c.saved ? 0.0 : -1.0);
        if (c.saved) {
            EXPECT_EQ(clients.count(c.finallyOn ? "setEnabled(true)" : "setEnabled(false)"), 1u);
            EXPECT_EQ(control<QPushButton>("halvekTestButton")->isEnabled(), c.finallyOn);
        }
        EXPECT_EQ(imageShown(view.halvekMonitoringIndicator),
                  c.saved && !c.finallyOn ? "statusNone" : "statusConnected");
    }
}

TEST_F(HalvekPageTest, OnlineBackupSwitchActsOnARealChangeAndAsksBeforeSwitchingOff)
{
    const struct {
        const char* what;
        bool initiallyOn;
        int answer;
        bool finallyOn;
        bool saved;
    } cases[] = {
        {"on", false, -2, true, true},
        {"off, No", true, 0, true, false},
        {"off, Yes", true, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is shared by the rows here, so the starting state is set every time; the row
        // before may have changed it.
        host.record->setEnableOnlineBackup(c.initiallyOn);
        fill();
        host.openSheets.clear();
        auto* box = control<QCheckBox>("enableOnlineBackupButton");
        box->click();
        // As in the monitoring test, -2 means that no sheet is expected: switching backups on
        // needs no confirmation.
        if (c.answer != -2) {
            ASSERT_EQ(host.openSheets.size(), 1u);
            EXPECT_EQ(host.sheet().messageText, "Disable Sorvel Online Backups");
            EXPECT_EQ(host.sheet().informativeText,
                      "This will disable automatic Sorvel online backups and will expose you to configuration data "
                      "loss in the event of a system crash.\n\nDo you wish to disable online backups?");
            EXPECT_EQ(host.sheet().buttons, (QStringList{"No", "Yes"}));
            host.answer(c.answer);
        }
        EXPECT_EQ(box->isChecked(), c.finallyOn);
        EXPECT_EQ(host.record->enableOnlineBackup(), c.finallyOn);
        EXPECT_EQ(host.saves, c.saved ? 1 : 0);
        EXPECT_EQ(clients.count("makeConfigDirty"), c.saved ? 1u : 0u);
    }

    // A box that already shows the setting does nothing.
    host.record->setEnableOnlineBackup(true);
    fill();
    control<QCheckBox>("enableOnlineBackupButton")->setChecked(true);
    // The handler is called directly because a click would first flip the box. With box and
    // setting equal there is no change to act on, so neither a save nor a sheet may follow.
    page.halvekEnableOnlineBackupChanged(control<QCheckBox>("enableOnlineBackupButton"));
    EXPECT_EQ(host.saves, 0);
    EXPECT_TRUE(host.openSheets.empty());
}

TEST_F(HalvekPageTest, BackupIndicatorShowsAPendingBackupFirst)
{
    // A pending backup wins over the switch, so it shows as in progress even with online backups
    // off. Only when nothing is pending does the switch decide.
    const struct {
        bool pending;
        bool onlineBackup;
        const char* image;
    } cases[] = {
        {true, true, "statusInProgress"},
        {true, false, "statusInProgress"},
        {false, true, "statusConnected"},
        {false, false, "statusNone"},
    };
    for (const auto& c : cases) {
        host.backupNeeded = c.pending;
        host.record->setEnableOnlineBackup(c.onlineBackup);
        page.setBackupIndicator();
        EXPECT_EQ(imageShown(view.halvekOnlineBackupIndicator), c.image) << c.pending << c.onlineBackup;
    }

    // From another thread the indicator changes on the main thread.
    host.backupNeeded = true;
    // The join makes sure the call has returned before the next check. The image is still
    // "statusNone" from the last row, because the change is queued for the main thread and its
    // event loop has not run yet.
    std::thread([this] { page.setBackupIndicator(); }).join();
    EXPECT_EQ(imageShown(view.halvekOnlineBackupIndicator), "statusNone");
    // QTRY_VERIFY runs the event loop while it waits, which lets the queued change through.
    QTRY_VERIFY(imageShown(view.halvekOnlineBackupIndicator) == "statusInProgress");
}

TEST_F(HalvekPageTest, BlankAlertTextsAreRefusedAndDefaultPutsBackTheDefault)
{
    // Member function pointers let the same rows run against the subject and the content, each
    // with its own getter, default and sheet texts.
    struct Field {
        const char* objectName;
        std::string (Preferences::*stored)() const;
        std::string (Preferences::*defaultText)() const;
        const char* title;
        const char* text;
    };
    const Field fields[] = {
        {"halvekSubjectLineEdit", &Preferences::halvekSubjectError, &Preferences::defaultHalvekSubjectError,
         "Email Subject Must Not Be Blank", "Halvek requires an email subject to be specified."},
        {"halvekContentLineEdit", &Preferences::halvekContentError, &Preferences::defaultHalvekContentError,
         "Email/SMS Content Must Not Be Blank", "Halvek requires valid email/SMS content to be specified."},
    };
    // The comparison is made after trimming: "Kept " becomes "Kept", equals the stored text and is
    // not saved, whereas "  Station down\t" is stored as "Station down". Text made of blanks alone
    // counts as empty.
    const struct {
        const char* what;
        const char* typed;
        int answer;           // -2: no sheet
        const char* stored;   // nullptr: the default
        int saves;
    } cases[] = {
        {"changed", "  Station down\t", -2, "Station down", 1},
        {"unchanged", "Kept ", -2, "Kept", 0},
        {"blank, Ok", " \t ", 0, "Kept", 0},
        {"blank, closed", "", -1, "Kept", 0},
        {"blank, Default", "", 1, nullptr, 1},
    };
    for (const Field& field : fields) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field.objectName) + " " + c.what);
            host.record = std::make_shared<Preferences>(true);
            // Type 1 selects the error texts, so the two fields edit the pair set to "Kept" below.
            host.record->setHalvekTextType(1);
            host.record->setHalvekSubjectError("Kept");
            host.record->setHalvekContentError("Kept");
            fillWithMonitoring();
            host.openSheets.clear();
            auto* edit = control<QLineEdit>(field.objectName);

            type(edit, QString::fromUtf8(c.typed));
            if (c.answer != -2) {
                ASSERT_EQ(host.openSheets.size(), 1u);
                EXPECT_EQ(host.sheet().style, Alert::Style::Critical);
                EXPECT_EQ(host.sheet().messageText, field.title);
                EXPECT_EQ(host.sheet().informativeText, field.text);
                EXPECT_EQ(host.sheet().buttons, (QStringList{"Ok", "Default"}));
                // Button 0 and closing the sheet both keep the stored text. Button 1, "Default",
                // is the one answer that changes the record, which is why it alone saves.
                host.answer(c.answer);
            }
            // The inner parentheses are required, since a function call binds tighter than the
            // ".*" operator.
            const std::string expected = c.stored ? c.stored : ((*host.record).*(field.defaultText))();
            EXPECT_EQ(((*host.record).*(field.stored))(), expected);
            EXPECT_EQ(host.saves, c.saves);
            EXPECT_EQ(clients.count("makeConfigDirty"), size_t(c.saves));
            if (c.answer != -2) {
                EXPECT_EQ(edit->text().toStdString(), expected) << "the field shows the stored text again";
            }
            // The other types' texts are untouched.
            EXPECT_EQ(host.record->halvekSubjectLost(), host.record->defaultHalvekSubjectLost());
            EXPECT_EQ(host.record->halvekContentRecovered(), host.record->defaultHalvekContentRecovered());
        }
    }
}

TEST_F(HalvekPageTest, EachTextTypeShowsItsOwnTexts)
{
    // The digit in each text is the number of the type it belongs to, so a mix-up of types shows
    // in the failure message.
    host.record->setHalvekSubjectLost("S0");
    host.record->setHalvekContentLost("C0");
    host.record->setHalvekSubjectError("S1");
    host.record->setHalvekContentError("C1");
    host.record->setHalvekSubjectRecovered("S2");
    host.record->setHalvekContentRecovered("C2");
    fillWithMonitoring();
    const struct {
        int32_t type;
        const char* subject;
        // Types outside 0 to 2 have no texts, and both fields must then be blank instead of
        // keeping those of the type before.
        const char* content;
    } cases[] = {{0, "S0", "C0"}, {1, "S1", "C1"}, {2, "S2", "C2"}, {3, "", ""}, {-1, "", ""}};
    for (const auto& c : cases) {
        host.record->setHalvekTextType(c.type);
        page.setHalvekTextByType();
        EXPECT_EQ(control<QLineEdit>("halvekSubjectLineEdit")->text(), c.subject) << c.type;
        EXPECT_EQ(control<QLineEdit>("halvekContentLineEdit")->text(), c.content) << c.type;
    }

    // A text typed while the type is not one of the three is not stored.
    type(control<QLineEdit>("halvekSubjectLineEdit"), "Lost?");
    // The loop ended with type -1, so there is no slot the typed subject could go to, and nothing
    // may be saved.
    EXPECT_EQ(host.saves, 0);
}

TEST_F(HalvekPageTest, TestNeedsMonitoringAndARecipient)
{
    fillWithMonitoring();
    auto* test = control<QPushButton>("halvekTestButton");
    EXPECT_FALSE(test->isEnabled()) << "both lists are empty";
    // One phone number is enough; no e-mail address is needed. The button must come on as part of
    // adding the number, since the page is not filled again.
    enter(control<QComboBox>("halvekPhoneNumbersCombo"), "+1 555 123 4567");
    EXPECT_TRUE(test->isEnabled());

    // Set in the record after the fill, so the combo does not show it; the click must take the
    // type from the record.
    host.record->setHalvekTextType(2);
    test->click();
    EXPECT_EQ(clients.count("testConfiguration(2)"), 1u);
}

TEST_F(HalvekPageTest, FillingShowsTheRecordWithoutSaving)
{
    Preferences& record = *host.record;
    record.setEnableMonitoring(true);
    record.setEnableOnlineBackup(false);
    record.setBlackout(4, true);
    record.setHalvekTextType(2);
    record.setHalvekRepeat(15);
    record.setHalvekRepeatTimes(3);
    record.setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"a@example.com", "b@example.com"}));
    record.setPhoneArray(std::make_shared<SharedTextList>(std::vector<std::string>{"123456"}));
    // An arbitrary date goes with the time so that the picker is seen to take over the complete
    // value.
    const QDateTime start(QDate(2021, 1, 1), QTime(22, 30));
    record.setThursdayStartTime(platform::Date(std::chrono::milliseconds(start.toMSecsSinceEpoch())));
    // Typed before the fill to show that refreshing the rows does not wipe out an entry the user
    // has not finished.
    control<QComboBox>("halvekEmailCombo")->setEditText("typed@example.com");

    // Called directly and not through fill(), which would reset the very counters checked next.
    // Setting controls from code can emit the same signals as a user's change, and none of them
    // may end in a save.
    page.fillPrefInformation(record);
    EXPECT_EQ(host.saves, 0);
    EXPECT_EQ(clients.count("makeConfigDirty"), 0u);
    EXPECT_TRUE(control<QCheckBox>("enableMonitoringButton")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("enableOnlineBackupButton")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("thursdayBlackoutButton")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("fridayBlackoutButton")->isChecked());
    EXPECT_EQ(control<QDateTimeEdit>("thursdayStartPicker")->dateTime(), start);
    EXPECT_EQ(control<QComboBox>("halvekTextTypeCombo")->currentIndex(), 2);
    EXPECT_EQ(control<QComboBox>("halvekRepeatCombo")->currentText(), "15");
    EXPECT_EQ(control<QComboBox>("halvekRepeatTimesCombo")->currentText(), "3");
    EXPECT_EQ(items(control<QComboBox>("halvekEmailCombo")),
              (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_EQ(control<QComboBox>("halvekEmailCombo")->currentText(), "typed@example.com");
    // The text left in the e-mail field is enough to enable its delete button, even though it is
    // not listed; the phone field is empty, so its button is off.
    EXPECT_TRUE(control<QPushButton>("deleteEmailButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>("deleteNumberButton")->isEnabled());
    EXPECT_EQ(control<QComboBox>("halvekEmailCombo")->lineEdit()->placeholderText(), "2 emails in dropdown list");
    EXPECT_EQ(control<QComboBox>("halvekPhoneNumbersCombo")->lineEdit()->placeholderText(),
              "1 numbers in dropdown list");
    EXPECT_EQ(imageShown(view.halvekOnlineBackupIndicator), "statusNone");

    record.setHalvekRepeat(0);
    page.fillPrefInformation(record);
    // No repeat is represented by the first row of the combo, so the check is on the index and not
    // on a number as text.
    EXPECT_EQ(control<QComboBox>("halvekRepeatCombo")->currentIndex(), 0);
}

TEST_F(HalvekPageTest, ThePageCombosGoToTheSettingsDispatch)
{
    fillWithMonitoring();
    for (const char* name : {"halvekTextTypeCombo", "halvekRepeatCombo", "halvekRepeatTimesCombo"}) {
        auto* combo = control<QComboBox>(name);
        combo->setCurrentIndex(1);
        // The signal is what stands for the user's choice, as setCurrentIndex alone does not emit
        // it.
        emit combo->activated(1);
    }
    // The page hands these three combos to the host's comboBoxWillDismiss. Comparing the whole
    // vector checks the order too, and that each choice is passed on exactly once.
    EXPECT_EQ(host.dismissedCombos,
              (std::vector<QString>{"halvekTextTypeCombo", "halvekRepeatCombo", "halvekRepeatTimesCombo"}));
}

} // namespace
} // namespace sorvel::test
