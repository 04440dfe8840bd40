// The main window's frame rules (y grows downwards), the saved sizes and
// divider ratios, their migration ("savedVersion") and reset (Ctrl+O), and
// view switching with the window sized per view.

#include "ShellTestSupport.h"

#include "shell/SavedGeometry.h"
#include "shell/SplitView.h"
#include "shell/WindowGeometry.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>

namespace sorvel::test {
namespace {

// Checks window geometry at three levels: plain frame arithmetic, sizes and ratios kept in the
// user defaults, and a launched window that is switched and resized. In the launched window a
// user's resize goes through a settling delay into the view's "SavedWidth" and "SavedHeight" keys,
// and the next switch to that view reads it back. These tests therefore have two waits: one for
// the end of the resize made by a switch, and a longer one until no store is pending. Saved sizes
// are those of the whole frame, while Qt's resize() takes the size without decoration, so the
// fixture converts between them.
TEST(WindowGeometryTest, SavedSizeNeverShrinksBelowTheNaturalSize)
{
    const QSize natural(700, 500);
    struct Case {
        QSize saved;
        QSize expected;
    };
    // With both saved dimensions set, each result is the larger of saved and natural: 600x650
    // against 700x500 gives 700x650. A zero in either one discards both, so 900x0 gives 700x500
    // and not 900x500.
    const Case cases[] = {
        {{0, 0}, {700, 500}},       // nothing saved
        {{900, 0}, {700, 500}},     // one dimension unset means none
        {{900, 650}, {900, 650}},   // dragged larger
        {{600, 650}, {700, 650}},   // narrower than the view: natural width
        {{900, 300}, {900, 500}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowGeometry::sizeForView(natural, c.saved), c.expected)
            << c.saved.width() << "x" << c.saved.height();
}

TEST(WindowGeometryTest, NewFrameKeepsTheTopEdge)
{
    // The top left corner stays at (100, 80), so with y growing downwards the extra size goes to
    // the right and to the bottom.
    EXPECT_EQ(WindowGeometry::frameKeepingTop(QRect(100, 80, 400, 300), QSize(600, 500)), QRect(100, 80, 600, 500));
}

TEST(WindowGeometryTest, FrameIsHeldOnTheScreenOfItsLeftEdge)
{
    // The second screen starts at x = 1920 and is less tall, so its cases fail if a frame is
    // centred without the screen's origin or with the first screen's height.
    const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    struct Case {
        const char* what;
        QRect frame;
        QRect expected;
    };
    // Each axis is corrected by itself. A frame at x = 1500 and 800 wide ends at 2300, past 1920,
    // so x becomes (1920 - 800) / 2 = 560 while y stays 100. On the second screen 2800 becomes
    // 1920 + (1280 - 800) / 2 = 2160, and 500 becomes (1024 - 600) / 2 = 212.
    const Case cases[] = {
        {"inside", {100, 100, 800, 600}, {100, 100, 800, 600}},
        {"past the right edge: centred", {1500, 100, 800, 600}, {560, 100, 800, 600}},
        {"wider than the screen: left edge, cut", {100, 100, 2000, 600}, {0, 100, 1920, 600}},
        {"past the bottom: centred vertically", {100, 700, 800, 600}, {100, 240, 800, 600}},
        {"above the top: centred vertically", {100, -50, 800, 600}, {100, 240, 800, 600}},
        {"taller than the screen: top edge, cut", {100, 100, 800, 1200}, {100, 0, 800, 1080}},
        {"on the second screen, inside", {2000, 100, 800, 600}, {2000, 100, 800, 600}},
        {"past the second screen's edges", {2800, 500, 800, 600}, {2160, 212, 800, 600}},
        {"left edge on no screen: unchanged", {-900, 100, 800, 600}, {-900, 100, 800, 600}},
    };
    // The left edge alone picks the screen: the frame at x = 1500 belongs to the first one
    // although 380 of its 800 pixels lie on the second.
    for (const Case& c : cases)
        EXPECT_EQ(WindowGeometry::holdFrameOnScreens(c.frame, screens), c.expected) << c.what;
}

TEST(SavedGeometryTest, RatiosFallBackToTheDefaultsAndStoreOnlyKnownSplits)
{
    TempDir directory;
    platform::UserDefaults defaults(directory.file("defaults.plist"));
    // Nothing has been stored in the temporary directory's defaults yet, so these are the built-in
    // ratios.
    EXPECT_DOUBLE_EQ(*SavedGeometry::ratioToRestore(defaults, "outgoingSplitView"), 0.75);
    EXPECT_DOUBLE_EQ(*SavedGeometry::ratioToRestore(defaults, "incomingSplitView"), 0.375);
    EXPECT_NEAR(*SavedGeometry::ratioToRestore(defaults, "incomingSplitMatrixView"), 0.3376, 1e-9);
    // A split view without a built-in ratio gives no value at all, so a caller has to test the
    // result before using it.
    EXPECT_FALSE(SavedGeometry::ratioToRestore(defaults, "otherSplitView"));

    // The ratio is the first part's share of both: 300 / (300 + 100) = 0.75. The same value is
    // returned and stored under the split's name with "Percentage" added. It is compared as a
    // float because it is stored as one.
    EXPECT_FLOAT_EQ(float(*SavedGeometry::storeRatio(defaults, "incomingSplitView", 300, 100)), 0.75f);
    EXPECT_FLOAT_EQ(float(defaults.floatForKey("incomingSplitViewPercentage")), 0.75f);
    // Two zero widths have no ratio, as their sum would be the divisor, so nothing is returned.
    EXPECT_FALSE(SavedGeometry::storeRatio(defaults, "incomingSplitView", 0, 0));
    EXPECT_FALSE(SavedGeometry::storeRatio(defaults, "otherSplitView", 1, 1));
    // A stored value is not taken as it is: a negative one falls back to the built-in ratio, just
    // like a missing one.
    defaults.setFloat(-1, "outgoingSplitViewPercentage");
    EXPECT_DOUBLE_EQ(*SavedGeometry::ratioToRestore(defaults, "outgoingSplitView"), 0.75);
}

// The parameter is the stored "savedVersion"; nullopt stands for a station where the key is
// missing.
class MigrationTest : public ::testing::TestWithParam<std::optional<int>> {};

TEST_P(MigrationTest, OnlyVersionOneKeepsTheSavedGeometry)
{
    ShellHarness harness;
    if (GetParam())
        harness.defaults.setInteger(*GetParam(), "savedVersion");
    else
        harness.defaults.removeObjectForKey("savedVersion");
    // These are set before launch(), because the migration runs there and must find something to
    // keep or to clear.
    harness.defaults.setFloat(900, "incomingSavedWidth");
    harness.defaults.setFloat(700, "incomingSavedHeight");
    harness.defaults.setFloat(0.5, "outgoingSplitViewPercentage");

    harness.launch();
    // An empty optional compares unequal to 1, so the missing key counts as not current, like 0
    // and 2.
    const bool current = GetParam() == 1;
    EXPECT_EQ(harness.defaults.integerForKey("savedVersion"), 1);
    EXPECT_EQ(harness.defaults.floatForKey("incomingSavedWidth"), current ? 900 : 0);
    EXPECT_EQ(harness.defaults.floatForKey("incomingSavedHeight"), current ? 700 : 0);
    EXPECT_EQ(harness.defaults.floatForKey("outgoingSplitViewPercentage"), current ? 0.5 : 0);
    const auto resets = std::count(harness.tables.calls.begin(), harness.tables.calls.end(), "reloadColumnState");
    // A reset reaches the three tables once each; with version 1 the tables are not asked at all.
    EXPECT_EQ(resets, current ? 0 : 3) << "each table re-reads its column state on a reset";
}

// 2 is included to show that a higher number is not taken as current either: only an exact 1 keeps
// the geometry.
INSTANTIATE_TEST_SUITE_P(SavedVersions, MigrationTest,
                         ::testing::Values(std::nullopt, std::optional<int>(0), std::optional<int>(2),
                                           std::optional<int>(1)));

class ViewSwitchTest : public ::testing::Test {
protected:
    void switchAndWait(int tag)
    {
        app->switchToWindow(tag);
        // Waits only for the switch's own resize. A size store may still be pending afterwards,
        // and waitUntilSettled() is there for that.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->automaticallyResizing(); }, 5000));
    }
    // Until no resize can be stored any more: the window has settled and the
    // last resize has ended.
    void waitUntilSettled() { ASSERT_TRUE(QTest::qWaitFor([&] { return !app->windowSizeStorePending(); }, 10000)); }
    // Keys that are missing or zeroed both read as 0, so QSize(0, 0) means that nothing is stored
    // for the view.
    QSize storedSize(const char* view) const
    {
        return QSize(int(harness.defaults.floatForKey(std::string(view) + "SavedWidth")),
                     int(harness.defaults.floatForKey(std::string(view) + "SavedHeight")));
    }
    QSize frameSize() const { return app->window()->frameGeometry().size(); }
    QSize decoration() const { return app->window()->frameGeometry().size() - app->window()->size(); }
    // Builds the expected frame from three parts: the view's designed size, what the window holds
    // around its content view, and the decoration. For a view of 700x500, 60 pixels of height
    // around the content and 30 of decoration, that gives 700x590.
    QSize naturalFrame(int tag) const
    {
        const QWidget* view = app->viewForTag(tag);
        return view->property(MainInterface::kDesignedSizeProperty).toSize()
               + (app->window()->size() - app->mainInterface().contentView->size()) + decoration();
    }

    // harness must be declared before app, whose initialiser launches it. The pointer is valid
    // only as long as harness lives.
    ShellHarness harness;
    AppDelegate* app = &harness.launch();
};

TEST_F(ViewSwitchTest, TableViewFitsItsViewThenTheDraggedSize)
{
    switchAndWait(MainInterface::Incoming);
    EXPECT_EQ(frameSize(), naturalFrame(MainInterface::Incoming));
    // QWIDGETSIZE_MAX is Qt's value for no upper limit.
    EXPECT_EQ(app->window()->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << "table views resize";

    // The user drags it larger, once the window has settled.
    waitUntilSettled();
    // This is a frame size, so the decoration is taken off for resize() and the stored value is
    // compared with the full size.
    const QSize dragged = naturalFrame(MainInterface::Incoming) + QSize(40, 30);
    app->window()->resize(dragged - decoration());
    waitUntilSettled();
    EXPECT_EQ(storedSize("incoming"), dragged);

    // General comes in between so that the window takes another size; otherwise finding the
    // dragged size again would prove nothing.
    switchAndWait(MainInterface::General);
    EXPECT_EQ(app->window()->minimumSize(), app->window()->maximumSize()) << "General cannot be resized";
    switchAndWait(MainInterface::Incoming);
    EXPECT_EQ(frameSize(), dragged);
}

TEST_F(ViewSwitchTest, ResizesDuringASwitchAreNotStored)
{
    app->switchToWindow(MainInterface::Remotes);
    // The test means something only while the switch is still running, so it stops here if the
    // switch has already ended.
    ASSERT_TRUE(app->automaticallyResizing());
    // Calls the handler for the end of a user's resize directly, in the middle of the switch, when
    // the window has an in-between size that must not be saved.
    app->windowDidEndLiveResize();
    EXPECT_EQ(harness.defaults.floatForKey("remotesSavedWidth"), 0);
}

// Under a window manager, resizes follow a switch after its animation: the
// manager's answers to the program's own requests and its corrections for a
// changed decoration. None of them is the user's.
TEST_F(ViewSwitchTest, OnlyAResizeByTheUserIsStored)
{
    // The order covers switches between two table views and to and from views of fixed size, and
    // returns to each table view. It ends on Incoming, which the rest of the test relies on.
    const int views[] = {MainInterface::Incoming, MainInterface::General, MainInterface::Remotes,
                         MainInterface::Outgoing, MainInterface::Incoming, MainInterface::Advanced,
                         MainInterface::Outgoing, MainInterface::Remotes, MainInterface::Log,
                         MainInterface::Incoming};
    for (const int tag : views) {
        switchAndWait(tag);
        // The manager's late answer, then a frame correction of a few pixels.
        const QSize set = app->window()->size();
        app->window()->resize(set + QSize(0, 4));
        // Delivers the first resize by itself, so that the window sees two separate changes and
        // not one combined change.
        QCoreApplication::processEvents();
        app->window()->resize(set + QSize(2, 4));
        waitUntilSettled();
    }
    for (const char* view : {"remotes", "incoming", "outgoing"})
        EXPECT_EQ(storedSize(view), QSize(0, 0)) << view;

    // The window shown again after it was hidden is settled in the same way.
    app->window()->hide();
    app->showWindow();
    // Sent straight after showing the window, before it has settled, so it must be ignored like
    // the resizes after a switch.
    app->window()->resize(app->window()->size() + QSize(0, 4));
    waitUntilSettled();
    EXPECT_EQ(storedSize("incoming"), QSize(0, 0));

    // Then the user makes the window taller: stored, once, as a frame size.
    const QSize userSize = app->window()->size() + QSize(0, 60);
    // Two steps stand for one drag: 30 pixels short of the target, then the target. Only the last
    // size may be stored.
    app->window()->resize(userSize - QSize(0, 30));
    app->window()->resize(userSize);
    waitUntilSettled();
    EXPECT_EQ(storedSize("incoming"), frameSize());
    EXPECT_EQ(app->window()->size(), userSize);

    // Nothing more is stored for it, neither late nor on switching away.
    harness.defaults.setFloat(0, "incomingSavedWidth");
    harness.defaults.setFloat(0, "incomingSavedHeight");
    // With both keys at zero, any further store for Incoming would show up as a size other than
    // 0x0.
    switchAndWait(MainInterface::Outgoing);
    waitUntilSettled();
    EXPECT_EQ(storedSize("incoming"), QSize(0, 0));
}

TEST_F(ViewSwitchTest, EachViewRunsItsActionAndDisablesItsButton)
{
    struct Case {
        int tag;
        std::string tableCall;    // empty: the engine forgets the selected source
    };
    const Case cases[] = {{MainInterface::Remotes, "reloadTable"},
                          {MainInterface::Incoming, "reportSelectedRemote"},
                          {MainInterface::Outgoing, ""},
                          {MainInterface::Advanced, ""},
                          {MainInterface::Halvek, ""},
                          {MainInterface::Log, ""},
                          {MainInterface::General, ""}};
    for (const Case& c : cases) {
        // Both records are emptied on each pass, so a call left from the previous view cannot
        // satisfy the check for this one.
        harness.tables.calls.clear();
        harness.engine->clear();
        switchAndWait(c.tag);
        EXPECT_EQ(app->currentViewTag(), c.tag);
        if (c.tableCall.empty()) {
            EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"setIncomingGuidSelected(none)"}) << c.tag;
        } else {
            // The harness's tables only record what they are asked, so the selection report goes
            // no further and the engine must see no call from the switch itself.
            EXPECT_TRUE(harness.engine->calls.empty()) << c.tag;
            EXPECT_NE(std::find(harness.tables.calls.begin(), harness.tables.calls.end(), c.tableCall),
                      harness.tables.calls.end())
                << c.tag;
        }
        // Each toolbar action carries its view's tag in data(). Exactly the action of the shown
        // view must be disabled, and the others enabled again.
        for (const QAction* item : app->mainInterface().toolbarItems)
            EXPECT_EQ(item->isEnabled(), item->data().toInt() != c.tag) << item->objectName().toStdString();
    }
}

TEST_F(ViewSwitchTest, ToolbarButtonSwitches)
{
    QAction* outgoing = app->mainInterface().window->findChild<QAction*>("outgoingToolbarAction");
    ASSERT_NE(outgoing, nullptr);
    outgoing->trigger();
    // Read without waiting: the current tag changes when the switch starts, not when the resize
    // ends.
    EXPECT_EQ(app->currentViewTag(), MainInterface::Outgoing);
    EXPECT_EQ(AppDelegate::switchDurationMilliseconds(true), 3000);
}

TEST_F(ViewSwitchTest, CtrlOZeroesEveryStoredSizeAndRatio)
{
    switchAndWait(MainInterface::Incoming);
    const QSize before = frameSize();
    // 123 is only a non-zero mark. Keys that were never stored read as 0 as well, so without it a
    // reset could not be told from no reset.
    for (const char* key : {"remotesSavedWidth", "incomingSavedHeight", "outgoingSavedWidth",
                            "incomingSplitViewPercentage", "incomingSplitMatrixViewPercentage"})
        harness.defaults.setFloat(123, key);
    QTest::keyClick(app->window(), Qt::Key_O, Qt::ControlModifier);
    for (const char* key : {"remotesSavedWidth", "incomingSavedHeight", "outgoingSavedWidth",
                            "incomingSplitViewPercentage", "incomingSplitMatrixViewPercentage"})
        EXPECT_EQ(harness.defaults.floatForKey(key), 0) << key;
    EXPECT_EQ(frameSize(), before) << "the window keeps its size until the next switch";
}

TEST_F(ViewSwitchTest, DividerMovesAreStoredAfterStartUpOnly)
{
    SplitView* split = app->mainInterface().outgoingSplitView;
    switchAndWait(MainInterface::Outgoing);
    // The divider's own width is left out, so the ratio is taken over the two views alone.
    const int total = split->leftView()->width() + split->rightView()->width();
    split->setSizes({total / 4, total - total / 4});
    // QSplitter does not send this signal for setSizes(), only when the handle is moved, so the
    // test sends it itself.
    emit split->splitterMoved(total / 4, 1);
    const double stored = harness.defaults.floatForKey("outgoingSplitViewPercentage");
    // The real width is used and not total / 4, because the splitter may adjust the requested
    // sizes to the views' limits.
    EXPECT_NEAR(stored, double(split->leftView()->width()) / total, 1e-6);

    ShellHarness early;
    // This second window is made but not launched. Layout also resizes the split views before
    // start-up ends, and storing that would overwrite the user's ratio.
    early.make();
    SplitView* earlySplit = early.delegate->mainInterface().outgoingSplitView;
    early.delegate->splitViewDidResizeSubviews(earlySplit);
    EXPECT_EQ(early.defaults.floatForKey("outgoingSplitViewPercentage"), 0);
}

TEST_F(ViewSwitchTest, SplitViewsStartAtTheirRatio)
{
    switchAndWait(MainInterface::Incoming);
    SplitView* split = app->mainInterface().incomingSplitView;
    const double position = split->leftView()->width();
    // The divider is placed by ratio over the sum of its lowest and highest positions: with 200
    // and 600 it would stand at 800 * 0.375 = 300. The 2 pixels of tolerance allow for rounding.
    const double expected = (split->minPossiblePositionOfDividerAtIndex(0) + split->maxPossiblePositionOfDividerAtIndex(0))
                            * 0.375;
    EXPECT_NEAR(position, expected, 2.0);
}

} // namespace
} // namespace sorvel::test
