// The Incoming sources table: loading and saving "Sources", the hidden
// password, the add, delete, stream, password, check-box and buffer rules
// with their alerts, which edits notify the application delegate, sorting,
// selection reports, activity and label reports, export and import.

#include "IncomingTableFixture.h"

#include "support/LogCapture.h"

#include "TablesTestSupport.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>

namespace sorvel::test {
namespace {

using Controller = IncomingTableController;

TEST(IncomingBufferText, ShowsAndReadsBothForms)
{
    // Code 2 stands for 2.5 ms. Sizes up to 980 read as milliseconds and 990 already as seconds
    // with two decimals, so 2005 ms, or 2.005 s, becomes "2.00 sec".
    const struct {
        int32_t milliseconds;
        const char* text;
    } shown[] = {{2, "2.5 ms"}, {5, "5 ms"}, {10, "10 ms"}, {120, "120 ms"}, {980, "980 ms"}, {990, "0.99 sec"}, {1000, "1.00 sec"},
                 {1500, "1.50 sec"}, {2005, "2.00 sec"}, {0, "0 ms"}};
    for (const auto& row : shown)
        EXPECT_EQ(Controller::bufferText(row.milliseconds).toStdString(), row.text) << row.milliseconds;

    // Reading is the reverse: "0.99 sec" gives 990 and "2.5 ms" gives code 2, not a rounded 3.
    // Text without a number, the empty one included, gives 0.
    const struct {
        const char* text;
        int32_t milliseconds;
    } read[] = {{"120 ms", 120}, {"980 ms", 980}, {"1.00 sec", 1000}, {"1.50 sec", 1500},
                {"0.99 sec", 990}, {"ms", 0},      {"2.5 ms", 2},     {"", 0},
                {"5 ms", 5},       {"10 ms", 10}};
    for (const auto& row : read)
        EXPECT_EQ(Controller::bufferValue(row.text), row.milliseconds) << row.text;

    // The short buffers come first, then the millisecond sizes.
    const QStringList choices = Controller::bufferChoices();
    ASSERT_GE(choices.size(), 4);
    EXPECT_EQ(choices.mid(0, 4), (QStringList{"2.5 ms", "5 ms", "10 ms", "20 ms"}));
    for (const int32_t code : {2, 5, 10})
        EXPECT_TRUE(Controller::isOfferedBuffer(code)) << code;
    // 7 lies between the offered 5 and 10, so being within the range is not enough to count as
    // offered.
    EXPECT_FALSE(Controller::isOfferedBuffer(7));

    // Every offered choice reads back as the size it shows.
    for (const QString& choice : Controller::bufferChoices())
        EXPECT_EQ(Controller::bufferText(Controller::bufferValue(choice)), choice);
}

class IncomingTableTest : public IncomingTableFixture {};

TEST_F(IncomingTableTest, LoadsTheStoredSourcesAndShowsTheirCells)
{
    auto source = makeSource("Studio", true);
    source->setPassword("secret");
    // 1500 ms is shown as "1.50 sec" in the buffer box checked at the end of the test.
    source->setBufferSize(1500);
    store({source, makeSource("Booth")});
    start(makeRemotes({"Studio", "Booth", "studio"}));

    ASSERT_EQ(controller->rowCount(), 2);
    EXPECT_EQ(comboBox(0, "sourceid")->currentText(), "Studio");
    // Names that differ only in case are offered once.
    EXPECT_EQ(comboBox(0, "sourceid")->count(), 2);
    // The password is shown hidden, as in the Remotes table: the display text
    // is a bullet per character, and the painted cell does not change with
    // the characters.
    const QModelIndex password = controller->index(0, columnOf("password"));
    // "secret" has six characters, hence six bullets; the edit role still hands out the real text,
    // which the editor needs.
    EXPECT_EQ(password.data(Qt::DisplayRole).toString(), QString(6, QChar(0x2022)));
    EXPECT_EQ(password.data(Qt::EditRole).toString(), "secret");
    // Grabs just the password cell's rectangle from the viewport, so the comparison is made on
    // painted pixels and not on what the model returns.
    const auto painted = [&] {
        return ui.incomingAudioTable->viewport()->grab(ui.incomingAudioTable->visualRect(password)).toImage();
    };
    const QImage secret = painted();
    // "hushed" has six characters like "secret", so the picture must stay the same; "secrets" has
    // seven and must add a bullet.
    controller->setData(password, "hushed");
    EXPECT_EQ(painted(), secret) << "another password as long";
    controller->setData(password, "secrets");
    EXPECT_NE(painted(), secret) << "the cell paints one bullet per character";
    // It is edited hidden too.
    ui.incomingAudioTable->edit(controller->index(0, columnOf("password")));
    // The editor exists only once edit() has opened it, and is found by its object name among the
    // table's children.
    auto* field = ui.incomingAudioTable->findChild<QLineEdit*>("passwordTextField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(checkBox(0, "enabled")->isChecked());
    EXPECT_FALSE(checkBox(0, "sync")->isChecked());
    EXPECT_EQ(comboBox(0, "audiobuffer")->currentText(), "1.50 sec");
    // The private guid survives storing and loading, so a loaded source can still be recognised as
    // the one that was saved.
    EXPECT_EQ(source->privateGuid(), controller->incomingSources()[0]->privateGuid());
}

TEST_F(IncomingTableTest, AnUndecodableStoreIsLoggedAndGivesAnEmptyList)
{
    store_.defaults.setData(platform::Bytes{1, 2, 3}, Controller::kSourcesKey);
    // Loading happens inside start(), so the capture has to be in place before it.
    LogCapture log;
    start(makeRemotes({"Studio"}));
    EXPECT_EQ(controller->rowCount(), 0);
    EXPECT_EQ(log.count("Can't load source defaults, exception"), 1u);
}

TEST_F(IncomingTableTest, NothingStoredIsAnEmptyListWithoutALogLine)
{
    // Unlike bytes that cannot be decoded, an absent key is an ordinary first run and must leave
    // no error in the log.
    LogCapture log;
    start(makeRemotes({"Studio"}));
    EXPECT_EQ(controller->rowCount(), 0);
    EXPECT_EQ(log.count("Can't load source defaults"), 0u);
}

TEST_F(IncomingTableTest, AddsRowsUpToTheNumberOfRemotesAndSavesThemOnlyWithTheirFirstEdit)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio", "Booth", "Van"}));
    // The raw stored bytes are kept for comparison, so a save that altered the list in whatever
    // way would be noticed.
    const auto before = store_.defaults.dataForKey(Controller::kSourcesKey);

    // Three remotes and one stored source leave room for two more rows; both clicks are accepted
    // and the table is then full.
    ui.addSourceButton->click();
    ui.addSourceButton->click();
    EXPECT_EQ(controller->rowCount(), 3);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kSourcesKey), before) << "new rows are not saved";
    EXPECT_TRUE(changes.takeChanges().empty());
    // The newest row is selected, shows "Unknown" and is being edited.
    EXPECT_EQ(ui.incomingAudioTable->selectionModel()->selectedRows().front().row(), 2);
    EXPECT_EQ(controller->index(2, columnOf("sourceid")).data().toString(), "Unknown");
    // A row without a stream selects no entry in its combo box; "Unknown" is placeholder text and
    // cannot be chosen as a stream.
    EXPECT_EQ(comboBox(2, "sourceid")->currentIndex(), -1);
    EXPECT_EQ(comboBox(2, "sourceid")->placeholderText(), "Unknown");
    EXPECT_EQ(window.focusWidget(), comboBox(2, "sourceid"));
    EXPECT_TRUE(comboBox(2, "sourceid")->view()->isVisible()) << "the stream list is open";
    comboBox(2, "sourceid")->hidePopup();

