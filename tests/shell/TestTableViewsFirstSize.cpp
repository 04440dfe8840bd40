// The three table views of a fresh station, at the size they first open
// with: every column a user edits or watches is within its table's visible
// part without scrolling, and the level meters of both channel lists are
// drawn wide enough to read. Also, the Remotes selection outlives tab
// switches.

#include "shell/IncomingTableAdapter.h"
#include "shell/OutgoingTableAdapter.h"
#include "shell/RemoteTableAdapter.h"
#include "shell/TableAlertSheets.h"
#include "tables/IncomingTableController.h"
#include "tables/LabelSignalView.h"
#include "tables/OutgoingTableController.h"
#include "tables/RemoteTableController.h"
#include "tables/ZRSTableView.h"
#include "tables/ZRSVUMeter.h"

#include "engine/IncomingSource.h"
#include "engine/Remote.h"

#include "ShellTestSupport.h"

#include <QHeaderView>
#include <QPushButton>

namespace sorvel::test {
namespace {

// Launches the window with all three table controllers and measures the live widgets: column edges
// against the viewport, titles against column widths, meters against their cells. Two remotes go
// into the defaults while the members are still being built, before any controller exists; the
// constructor then has the window made, wires the adapters and launches. Each check first switches
// to the tab it needs and waits for the resize to end, because a table on a hidden tab is not
// visible and its widths are not final.
class TableViewsAtFirstSize : public ::testing::Test {
protected:
    TableViewsAtFirstSize()
    {
        shell.remoteTable = &remoteAdapter;
        shell.incomingTable = &incomingAdapter;
        shell.outgoingTable = &outgoingAdapter;
        AppDelegate& app = shell.make();
        // The views exist only once make() has run, and they must be connected before launch() so
        // that the application starts with all three tables wired.
        remoteAdapter.setInterface(app.mainInterface().remoteTables);
        incomingAdapter.setInterface(app.mainInterface().incomingTables);
        outgoingAdapter.setInterface(app.mainInterface().outgoingTables);
        shell.launch();
    }
    // The window goes before the controllers, as in the application.
    ~TableViewsAtFirstSize() override { shell.delegate.reset(); }

    const MainInterface& ui() const { return shell.delegate->mainInterface(); }
    void switchAndWait(int tag)
    {
        shell.delegate->switchToWindow(tag);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.delegate->automaticallyResizing(); }, 5000));
        // Handles what is still queued when the resize ends, such as layout requests, so that the
        // positions and widths read next are up to date.
        QCoreApplication::processEvents();
    }
    // Gives null when no table has this object name or when it is not a ZRSTableView, so callers
    // check the result before use.
    ZRSTableView* table(const char* name) const { return ui().window->findChild<ZRSTableView*>(name); }

    // A source for "Studio" with its first two channels active, selected.
    void addSource()
    {
        ui().incomingTables.addSourceButton->click();
        const int row = incoming.rowCount() - 1;
        incoming.setData(incoming.index(row, IncomingTableController::SourceId), QStringLiteral("Studio"));
        // 0x3 has bits 0 and 1 set, hence two channels. Activity is reported by the source's guid,
        // so the row has to exist first.
        incoming.audioChannelActivity_withChannelMask_withMismatch(
            incoming.incomingSources()[size_t(row)]->privateGuid(), 0x3, false);
    }
    void addDestination()
    {
        ui().outgoingTables.addDestinationButton->click();
        const int row = outgoing.rowCount() - 1;
        // The destination gets a remote but is not enabled; these tests only need a row to show.
        outgoing.setData(outgoing.index(row, OutgoingTableController::RemoteColumn), QStringLiteral("Studio"));
    }

    // Two stored remotes, there before the Remotes controller loads them.
    static bool storeRemotes(platform::UserDefaults& defaults)
    {
        std::vector<std::shared_ptr<Remote>> remotes;
        for (const char* name : {"Studio", "Booth"}) {
            remotes.push_back(std::make_shared<Remote>());
            remotes.back()->setRemoteStream(name);
        }
        defaults.setData(platform::archiveRecords<Remote>(remotes), "Remotes");
        // The result carries no information. It is there so that a member's initialiser can call
        // this function.
        return true;
    }

    ShellHarness shell;
    // Exists only for its initialiser, which must run after shell, whose defaults it fills, and
    // before remotes, which loads them. Members are built in the order they are declared, so
    // moving this line below remotes would leave that controller without its two rows.
    bool remotesStored = storeRemotes(shell.defaults);
    TableAlertSheets sheets{shell.alerts};
    RemoteTableController remotes{shell.defaults, sheets, shell.clock};
    RemoteTableAdapter remoteAdapter{remotes};
    IncomingTableController incoming{shell.defaults, sheets, shell.clock};
    IncomingTableAdapter incomingAdapter{incoming};
    OutgoingTableController outgoing{shell.defaults, sheets};
    OutgoingTableAdapter outgoingAdapter{outgoing};
};

