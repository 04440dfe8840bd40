// The Outgoing destinations table and its send-channel list: loading and
// saving "Destinations" with "ChannelDescriptions", the add, delete, remote,
// enable, mode and latency rules with their alerts, which edits notify and
// with what, send channels set by clicks, drags and shift-clicks, the
// send-channel check box, label editing, the channel limit, the meters,
// sorting, export and import.

#include "tables/LabelSignalView.h"
#include "tables/LabelTableView.h"
#include "tables/OutgoingTableController.h"
#include "tables/OutgoingTableInterface.h"
#include "tables/SendChannelModel.h"
#include "tables/TableCell.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSVUMeter.h"

#include "support/LogCapture.h"

#include "RecordTableFixture.h"
#include "TablesTestSupport.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

namespace sorvel::test {
namespace {

using Controller = OutgoingTableController;
using DestinationList = Controller::DestinationList;

// Builds a record in memory that belongs to no table until store() archives it. Mode and latency
// keep the record's own defaults, which the load test below reads back as Audio and 20 ms.
std::shared_ptr<OutgoingDestination> makeDestination(const std::string& remote, bool enabled = false,
                                                     uint64_t channels = 0)
{
    auto destination = std::make_shared<OutgoingDestination>();
    destination->setRemoteStream(remote);
    destination->setIsEnabled(enabled);
    destination->setChannels(channels);
    return destination;
}

// Channel n takes bit n - 1, so {1, 3} gives binary 101, which is 5. Channels must lie between 1
// and 64, because a shift by a negative count or by 64 is undefined.
uint64_t channelBits(std::initializer_list<int> channels)
{
    // The shifted 1 has to be 64 bits wide as well: with a plain int the bit for channel 64 could
    // not be formed.
    uint64_t mask = 0;
    for (int channel : channels)
        mask |= uint64_t{1} << (channel - 1);
    return mask;
}

TEST(OutgoingChannelsText, RunsOfListedChannels)
{
    // Two neighbours already print as a range ("4-5"). Bits above the limit are ignored before
    // runs are formed: with limit 8 the run 7, 8, 9 ends as "7-8", and a mask holding only channel
    // 64 gives an empty text.
    const struct {
        uint64_t mask;
        int32_t limit;
        const char* text;
    } cases[] = {
        {channelBits({1, 2, 3, 5}), 64, "1-3,5"},
        {channelBits({64}), 64, "64"},
        {channelBits({64}), 8, ""},
        {0, 64, ""},
        {~uint64_t{0}, 64, "1-64"},
        {~uint64_t{0}, 4, "1-4"},
        {channelBits({2, 4, 5, 7, 8, 9}), 8, "2,4-5,7-8"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Controller::channelsText(row.mask, row.limit).toStdString(), row.text) << row.mask;
    // The record keeps latency as a whole number, so 2 stands for 2.5 ms; other values, such as
    // 10, print as they are.
    EXPECT_EQ(Controller::latencyText(2), "2.5 ms");
    EXPECT_EQ(Controller::latencyText(10), "10 ms");
}

// Tests call store() first, then start(), then act on the widgets. The controller reads the
// defaults while it is constructed, so data stored after start() would not reach it except through
// an import.
class OutgoingTableTest : public RecordTableFixture<OutgoingTableController, OutgoingTableInterface> {
protected:
    // Without labels the descriptions key is left untouched, which is a different case from
    // storing an empty list.
    void store(const DestinationList& destinations, std::optional<std::vector<std::string>> labels = std::nullopt)
    {
        store_.defaults.setData(platform::archiveRecords<OutgoingDestination>(destinations), Controller::kDestinationsKey);
        if (labels)
            store_.defaults.setData(platform::archiveStringArray(*labels), Controller::kChannelDescriptionsKey);
    }

    void start(std::vector<std::shared_ptr<Remote>> remotes = {})
    {
        // Construction is the moment of loading, so whatever the defaults hold here, broken
        // archives included, is what the test sees.
        controller = std::make_unique<Controller>(store_.defaults, alerts);
        const auto pane = panes({3, 1});
        ui = OutgoingTableInterface::load(pane[0], pane[1], clock);
        wireAndShow(ui.outgoingAudioTable, remotes, {controller.get(), controller->sendChannelModel()},
                    QSize(1000, 900));
    }

    // Decodes what is saved in the defaults, not what the controller holds, so tests can tell a
    // change in memory from a saved one. Calling value() on an empty result throws and so fails
    // the test.
    std::optional<DestinationList> stored() const
    {
        return storedRecords<OutgoingDestination>(Controller::kDestinationsKey);
    }
    // An absent key gives an empty vector, so index the result only where a full list is known to
    // have been stored.
    std::vector<std::string> storedLabels() const
    {
        const auto archive = store_.defaults.dataForKey(Controller::kChannelDescriptionsKey);
        return archive ? platform::unarchiveStringArray(*archive) : std::vector<std::string>();
    }
    // The undecoded archive lets a test compare the saved list before and after an action as a
    // whole, without naming the record's fields.
    std::optional<platform::Bytes> storedBytes() const { return store_.defaults.dataForKey(Controller::kDestinationsKey); }

    // Gives the controller's live record. Setting a field through it skips the rules, the saving
    // and the notifications, which is how tests prepare a state. A row out of range throws from
    // at().
    OutgoingDestination& destination(int row) const
    {
        return *controller->outgoingDestinations().at(static_cast<size_t>(row));
    }

    QCheckBox* enabledBox(int row) const { return checkBox(row, "enabled"); }
    void clickEnabled(int row) { click(row, "enabled"); }
    QString channelsShown(int row) const { return controller->index(row, columnOf("channels")).data().toString(); }

    // Send-channel list: channel numbers count from 1.
    LabelTableView& list() const { return *ui.channelOutputTable; }
    // Channel 1 is row 0, hence the subtraction. The point serves gestures built from separate
    // press, drag and release steps; clickSend() does a whole click.
    QPoint sendCell(int channel) const { return cellCentre(list(), channel - 1, SendChannelModel::SendInput); }
    void clickSend(int channel, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        clickCell(list(), channel - 1, SendChannelModel::SendInput, modifiers);
    }
    // Reads how the send cell is painted: 1.0 where the channel is set or marked to be set, 0.0
    // where it is clear. A missing background still converts to some colour, so its absence must
    // be checked on the QVariant itself.
    double sendAlpha(int channel) const
    {
        return controller->sendChannelModel()
            ->index(channel - 1, SendChannelModel::SendInput)
            .data(Qt::BackgroundRole)
            .value<QColor>()
            .alphaF();
    }
};

TEST_F(OutgoingTableTest, LoadsBothListsAndBringsTheLabelsToSixtyFour)
{
    // Short lists are filled with empty labels and long ones cut: 3 stored labels leave 61 empty,
    // and of 70 the last 6 are dropped. " Vox " keeps its spaces, since loading does not trim.
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> stored;
        size_t firstLabels;   // entries kept from the stored list
    } cases[] = {
        {"absent", std::nullopt, 0},
        {"short", std::vector<std::string>{"Kick", "Snare", " Vox "}, 3},
        {"long", std::vector<std::string>(70, "x"), 64},
        {"exact", std::vector<std::string>(64, "y"), 64},
    };
    for (const auto& row : cases) {
        // Separate defaults for each case keep the labels of one from being loaded by the next.
        TemporaryDefaults fresh;
        if (row.stored)
            fresh.defaults.setData(platform::archiveStringArray(*row.stored), Controller::kChannelDescriptionsKey);
        Controller loaded(fresh.defaults, alerts);
        ASSERT_EQ(loaded.outgoingDescriptions().size(), 64u) << row.name;
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(loaded.outgoingDescriptions()[i], i < row.firstLabels ? (*row.stored)[i] : "") << row.name;
    }

    store({makeDestination("Studio", true, channelBits({1, 2}))}, std::vector<std::string>{"Kick"});
    // Replaces the valid label archive just stored with two bytes that do not decode. The
    // destinations stay valid, so the checks below show that a failure in one list does not stop
    // the other from loading.
    store_.defaults.setData(platform::Bytes{0xde, 0xad}, Controller::kChannelDescriptionsKey);
    // The capture has to exist before start(), because the message is logged while the controller
    // is being constructed.
    LogCapture log;
    start(makeRemotes({"Studio"}));
    EXPECT_EQ(log.count("Can't load channel description defaults, exception"), 1u);
    EXPECT_EQ(controller->outgoingDescriptions(), std::vector<std::string>(64));
    ASSERT_EQ(controller->rowCount(), 1);
    EXPECT_EQ(comboBox(0, "remote")->currentText(), "Studio");
    EXPECT_TRUE(enabledBox(0)->isChecked());
    EXPECT_EQ(channelsShown(0), "1-2");
    // The record never set a mode or a latency, so these two checks pin its defaults.
    EXPECT_EQ(comboBox(0, "mode")->currentText(), "Audio");
    EXPECT_EQ(comboBox(0, "latency")->currentText(), "20 ms");
}

TEST_F(OutgoingTableTest, NewRowsNeedCompleteRowsAndAFreeRemote)
{
    store({makeDestination("Studio")});
    start(makeRemotes({"Studio", "Booth"}));
    const auto before = storedBytes();

    ui.addDestinationButton->click();
    ASSERT_EQ(controller->rowCount(), 2);
    EXPECT_EQ(ui.outgoingAudioTable->selectionModel()->selectedRows().front().row(), 1);
    // Its first column, a drop-down, is being edited: focused, its list open.
    EXPECT_EQ(window.focusWidget(), comboBox(1, "remote"));
    EXPECT_TRUE(comboBox(1, "remote")->view()->isVisible());
    comboBox(1, "remote")->hidePopup();
    // Row 1 has no remote yet, so this second click must add nothing and show the alert.
    ui.addDestinationButton->click();
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Incomplete Entry"});
    EXPECT_EQ(alerts.shown[0].informativeText,
              "You must specify either a valid remote name or a valid hostname/password before adding new entries");

    // The new row's choices stay in memory until the list is next saved.
    choose(1, "latency", "5 ms");
    choose(1, "mode", "Raw 24");
    choose(1, "remote", "Booth");
    // Even choosing the remote, which completes the row, neither saves nor notifies. Enabling the
    // row below is what writes the list, and all the earlier choices go out with it.
    EXPECT_EQ(storedBytes(), before);
    EXPECT_TRUE(changes.takeChanges().empty());
    clickEnabled(1);
    const auto saved = stored().value();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]->remoteStream(), "Booth");
    EXPECT_EQ(saved[1]->audioMode(), "Raw 24");
    EXPECT_EQ(saved[1]->encoderLatency(), 5);
    EXPECT_TRUE(saved[1]->isEnabled());
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(none)"});