    // A fourth row would outnumber the three remotes, so the click brings an alert and leaves the
    // row count alone.
    ui.addSourceButton->click();
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Cannot add new source"});
    EXPECT_EQ(alerts.shown[0].informativeText,
              "You must define additional remote connections with the 'Remotes' tab before adding more sources");
    EXPECT_EQ(alerts.shown[0].buttons, QStringList{"OK"});
    EXPECT_EQ(controller->rowCount(), 3);

    // The first edit of one new row saves the whole list. Row 2, still without a stream, is
    // therefore stored too, under an empty name.
    choose(1, "sourceid", "Booth");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Studio", "Booth", ""}));
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});
}

TEST_F(IncomingTableTest, WithoutRemotesTheFirstAddIsRefused)
{
    // With no remotes the limit is zero rows, so even an empty table is already full.
    start();
    ui.addSourceButton->click();
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Cannot add new source"});
    EXPECT_EQ(controller->rowCount(), 0);
}

// Each edit of a row: whether it saves "Sources" and what it tells the delegate.
TEST_F(IncomingTableTest, EditsSaveAndNotifyOnlyWhenTheyChangeTheRecord)
{
    // The cases share one record and run in order, each starting from what the one before left:
    // the unchanged password "pw" has to be tried before " new " replaces it.
    auto studio = makeSource("Studio");
    studio->setPassword("pw");
    store({studio, makeSource("Booth")});
    start(makeRemotes({"Studio", "Booth", "Van"}));

    const struct {
        const char* name;
        std::function<void()> edit;
        // One flag covers both effects, because an edit that saves also notifies, and one that
        // changes nothing does neither.
        bool saves;
    } cases[] = {
        {"same stream chosen", [&] { choose(0, "sourceid", "Studio"); }, false},
        {"other stream chosen", [&] { choose(0, "sourceid", "Van"); }, true},
        {"same password", [&] { controller->setData(controller->index(0, Controller::Password), "pw"); }, false},
        {"new password", [&] { controller->setData(controller->index(0, Controller::Password), " new "); }, true},
        {"password longer than a table stores",
         [&] { controller->setData(controller->index(0, Controller::Password), QString(513, 'x')); }, false},
        {"enabled on", [&] { click(0, "enabled"); }, true},
        {"sync on", [&] { click(0, "sync"); }, true},
        {"same buffer", [&] { choose(0, "audiobuffer", "120 ms"); }, false},
        {"other buffer", [&] { choose(0, "audiobuffer", "1.00 sec"); }, true},
    };
    for (const auto& edit : cases) {
        // A save is recognised by the stored bytes differing from those taken just before the
        // edit.
        const auto before = store_.defaults.dataForKey(Controller::kSourcesKey);
        edit.edit();
        const bool saved = store_.defaults.dataForKey(Controller::kSourcesKey) != before;
        EXPECT_EQ(saved, edit.saves) << edit.name;
        // takeChanges() is called for every case, so a notification is counted against the edit
        // that caused it and not carried over to the next.
        EXPECT_EQ(changes.takeChanges(), edit.saves ? std::vector<std::string>{"incoming(none)"}
                                                    : std::vector<std::string>{})
            << edit.name;
    }
    // The final record shows that the cases without a save left no trace: the 513 characters did
    // not replace "new", and choosing "Van" stayed in force.
    const auto saved = stored().value();
    EXPECT_EQ(saved[0]->streamName(), "Van");
    EXPECT_EQ(saved[0]->password(), "new") << "stored trimmed";
    EXPECT_TRUE(saved[0]->isEnabled());
    EXPECT_TRUE(saved[0]->syncEnabled());
    EXPECT_EQ(saved[0]->bufferSize(), 1000);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(IncomingTableTest, ChoosingAStreamAnotherRowHasIsRefused)
{
    store({makeSource("Studio"), makeSource("Booth")});
    start(makeRemotes({"Studio", "Booth"}));
    const auto before = store_.defaults.dataForKey(Controller::kSourcesKey);

    // "Studio" belongs to row 0, so the choice is refused before the record changes: row 1 still
    // holds "Booth" while the alert is open.
    choose(1, "sourceid", "Studio");
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Duplicate Remote Stream"});
    EXPECT_EQ(alerts.shown[0].informativeText, "You cannot specify a remote incoming stream more than once");
    EXPECT_EQ(source(1).streamName(), "Booth");
    // The argument is the index of the button pressed; here 0 is the first one. The combo box is
    // checked after the answer, since that is when the row is expected to be back to its stream.
    alerts.answer(0);
    EXPECT_EQ(comboBox(1, "sourceid")->currentText(), "Booth") << "the row shows its stream again";
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kSourcesKey), before);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(IncomingTableTest, ANewRowRefusedItsFirstStreamIsRemoved)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio", "Booth"}));
    const auto before = store_.defaults.dataForKey(Controller::kSourcesKey);
    ui.addSourceButton->click();
    ASSERT_EQ(controller->rowCount(), 2);
    // The new row has no earlier stream to return to. Answering the alert therefore removes it,
    // where an existing row would get its old name back.
    choose(1, "sourceid", "Studio");
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Duplicate Remote Stream"});
    alerts.answer(0);
    EXPECT_EQ(controller->rowCount(), 1);
    EXPECT_EQ(source(0).streamName(), "Studio");
    // The row was never saved, so removing it needs no save either.
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kSourcesKey), before);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(IncomingTableTest, MoreRowsThanTheViewHoldsNeverCutTheBufferBoxes)
{
    // Thirty rows force a vertical scroll bar, which takes width from the columns; the buffer box
    // is the one that must not suffer from it.
    SourceList sources;
    std::vector<std::shared_ptr<Remote>> remotes;
    for (int i = 0; i < 30; ++i) {
        remotes.push_back(makeRemote("Remote " + std::to_string(i)));
        sources.push_back(makeSource(remotes.back()->remoteStream()));
    }
    store(sources);
    start(remotes);
    // A narrow, low window: the panes give the table as little as they may.
    window.resize(600, 300);
    // The resize takes effect through the event loop, so geometry read before this could still be
    // that of the old size.
    QCoreApplication::processEvents();
    ZRSTableView* table = ui.incomingAudioTable;
    ASSERT_TRUE(table->verticalScrollBar()->isVisible()) << "rows outgrow the view";
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << "nothing to the right needs scrolling to";
    QComboBox* box = comboBox(0, "audiobuffer");
    ASSERT_NE(box, nullptr);
    // The box's rectangle is moved into viewport coordinates; containment then checks all four
    // edges, not just the right one.
    const QRect shown = QRect(box->mapTo(table->viewport(), QPoint(0, 0)), box->size());
    EXPECT_TRUE(table->viewport()->rect().contains(shown)) << "the box is whole";
}

