// The Incoming and Outgoing tables in the application: their views hold the
// wired tables, saved edits reach the engine as the matching operation (a
// routed cell's level alone, a destination's mask alone, or a full reload),
// selections and tab switches reach the engine and the slider box, the meter
// tick feeds both tabs, remote changes reach both tables, their sheets are
// the shell's, and configuration save and restore carry their lists.

#include "shell/IncomingTableAdapter.h"
#include "shell/OutgoingTableAdapter.h"
#include "shell/TableAlertSheets.h"
#include "tables/IncomingTableController.h"
#include "tables/LabelSignalView.h"
#include "tables/LabelTableView.h"
#include "tables/MatrixTableView.h"
#include "tables/OutgoingTableController.h"
#include "tables/RoundedSliderView.h"
#include "tables/SendChannelModel.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSVUMeter.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"

#include "ShellTestSupport.h"

#include <QPushButton>
#include <QSlider>

namespace sorvel::test {
namespace {

// Runs the real Incoming and Outgoing table controllers inside the application's window, against
// an engine that records its calls. The fixture stores two remotes, gives the adapters to the
// harness, has the window made, connects the adapters to its views and launches. A test then
// clicks the window's buttons or calls the controllers and models directly, and compares the
// recorded engine calls with the exact list it expects. The harness and both controllers share one
// set of defaults, so what a table saves is what the application reads back for a configuration.
class StreamTablesInShell : public ::testing::Test {
protected:
    StreamTablesInShell()
    {
        // The members are built before this body runs, so both controllers already exist when the
        // remotes are stored. They have to pick the list up afterwards, and the first test checks
        // that each of them holds two.
        std::vector<std::shared_ptr<Remote>> remotes;
        for (const char* name : {"Studio", "Booth"}) {
            remotes.push_back(std::make_shared<Remote>());
            remotes.back()->setRemoteStream(name);
        }
        shell.defaults.setData(platform::archiveRecords<Remote>(remotes), "Remotes");
        shell.incomingTable = &incomingAdapter;
        shell.outgoingTable = &outgoingAdapter;
        // The order is fixed: the adapters are set on the harness before make(), their views come
        // out of the made application, and launch() must find both tables wired.
        AppDelegate& app = shell.make();
        incomingAdapter.setInterface(app.mainInterface().incomingTables);
        outgoingAdapter.setInterface(app.mainInterface().outgoingTables);
        shell.launch();
    }
    // The window goes before the controllers, as in the application.
    ~StreamTablesInShell() override { shell.delegate.reset(); }

    // Usable only from make() in the constructor until the destructor resets the delegate, since
    // it reads through that pointer.
    const MainInterface& ui() const { return shell.delegate->mainInterface(); }
    // The engine calls, without the meter timer's reads.
    std::vector<std::string> engineCalls() const
    {
        // Meter reads arrive whenever the event loop runs, so leaving them in would make
        // comparisons of whole lists depend on timing.
        std::vector<std::string> calls;
        for (const std::string& call : shell.engine->names())
            if (call != "getMaxSignalsForSource")
                calls.push_back(call);
        return calls;
    }
    void switchAndWait(int tag)
    {
        shell.delegate->switchToWindow(tag);
        // qWaitFor keeps the event loop running, for at most 5000 ms, so that the resize can
        // finish. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.delegate->automaticallyResizing(); }, 5000));
    }

    // A source for "Studio", saved and selected.
    IncomingSource& addSource()
    {
        ui().incomingTables.addSourceButton->click();
        // The new source is taken to be the last row, and the same number serves as model row and
        // as index into incomingSources().
        const int row = incoming.rowCount() - 1;
        incoming.setData(incoming.index(row, IncomingTableController::SourceId), QStringLiteral("Studio"));
        return *incoming.incomingSources()[static_cast<size_t>(row)];
    }
    // A destination to "Studio", saved and selected.
    OutgoingDestination& addDestination()
    {
        ui().outgoingTables.addDestinationButton->click();
        const int row = outgoing.rowCount() - 1;
        outgoing.setData(outgoing.index(row, OutgoingTableController::RemoteColumn), QStringLiteral("Studio"));
        // The remote is chosen before the box is ticked, so the destination is enabled with a
        // remote already in place. RemoteChangesReachBothTables depends on it being enabled.
        outgoing.setData(outgoing.index(row, OutgoingTableController::Enabled), Qt::Checked, Qt::CheckStateRole);
        return *outgoing.outgoingDestinations()[static_cast<size_t>(row)];
    }