    // Both rows are complete now, so the refusal has another cause than before: two destinations
    // already use the only two remotes.
    ui.addDestinationButton->click();
    ASSERT_EQ(alerts.titles().back(), "Cannot add new destination");
    EXPECT_EQ(alerts.shown.back().informativeText,
              "You must define additional remote connections with the 'Remotes' tab before adding more destinations");
    EXPECT_EQ(controller->rowCount(), 2);
}

TEST_F(OutgoingTableTest, WithoutRemotesNoDestinationCanBeAdded)
{
    // The table is empty, so no incomplete row can be in the way; the missing remote alone causes
    // the alert.
    start();
    ui.addDestinationButton->click();
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Cannot add new destination"});
}

// The user's latest choice wins and the other setting gives way. Choosing 10 ms in Voice turns the
// mode to Audio, while choosing Voice at 2.5 ms raises the latency to 20. Raw and Audio modes
// accept short latencies without an alert.
TEST_F(OutgoingTableTest, VoiceModeAndShortLatenciesAdjustEachOther)
{
    const struct {
        const char* name;
        const char* mode;
        int32_t latency;
        const char* column;
        const char* choice;
        const char* modeAfter;
        int32_t latencyAfter;
        const char* alert;   // none: ""
    } cases[] = {
        {"voice to 10 ms", "Voice", 20, "latency", "10 ms", "Audio", 10, "Automatic Mode Adjustment"},
        {"raw 24 to 2.5 ms", "Raw 24", 20, "latency", "2.5 ms", "Raw 24", 2, ""},
        {"voice chosen at 2.5 ms", "Audio", 2, "mode", "Voice", "Voice", 20, "Automatic Latency Adjustment"},
        {"voice chosen at 20 ms", "Audio", 20, "mode", "Voice", "Voice", 20, ""},
        {"audio at 5 ms", "Raw 16", 5, "mode", "Audio", "Audio", 5, ""},
    };
    const std::map<std::string, std::string> texts = {
        {"Automatic Mode Adjustment",
         "To use latencies under 20ms, Mode must be set to 'Audio'.\n\nThis will be adjusted automatically"},
        {"Automatic Latency Adjustment",
         "To use Voice mode, Latency must be set to 20ms.\n\nThis will be adjusted automatically"},
    };
    store({makeDestination("Studio")});
    start(makeRemotes({"Studio"}));
    for (const auto& row : cases) {
        // Written straight into the record so that preparing a case raises no alert and saves
        // nothing. The Opus application is set along with the mode, to start from a consistent
        // pair.
        destination(0).setAudioMode(row.mode);
        destination(0).setOpusApplication(OutgoingDestination::opusApplicationForAudioMode(row.mode));
        destination(0).setEncoderLatency(row.latency);
        controller->updateRemoteList(controller->remotes());   // shows the record's values
        // Alerts pile up over the loop, so the old ones are dropped before the choice under test.
        alerts.shown.clear();

        choose(0, row.column, row.choice);
        EXPECT_EQ(destination(0).audioMode(), row.modeAfter) << row.name;
        EXPECT_EQ(destination(0).encoderLatency(), row.latencyAfter) << row.name;
        // The Opus application follows the mode even when the rule changed it: in the first case
        // the user touches only the latency, yet the application must become that of Audio.
        EXPECT_EQ(destination(0).opusApplication(), OutgoingDestination::opusApplicationForAudioMode(row.modeAfter))
            << row.name;
        EXPECT_EQ(comboBox(0, "latency")->currentText(), Controller::latencyText(row.latencyAfter)) << row.name;
        EXPECT_EQ(comboBox(0, "mode")->currentText(), row.modeAfter) << row.name;
        // An empty string starts with the terminating zero, so this is false for the cases that
        // expect no alert.
        if (*row.alert) {
            ASSERT_EQ(alerts.titles(), std::vector<std::string>{row.alert}) << row.name;
            EXPECT_EQ(alerts.shown[0].informativeText.toStdString(), texts.at(row.alert));
        } else {
            EXPECT_TRUE(alerts.shown.empty()) << row.name;
        }
        EXPECT_EQ(stored().value()[0]->encoderLatency(), row.latencyAfter) << row.name;
        // One choice gives one notification, also when the adjustment changed a second field.
        EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(none)"}) << row.name;
    }
}