TEST_F(IncomingTableTest, CheckBoxesOfASourceWithoutItsRemoteAlertAndSaveNothing)
{
    // "Lost" has no remote; "studio" matches the remote "Studio" ignoring case.
    store({makeSource("Lost"), makeSource("studio")});
    start(makeRemotes({"Studio"}));
    // Drops what start() reported, so the later checks see only the effects of the clicks.
    changes.calls.clear();
    const auto before = store_.defaults.dataForKey(Controller::kSourcesKey);

    const struct {
        const char* column;
        const char* text;
    } cases[] = {
        {"enabled", "You cannot enable an incoming source with an invalid remote stream name"},
        {"sync", "You cannot change sync status with an invalid remote stream name"},
    };
    for (const auto& row : cases) {
        // Shown alerts pile up, so the list is emptied for each column and titles() holds just the
        // alert of this click.
        alerts.shown.clear();
        click(0, row.column);
        ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Invalid Remote Name"}) << row.column;
        EXPECT_EQ(alerts.shown[0].informativeText, row.text);
        alerts.answer(0);
        // The click had flipped the box on screen; after the answer it must agree with the record
        // again, which was never changed.
        EXPECT_FALSE(checkBox(0, row.column)->isChecked()) << row.column;
        EXPECT_FALSE(source(0).isEnabled());
        EXPECT_FALSE(source(0).syncEnabled());
    }
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kSourcesKey), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // Row 1 is "studio" and its remote "Studio". The check behind the check box ignores case, so
    // enabling goes through, is saved and notified.
    click(1, "enabled");
    EXPECT_TRUE(alerts.open.empty());
    EXPECT_TRUE(stored().value()[1]->isEnabled());
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});
}