    // Declaration order matters, as each member is built from ones above it. Destruction runs in
    // reverse, so without the reset in the destructor the window, held by shell, would still be
    // there after its controllers had gone.
    ShellHarness shell;
    TableAlertSheets sheets{shell.alerts};
    IncomingTableController incoming{shell.defaults, sheets, shell.clock};
    IncomingTableAdapter incomingAdapter{incoming};
    OutgoingTableController outgoing{shell.defaults, sheets};
    OutgoingTableAdapter outgoingAdapter{outgoing};
};

TEST_F(StreamTablesInShell, TheViewsHoldTheWiredTables)
{
    const struct {
        const char* pane;
        const char* table;
    } placed[] = {
        {"incomingLeftView", "incomingAudioTable"},       {"incomingMatrixLeftView", "inputChannelTable"},
        {"incomingMatrixRightView", "channelMatrixTable"}, {"outgoingLeftView", "outgoingAudioTable"},
        {"outgoingRightView", "channelOutputTable"},
    };
    for (const auto& row : placed) {
        // The search starts at the pane, so a table that exists elsewhere in the window but not
        // under this pane still fails.
        auto* pane = ui().window->findChild<QWidget*>(row.pane);
        ASSERT_NE(pane, nullptr) << row.pane;
        auto* table = pane->findChild<QTableView*>(row.table);
        ASSERT_NE(table, nullptr) << row.table;
        EXPECT_NE(table->model(), nullptr) << row.table;
    }
    // These compare addresses: the controller must work on the window's own table view, and that
    // view must show this fixture's controller and not some other model.
    EXPECT_EQ(incoming.incomingTableView(), ui().incomingTables.incomingAudioTable);
    EXPECT_EQ(ui().incomingTables.incomingAudioTable->model(), &incoming);
    EXPECT_EQ(outgoing.outgoingTableView(), ui().outgoingTables.outgoingAudioTable);
    EXPECT_EQ(ui().outgoingTables.outgoingAudioTable->model(), &outgoing);
    EXPECT_EQ(incoming.remotes().size(), 2u);
    EXPECT_EQ(outgoing.remotes().size(), 2u);
    for (const char* button : {"addSourceButton", "deleteSourceButton"})
        EXPECT_NE(ui().sourceView->findChild<QPushButton*>(button), nullptr) << button;
    for (const char* button : {"addDestinationButton", "deleteDestinationButton"})
        EXPECT_NE(ui().destinationView->findChild<QPushButton*>(button), nullptr) << button;
}

TEST_F(StreamTablesInShell, IncomingEditsReachTheEngineAsReloadsOrMatrixCopies)
{
    IncomingSource& source = addSource();
    // The whole list is compared, so this checks the order, selection before reload, and also that
    // one added source causes a single reload.
    EXPECT_EQ(engineCalls(),
              (std::vector<std::string>{"setIncomingGuidSelected(" + source.privateGuid() + ")", "incomingConfigHasChanged"}));
    shell.engine->clear();

    // A routed cell's level through the slider box: the matrix alone.
    source.setMatrixValueAtRow_col_value(0, 0, 16);
    MatrixTableView& matrix = *ui().incomingTables.channelMatrixTable;
    incoming.tableViewRightClicked_onRow_onColumn(matrix.model()->index(0, 0), 0, 0);
    // The right click has pointed the slider box at the cell, so moving the slider edits that
    // cell. QSlider signals only a changed value, so 3 must differ from what the slider held.
    ui().incomingTables.sliderBox->slider()->setValue(3);
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"sourceMatrixChanged"});
    // The short path still counts as a configuration change: a save time is recorded and a backup
    // is marked as needed.
    EXPECT_GT(shell.delegate->lastConfigurationSave(), 0);
    EXPECT_TRUE(shell.delegate->halvekBackupNeeded());

    // An unrouted cell: a full reload.
    shell.engine->clear();
    // Cell (1, 1) was never given a value, so the same slider gesture now creates a route, and for
    // that copying the matrix alone is not enough.
    incoming.tableViewRightClicked_onRow_onColumn(matrix.model()->index(1, 1), 1, 1);
    ui().incomingTables.sliderBox->slider()->setValue(10);
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"incomingConfigHasChanged"});
}