TEST_F(OutgoingTableTest, ARemoteAnotherRowUsesIsRefusedAndNothingIsSaved)
{
    store({makeDestination("Studio"), makeDestination("Booth")});
    start(makeRemotes({"Studio", "Booth"}));
    const auto before = storedBytes();
    choose(1, "remote", "Studio");
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Duplicate Remote Stream"});
    EXPECT_EQ(alerts.shown[0].informativeText, "You cannot specify an outgoing stream to a remote more than once");
    // Answering closes the refusal; the drop-down must then show the old remote again, in step
    // with the record, which never took the new one.
    alerts.answer(0);
    EXPECT_EQ(comboBox(1, "remote")->currentText(), "Booth");
    EXPECT_EQ(destination(1).remoteStream(), "Booth");
    EXPECT_EQ(storedBytes(), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // The same remote again: unchanged, nothing saved.
    choose(1, "remote", "Booth");
    EXPECT_EQ(storedBytes(), before);
}

TEST_F(OutgoingTableTest, ANewRowRefusedItsFirstRemoteIsRemoved)
{
    store({makeDestination("Studio")});
    // The second remote must be free, or the add button would refuse and there would be no new row
    // to test.
    start(makeRemotes({"Studio", "Booth"}));
    const auto before = storedBytes();
    ui.addDestinationButton->click();
    ASSERT_EQ(controller->rowCount(), 2);
    choose(1, "remote", "Studio");
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Duplicate Remote Stream"});
    EXPECT_EQ(controller->rowCount(), 2) << "the row stays while the alert is shown";
    // The removal waits for the answer. A row that never had a remote has nothing to fall back to,
    // so it goes, while a row with an earlier remote returns to that one.
    alerts.answer(0);
    EXPECT_EQ(controller->rowCount(), 1) << "no row with remote \"Unknown\" is left";
    EXPECT_EQ(destination(0).remoteStream(), "Studio");
    EXPECT_EQ(storedBytes(), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // A new row that has its remote keeps it when a second choice is refused.
    ui.addDestinationButton->click();
    choose(1, "remote", "Booth");
    choose(1, "remote", "Studio");
    alerts.answer(0);
    ASSERT_EQ(controller->rowCount(), 2);
    EXPECT_EQ(destination(1).remoteStream(), "Booth");
}

TEST_F(OutgoingTableTest, EnablingNeedsAnExistingRemoteAndARefusalSavesNothing)
{
    // "studio" exists ignoring case; "Gone" was deleted; the new row has no name.
    store({makeDestination("studio"), makeDestination("Gone")});
    start(makeRemotes({"Studio", "Other", "Third"}));
    // Adding works although row 1 names a remote that no longer exists: the row has a name, so it
    // counts as complete, and none of the three remotes is used under its exact spelling.
    ui.addDestinationButton->click();
    // From here on, recorded changes can come only from the clicks below.
    changes.calls.clear();
    const auto before = storedBytes();
    const char* text = "You cannot enable a destination with an invalid remote stream name";

    clickEnabled(1);
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Invalid Remote Name"});
    EXPECT_EQ(alerts.shown[0].informativeText, text);
    // The click had already ticked the box on screen, so a refusal has to untick it as well as
    // leave the record alone.
    EXPECT_FALSE(enabledBox(1)->isChecked());
    EXPECT_FALSE(destination(1).isEnabled());

    clickEnabled(2);
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].informativeText, text);
    EXPECT_FALSE(enabledBox(2)->isChecked());
    EXPECT_EQ(storedBytes(), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // The record says "studio" and the remote is "Studio". The check ignores case, so enabling
    // succeeds and the alert count stays at 2.
    clickEnabled(0);
    EXPECT_EQ(alerts.shown.size(), 2u);
    EXPECT_TRUE(stored().value()[0]->isEnabled());
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(none)"});
}

TEST_F(OutgoingTableTest, ADestinationWhoseRemoteWasRenamedIsDisabledWhenShown)
{
    store({makeDestination("Studio", true), makeDestination("Booth", true)});
    start(makeRemotes({"Studio", "Booth"}));
    // The new name differs from the stored one in case alone, and the column still shows
    // "Unknown". Looking up the remote for display is therefore stricter than the check made on
    // enabling.
    controller->updateRemoteList(makeRemotes({"STUDIO", "Booth"}));
    EXPECT_EQ(controller->index(0, columnOf("remote")).data().toString(), "Unknown");
    EXPECT_FALSE(destination(0).isEnabled());
    EXPECT_FALSE(enabledBox(0)->isChecked());
    // Showing the list changes data here: the row is disabled, the list saved and one notification
    // sent, while Booth, whose remote still matches, stays enabled.
    EXPECT_FALSE(stored().value()[0]->isEnabled());
    EXPECT_TRUE(stored().value()[1]->isEnabled());
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(none)"});
}

TEST_F(OutgoingTableTest, DeleteAsksAndRemovesTheRowSelectedWhenTheAnswerComes)
{
    store({makeDestination("Studio"), makeDestination("Booth")});
    start(makeRemotes({"Studio", "Booth"}));
    select(1);
    ui.deleteDestinationButton->click();
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Delete Entry"});
    EXPECT_EQ(alerts.shown[0].informativeText, "Are you sure you want to delete the selected entry?");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"No", "Yes"}));
    // Answers are indexes into the buttons, so 0 is "No" and 1 is "Yes".
    alerts.answer(0);
    EXPECT_EQ(controller->rowCount(), 2);
    ui.deleteDestinationButton->click();
    // The selection moves from Booth to Studio while the question is open. "Yes" then deletes
    // Studio, the row selected at that moment, and Booth is what remains.
    select(0);
    alerts.answer(1);
    ASSERT_EQ(stored().value().size(), 1u);
    EXPECT_EQ(stored().value()[0]->remoteStream(), "Booth");
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(none)"});
}

