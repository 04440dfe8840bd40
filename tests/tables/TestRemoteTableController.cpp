// The Remotes table: loading and saving "Remotes", the editing rules and their
// alerts, creation and deletion, sorting, import and export, and the live
// status and statistics columns with their editing hold.

#include "tables/CheckBoxCellView.h"
#include "tables/RemoteTableController.h"
#include "tables/RemoteTableInterface.h"
#include "tables/StoredRecordChecks.h"
#include "tables/TableCell.h"
#include "tables/TwoImageCellView.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSTextField.h"

#include "engine/Remote.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "TablesTestSupport.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace sorvel {
namespace {

using platform::Bytes;

// Aggregate defaults keep the case tables short: {"Studio"} is an enabled row with no host,
// {"Hall", false} a disabled one. A host left at nullopt differs from an empty string, and the
// host edit cases depend on that difference.
struct RowSpec {
    std::string name;
    bool enabled = true;
    std::optional<std::string> host = std::nullopt;
};

// A row as "<name>+" (enabled) or "<name>-" (disabled).
std::string describe(const Remote& remote)
{
    return remote.remoteStream() + (remote.isEnabled() ? "+" : "-");
}

// Rows keep their list order, so one comparison of the result checks names, enabled flags and
// order together. The pointers are dereferenced without a test, so the list must hold no null.
std::vector<std::string> describe(const std::vector<std::shared_ptr<Remote>>& remotes)
{
    std::vector<std::string> rows;
    for (const auto& remote : remotes)
        rows.push_back(describe(*remote));
    return rows;
}

// Builds the value the controller reads from the defaults or takes as an import. Fields that
// RowSpec lacks, such as port, password and encryption, keep what a new Remote starts with; tests
// that need other values set them on the live record after start().
Bytes archiveOf(const std::vector<RowSpec>& rows)
{
    std::vector<std::shared_ptr<Remote>> remotes;
    for (const RowSpec& row : rows) {
        auto remote = std::make_shared<Remote>();
        remote->setRemoteStream(row.name);
        remote->setIsEnabled(row.enabled);
        remote->setHostName(row.host);
        remotes.push_back(remote);
    }
    return platform::archiveRecords<Remote>(remotes);
}

// Marker that start() and forgetSaves() write over the stored list. A save replaces it, which is
// how saved() detects one, even if the new list equals the old. It is no real list, so stored()
// must look for it before decoding.
const Bytes kUntouched {0xEE};

// Drives the real controller and view against a fake clock, recorded alerts and a recorded
// delegate. Table-driven tests call start() once per case, which replaces the controller, tester
// and window. The defaults, alerts, delegate and clock live on through the whole test, so counts
// from one case reach the next unless the test clears them.
class RemoteTableTest : public ::testing::Test {
protected:
    // Stores `rows` under "Remotes", makes and wires the controller, then
    // marks the stored value so that any later save shows.
    void start(const std::vector<RowSpec>& rows, bool wire = true)
    {
        // The list must be stored before the controller is made, because the controller reads it
        // while being constructed.
        defaults.setData(archiveOf(rows), "Remotes");
        makeController();
        if (wire)
            wireController();
        // Written last, so that nothing the loading or wiring steps may have stored is mistaken
        // for a save made by the test. The controller works on its list in memory and does not
        // notice the change.
        defaults.setData(kUntouched, "Remotes");
    }
    // Enough on its own for tests that need no view. The tester listens to the model's signals and
    // checks the model after changes; in Fatal mode a broken rule, such as a wrong row count after
    // an insertion, aborts the run at once.
    void makeController()
    {
        controller = std::make_unique<RemoteTableController>(defaults, alerts, clock);
        tester = std::make_unique<QAbstractItemModelTester>(controller.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // Follows the order the controller needs: load the widgets, connect them, then hand over the
    // table and delegate. The window has to be active because a widget gets the keyboard focus
    // only in an active window, and both the new-row test and the editing hold depend on focus.
    void wireController()
    {
        window = std::make_unique<QWidget>();
        window->resize(1200, 400);
        ui = RemoteTableInterface::load(window.get(), clock);
        ui.connectTo(*controller);
        controller->initializeController_withDelegate(ui.remoteTable, &delegate);
        window->show();
        window->activateWindow();
        // A failed ASSERT leaves only this helper, not the test that called it. The same holds for
        // the check in editText().
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Anything but the marker counts as a save, an absent value included. Use stored() when the
    // content matters as well.
    bool saved() const { return defaults.dataForKey("Remotes") != kUntouched; }
    // What the last save wrote, in the form of rows(), so that the two can be compared directly.
    // The placeholder row makes a missing save show up as a readable mismatch instead of a
    // decoding error.
    std::vector<std::string> stored() const
    {
        const auto archive = defaults.dataForKey("Remotes");
        if (!archive || *archive == kUntouched)
            return {"(not saved)"};
        return describe(platform::unarchiveRecords<Remote>(*archive));
    }
    std::vector<std::string> rows() const { return describe(controller->remotes()); }
    size_t notifications() const { return delegate.calls.size(); }
    // Begins a new phase within one test: the marker goes back and the notifications are dropped,
    // while the controller's list stays as it is. Recorded alerts are not touched.
    void forgetSaves()
    {
        defaults.setData(kUntouched, "Remotes");
        delegate.calls.clear();
    }

    // Looks the column up in the view at each call, so tests name columns by identifier and do not
    // depend on their order. It needs a wired table, and so do cell(), shown(), checkBox() and the
    // editing helpers built on it.
    int column(const char* identifier) const
    {
        return ui.remoteTable->columnWithIdentifier(QString::fromLatin1(identifier));
    }
    QModelIndex cell(int row, const char* identifier) const { return controller->index(row, column(identifier)); }
    QString shown(int row, const char* identifier, int role = Qt::DisplayRole) const
    {
        return cell(row, identifier).data(role).toString();
    }
    // Finds the button in the widget the view already holds for the cell, and returns null if
    // there is none or it is of another type. A click on it takes the same route as a user's
    // click, whereas calling enableChanged() directly would skip the widget.
    QCheckBox* checkBox(int row, const char* identifier) const
    {
        auto* found = qobject_cast<CheckBoxCellView*>(ui.remoteTable->existingCell(row, column(identifier)));
        return found ? found->button() : nullptr;
    }
    // Puts `text` in the cell's editor (tabs and line ends included, which
    // typing would turn into moves) and presses Return.
    void editText(int row, const char* identifier, const QString& text)
    {
        // Opens the real editor, then finds it by object name: the identifier plus "TextField", so
        // "host" gives "hostTextField". Setting the text at once and pressing Return runs the same
        // commit path as typing.
        ui.remoteTable->edit(cell(row, identifier));
        auto* field = ui.remoteTable->findChild<QLineEdit*>(QString::fromLatin1(identifier) + "TextField");
        ASSERT_NE(field, nullptr) << identifier;
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();   // the view commits on its next turn
    }
    // Clicks the middle of the section. The position is relative to the visible part of the
    // header, and the click goes to the viewport because that is the widget that receives the
    // mouse events. A section scrolled out of sight would not be hit.
    void clickHeader(const char* identifier)
    {
        QHeaderView* header = ui.remoteTable->horizontalHeader();
        const int section = column(identifier);
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
    Remote& record(int row) const { return *controller->remotes()[size_t(row)]; }
    // First row with exactly this spelling, or -1. Needed wherever a sort or import may have moved
    // the row; unlike the controller's own matching, it does respect case.
    int rowOfName(const std::string& name) const
    {
        for (int row = 0; row < controller->rowCount(); ++row)
            if (record(row).remoteStream() == name)
                return row;
        return -1;
    }

    // Members are destroyed in reverse order, so the order here matters: the window and its view
    // go before the tester and the controller they use, the controller before the defaults, clock
    // and alerts it was given, and the directory last, after the defaults whose file is in it.
    test::TempDir directory;
    platform::UserDefaults defaults {directory.file("defaults.plist")};
    // The starting value is arbitrary but fixed; the editing hold test compares the recorded edit
    // time with it.
    test::FakeClock clock {5000.0};
    test::RecordingAlertSheets alerts;
    test::RecordingTableChange delegate;
    std::unique_ptr<RemoteTableController> controller;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::unique_ptr<QWidget> window;
    RemoteTableInterface ui;
};

// ---- Loading, cells and export ------------------------------------------------------

TEST_F(RemoteTableTest, LoadsTheStoredListAndShowsItsFields)
{
    start({{"Studio", true, "studio.example.net"}, {"Hall", false}});
    // Setting fields on the records bypasses the controller, so nothing is saved and no cell is
    // told. The reload below makes the view show the new values, and the last check proves that a
    // reload does not save.
    record(1).setPortNumber(20103);
    record(1).setPassword("secret");
    record(1).setEnableEncryption(true);
    controller->reloadTable();

    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+", "Hall-"}));
    EXPECT_EQ(controller->columnCount(), 12);
    EXPECT_EQ(shown(0, "remote"), QStringLiteral("Studio"));
    EXPECT_EQ(shown(0, "host"), QStringLiteral("studio.example.net"));
    EXPECT_EQ(shown(0, "port"), QString());   // the default port
    EXPECT_EQ(shown(1, "port"), QStringLiteral("20103"));
    EXPECT_EQ(shown(1, "password", Qt::EditRole), QStringLiteral("secret"));
    // One bullet for each of the six letters of "secret". The clear text is given for the edit
    // role alone, so that the editor can open with it.
    EXPECT_EQ(shown(1, "password"), QString(6, QChar(0x2022))) << "shown hidden";
    EXPECT_TRUE(checkBox(0, "enabled")->isChecked());
    EXPECT_FALSE(checkBox(1, "enabled")->isChecked());
    EXPECT_FALSE(checkBox(0, "encryption")->isChecked());
    EXPECT_TRUE(checkBox(1, "encryption")->isChecked());
    EXPECT_EQ(controller->flags(cell(0, "status")) & Qt::ItemIsEditable, 0);
    EXPECT_NE(controller->flags(cell(0, "password")) & Qt::ItemIsEditable, 0);
    EXPECT_FALSE(saved());
}

TEST_F(RemoteTableTest, UndecodableStoredListStartsEmptyAndIsLogged)
{
    // The capture must exist before the controller is made, since the failed load is logged during
    // construction. No view is needed here.
    test::LogCapture log;
    defaults.setData(Bytes {1, 2, 3}, "Remotes");
    makeController();
    EXPECT_EQ(controller->rowCount(), 0);
    EXPECT_EQ(log.count("Can't load remote defaults, exception "), 1u);
    EXPECT_EQ(defaults.dataForKey("Remotes"), Bytes({1, 2, 3}));   // kept until the next save
}

TEST_F(RemoteTableTest, ExportIsTheWholeListAsStored)
{
    start({{"Studio", true}, {"Hall", false}});
    // Decoding the export gives both rows in list order, the disabled one included.
    EXPECT_EQ(describe(platform::unarchiveRecords<Remote>(controller->getRemotesForExport())),
              std::vector<std::string>({"Studio+", "Hall-"}));
}

TEST_F(RemoteTableTest, EditsBeforeTheTableIsWiredDoNothing)
{
    // Without wiring the controller has rows but no table. The edit, the check box change, the
    // creation and the status report must each return without effect. The index below uses column
    // 0 directly, as column() would need the table.
    start({{"Studio", true}}, false);
    controller->setData(controller->index(0, 0), QStringLiteral("Hall"));
    controller->enableChanged(0, false);
    controller->createRemote();
    controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 5.0);
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+"}));
    EXPECT_EQ(record(0).connectionStatus(), 0);
    EXPECT_FALSE(saved());
    EXPECT_TRUE(alerts.shown.empty());
}

// ---- Editing rules -------------------------------------------------------------------

TEST_F(RemoteTableTest, StreamNameEdits)
{
    // The text is trimmed first and ignored if it equals the current name exactly. Otherwise it is
    // stored, and if another enabled row has that name regardless of case, the edited row is
    // disabled: "STUDIO" typed over "Hall" beside an enabled "Studio" gives "STUDIO-". A disabled
    // namesake does not count, nor does the row's own old name.
    const struct {
        const char* what;
        std::vector<RowSpec> rows;
        int row;
        const char* text;
        std::vector<std::string> after;
    } cases[] = {
        {"trimmed name unchanged", {{"Studio"}}, 0, "  Studio  ", {"Studio+"}},
        {"new name", {{"Studio"}}, 0, "Hall", {"Hall+"}},
        {"new name trimmed", {{"Studio"}}, 0, " Hall\t\n", {"Hall+"}},
        {"case of its own name", {{"Studio"}}, 0, "STUDIO", {"STUDIO+"}},
        {"name of an enabled row", {{"Studio"}, {"Hall"}}, 1, "STUDIO", {"Studio+", "STUDIO-"}},
        {"name of a disabled row", {{"Studio", false}, {"Hall"}}, 1, "studio", {"Studio-", "studio+"}},
        {"disabled row takes an enabled name", {{"Studio"}, {"Hall", false}}, 1, "Studio", {"Studio+", "Studio-"}},
        {"emptied", {{"Studio"}}, 0, "", {"+"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.rows);
        editText(c.row, "remote", QString::fromUtf8(c.text));
        EXPECT_EQ(rows(), c.after);
        // The input is archived and decoded again to get its rows in the form of `after`. A case
        // whose result equals its input must neither save nor notify.
        const bool changed = c.after != describe(platform::unarchiveRecords<Remote>(archiveOf(c.rows)));
        EXPECT_EQ(stored(), changed ? c.after : std::vector<std::string>({"(not saved)"}));
        EXPECT_EQ(notifications(), changed ? 1u : 0u);
        // A row disabled by its new name must also show an unticked box, not just a changed
        // record.
        EXPECT_EQ(checkBox(c.row, "enabled")->isChecked(), record(c.row).isEnabled());
        EXPECT_TRUE(alerts.shown.empty());
        // start() makes a new controller but keeps the delegate, so the calls of this case have to
        // be cleared before the next one.
        delegate.calls.clear();
    }
}

TEST_F(RemoteTableTest, HostAndPasswordEditsStoreTrimmedChanges)
{
    // Longer than any table stores: refused, as a stored one is at start-up.
    const std::string tooLong(StoredRecordChecks::kMaxTextBytes + 1, 'x');
    // Exactly at the limit, so this text is still accepted, while tooLong is one byte over. The
    // cases hold pointers into both strings, which therefore have to outlive the table.
    const std::string longest(StoredRecordChecks::kMaxTextBytes, 'x');
    // Absent and empty are treated alike when compared but not when stored: an empty edit over
    // nullopt changes nothing, while an empty edit over "studio.local" stores an empty string, not
    // nullopt. Outer spaces are removed before the comparison, so "studio.local  " over the same
    // host is no change.
    const struct {
        const char* identifier;
        std::optional<std::string> before;
        const char* text;
        std::optional<std::string> after;   // nullopt: nothing saved
    } cases[] = {
        {"host", std::nullopt, "", std::nullopt},
        {"host", std::nullopt, " studio.local ", "studio.local"},
        {"host", "studio.local", "studio.local", std::nullopt},
        {"host", "studio.local", "studio.local  ", std::nullopt},
        {"host", "studio.local", "10.0.0.7", "10.0.0.7"},
        {"host", "studio.local", "", ""},
        {"password", std::nullopt, "", std::nullopt},
        {"password", "abc", "abc", std::nullopt},
        {"password", "abc", " xyz ", "xyz"},
        {"password", "abc", "", ""},
        {"host", "studio.local", tooLong.c_str(), std::nullopt},
        {"host", "studio.local", longest.c_str(), longest},
        {"password", "abc", tooLong.c_str(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " '" + std::string(c.text).substr(0, 20) + "'");
        start({{"Studio"}});
        test::LogCapture log;
        const bool host = std::string(c.identifier) == "host";
        // The old value goes straight into the record, so it causes neither a save nor a
        // notification that could be taken for the edit's.
        host ? record(0).setHostName(c.before) : record(0).setPassword(c.before);
        editText(0, c.identifier, QString::fromUtf8(c.text));
        const auto value = host ? record(0).hostName() : record(0).password();
        EXPECT_EQ(value, c.after ? c.after : c.before);
        EXPECT_EQ(saved(), c.after.has_value());
        // The log counts rows from 1, so row 0 appears as "row 1". The comparison is by content
        // because one side is a std::string. A refused text leaves the old value in place.
        EXPECT_EQ(log.count("Text refused: Remotes row 1"), c.text == tooLong ? 1u : 0u);
        EXPECT_EQ(notifications(), c.after ? 1u : 0u);
        delegate.calls.clear();
    }
}

TEST_F(RemoteTableTest, PortEdits)
{
    // Leading spaces, a plus sign and trailing letters are tolerated, so "  +20104x" is read as
    // 20104. Text without a number, or a number outside 1 to 65535, gives the default 20102, shown
    // as an empty cell. The result decides on saving: "020102" over 20102 is the same port and
    // saves nothing.
    const struct {
        int32_t before;
        const char* text;
        int32_t after;
        const char* cell;
        bool saves;
    } cases[] = {
        {20103, "abc", 20102, "", true},      {20103, "", 20102, "", true},
        {20102, "20103", 20103, "20103", true}, {20102, "  +20104x", 20104, "20104", true},
        {20103, "0", 20102, "", true},        {20102, "", 20102, "", false},
        {20103, "20103", 20103, "20103", false}, {20102, "020102", 20102, "", false},
        // Numbers no UDP port can be mean the default port, as in the General panel.
        {20103, "-5", 20102, "", true},       {20103, "70000", 20102, "", true},
        {20102, "65535", 65535, "65535", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' over " + std::to_string(c.before));
        start({{"Studio"}});
        record(0).setPortNumber(c.before);
        editText(0, "port", QString::fromUtf8(c.text));
        EXPECT_EQ(record(0).portNumber(), c.after);
        EXPECT_EQ(shown(0, "port"), QString::fromUtf8(c.cell));
        EXPECT_EQ(saved(), c.saves);
        EXPECT_EQ(notifications(), c.saves ? 1u : 0u);
        delegate.calls.clear();
    }
}

TEST_F(RemoteTableTest, EncryptionBoxSavesEachChange)
{
    start({{"Studio"}});
    checkBox(0, "encryption")->click();
    EXPECT_TRUE(record(0).enableEncryption());
    EXPECT_TRUE(saved());
    EXPECT_EQ(delegate.calls, std::vector<std::string>({"remotesHaveChanged"}));
    // The notification names no remote: its one recorded argument is null.
    EXPECT_EQ(delegate.remoteArguments, std::vector<std::shared_ptr<Remote>>({nullptr}));

    forgetSaves();
    // Called directly because a click would always flip the box, while this checks a report that
    // matches the record.
    controller->encryptionChanged(0, true);   // agrees with the record: nothing
    EXPECT_FALSE(saved());
    checkBox(0, "encryption")->click();
    EXPECT_FALSE(record(0).enableEncryption());
    EXPECT_EQ(notifications(), 1u);
}

TEST_F(RemoteTableTest, EnablingWithoutAnEnabledNamesakeSaves)
{
    // Two disabled rows share a name apart from case. Enabling the first meets no enabled
    // namesake, so it is saved at once without a question, and the second stays disabled.
    start({{"Studio", false}, {"studio", false}, {"Hall", true}});
    checkBox(0, "enabled")->click();
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+", "studio-", "Hall+"}));
    EXPECT_EQ(stored(), rows());
    checkBox(2, "enabled")->click();   // turning off never asks
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+", "studio-", "Hall-"}));
    EXPECT_EQ(notifications(), 2u);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(RemoteTableTest, EnablingANamesakeOfAnEnabledRowAsksFirst)
{
    start({{"Studio", true}, {"studio", false}});
    checkBox(1, "enabled")->click();

    ASSERT_EQ(alerts.shown.size(), 1u);
    // The sheet quotes the name as the clicked row spells it, "studio", although the enabled row
    // is "Studio".
    const AlertSheet& alert = alerts.shown[0].alert;
    EXPECT_EQ(alerts.shown[0].window, window.get());
    EXPECT_EQ(alert.messageText, QStringLiteral("Duplicate Remote Already Enabled"));
    EXPECT_EQ(alert.informativeText,
              QStringLiteral("Another remote named 'studio' is already enabled.\n\nDo you wish to enable this "
                             "remote?\n\nThe other remote named 'studio' will be automatically disabled"));
    EXPECT_EQ(alert.buttons, QStringList({QStringLiteral("No"), QStringLiteral("Yes")}));
    EXPECT_FALSE(checkBox(1, "enabled")->isChecked());   // back off while asking
    EXPECT_FALSE(saved());

    // Answers are positions in the button list, so 0 is No and 1 is Yes.
    alerts.answer(0);   // No
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+", "studio-"}));
    EXPECT_FALSE(checkBox(1, "enabled")->isChecked());
    EXPECT_FALSE(saved());
    EXPECT_EQ(notifications(), 0u);

    checkBox(1, "enabled")->click();
    // Yes changes two rows, disabling the old one and enabling the clicked one, but makes a single
    // notification. Both check boxes must follow their records.
    alerts.answer(1);   // Yes
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio-", "studio+"}));
    EXPECT_FALSE(checkBox(0, "enabled")->isChecked());
    EXPECT_TRUE(checkBox(1, "enabled")->isChecked());
    EXPECT_EQ(stored(), rows());
    EXPECT_EQ(notifications(), 1u);
}

TEST_F(RemoteTableTest, DuplicateAnswerAfterTheRowWentChangesNothing)
{
    start({{"Studio", true}, {"studio", false}});
    // Leaves the duplicate question open for row 1 while that same row is deleted through a second
    // sheet.
    checkBox(1, "enabled")->click();
    ui.remoteTable->selectRow(1);
    controller->deleteRemote();
    alerts.answer(1);   // the deletion
    forgetSaves();
    // Answered sheets stay in the list and answer() takes the newest, so the deletion's sheet is
    // removed to reach the older question. Its row no longer exists by then: a Yes must not
    // disable "Studio" or touch a row that has moved into the old position.
    alerts.shown.erase(alerts.shown.end() - 1);
    alerts.answer(1);   // the duplicate question, answered late
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+"}));
    EXPECT_FALSE(saved());
}

// ---- Creating and deleting rows -------------------------------------------------------

TEST_F(RemoteTableTest, CreatingARowStartsEditingItsNameAndSavesNothing)
{
    start({});
    // The new row is selected and its name editor opened with the focus, ready for typing. Nothing
    // is stored yet; the first save comes when the name is committed, and the row is enabled by
    // default, hence "Booth+".
    ui.addRemoteButton->click();
    ASSERT_EQ(controller->rowCount(), 1);
    EXPECT_EQ(record(0).portNumber(), Remote::kDefaultPortNumber);
    EXPECT_EQ(ui.remoteTable->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(ui.remoteTable->selectionModel()->selectedRows().first().row(), 0);
    auto* field = ui.remoteTable->findChild<ZRSTextField*>(QStringLiteral("remoteTextField"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(saved());
    EXPECT_EQ(notifications(), 0u);

    QTest::keyClicks(field, QStringLiteral("Booth"));
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(stored(), std::vector<std::string>({"Booth+"}));
}

TEST_F(RemoteTableTest, IncompleteRowBlocksNewRows)
{
    // A row without a name blocks the add button, even if it has a host, as the second case shows.
    // The row count stays the same and one alert with a single button appears.
    const struct {
        const char* what;
        std::vector<RowSpec> rows;
    } cases[] = {
        {"row without a name", {{"Studio"}, {""}}},
        {"row with only a host", {{"", true, "studio.local"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Alerts outlive start(), so without this the second case would count the first one's
        // sheet as well.
        alerts.shown.clear();
        start(c.rows);
        ui.addRemoteButton->click();
        EXPECT_EQ(controller->rowCount(), int(c.rows.size()));
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].alert.messageText, QStringLiteral("Incomplete Entry"));
        EXPECT_EQ(alerts.shown[0].alert.informativeText,
                  QStringLiteral("You must specify either a valid remote name or a valid hostname before adding "
                                 "new entries"));
        EXPECT_EQ(alerts.shown[0].alert.buttons, QStringList({QStringLiteral("OK")}));
        alerts.answer(0);
        EXPECT_FALSE(saved());
    }
}

TEST_F(RemoteTableTest, DeletionAsksAndTakesTheRowSelectedAtTheAnswer)
{
    start({{"Studio"}, {"Hall"}, {"Booth"}});
    ui.deleteRemoteButton->click();   // nothing selected: no question
    EXPECT_TRUE(alerts.shown.empty());

    ui.remoteTable->selectRow(1);
    ui.deleteRemoteButton->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.messageText, QStringLiteral("Delete Entry"));
    EXPECT_EQ(alerts.shown[0].alert.informativeText,
              QStringLiteral("Are you sure you want to delete the selected remote?\n\nAll connections associated "
                             "with this remote will be automatically disabled"));
    EXPECT_EQ(alerts.shown[0].alert.buttons, QStringList({QStringLiteral("No"), QStringLiteral("Yes")}));

    alerts.answer(0);
    EXPECT_EQ(controller->rowCount(), 3);
    EXPECT_FALSE(saved());

    // The row is looked up when the answer comes, not when the question is asked. Asked with
    // "Hall" selected and answered with "Booth" selected, the deletion takes "Booth".
    ui.deleteRemoteButton->click();
    ui.remoteTable->selectRow(2);   // the selection moves while the sheet is up
    alerts.answer(1);
    EXPECT_EQ(rows(), std::vector<std::string>({"Studio+", "Hall+"}));
    EXPECT_EQ(stored(), rows());
    EXPECT_EQ(notifications(), 1u);

    forgetSaves();
    ui.remoteTable->selectRow(0);
    ui.deleteRemoteButton->click();
    // With no selection left at the answer there is nothing to delete, so a Yes changes and saves
    // nothing.
    ui.remoteTable->clearSelection();
    alerts.answer(1);
    EXPECT_EQ(controller->rowCount(), 2);
    EXPECT_FALSE(saved());
}

// ---- Sorting --------------------------------------------------------------------------

TEST_F(RemoteTableTest, HeaderClicksReorderAndSaveWithoutNotifying)
{
    // The start order fits none of the expected ones, so a click that does nothing cannot pass.
    const std::vector<RowSpec> list = {
        {"studio 10", false}, {"Studio 9", true}, {"alpha", false}, {"Booth", true}, {"Studio 10b", true},
    };
    // Sorting by enabled puts enabled rows first and orders equals by name: "Booth" comes before
    // "Studio 9" although it is stored after it. A second click on that column does not reverse
    // the result. A click on the name column after it starts ascending again, and numbers count by
    // value, so "Studio 9" precedes "studio 10".
    const struct {
        const char* what;
        std::vector<const char*> clicks;
        std::vector<std::string> order;
    } cases[] = {
        {"names ascending", {"remote"}, {"alpha-", "Booth+", "Studio 9+", "studio 10-", "Studio 10b+"}},
        {"names descending", {"remote", "remote"}, {"Studio 10b+", "studio 10-", "Studio 9+", "Booth+", "alpha-"}},
        {"enabled", {"enabled"}, {"Booth+", "Studio 9+", "Studio 10b+", "alpha-", "studio 10-"}},
        {"enabled, other direction", {"enabled", "enabled"},
         {"Booth+", "Studio 9+", "Studio 10b+", "alpha-", "studio 10-"}},
        {"names after enabled", {"enabled", "remote"}, {"alpha-", "Booth+", "Studio 9+", "studio 10-", "Studio 10b+"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(list);
        for (const char* identifier : c.clicks)
            clickHeader(identifier);
        EXPECT_EQ(rows(), c.order);
        // The new order is stored like an edit, but the delegate is not told, since only positions
        // have changed.
        EXPECT_EQ(stored(), c.order);
        EXPECT_EQ(notifications(), 0u);
        EXPECT_EQ(checkBox(0, "enabled")->isChecked(), record(0).isEnabled());
    }
}

TEST_F(RemoteTableTest, TheSelectedRemoteStaysSelectedThroughReloadsAndSorts)
{
    start({{"Studio"}, {"Hall"}, {"Booth"}});
    ui.remoteTable->selectRow(0);
    // Reads the selection back through the record it points at, so a selection that stayed on a
    // row number while the records moved would show as another name. It reports "(none)" unless
    // exactly one row is selected.
    const auto selectedName = [&]() -> std::string {
        const QModelIndexList selected = ui.remoteTable->selectionModel()->selectedRows();
        return selected.size() == 1 ? record(selected.first().row()).remoteStream() : "(none)";
    };
    // The steps run on one controller, each starting from what the last one left. Sorting by name
    // moves "Studio" from row 0 to row 2 and the second click brings it back. The import ends the
    // selection although it holds a "Hall" too: the selection follows the record object, not its
    // name.
    const struct {
        const char* what;
        std::function<void()> act;
        std::string selected;
    } steps[] = {
        {"reload, as every tab switch does", [&] { controller->reloadTable(); }, "Studio"},
        {"sort by name", [&] { clickHeader("remote"); }, "Studio"},
        {"sort by name the other way", [&] { clickHeader("remote"); }, "Studio"},
        {"sort by enabled", [&] { clickHeader("enabled"); }, "Studio"},
        {"another row chosen, then a reload",
         [&] {
             ui.remoteTable->selectRow(rowOfName("Hall"));
             controller->reloadTable();
         },
         "Hall"},
        {"an import replaces every record", [&] { controller->importRemotes(archiveOf({{"Hall"}, {"Van"}})); },
         "(none)"},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(selectedName(), step.selected) << step.what;
    }

    // The delete button acts on the selection a reload kept.
    ui.remoteTable->selectRow(rowOfName("Van"));
    controller->reloadTable();
    ui.deleteRemoteButton->click();
    ASSERT_EQ(alerts.shown.size(), 1u);
    alerts.answer(1);
    EXPECT_EQ(rows(), std::vector<std::string>({"Hall+"}));
    EXPECT_EQ(selectedName(), "(none)") << "the deleted record's row is not selected again";
}

TEST_F(RemoteTableTest, ColumnsWithoutSortKeysDoNotSort)
{
    start({{"b"}, {"a"}});
    clickHeader("host");
    clickHeader("status");
    EXPECT_EQ(rows(), std::vector<std::string>({"b+", "a+"}));
    EXPECT_FALSE(saved());
    // The click must not even leave a sort descriptor behind.
    EXPECT_TRUE(controller->sortDescriptors().empty());
}

TEST(RemoteTableSorting, NamesCompareWithoutCaseAndNumbersByValue)
{
    // Case is ignored, runs of digits compare by value with leading zeros dropped ("a02" equals
    // "a2"), and a digit sorts before a letter. The last pair is too large for a signed 64-bit
    // integer, so an implementation that converts digits to such integers would fail it.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"Studio 9", "studio 10", -1}, {"studio", "STUDIO", 0},   {"a2", "a10", -1},  {"a02", "a2", 0},
        {"a", "a1", -1},               {"1b", "b", -1},            {"Zed", "alpha", 1}, {"", "a", -1},
        {"x99999999999999999999", "x100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareNaturally(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. A sort needs this symmetry; a comparison
        // without it can give a different order from one run to another.
        EXPECT_EQ(compareNaturally(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// ---- Import ---------------------------------------------------------------------------

TEST_F(RemoteTableTest, ImportReplacesOrKeepsTheListAndSavesWithoutNotifying)
{
    // A readable archive replaces the list, even with an empty one. An unreadable or absent
    // archive keeps the old rows and logs the failure. In all four cases the resulting list is
    // written, so a failed import still saves, and the delegate is not called.
    const struct {
        const char* what;
        std::optional<Bytes> archive;
        std::vector<std::string> after;
        bool logged;
    } cases[] = {
        {"list", archiveOf({{"Hall", false}}), {"Hall-"}, false},
        {"empty list", archiveOf({}), {}, false},
        {"undecodable", Bytes {9, 9, 9}, {"Studio+"}, true},
        {"absent", std::nullopt, {"Studio+"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({{"Studio"}});
        test::LogCapture log;
        controller->importRemotes(c.archive);
        EXPECT_EQ(rows(), c.after);
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(controller->rowCount(), int(c.after.size()));
        EXPECT_EQ(notifications(), 0u);
        EXPECT_EQ(log.count("Can't restore remotes from import, exception "), c.logged ? 1u : 0u);
    }
}

// ---- Link status and statistics ------------------------------------------------------

TEST(RemoteTableStatus, StatusCellFromTheRecord)
{
    // A disabled record and an unknown status such as 7 both fall back to the absent image without
    // a shield. With status 1 or 2 the shield's colour follows the encryption flag: green if on,
    // red if off.
    const struct {
        bool enabled;
        int32_t status;
        bool encryption;
        const char* image;
        const char* shield;
    } cases[] = {
        {true, 2, false, "audioPresent", "halvekStatusRed"},  {true, 2, true, "audioPresent", "halvekStatusGreen"},
        {true, 1, true, "audioMismatch", "halvekStatusGreen"}, {true, 0, true, "audioAbsent", ""},
        {false, 2, false, "audioAbsent", ""},                 {true, 7, true, "audioAbsent", ""},
    };
    for (const auto& c : cases) {
        Remote remote;
        remote.setIsEnabled(c.enabled);
        remote.setConnectionStatus(c.status);
        remote.setEnableEncryption(c.encryption);
        const auto cell = RemoteTableController::setStatusCellView_forRemote(remote);
        EXPECT_EQ(cell.image, QString::fromLatin1(c.image)) << "status " << c.status;
        EXPECT_EQ(cell.shield, QString::fromLatin1(c.shield)) << "status " << c.status;
    }
    // Latency has one decimal, so 12.34 becomes "12.3 ms" and 0.05 becomes "0.1 ms". The status
    // decides first: at 0 the figure is ignored and "Unknown" shown, while a latency of 0.0 on a
    // link that is up is a real value.
    const struct {
        int32_t status;
        double latency;
        const char* text;
    } latencies[] = {{2, 12.34, "12.3 ms"}, {1, 0.05, "0.1 ms"}, {0, 12.34, "Unknown"}, {2, 0.0, "0.0 ms"}};
    for (const auto& c : latencies)
        EXPECT_EQ(RemoteTableController::setLinkLatencyCellView_withStatus_withLatency(c.status, c.latency),
                  QString::fromLatin1(c.text));
}

TEST_F(RemoteTableTest, StatusReportsReachMatchingEnabledRowsAndResetDisabledOnes)
{
    start({{"Studio", true}, {"STUDIO", false}, {"Hall", true}});
    // Gives the disabled row an old link state, so that its reset to 0 by the report below can be
    // seen. The report's "studio" matches both spellings.
    record(1).setConnectionStatus(2);
    controller->reloadTable();
    test::LogCapture log;
    controller->remoteStatus_withEnabled_withStatus_withLatency("studio", true, 2, 12.34);

    EXPECT_EQ(record(0).connectionStatus(), 2);
    EXPECT_EQ(record(0).calculatedLatency(), 12.34);
    EXPECT_EQ(record(1).connectionStatus(), 0);   // disabled: back to no link
    EXPECT_EQ(record(2).connectionStatus(), 0);
    EXPECT_EQ(shown(0, "status", TableCell::ImageNameRole), QStringLiteral("audioPresent"));
    EXPECT_EQ(shown(0, "status", TableCell::SecondImageNameRole), QStringLiteral("halvekStatusRed"));
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("12.3 ms"));
    EXPECT_EQ(shown(1, "status", TableCell::ImageNameRole), QStringLiteral("audioAbsent"));
    EXPECT_EQ(shown(1, "linklatency"), QStringLiteral("Unknown"));
    // Two rows match the name, but one line is logged.
    EXPECT_EQ(log.count("Setting remote connection status to 2"), 1u);
    EXPECT_FALSE(controller->needsReload());
    EXPECT_FALSE(saved());

    // A report with the enabled flag off reaches no enabled row.
    controller->remoteStatus_withEnabled_withStatus_withLatency("Hall", false, 2, 3.0);
    // The report's flag must equal the row's own: "Hall" is enabled, so a report marked disabled
    // leaves it alone.
    EXPECT_EQ(record(2).connectionStatus(), 0);
}

TEST_F(RemoteTableTest, WhatStopsALinkShowsInItsStatusCellWithTheReasonAsToolTip)
{
    start({{"Studio", true}, {"Hall", false}});
    record(0).setEnableEncryption(true);
    controller->reloadTable();
    // Taken once and used for all cases, so the reports must update this widget in place rather
    // than build a new one.
    auto* statusCell = ui.remoteTable->existingCell(0, column("status"));
    ASSERT_NE(statusCell, nullptr);

    // As the engine reports each pass: the problem, then the status.
    struct Case {
        const char* name;
        LinkProblem problem;
        int32_t status;
        const char* image;
        const char* shield;
        const char* reason;   // the start of the tool tip; empty: none
    };
    // A mismatch overrides the status: "peer unencrypted" shows the error image even at status 2.
    // The tip text comes from the problem, not the record, so "peer encrypted" says encryption is
    // off although this record has it on. "No answer" keeps the plain absent image and only adds a
    // tip, and None removes the tip again.
    const Case cases[] = {
        {"peer unencrypted", LinkProblem::PeerUnencrypted, 2, "audioError", "halvekStatusGreen",
         "Encryption mismatch: encryption is on for this remote, but the remote station sends unencrypted"},
        {"peer encrypted", LinkProblem::PeerEncrypted, 0, "audioError", "halvekStatusGreen",
         "Encryption mismatch: encryption is off for this remote, but the remote station sends encrypted"},
        {"name or password", LinkProblem::NameOrPassword, 0, "audioError", "", "Name or password mismatch"},
        {"no answer", LinkProblem::NoAnswer, 0, "audioAbsent", "", "No answer from the remote station"},
        {"link up", LinkProblem::None, 2, "audioPresent", "halvekStatusGreen", ""},
    };
    for (const Case& c : cases) {
        controller->remoteLinkProblem_withEnabled_withProblem("studio", true, c.problem);
        controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, c.status, 4.0);
        EXPECT_EQ(shown(0, "status", TableCell::ImageNameRole), QString::fromLatin1(c.image)) << c.name;
        EXPECT_EQ(shown(0, "status", TableCell::SecondImageNameRole), QString::fromLatin1(c.shield)) << c.name;
        const QString tip = shown(0, "status", Qt::ToolTipRole);
        // The tip is checked by its beginning, which leaves its remaining words free to change. A
        // case without a reason demands an empty tip, since every string starts with an empty one.
        EXPECT_TRUE(*c.reason ? tip.startsWith(QString::fromLatin1(c.reason)) : tip.isEmpty())
            << c.name << ": " << tip.toStdString();
        // The cell widget over the cell shows the same tip, and the image.
        EXPECT_EQ(statusCell->toolTip(), tip) << c.name;
        auto* twoImages = qobject_cast<TwoImageCellView*>(statusCell);
        ASSERT_NE(twoImages, nullptr);
        QLabel* image = twoImages->imageView();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->property("imageName").toString(), QString::fromLatin1(c.image)) << c.name;
    }

    // Kept through a reload; a disabled row never shows one.
    controller->remoteLinkProblem_withEnabled_withProblem("Studio", true, LinkProblem::PeerEncrypted);
    controller->remoteLinkProblem_withEnabled_withProblem("Hall", false, LinkProblem::NoAnswer);
    controller->reloadTable();
    // The problem survives the reload because the controller keeps it apart from what is painted
    // in the cells. The disabled row was sent one too and still shows none.
    EXPECT_EQ(shown(0, "status", TableCell::ImageNameRole), QStringLiteral("audioError"));
    EXPECT_EQ(shown(1, "status", TableCell::ImageNameRole), QStringLiteral("audioAbsent"));
    EXPECT_TRUE(shown(1, "status", Qt::ToolTipRole).isEmpty());
    EXPECT_FALSE(saved());
}

TEST_F(RemoteTableTest, StatusWaitsForTheEditToEndAndEightSeconds)
{
    start({{"Studio"}, {"Hall"}});
    // Two conditions hold the status cells back: an edit in progress, and less than eight seconds
    // since an editor was started. Opening the editor here records 5000.0 as that start.
    ui.remoteTable->edit(cell(0, "host"));   // the field takes the focus: edit time now
    auto* field = ui.remoteTable->findChild<ZRSTextField*>(QStringLiteral("hostTextField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(controller->lastEditorTime(), 5000.0);
    QTest::keyClicks(field, QStringLiteral("x"));
    EXPECT_TRUE(controller->activelyEditing());

    // Well past eight seconds, so from here the open edit alone keeps the cells waiting. The
    // records are updated regardless, and needsReload() remembers that painting is due.
    clock.advance(20.0);
    controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 4.0);
    controller->remoteStatus_withEnabled_withStatus_withLatency("Hall", true, 1, 9.0);
    EXPECT_EQ(record(0).connectionStatus(), 2);   // the record takes it at once
    EXPECT_EQ(record(1).connectionStatus(), 1);
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("Unknown"));   // the cells wait
    EXPECT_EQ(shown(1, "status", TableCell::ImageNameRole), QStringLiteral("audioAbsent"));
    EXPECT_TRUE(controller->needsReload());

    QTest::keyClick(field, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller->activelyEditing());

    // A new edit started 7.9 s ago still holds the cells.
    controller->editorStarted();
    clock.advance(7.9);
    controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 4.0);
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("Unknown"));

    // Once the hold ends, every row that waited is painted, not only the first.
    clock.advance(0.1);
    // The report names "Studio" alone, yet "Hall" is painted too, from the status its record took
    // during the hold.
    controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 4.0);
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("4.0 ms"));
    EXPECT_EQ(shown(1, "linklatency"), QStringLiteral("9.0 ms"));
    EXPECT_EQ(shown(1, "status", TableCell::ImageNameRole), QStringLiteral("audioMismatch"));
    EXPECT_FALSE(controller->needsReload());
}

TEST_F(RemoteTableTest, ReloadPaintsStatusAtOnceAndEmptiesStatistics)
{
    start({{"Studio"}});
    // Starts the hold at the current time, so the status report below reaches the record but not
    // the cell.
    controller->editorStarted();
    controller->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 4.0);
    controller->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        "Studio", true, 250000, 0, 200, 5, 0.0015);
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("Unknown"));
    EXPECT_EQ(shown(0, "txmbps"), QStringLiteral("1.000"));   // statistics are never held
    // A reload ignores the hold and paints the status from the record. The statistics are not part
    // of the record, so their cells go blank until the next update.
    controller->reloadTable();
    EXPECT_EQ(shown(0, "linklatency"), QStringLiteral("4.0 ms"));
    EXPECT_EQ(shown(0, "txmbps"), QString());
}

TEST_F(RemoteTableTest, StatisticsFormatting)
{
    // Rates are the given number times 4 divided by a million: 250000 gives "1.000". The largest
    // int32_t times 4 no longer fits 32 bits, so the product needs a wider type to reach
    // "8589.935". Loss is lost over packets in percent, 5 of 200 being "2.50", and is "0.00"
    // without packets instead of a division by zero. Jitter is multiplied by 1000.
    const struct {
        int32_t transmit;
        int32_t receive;
        int32_t packets;
        int32_t lost;
        double jitter;
        const char* tx;
        const char* rx;
        const char* percentLost;
        const char* jitterText;
    } cases[] = {
        {250000, 125000, 200, 5, 0.0015, "1.000", "0.500", "2.50", "1.50"},
        {0, 0, 0, 7, 0.0, "0.000", "0.000", "0.00", "0.00"},
        {2147483647, 1, 3, 1, 0.02, "8589.935", "0.000", "33.33", "20.00"},
    };
    start({{"Studio"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tx);
        controller->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
            "STUDIO", true, c.transmit, c.receive, c.packets, c.lost, c.jitter);
        EXPECT_EQ(shown(0, "txmbps"), QString::fromLatin1(c.tx));
        EXPECT_EQ(shown(0, "rxmbps"), QString::fromLatin1(c.rx));
        EXPECT_EQ(shown(0, "percentlost"), QString::fromLatin1(c.percentLost));
        EXPECT_EQ(shown(0, "jitter"), QString::fromLatin1(c.jitterText));
    }
}

TEST_F(RemoteTableTest, StatisticsGoToEveryRowOfTheNameAndEnabledFlag)
{
    // Name and flag must both match. The two disabled rows take the figures, not just the first,
    // while the enabled "studio" between them stays blank although its name fits.
    start({{"Studio", false}, {"studio", true}, {"Studio", false}});
    controller->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        "Studio", false, 250000, 0, 0, 0, 0.0);
    EXPECT_EQ(shown(0, "txmbps"), QStringLiteral("1.000"));
    EXPECT_EQ(shown(1, "txmbps"), QString());
    EXPECT_EQ(shown(2, "txmbps"), QStringLiteral("1.000"));
}

// ---- Column state ---------------------------------------------------------------------

TEST_F(RemoteTableTest, ColumnWidthsAreKeptAndReread)
{
    start({{"Studio"}});
    QHeaderView* header = ui.remoteTable->horizontalHeader();
    header->resizeSection(column("host"), 211);
    // Widths are stored some time after the resize, so the test has to let events run until the
    // key appears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return defaults.containsKey("TableColumns remoteTable"); }));
    // No event runs between this resize and the reread, so the stored width is still 211. That is
    // what the reread must bring back over the 90.
    header->resizeSection(column("host"), 90);
    controller->reloadColumnState();
    EXPECT_EQ(header->sectionSize(column("host")), 211);
}

} // namespace
} // namespace sorvel