TEST_F(StreamTablesInShell, OutgoingEditsReachTheEngineAsReloadsOrMaskChanges)
{
    OutgoingDestination& destination = addDestination();
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"outgoingConfigHasChanged"});
    shell.engine->clear();
    // The click names a channel but no destination; it acts on the one that addDestination() left
    // selected.
    outgoing.channelClicked(2, true);
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"destinationMaskChanged"});
    // Channels count from 0, so channel 2 is bit 2 of the mask: 1 << 2 = 4. Equality also shows
    // that no other channel was on in the new destination.
    EXPECT_EQ(destination.channels(), 4u);

    shell.engine->clear();
    outgoing.sendChannelModel()->setData(outgoing.sendChannelModel()->index(0, SendChannelModel::InputLabel),
                                         QStringLiteral("Kick"));
    // A label edit sends two calls in this order, the reload and then the label notice, unlike the
    // channel click above, which sends one.
    EXPECT_EQ(engineCalls(), (std::vector<std::string>{"outgoingConfigHasChanged", "labelsHaveChanged"}));
    ASSERT_TRUE(shell.defaults.dataForKey("ChannelDescriptions"));
    EXPECT_EQ(platform::unarchiveStringArray(*shell.defaults.dataForKey("ChannelDescriptions"))[0], "Kick");
}

TEST_F(StreamTablesInShell, TheIncomingTabReportsItsSelectionAndTabSwitchesHideTheSliderBox)
{
    IncomingSource& source = addSource();
    incoming.tableViewRightClicked_onRow_onColumn(ui().incomingTables.channelMatrixTable->model()->index(2, 2), 2, 2);
    // Without this the check after the switch would also pass for a box that had never been shown.
    ASSERT_FALSE(ui().incomingTables.sliderBox->isHidden());
    shell.engine->clear();
    switchAndWait(MainInterface::Incoming);
    EXPECT_TRUE(ui().incomingTables.sliderBox->isHidden());
    // Showing the Incoming tab reports its selected source again, although the selection itself
    // has not changed.
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"setIncomingGuidSelected(" + source.privateGuid() + ")"});
    shell.engine->clear();
    switchAndWait(MainInterface::Outgoing);
    // Leaving the tab withdraws the selection: the engine is told "none" while the table keeps its
    // source.
    EXPECT_EQ(engineCalls(), std::vector<std::string>{"setIncomingGuidSelected(none)"});
}

TEST_F(StreamTablesInShell, TheMeterTickFeedsTheShownTab)
{
    addSource();
    // Mask 1 has only bit 0 set, so just the first channel is active; its meter is the one read
    // from row 0 below.
    incoming.audioChannelActivity_withChannelMask_withMismatch(incoming.incomingSources()[0]->privateGuid(), 1, false);
    switchAndWait(MainInterface::Incoming);
    shell.engine->clear();
    // The tick is called by hand so that the check does not have to wait for the timer.
    shell.delegate->updateSignalMeters();
    ASSERT_FALSE(shell.engine->names().empty());
    // This reads names() directly because engineCalls() would filter out the very call that is
    // wanted.
    EXPECT_EQ(shell.engine->names().back(), "getMaxSignalsForSource");
    // qobject_cast gives null both for a missing cell and for a cell of another type, so the
    // ASSERT below covers both.
    auto* channel = qobject_cast<LabelSignalView*>(ui().incomingTables.inputChannelTable->existingCell(0, 0));
    ASSERT_NE(channel, nullptr);
    // Nothing in this test sets the level 0.5; it has to match what the harness engine answers for
    // a source's signals.
    EXPECT_EQ(channel->signalMeter()->lastBarsDrawn(), ZRSVUMeter::barsForLevel(0.5f));

    switchAndWait(MainInterface::Outgoing);
    // The peak is set after the switch and read by the tick on the next line, with no event loop
    // in between that could draw another level.
    shell.engine->capturePeaks[0] = 1.0f;
    shell.delegate->updateSignalMeters();
    auto* input = qobject_cast<LabelSignalView*>(
        ui().outgoingTables.channelOutputTable->existingCell(0, SendChannelModel::InputChannel));
    ASSERT_NE(input, nullptr);
    // A peak of 1.0 on the first input must light 60 bars.
    EXPECT_EQ(input->signalMeter()->lastBarsDrawn(), 60);
}