TEST_F(TableViewsAtFirstSize, EveryKeyColumnIsInView)
{
    // The source and the destination give the Incoming and Outgoing tables rows to lay out,
    // including the channel lists that belong to the selected row.
    addSource();
    addDestination();
    const struct {
        int tag;
        const char* table;
        std::vector<const char*> columns;
    } views[] = {
        {MainInterface::Remotes,
         "remoteTable",
         {"remote", "enabled", "encryption", "host", "port", "password", "status", "linklatency", "txmbps", "rxmbps",
          "percentlost", "jitter"}},
        {MainInterface::Incoming, "incomingAudioTable", {"sourceid", "password", "enabled", "sync", "audiobuffer"}},
        {MainInterface::Incoming, "inputChannelTable", {"channel"}},
        {MainInterface::Outgoing, "outgoingAudioTable", {"remote", "enabled", "channels", "mode", "latency"}},
        {MainInterface::Outgoing, "channelOutputTable", {"inputchan", "sendinput", "inputlabel"}},
    };
    for (const auto& view : views) {
        switchAndWait(view.tag);
        ZRSTableView* shown = table(view.table);
        ASSERT_NE(shown, nullptr) << view.table;
        ASSERT_TRUE(shown->isVisible()) << view.table;
        // The viewport leaves out the frame and any scroll bar that takes up room, so a column
        // reaching under those counts as cut.
        const int visibleWidth = shown->viewport()->width();
        for (const char* identifier : view.columns) {
            // Columns are looked up by identifier, so the check does not depend on their order. A
            // negative result means that the table has no such column.
            const int column = shown->columnWithIdentifier(QString::fromLatin1(identifier));
            ASSERT_GE(column, 0) << identifier;
            // The position is relative to the viewport and turns negative once a column is
            // scrolled off to the left. A column at 420 that is 80 wide ends at 500: it fits a
            // viewport of 500 but not one of 499.
            const int left = shown->columnViewportPosition(column);
            const int right = left + shown->columnWidth(column);
            EXPECT_GE(left, 0) << view.table << " " << identifier;
            EXPECT_LE(right, visibleWidth) << view.table << " " << identifier << " ends at " << right << " of "
                                           << visibleWidth;
            const QString title = shown->model()->headerData(column, Qt::Horizontal).toString();
            // The title is measured in the header's own font, and the column must be wider than
            // the text, not just equal to it.
            EXPECT_GT(shown->columnWidth(column), shown->horizontalHeader()->fontMetrics().horizontalAdvance(title))
                << view.table << " " << identifier << ": its title is cut";
        }
    }
}

TEST_F(TableViewsAtFirstSize, MetersAreDrawnWideEnoughToRead)
{
    addSource();
    addDestination();
    const struct {
        int tag;
        const char* table;
        const char* column;
    } lists[] = {
        {MainInterface::Incoming, "inputChannelTable", "channel"},
        {MainInterface::Outgoing, "channelOutputTable", "inputchan"},
    };
    for (const auto& list : lists) {
        // The peak is set before the switch, so ticks that run while the test waits already have a
        // level to draw.
        shell.engine->capturePeaks[0] = 0.5f;
        switchAndWait(list.tag);
        ZRSTableView* shown = table(list.table);
        ASSERT_NE(shown, nullptr) << list.table;
        // Row 0 is the first channel, one of the two that addSource() made active.
        auto* cell = qobject_cast<LabelSignalView*>(
            shown->existingCell(0, shown->columnWithIdentifier(QString::fromLatin1(list.column))));
        ASSERT_NE(cell, nullptr) << list.table;
        ZRSVUMeter* meter = cell->signalMeter();
        ASSERT_NE(meter, nullptr);
        // The meter tick feeds the shown tab's meters.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !meter->image().isNull(); }, 5000)) << list.table;
        // The image is measured as well as the widget, because it shows the width that was really
        // drawn.
        EXPECT_GE(meter->image().width(), ZRSVUMeter::kMinimumWidth) << list.table;
        EXPECT_TRUE(meter->isVisible()) << list.table;
        // geometry() is in the parent's coordinates, so comparing it with the cell's rect()
        // requires the meter to be a direct child of the cell.
        EXPECT_TRUE(cell->rect().contains(meter->geometry())) << list.table;
    }
}

TEST_F(TableViewsAtFirstSize, TheRemotesSelectionOutlivesTabSwitches)
{
    switchAndWait(MainInterface::Remotes);
    ZRSTableView* shown = table("remoteTable");
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(remotes.rowCount(), 2);
    // Rows follow the stored order, Studio and then Booth, so row 1 is Booth.
    shown->selectRow(1);
    switchAndWait(MainInterface::Incoming);
    switchAndWait(MainInterface::Remotes);
    // Showing the Remotes tab also reloads its table, so the selection has to survive the reload
    // and not just the time out of view.
    const QModelIndexList selected = shown->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    // The remote is compared by name, which would catch a selection that kept its row number but
    // moved to another remote.
    EXPECT_EQ(remotes.remotes()[size_t(selected.first().row())]->remoteStream(), "Booth");

    // So "-" still acts on it.
    ui().remoteTables.deleteRemoteButton->click();
    // The click only opens a question; the remote is removed when the sheet is answered with 1.
    ASSERT_EQ(shell.alerts.openSheets.size(), 1u);
    shell.alerts.endSheet(1);
    ASSERT_EQ(remotes.remotes().size(), 1u);
    EXPECT_EQ(remotes.remotes()[0]->remoteStream(), "Studio");
}

} // namespace
} // namespace sorvel::test
