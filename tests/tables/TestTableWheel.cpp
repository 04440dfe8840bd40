// The mouse wheel over the cell controls of the three stream tables scrolls
// the table and changes nothing: no choice, no check box, nothing stored and
// nothing told to the application delegate.

#include "tables/IncomingTableController.h"
#include "tables/IncomingTableInterface.h"
#include "tables/OutgoingTableController.h"
#include "tables/OutgoingTableInterface.h"
#include "tables/RemoteTableController.h"
#include "tables/RemoteTableInterface.h"
#include "tables/TableCell.h"
#include "tables/ZRSTableView.h"

#include "support/FakeClock.h"

#include "TableFakes.h"
#include "TablesTestSupport.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <set>

namespace sorvel::test {
namespace {

constexpr int kRows = 30;   // more than the window shows, so that the tables scroll

// Counts from one, so row 0 is "Stream 1". Remotes, sources and destinations share these names, so
// the stream set in each row is also the name of a remote.
std::string rowName(int row)
{
    return "Stream " + std::to_string(row + 1);
}

// One notch of the wheel over the middle of `widget`, delivered to it as the
// window system does (a spontaneous event): what it ignores goes on to its
// parents.
void wheelOver(QWidget* widget, int notches)
{
    const QPointF point = QRectF(widget->rect()).center();
    // Qt counts a wheel notch as 120 units, so -1 gives -120, which scrolls down, and 1 gives 120,
    // which scrolls up. The event has no pixel distance and no scroll phase, as with a plain mouse
    // wheel.
    QWheelEvent event(point, widget->mapToGlobal(point), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    // Calls `notify` directly because `sendEvent` would clear the spontaneous mark set just above.
    qApp->notify(widget, &event);
}

// What a cell control shows: the combo box's text or the check box's state.
std::string shownBy(const QWidget* control)
{
    if (auto* box = qobject_cast<const QComboBox*>(control))
        return box->currentText().toStdString();
    if (auto* box = qobject_cast<const QCheckBox*>(control))
        return box->isChecked() ? "on" : "off";
    // Other widgets give an empty text; the loop that uses this function filters them out first.
    return {};
}

// Each test stores its records, builds a controller and its interface on them, shows the table and
// turns the wheel over its controls. It then compares the stored bytes with those from before and
// expects no call to the delegate.
class TableWheelTest : public ::testing::Test {
protected:
    ~TableWheelTest() override
    {
        // The testers watch the controllers as models and so go first. The controllers follow
        // while the window with its tables, the store, the clock and the alerts are all still
        // there.
        testers.clear();
        incoming.reset();
        outgoing.reset();
        remotes.reset();
    }

    // Puts equally wide panes side by side, all owned by the window. Call it once per test, since
    // a widget takes only one layout.
    std::vector<QWidget*> panes(int count)
    {
        auto* layout = new QHBoxLayout(&window);
        std::vector<QWidget*> made;
        for (int pane = 0; pane < count; ++pane) {
            made.push_back(new QWidget(&window));
            layout->addWidget(made.back(), 1);
        }
        return made;
    }

    void show(QAbstractItemModel* model)
    {
        testers.push_back(
            std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
        window.resize(1800, 320);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Setting up may already have told the delegate something; clearing the list here leaves
        // only what the wheel causes.
        changes.calls.clear();
    }

    static std::vector<std::shared_ptr<Remote>> namedRemotes()
    {
        std::vector<std::shared_ptr<Remote>> list;
        for (int row = 0; row < kRows; ++row) {
            list.push_back(makeRemote(rowName(row)));
            // The two settings run at different steps, so all four pairs occur: row 0 has both on,
            // row 1 neither, row 2 is only enabled and row 3 only encrypted.
            list.back()->setIsEnabled(row % 2 == 0);
            list.back()->setEnableEncryption(row % 3 == 0);
        }
        return list;
    }

    // Sends the wheel down, then up, over every combo box and check box of
    // the rows the table shows, and gives the identifiers of the columns it
    // found them in. Each control must show what it showed before, and the
    // table must have scrolled.
    std::set<std::string> wheelOverEveryControl(ZRSTableView& table)
    {
        // Returned so that a test can name the columns it expects; otherwise a table with no
        // controls in view would pass without checking anything.
        std::set<std::string> columns;
        QScrollBar* bar = table.verticalScrollBar();
        for (int column = 0; column < table.model()->columnCount(); ++column) {
            for (int row = 0; row < kRows; ++row) {
                // Every cell starts from the top, because an earlier wheel turn may have left the
                // table scrolled. This also means that only rows visible at the top are tried, and
                // the others are skipped below.
                bar->setValue(0);
                if (!table.isCellDisplayed(row, column))
                    continue;
                QWidget* cell = table.existingCell(row, column);
                // A cell without a widget gives an empty list. The search goes through all levels,
                // so it also finds the inner parts of a combo box, which the next check leaves
                // out.
                const auto controls = cell ? cell->findChildren<QWidget*>() : QList<QWidget*>();
                for (QWidget* control : controls) {
                    if (!qobject_cast<QComboBox*>(control) && !qobject_cast<QCheckBox*>(control))
                        continue;
                    const std::string where = table.identifierOfColumn(column).toStdString() + " row "
                                              + std::to_string(row);
                    columns.insert(table.identifierOfColumn(column).toStdString());
                    const std::string before = shownBy(control);
                    // Down comes first, since at the top an upward turn couldn't move the bar. The
                    // bar moves only if the control lets the event go on to the table.
                    wheelOver(control, -1);
                    EXPECT_GT(bar->value(), 0) << where << ": the wheel scrolls the table";
                    EXPECT_EQ(shownBy(control), before) << where;
                    // Both directions are needed: a combo box on its first choice can't move up
                    // and one on its last can't move down, so a single turn could miss a change.
                    wheelOver(control, 1);
                    EXPECT_EQ(shownBy(control), before) << where;
                }
            }
        }
        return columns;
    }

    // Gives the raw archived bytes, or nothing if the key has no data, so a comparison notices a
    // change in any field of any record.
    std::optional<platform::Bytes> stored(const char* key) const { return store.defaults.dataForKey(key); }

    TemporaryDefaults store;
    FakeClock clock;
    FakeTableAlerts alerts;
    RecordingTableChanges changes;
    QWidget window;
    std::unique_ptr<IncomingTableController> incoming;
    std::unique_ptr<OutgoingTableController> outgoing;
    std::unique_ptr<RemoteTableController> remotes;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
};

TEST_F(TableWheelTest, IncomingSourcesKeepTheirStreamAndBuffer)
{
    std::vector<std::shared_ptr<IncomingSource>> sources;
    for (int row = 0; row < kRows; ++row) {
        sources.push_back(std::make_shared<IncomingSource>());
        sources.back()->setStreamName(rowName(row));
        sources.back()->setIsEnabled(row % 2 == 0);
        sources.back()->setSyncEnabled(row % 3 == 0);
    }
    store.defaults.setData(platform::archiveRecords<IncomingSource>(sources), IncomingTableController::kSourcesKey);
    // Taken before the controller exists, so a change to the stored list while the table is set up
    // would show as well.
    const auto before = stored(IncomingTableController::kSourcesKey);

    incoming = std::make_unique<IncomingTableController>(store.defaults, alerts, clock);
    const auto pane = panes(3);
    const auto ui = IncomingTableInterface::load(pane[0], pane[1], pane[2], clock);
    ui.connectTo(*incoming);
    incoming->initializeController_withDelegate_withRemoteList(ui.incomingAudioTable, &changes, namedRemotes());
    show(incoming.get());

    // All four columns have to turn up, so a control that is missing or out of view fails the
    // test.
    EXPECT_EQ(wheelOverEveryControl(*ui.incomingAudioTable),
              (std::set<std::string>{"sourceid", "enabled", "sync", "audiobuffer"}));
    EXPECT_EQ(stored(IncomingTableController::kSourcesKey), before);
    EXPECT_EQ(changes.calls, std::vector<std::string>{});
}

TEST_F(TableWheelTest, OutgoingDestinationsKeepTheirRemoteModeAndLatency)
{
    std::vector<std::shared_ptr<OutgoingDestination>> destinations;
    // The modes repeat every three rows and the latencies alternate between 10 and 20, so the
    // combo boxes tried don't all start from the same choice.
    const char* const modes[] = {"Audio", "Voice", "Raw 16"};
    for (int row = 0; row < kRows; ++row) {
        destinations.push_back(std::make_shared<OutgoingDestination>());
        destinations.back()->setRemoteStream(rowName(row));
        destinations.back()->setIsEnabled(row % 2 == 0);
        destinations.back()->setAudioMode(modes[row % 3]);
        destinations.back()->setEncoderLatency(row % 2 == 0 ? 10 : 20);
    }
    store.defaults.setData(platform::archiveRecords<OutgoingDestination>(destinations),
                           OutgoingTableController::kDestinationsKey);
    const auto before = stored(OutgoingTableController::kDestinationsKey);

    outgoing = std::make_unique<OutgoingTableController>(store.defaults, alerts);
    const auto pane = panes(2);
    const auto ui = OutgoingTableInterface::load(pane[0], pane[1], clock);
    ui.connectTo(*outgoing);
    outgoing->initializeController_withDelegate_withRemoteList(ui.outgoingAudioTable, &changes, namedRemotes());
    show(outgoing.get());

    EXPECT_EQ(wheelOverEveryControl(*ui.outgoingAudioTable),
              (std::set<std::string>{"remote", "enabled", "mode", "latency"}));
    EXPECT_EQ(stored(OutgoingTableController::kDestinationsKey), before);
    EXPECT_EQ(changes.calls, std::vector<std::string>{});
}

TEST_F(TableWheelTest, RemotesKeepTheirCheckBoxes)
{
    // The remotes are themselves the stored records here, so the same mix of on and off boxes
    // fills the table.
    store.defaults.setData(platform::archiveRecords<Remote>(namedRemotes()), RemoteTableController::kRemotesKey);
    const auto before = stored(RemoteTableController::kRemotesKey);

    remotes = std::make_unique<RemoteTableController>(store.defaults, alerts, clock);
    // This interface is loaded straight into the window, with no panes made for it.
    const auto ui = RemoteTableInterface::load(&window, clock);
    ui.connectTo(*remotes);
    remotes->initializeController_withDelegate(ui.remoteTable, &changes);
    show(remotes.get());

    EXPECT_EQ(wheelOverEveryControl(*ui.remoteTable), (std::set<std::string>{"enabled", "encryption"}));
    EXPECT_EQ(stored(RemoteTableController::kRemotesKey), before);
    EXPECT_EQ(changes.calls, std::vector<std::string>{});
}

} // namespace
} // namespace sorvel::test