TEST_F(StreamTablesInShell, RemoteChangesReachBothTables)
{
    addSource();
    addDestination();
    std::vector<std::shared_ptr<Remote>> remotes{std::make_shared<Remote>()};
    remotes[0]->setRemoteStream("Hall");
    shell.defaults.setData(platform::archiveRecords<Remote>(remotes), "Remotes");
    // The call carries no list, so the new remotes have to be in the defaults before it is made.
    shell.delegate->remotesHaveChanged(nullptr);
    ASSERT_EQ(incoming.remotes().size(), 1u);
    EXPECT_EQ(incoming.remotes()[0]->remoteStream(), "Hall");
    ASSERT_EQ(outgoing.remotes().size(), 1u);
    // The enabled destination to "Studio" is no longer offered: disabled and saved.
    EXPECT_FALSE(outgoing.outgoingDestinations()[0]->isEnabled());
}

TEST_F(StreamTablesInShell, RefusalsAreShellSheets)
{
    // The source is never named between the clicks. Three clicks must give one sheet in total, not
    // one for each click.
    ui().incomingTables.addSourceButton->click();
    ui().incomingTables.addSourceButton->click();
    ui().incomingTables.addSourceButton->click();
    ASSERT_EQ(shell.alerts.shown.size(), 1u);
    EXPECT_EQ(shell.alerts.shown[0].style, Alert::Style::Warning);
    EXPECT_EQ(shell.alerts.shown[0].messageText, QStringLiteral("Cannot add new source"));
    EXPECT_EQ(shell.alerts.shown[0].buttons, QStringList{"OK"});
    // Closes the sheet, so that none is still open when the window is torn down.
    shell.alerts.endSheet(0);
}

TEST_F(StreamTablesInShell, ConfigurationCarriesSourcesDestinationsAndLabels)
{
    IncomingSource& source = addSource();
    source.setMatrixValueAtRow_col_value(1, 2, 8);
    // The matrix value was set on the source and not through the table, so the list is saved by
    // hand before the configuration is taken. The false argument keeps this save from notifying.
    incoming.saveSources_withNotification(nullptr, false);
    addDestination();
    outgoing.sendChannelModel()->setData(outgoing.sendChannelModel()->index(3, SendChannelModel::InputLabel),
                                         QStringLiteral("Vox"));
    const ConfigurationDictionary saved = shell.delegate->createSaveDictionary();
    // Copied now, because the source is deleted below and the reference may not outlive it.
    const std::string guid = source.privateGuid();

    // deleteSource() takes no row, so the source has to be selected first. It only asks; answering
    // the sheet with 1 carries out the deletion.
    ui().incomingTables.incomingAudioTable->selectRow(0);
    incoming.deleteSource();
    shell.alerts.endSheet(1);
    // Clears the label, so that finding "Vox" again later can only come from the restore.
    outgoing.sendChannelModel()->setData(outgoing.sendChannelModel()->index(3, SendChannelModel::InputLabel),
                                         QString());
    ASSERT_EQ(incoming.rowCount(), 0);

    // The deletion and the label edit sent calls of their own, which must not be counted with
    // those of the restore.
    shell.engine->clear();
    shell.delegate->restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        saved, false, "", "", "");
    ASSERT_EQ(incoming.rowCount(), 1);
    EXPECT_EQ(incoming.incomingSources()[0]->privateGuid(), guid);
    EXPECT_EQ(incoming.incomingSources()[0]->getMatrixValueFromRow_col(1, 2), 8);
    // The destination was not deleted, so a single row shows that the restore replaces the list
    // and does not append to it.
    ASSERT_EQ(outgoing.rowCount(), 1);
    EXPECT_EQ(outgoing.outgoingDestinations()[0]->remoteStream(), "Studio");
    EXPECT_EQ(outgoing.outgoingDescriptions()[3], "Vox");
    EXPECT_EQ(platform::unarchiveStringArray(*shell.defaults.dataForKey("ChannelDescriptions"))[3], "Vox");
    // Imports do not notify; the restore reloads the engine once.
    const std::vector<std::string> calls = engineCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mainConfigWasRestored"), 1);
    for (const char* change : {"incomingConfigHasChanged", "outgoingConfigHasChanged", "labelsHaveChanged"})
        EXPECT_EQ(std::count(calls.begin(), calls.end(), change), 0) << change;
}

} // namespace
} // namespace sorvel::test