TEST_F(IncomingTableTest, AnEnabledSourceWhoseStreamIsNoLongerOfferedIsDisabledAndSaved)
{
    // "studio" is enabled but the combo box offers the remote's exact name only.
    store({makeSource("studio", true), makeSource("Booth", true)});
    // Loading alone disables row 0 and writes that back. The exact-name rule of the combo box is
    // stricter than the check-box rule, which would accept "studio" for "Studio".
    start(makeRemotes({"Studio", "Booth"}));
    EXPECT_FALSE(source(0).isEnabled());
    EXPECT_EQ(controller->index(0, columnOf("sourceid")).data().toString(), "Unknown");
    EXPECT_FALSE(stored().value()[0]->isEnabled());
    EXPECT_TRUE(stored().value()[1]->isEnabled());

    // The remote "Booth" renamed: shown again, disabled, saved, notified.
    controller->updateRemoteList(makeRemotes({"Studio", "Booth 2"}));
    EXPECT_FALSE(source(1).isEnabled());
    EXPECT_FALSE(stored().value()[1]->isEnabled());
    // Row 0 was disabled before the rename, so the rename leaves only one row to change.
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});
}

TEST_F(IncomingTableTest, DeleteAsksAndRemovesTheRowSelectedWhenTheAnswerComes)
{
    store({makeSource("Studio"), makeSource("Booth"), makeSource("Van")});
    start(makeRemotes({"Studio", "Booth", "Van"}));
    select(0);
    ui.deleteSourceButton->click();
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Delete Entry"});
    EXPECT_EQ(alerts.shown[0].informativeText, "Are you sure you want to delete the selected entry?");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"No", "Yes"}));
    // Button 0 is "No": the row stays and nobody is told.
    alerts.answer(0);
    EXPECT_EQ(controller->rowCount(), 3);
    EXPECT_TRUE(changes.takeChanges().empty());

    // The question is asked with row 0 selected, but the selection moves to row 1 before "Yes".
    // "Booth" goes and "Studio" stays, so the row must be looked up at the answer, not at the
    // click.
    ui.deleteSourceButton->click();
    select(1);
    alerts.answer(1);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Studio", "Van"}));
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});

    // Nothing selected: no question.
    ui.incomingAudioTable->clearSelection();
    // The two alerts counted after this are the earlier questions; a click without a selection
    // adds none.
    ui.deleteSourceButton->click();
    EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(IncomingTableTest, SortingReordersAndSavesWithoutNotifying)
{
    // The names tell orders apart: "annex" before "Booth" needs case to be ignored, and "Studio 9"
    // before "Studio 10" needs digits compared as numbers.
    store({makeSource("Studio 10"), makeSource("Booth", true), makeSource("Studio 9", true), makeSource("annex")});
    start(makeRemotes({"Studio 10", "Booth", "Studio 9", "annex"}));
    QHeaderView* header = ui.incomingAudioTable->horizontalHeader();
    // Clicks the middle of the section in viewport coordinates, away from its borders, where a
    // press could start resizing the column instead of sorting.
    const auto clickHeader = [&](const char* identifier) {
        const int section = columnOf(identifier);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, 5));
    };

    clickHeader("sourceid");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"annex", "Booth", "Studio 9", "Studio 10"}));
    // A second click on the same header reverses the order.
    clickHeader("sourceid");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Studio 10", "Studio 9", "Booth", "annex"}));
    // Both clicks give the same order: enabled sources first, and names ascending within each
    // group. The list was in descending name order before, so the names are compared anew and not
    // left as they stood.
    for (int click = 0; click < 2; ++click) {
        clickHeader("enabled");
        EXPECT_EQ(storedNames(), (std::vector<std::string>{"Booth", "Studio 9", "annex", "Studio 10"})) << click;
    }
    // A column without a sort key does nothing.
    clickHeader("password");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Booth", "Studio 9", "annex", "Studio 10"}));
    // The new order is stored, yet it does not alter what a source plays, so no notification is
    // sent by the sorts.
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(IncomingTableTest, TheSelectionFollowsItsSourceThroughASort)
{
    // "b" comes first in the store, so an ascending sort moves the selected source from row 0 to
    // row 1.
    store({makeSource("b"), makeSource("a")});
    start(makeRemotes({"a", "b"}));
    select(0);
    // The guid is read before sorting, since a row number says nothing about the source once the
    // rows have moved.
    const std::string guid = source(0).privateGuid();
    ASSERT_EQ(changes.calls, std::vector<std::string>{"selected(" + guid + ")"});
    QHeaderView* header = ui.incomingAudioTable->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(columnOf("sourceid")) + 5, 5));
    EXPECT_EQ(controller->selectedSource()->privateGuid(), guid);
    EXPECT_EQ(ui.incomingAudioTable->selectionModel()->selectedRows().front().row(), 1);
}