TEST_F(OutgoingTableTest, SortingByEnabledPutsEnabledFirstAndSavesWithoutNotifying)
{
    store({makeDestination("b"), makeDestination("c", true), makeDestination("a"), makeDestination("d", true)});
    start(makeRemotes({"a", "b", "c", "d"}));
    QHeaderView* header = ui.outgoingAudioTable->horizontalHeader();
    const auto clickHeader = [&](const char* identifier) {
        const int section = columnOf(identifier);
        // The click has to land on the header's viewport. sectionViewportPosition() gives the
        // section's left edge there, and half its width puts the point clear of the resize handles
        // at the edges.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, 5));
    };
    // Joins the remote names in saved order, so every comparison below also proves that the sort
    // was written to the defaults.
    const auto names = [&] {
        std::string result;
        // The named copy is needed: stored() returns a temporary, and looping over its value()
        // directly would leave the loop reading a destroyed list.
        const DestinationList records = stored().value();
        for (const auto& record : records)
            result += record->remoteStream();
        return result;
    };
    clickHeader("enabled");
    // The enabled c and d come first, then a and b, although b was stored before a. A second click
    // on this column does not reverse the order, whereas a second click on the remote column does.
    EXPECT_EQ(names(), "cdab");
    clickHeader("enabled");
    EXPECT_EQ(names(), "cdab");
    clickHeader("remote");
    EXPECT_EQ(names(), "abcd");
    clickHeader("remote");
    EXPECT_EQ(names(), "dcba");
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(OutgoingTableTest, ClicksDragsAndShiftClicksSetTheSentChannels)
{
    // Each row gives the mask before, the gesture, the mask after, and how often the gesture saves
    // and notifies, which is once unless stated. A drag spreads the state the anchor had when
    // pressed, set or clear, over the range.
    const struct {
        const char* name;
        uint64_t before;
        std::function<void()> gesture;
        uint64_t after;
        size_t saves = 1;
    } cases[] = {
        {"click sets a clear channel", channelBits({1}), [this] { clickSend(3); }, channelBits({1, 3})},
        {"click clears a set channel", channelBits({1, 3}), [this] { clickSend(3); }, channelBits({1})},
        {"drag from a set channel sets the range", channelBits({2}),
         [this] {
             pressAt(list(), sendCell(2));
             // Visits every row on the way, as a slow drag would. The next case jumps from 2 to 6
             // in one move and must still cover 3 to 5, so the range runs from the anchor to the
             // pointer and does not depend on the cells passed.
             for (int channel = 3; channel <= 6; ++channel)
                 dragTo(list(), sendCell(channel));
             releaseAt(list(), sendCell(6));
         },
         channelBits({2, 3, 4, 5, 6})},
        {"drag from a clear channel clears the range", channelBits({3, 4, 5, 6, 7}),
         [this] {
             // Channel 2 is clear, so channels 2 to 6 are cleared and 7, outside the range, stays
             // set.
             pressAt(list(), sendCell(2));
             dragTo(list(), sendCell(6));
             releaseAt(list(), sendCell(6));
         },
         channelBits({7})},
        {"drag out and back toggles only the anchor", channelBits({4}),
         [this] {
             pressAt(list(), sendCell(2));
             dragTo(list(), sendCell(6));
             // Back on the anchor the range has shrunk to one cell, so the release counts as a
             // click and toggles channel 2. Channel 4, marked to be cleared on the way out, must
             // keep its bit.
             dragTo(list(), sendCell(2));
             releaseAt(list(), sendCell(2));
         },
         channelBits({2, 4})},
        {"shift-click extends the anchor's state", channelBits({5}),
         [this] {
             // The plain click sets channel 2 and makes it the anchor; the shift-click then copies
             // that set state to channels 2 to 8. Both save, hence two notifications.
             clickSend(2);
             clickSend(8, Qt::ShiftModifier);
         },
         channelBits({2, 3, 4, 5, 6, 7, 8}), 2},
        {"release in the label column drops the marks", channelBits({1}),
         [this] {
             pressAt(list(), sendCell(2));
             dragTo(list(), sendCell(5));
             // Row 4 is channel 5, where the drag stood, so only the column differs from a release
             // that commits.
             releaseAt(list(), cellCentre(list(), 4, SendChannelModel::InputLabel));
         },
         channelBits({1}), 0},
    };
    store({makeDestination("Studio")});
    start(makeRemotes({"Studio"}));
    select(0);
    for (const auto& row : cases) {
        // Sets the starting mask in memory only; the saved list still holds the result of the case
        // before.
        destination(0).setChannels(row.before);
        row.gesture();
        EXPECT_EQ(destination(0).channels(), row.after) << row.name;
        EXPECT_EQ(channelsShown(0), Controller::channelsText(row.after, 64)) << row.name;
        // With no save the stored mask is left from an earlier case, so comparing it with the
        // expected one would fail for the wrong reason.
        if (row.saves > 0) {
            EXPECT_EQ(stored().value()[0]->channels(), row.after) << row.name;
        }
        EXPECT_EQ(changes.takeChanges(), std::vector<std::string>(row.saves, "outgoing(none)")) << row.name;
        // The shift binds tighter than the &, so this picks the channel's own bit. It also shows
        // that no drag mark outlives its gesture.
        for (int channel = 1; channel <= 8; ++channel)
            EXPECT_EQ(sendAlpha(channel), (row.after >> (channel - 1) & 1U) ? 1.0 : 0.0) << row.name << channel;
    }
}

TEST_F(OutgoingTableTest, ADragShowsPendingMarksUntilTheRelease)
{
    store({makeDestination("Studio", false, channelBits({2}))});
    start(makeRemotes({"Studio"}));
    select(0);
    pressAt(list(), sendCell(2));
    dragTo(list(), sendCell(4));
    EXPECT_EQ(sendAlpha(4), 1.0) << "marked to be set";
    // The marks are only painted: channel 4 already looks set while the record still holds channel
    // 2 alone. The mask changes on release.
    EXPECT_EQ(destination(0).channels(), channelBits({2}));
    // Releasing below the last row, in the send column: committed, no toggle.
    releaseAt(list(), QPoint(sendCell(1).x(), list().viewport()->height() - 2));
    EXPECT_EQ(destination(0).channels(), channelBits({2, 3, 4}));
}

TEST_F(OutgoingTableTest, WithoutASelectedDestinationTheSendColumnIsEmptyAndInert)
{
    store({makeDestination("Studio", false, channelBits({1}))});
    start(makeRemotes({"Studio"}));
    // With no row selected the model returns no background at all, not a transparent one.
    EXPECT_FALSE(controller->sendChannelModel()->index(0, SendChannelModel::SendInput).data(Qt::BackgroundRole).isValid());
    clickSend(1);
    // Calls the check box's handler directly, and it too must find no destination to change.
    controller->channelClicked(3, true);
    EXPECT_EQ(destination(0).channels(), channelBits({1}));
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(OutgoingTableTest, ASelectionChangeMovesTheShiftAnchorToChannelOne)
{
    store({makeDestination("Studio"), makeDestination("Booth", false, channelBits({1}))});
    start(makeRemotes({"Studio", "Booth"}));
    select(0);
    clickSend(5);
    // The anchor is kept as a row counted from 0, so channel 5 gives 4.
    EXPECT_EQ(controller->dragRowReference(), 4);
    select(1);
    EXPECT_EQ(controller->dragRowReference(), 0);
    // The anchor is now channel 1, which Booth has set, so channels 1 to 3 become set. Had the
    // anchor stayed at channel 5, clear in Booth, the range 3 to 5 would have been cleared and
    // only channel 1 left.
    clickSend(3, Qt::ShiftModifier);
    EXPECT_EQ(destination(1).channels(), channelBits({1, 2, 3}));
}

TEST_F(OutgoingTableTest, TheSendChannelCheckBoxPassesTheDestination)
{
    store({makeDestination("Studio")});
    start(makeRemotes({"Studio", "Booth"}));
    select(0);
    // channelClicked() counts rows from 0, unlike the helpers of this fixture: 3 means channel 4.
    controller->channelClicked(3, true);
    EXPECT_EQ(destination(0).channels(), channelBits({4}));
    EXPECT_EQ(stored().value()[0]->channels(), channelBits({4}));
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(record)"});
    // The notification carries the controller's own record, not a copy; the clicks in the send
    // column notify without one.
    EXPECT_EQ(changes.lastDestination.get(), &destination(0));
    EXPECT_EQ(channelsShown(0), "4");
    controller->channelClicked(3, false);
    EXPECT_EQ(destination(0).channels(), 0u);
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"outgoing(record)"});

    // A row without a remote changes in memory only.
    ui.addDestinationButton->click();
    // Acts on row 1, because adding a destination also selects it.
    controller->channelClicked(0, true);
    EXPECT_EQ(destination(1).channels(), 1u);
    EXPECT_EQ(stored().value().size(), 1u);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(OutgoingTableTest, EditingALabelSavesItAndMovesToTheNextChannel)
{
    store({makeDestination("Studio")}, std::vector<std::string>(64));
    start(makeRemotes({"Studio"}));
    // A limit of 8 puts the last listed channel within a few edits and leaves channels beyond it
    // to test.
    controller->setChannelLimit(8);
    SendChannelModel& model = *controller->sendChannelModel();
    const auto labelIndex = [&](int channel) { return model.index(channel - 1, SendChannelModel::InputLabel); };
    // Types into the open label field and confirms with Return.
    const auto confirm = [&](const QString& text) {
        // A failed ASSERT leaves only this lambda, not the test; the wait for the next field after
        // most calls then stops it.
        auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(field, nullptr);
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    // The next field opens through the event loop, so this waits. The focused field must also be
    // the widget of the expected cell, or a field left open in another row would pass.
    const auto editing = [&](int channel) {
        return QTest::qWaitFor([&] {
            auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            return field && list().indexWidget(labelIndex(channel)) == field;
        });
    };

    QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, list().visualRect(labelIndex(5)).center());
    ASSERT_TRUE(editing(5));
    confirm(" Vocal 1 ");
    ASSERT_TRUE(editing(6)) << "editing moves to the next channel";
    EXPECT_EQ(controller->outgoingDescriptions()[4], " Vocal 1 ") << "labels are stored as typed";
    EXPECT_EQ(storedLabels()[4], " Vocal 1 ");
    EXPECT_EQ(changes.takeChanges(), (std::vector<std::string>{"outgoing(none)", "labels"}));

    // Unchanged: nothing saved, editing still moves on.
    const auto before = store_.defaults.dataForKey(Controller::kChannelDescriptionsKey);
    // Channel 6 has an empty label already, so confirming an empty text is no change.
    confirm(QString());
    ASSERT_TRUE(editing(7));
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kChannelDescriptionsKey), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // The last listed channel ends the editing.
    confirm(QStringLiteral("Seven"));
    ASSERT_TRUE(editing(8));
    confirm(QStringLiteral("Last"));
    // No further field opens after channel 8, so the saved label is what shows that the edit has
    // gone through.
    EXPECT_TRUE(QTest::qWaitFor([&] { return storedLabels()[7] == "Last"; }));
    // Lets pending events run first, so that a field closing or opening late cannot falsify the
    // two checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(list().indexWidget(labelIndex(8)), nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);

    // Channels past the limit keep their stored labels and take no edits.
    EXPECT_EQ(storedLabels().size(), 64u);
    EXPECT_EQ(model.rowCount(), 8);
    // Labels are addressed by row, so 9 is channel 10, outside the limit of 8.
    controller->labelChanged(9, QStringLiteral("beyond"));
    EXPECT_EQ(controller->outgoingDescriptions()[9], "");

    // A label longer than a table stores is refused.
    changes.takeChanges();
    const auto kept = store_.defaults.dataForKey(Controller::kChannelDescriptionsKey);
    controller->labelChanged(4, QString(513, 'x'));
    EXPECT_EQ(controller->outgoingDescriptions()[4], " Vocal 1 ");
    EXPECT_EQ(store_.defaults.dataForKey(Controller::kChannelDescriptionsKey), kept);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(OutgoingTableTest, TheChannelLimitSetsTheListedChannels)
{
    store({makeDestination("Studio", false, channelBits({1, 12, 40}))});
    start(makeRemotes({"Studio"}));
    const struct {
        int32_t asked;
        int rows;
        const char* channels;
    } cases[] = {{0, 1, "1"}, {100, 64, "1,12,40"}, {12, 12, "1,12"}, {-1, 1, "1"}};
    for (const auto& row : cases) {
        controller->setChannelLimit(row.asked);
        EXPECT_EQ(controller->sendChannelModel()->rowCount(), row.rows) << row.asked;
        EXPECT_EQ(channelsShown(0).toStdString(), row.channels) << row.asked;
    }
}

TEST_F(OutgoingTableTest, MetersOfListedChannelsTakeTheCapturePeaks)
{
    start();
    // One peak per channel, 64 in all; those not set below stay silent.
    float peaks[64] = {};
    peaks[0] = 1.0f;
    peaks[1] = 0.5f;
    controller->updateSignalMeters(peaks);
    // A row without a cell gives null, so row 0 is checked for a meter before it is read.
    const auto meter = [&](int row) {
        auto* cell = qobject_cast<LabelSignalView*>(list().existingCell(row, SendChannelModel::InputChannel));
        return cell ? cell->signalMeter() : nullptr;
    };
    ASSERT_NE(meter(0), nullptr);
    EXPECT_EQ(meter(0)->lastBarsDrawn(), 60);
    // Full scale draws 60 bars. Half of it is about 6 dB lower, since 20 * log10(0.5) is roughly
    // -6, and 54 bars fits one bar per decibel.
    EXPECT_EQ(meter(1)->lastBarsDrawn(), 54);
    auto* cell = qobject_cast<LabelSignalView*>(list().existingCell(0, SendChannelModel::InputChannel));
    EXPECT_EQ(cell->textField()->text(), "1");
}

TEST_F(OutgoingTableTest, ExportAndImportRoundTripBothLists)
{
    // Mode, latency, channels and enabled state all differ from the defaults, so a field lost on
    // the way shows up.
    auto studio = makeDestination("Studio", true, channelBits({1, 2}));
    studio->setAudioMode("Raw 16");
    studio->setEncoderLatency(5);
    std::vector<std::string> labels(64);
    labels[0] = "Kick";
    labels[63] = "Last";
    store({studio}, labels);
    start(makeRemotes({"Studio"}));
    // Both exports are taken before the first import replaces the lists they describe.
    const platform::Bytes destinations = controller->getDestinationsForExport();
    const platform::Bytes descriptions = controller->getChannelDescriptionsForExport();
    EXPECT_EQ(platform::unarchiveStringArray(descriptions), labels);

    // An empty list and a single label show that an import replaces what was there instead of
    // adding to it, and that short label lists are filled up to 64 as on loading.
    controller->importDestinations_withDescriptions(platform::archiveRecords<OutgoingDestination>(DestinationList{}),
                                                    platform::archiveStringArray({"only one"}));
    EXPECT_EQ(controller->rowCount(), 0);
    EXPECT_EQ(storedLabels().size(), 64u);
    EXPECT_EQ(storedLabels()[0], "only one");

    controller->importDestinations_withDescriptions(destinations, descriptions);
    ASSERT_EQ(controller->rowCount(), 1);
    // The GUID survives the round trip, so the imported record keeps its identity.
    EXPECT_EQ(destination(0).privateGuid(), studio->privateGuid());
    EXPECT_EQ(destination(0).audioMode(), "Raw 16");
    EXPECT_EQ(destination(0).encoderLatency(), 5);
    EXPECT_EQ(destination(0).channels(), channelBits({1, 2}));
    EXPECT_EQ(storedLabels(), labels);
    EXPECT_TRUE(changes.takeChanges().empty()) << "imports do not notify";

    // Undecodable or missing entries: logged, the lists kept and saved again.
    store_.defaults.removeObjectForKey(Controller::kDestinationsKey);
    LogCapture log;
    controller->importDestinations_withDescriptions(platform::Bytes{1}, std::nullopt);
    EXPECT_EQ(log.count("Can't load destinations from import, exception"), 1u);
    EXPECT_EQ(log.count("Can't load labels from import, exception"), 1u);
    EXPECT_EQ(stored().value().size(), 1u);
    EXPECT_EQ(storedLabels(), labels);
    EXPECT_TRUE(changes.takeChanges().empty());
}

} // namespace
} // namespace sorvel::test