TEST_F(IncomingTableTest, SelectionAndTheTabReportTheSelectedSource)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio"}));
    const std::string guid = source(0).privateGuid();

    // Asked with no selection, the report says "none". Selecting reports by itself, asking again
    // repeats the same guid, and clearing reports "none" once more, which makes the four calls
    // expected in this order.
    controller->reportSelectedRemote();
    select(0);
    controller->reportSelectedRemote();
    ui.incomingAudioTable->clearSelection();
    EXPECT_EQ(changes.calls,
              (std::vector<std::string>{"selected(none)", "selected(" + guid + ")", "selected(" + guid + ")",
                                        "selected(none)"}));
}

TEST_F(IncomingTableTest, ActivityReportsReloadTheChannelListOnlyWhenTheyChangeSomething)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio"}));
    select(0);
    // Each reload of the channel list shows up as one dataChanged, so the count stands for the
    // number of reloads.
    QSignalSpy reloads(controller->channelListModel(), &QAbstractItemModel::dataChanged);
    const std::string guid = source(0).privateGuid();

    // Bits 0 and 2 are set. Row 2 is read at the end, when the mismatch has been added, and must
    // then show "audioMismatch".
    controller->audioChannelActivity_withChannelMask_withMismatch(guid, 0b101, false);
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_EQ(source(0).incomingChannels(), 0b101u);
    controller->audioChannelActivity_withChannelMask_withMismatch(guid, 0b101, false);
    EXPECT_EQ(reloads.count(), 1) << "a repeated report changes nothing";
    // The mask is the same as before; the mismatch flag alone is enough to need a reload.
    controller->audioChannelActivity_withChannelMask_withMismatch(guid, 0b101, true);
    EXPECT_EQ(reloads.count(), 2);
    // An unknown guid finds no source and is dropped without touching the list.
    controller->audioChannelActivity_withChannelMask_withMismatch("no such source", 1, false);
    EXPECT_EQ(reloads.count(), 2);
    EXPECT_EQ(controller->channelListModel()->index(2, 0).data(TableCell::ImageNameRole).toString(),
              "audioMismatch");
    EXPECT_TRUE(changes.takeChanges().empty()) << "activity is shown, not saved";
}

TEST_F(IncomingTableTest, RaisedBufferShowsWhatItPlaysAtAndKeepsTheStoredSize)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio"}));
    const std::string guid = source(0).privateGuid();
    const QModelIndex cell = controller->index(0, IncomingTableController::AudioBuffer);
    // Taken before any report, this is the plain text of the stored size that the cell has to
    // return to.
    const QString stored = cell.data(Qt::DisplayRole).toString();
    QSignalSpy changed(controller.get(), &QAbstractItemModel::dataChanged);

    struct Step {
        double milliseconds;
        QString shown;
    };
    // 31.333 is shown with one decimal as 31.3 after the stored size. A report of 0 means no
    // raised buffer and takes the addition away again.
    const Step steps[] = {
        { 31.333, stored + " (31.3 ms in effect)" },
        { 0.0, stored },
    };
    for (const Step& step : steps) {
        controller->audioBufferInEffect_withMilliseconds(guid, step.milliseconds);
        EXPECT_EQ(cell.data(Qt::DisplayRole).toString(), step.shown);
        EXPECT_EQ(cell.data(Qt::EditRole).toString(), stored) << "the choice stays the stored size";
        // The tool tip is there only while a raised size is in effect; an invalid value means no
        // tool tip.
        EXPECT_EQ(cell.data(Qt::ToolTipRole).isValid(), step.milliseconds > 0.0);
    }
    // One change signal per step. The report for an unknown guid below must not add a third.
    EXPECT_EQ(changed.count(), 2);
    controller->audioBufferInEffect_withMilliseconds("no such source", 40.0);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(changes.takeChanges().empty()) << "shown, not saved";
}

TEST_F(IncomingTableTest, LabelReportsGoToTheFirstRemoteOfThatNameIgnoringCase)
{
    start(makeRemotes({"Studio", "STUDIO", "Booth"}));
    const auto& remotes = controller->remotes();
    // "c" counts channels from 1 and the expected pairs from 0, so c 2 lands at index 1. 0 and 65
    // are outside 1 to 64 and dropped; 64.9 is cut to 64, index 63. The text "3" counts as 3, and
    // the later "b" replaces "a".
    const struct {
        const char* name;
        const char* json;
        const char* remote;
        std::optional<std::vector<std::pair<int, std::string>>> labels;   // none: unchanged
        // Only text that fails to parse is logged. Valid JSON that is not an array is passed over
        // silently, and both leave the labels unset.
        bool logs;
    } cases[] = {
        {"out-of-range channels", R"([{"c":0,"l":"zero"},{"c":65,"l":"big"},{"c":2,"l":"two"}])", "studio",
         std::vector<std::pair<int, std::string>>{{1, "two"}}, false},
        {"later wins, text numbers", R"([{"c":"3","l":"a"},{"c":3,"l":"b"},{"c":64.9,"l":"last"}])", "Studio",
         std::vector<std::pair<int, std::string>>{{2, "b"}, {63, "last"}}, false},
        {"odd elements skipped", R"([1,{"c":1},{"c":2,"l":7},{"c":4,"l":"four"}])", "Studio",
         std::vector<std::pair<int, std::string>>{{3, "four"}}, false},
        {"object, not array", R"({"c":1,"l":"x"})", "Studio", std::nullopt, false},
        {"not JSON", "[{", "Studio", std::nullopt, true},
    };
    for (const auto& row : cases) {
        // Labels from the case before would otherwise hide a report that failed to set any.
        remotes[0]->setRemoteLabels(std::nullopt);
        remotes[1]->setRemoteLabels(std::nullopt);
        QSignalSpy reloads(controller->channelListModel(), &QAbstractItemModel::dataChanged);
        LogCapture log;
        const std::string json = row.json;
        controller->remoteLabels_withData(row.remote, std::vector<uint8_t>(json.begin(), json.end()));
        EXPECT_EQ(log.count("Error parsing JSON from host, code"), row.logs ? 1u : 0u) << row.name;
        EXPECT_FALSE(remotes[1]->remoteLabels()) << row.name << ": only the first remote of the name";
        if (!row.labels) {
            EXPECT_FALSE(remotes[0]->remoteLabels()) << row.name;
            continue;
        }
        // The whole list is compared, so channels the report does not mention must have empty
        // labels.
        std::vector<std::string> expected(64);
        for (const auto& [channel, label] : *row.labels)
            expected[static_cast<size_t>(channel)] = label;
        EXPECT_EQ(remotes[0]->remoteLabels(), expected) << row.name;
        EXPECT_EQ(reloads.count(), 1) << row.name;
    }

    // A name no remote has: dropped, the list still reloaded.
    QSignalSpy reloads(controller->channelListModel(), &QAbstractItemModel::dataChanged);
    // The report is well formed, so it is the unknown name alone that keeps it from reaching a
    // remote; "Booth" is checked to have received nothing by mistake.
    const std::string json = R"([{"c":1,"l":"x"}])";
    controller->remoteLabels_withData("Nowhere", std::vector<uint8_t>(json.begin(), json.end()));
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_FALSE(remotes[2]->remoteLabels());
}

TEST_F(IncomingTableTest, ANewRemoteListKeepsTheLabelsOfRemotesOfTheSameName)
{
    start(makeRemotes({"Studio", "Booth"}));
    // The two lists differ, so labels handed to the wrong remote would be seen.
    controller->remotes()[0]->setRemoteLabels(std::vector<std::string>(64, "s"));
    controller->remotes()[1]->setRemoteLabels(std::vector<std::string>(64, "b"));

    const auto fresh = makeRemotes({"Studio", "Booth 2"});
    controller->updateRemoteList(fresh);
    // The labels move to a new Remote object with the same stream name. "Booth 2" matches neither
    // old name and starts without labels, even though it stands in the place of "Booth".
    EXPECT_EQ(fresh[0]->remoteLabels(), std::vector<std::string>(64, "s"));
    EXPECT_FALSE(fresh[1]->remoteLabels());
}

TEST_F(IncomingTableTest, ExportAndImportRoundTrip)
{
    auto studio = makeSource("Studio", true);
    // One routed level and one muted, negative level, so the round trip also proves that the sign
    // is kept.
    studio->setMatrixValueAtRow_col_value(3, 4, 16);
    studio->setMatrixValueAtRow_col_value(5, 6, -8);
    store({studio});
    start(makeRemotes({"Studio", "Booth"}));
    const platform::Bytes exported = controller->getSourcesForExport();

    // Another list replaces it; the import brings the exported one back.
    controller->importSources(platform::archiveRecords<IncomingSource>(SourceList{makeSource("Booth")}));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Booth"});
    // The import replaces the list rather than adding to it: "Booth" is gone and one row remains.
    controller->importSources(exported);
    ASSERT_EQ(controller->rowCount(), 1);
    // The guid is compared as well as the contents, because an imported source keeps its identity.
    EXPECT_EQ(source(0).privateGuid(), studio->privateGuid());
    EXPECT_EQ(source(0).channelMatrix(), studio->channelMatrix());
    EXPECT_TRUE(source(0).isEnabled());
    EXPECT_EQ(stored().value()[0]->privateGuid(), studio->privateGuid());
    EXPECT_TRUE(changes.takeChanges().empty()) << "imports do not notify";

    // Undecodable or missing: logged, the list kept and saved again.
    for (const auto& bad : {std::optional<platform::Bytes>(platform::Bytes{0x62, 0x70}),
                            std::optional<platform::Bytes>()}) {
        // With the key removed, the names read back below can only come from the failed import
        // saving the kept list again.
        store_.defaults.removeObjectForKey(Controller::kSourcesKey);
        LogCapture log;
        controller->importSources(bad);
        EXPECT_EQ(log.count("Can't restore sources from import, exception"), 1u);
        EXPECT_EQ(storedNames(), std::vector<std::string>{"Studio"});
    }
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(IncomingTableTest, MetersArePulledForTheSelectedSourceOnly)
{
    store({makeSource("Studio")});
    start(makeRemotes({"Studio"}));
    // Without a selected source the peaks are not even read; with one, a single update reads them
    // once.
    controller->updateSignalMeters();
    EXPECT_EQ(changes.peakReads, 0) << "no source selected";
    select(0);
    controller->updateSignalMeters();
    EXPECT_EQ(changes.peakReads, 1);
}

} // namespace
} // namespace sorvel::test
