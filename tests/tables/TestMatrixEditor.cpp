// The routing-matrix editor: clicks, drags and shift-clicks setting levels
// through MatrixTableView's mouse reports, what each commit saves and tells,
// the channel limit, the slider box (opening, placement, level steps, the
// 3-second timer) and the matrix scrolling with the channel list.

#include "IncomingTableFixture.h"

#include "support/LogCapture.h"

#include "TablesTestSupport.h"

#include <QScrollBar>
#include <QSlider>

namespace sorvel::test {
namespace {

// A test can look at a cell in three ways: level() reads the live record, savedLevel() decodes the
// stored list, and shownLevel() tells what the matrix displays. While a drag is pending they
// differ, and the tests use that to tell painting from writing.
class MatrixEditorTest : public IncomingTableFixture {
protected:
    // Stores one source with the given row, column and level triples and selects it, since the
    // matrix is inert without a selection. The recorded calls are cleared last, so that loading
    // and selecting do not count as effects of the test.
    void startWithSource(const std::vector<std::tuple<int, int, int32_t>>& levels = {})
    {
        auto studio = makeSource("Studio");
        for (const auto& [row, column, level] : levels)
            studio->setMatrixValueAtRow_col_value(row, column, level);
        store({studio});
        start(makeRemotes({"Studio"}));
        select(0);
        changes.calls.clear();
    }

    int32_t level(int row, int column) const { return source(0).getMatrixValueFromRow_col(row, column); }
    int32_t savedLevel(int row, int column) const
    {
        return stored().value()[0]->getMatrixValueFromRow_col(row, column);
    }
    QPoint at(int row, int column) const { return cellCentre(matrix(), row, column); }
    QSlider* slider() const { return ui.sliderBox->slider(); }
    bool boxShown() const { return !ui.sliderBox->isHidden(); }
};

TEST(MatrixCellPainting, StepsColoursAndTexts)
{
    // The opacity is the step divided by ten: level 5 is step 4, giving 0.4 and the text "4".
    // Steps 0 and 10 have no text, and a muted level looks like step 0. A disabled cell is the
    // same faint grey whatever its level, here 16.
    const struct {
        int32_t level;
        bool disabled;
        float alpha;
        const char* text;
        float red;
    } cases[] = {
        {0, false, 0.0f, "", 0.0f},   {1, false, 0.1f, "1", 0.0f},  {5, false, 0.4f, "4", 0.0f},
        {16, false, 0.8f, "8", 0.0f}, {31, false, 0.9f, "9", 0.0f}, {32, false, 1.0f, "", 0.0f},
        {-16, false, 0.0f, "", 0.0f}, {16, true, 0.2f, "", 0.5f},
    };
    for (const auto& row : cases) {
        const auto content = MatrixTableModel::cellContentForValue_disabled(row.level, row.disabled);
        // QColor stores its parts as integers, so 0.1 does not come back exactly.
        EXPECT_NEAR(content.background.alphaF(), row.alpha, 0.01) << row.level;
        EXPECT_NEAR(content.background.redF(), row.red, 0.01) << row.level;
        EXPECT_EQ(content.text.toStdString(), row.text) << row.level;
    }
    // Every level maps to the largest step whose level does not exceed it.
    for (int32_t level = 0; level <= 32; ++level) {
        const int32_t step = MatrixTableModel::stepForLevel(level);
        EXPECT_LE(MatrixTableModel::sliderToMatrix[static_cast<size_t>(step)], level);
        // Step 10 is the last entry of the table, so there is no next level to compare with and
        // reading one would run past the end.
        if (step < 10) {
            EXPECT_GT(MatrixTableModel::sliderToMatrix[static_cast<size_t>(step) + 1], level);
        }
    }
}

TEST_F(MatrixEditorTest, AClickRoutesUnroutesMutesAndUnmutes)
{
    // Zero and full level swap places, while a level in between only changes its sign: 16 becomes
    // -16 and -5 becomes 5. Two clicks therefore lead back to the start.
    const struct {
        int32_t start;
        int32_t afterOne;
        int32_t afterTwo;
    } cases[] = {{0, 32, 0}, {16, -16, 16}, {32, 0, 32}, {-5, 5, -5}};
    std::vector<std::tuple<int, int, int32_t>> levels;
    for (size_t i = 0; i < std::size(cases); ++i)
        levels.emplace_back(static_cast<int>(i), 1, cases[i].start);
    startWithSource(levels);

    // Each case has its own row in column 1, so the clicks of one cannot disturb the level of
    // another.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int row = static_cast<int>(i);
        clickCell(matrix(), row, 1);
        EXPECT_EQ(level(row, 1), cases[i].afterOne) << cases[i].start;
        EXPECT_EQ(savedLevel(row, 1), cases[i].afterOne) << cases[i].start;
        EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"}) << cases[i].start;
        clickCell(matrix(), row, 1);
        EXPECT_EQ(level(row, 1), cases[i].afterTwo) << cases[i].start;
        EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"}) << cases[i].start;
    }
    // What the cells show after the clicks: muted looks unrouted, full level
    // is solid without a number.
    EXPECT_EQ(controller->matrixModel()->index(1, 1).data().toString(), "8");
    // Row 2 started at 32 and is back there after two clicks, so its background is fully opaque.
    // Row 3 is back at -5 and, being muted, is drawn with no colour at all.
    EXPECT_EQ(controller->matrixModel()->index(2, 1).data(Qt::BackgroundRole).value<QColor>().alphaF(), 1.0);
    EXPECT_EQ(controller->matrixModel()->index(2, 1).data().toString(), "");
    EXPECT_EQ(controller->matrixModel()->index(3, 1).data(Qt::BackgroundRole).value<QColor>().alphaF(), 0.0);
}

TEST_F(MatrixEditorTest, ADragPaintsTheAnchorsLevelAlongARowAndTheReleaseWritesIt)
{
    // The level 3 at column 6 lies in the path of the drag. It is painted over with 11 and has to
    // reappear when the drag draws back.
    startWithSource({{4, 2, 11}, {4, 6, 3}});
    pressAt(matrix(), at(4, 2));
    for (int column = 3; column <= 6; ++column)
        dragTo(matrix(), at(4, column));
    for (int column = 2; column <= 6; ++column)
        EXPECT_EQ(shownLevel(4, column).toInt(), 11) << column;
    EXPECT_EQ(level(4, 3), 0) << "painting is pending until the release";

    // Back towards the anchor: the painted piece shrinks.
    dragTo(matrix(), at(4, 4));
    // Column 5 was unrouted before and column 6 held 3; each shows its own former level again, not
    // a common 0.
    EXPECT_EQ(shownLevel(4, 5).toInt(), 0);
    EXPECT_EQ(shownLevel(4, 6).toInt(), 3);
    EXPECT_TRUE(changes.takeChanges().empty());

    // The release writes columns 2 to 4, the piece painted at that moment, and the whole drag ends
    // in a single notification.
    releaseAt(matrix(), at(4, 4));
    for (int column = 2; column <= 4; ++column)
        EXPECT_EQ(savedLevel(4, column), 11) << column;
    EXPECT_EQ(savedLevel(4, 5), 0);
    EXPECT_EQ(savedLevel(4, 6), 3);
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});
}

TEST_F(MatrixEditorTest, ADragDownAColumnAndBackToTheAnchorTogglesOnlyTheAnchor)
{
    startWithSource({{1, 3, 8}});
    pressAt(matrix(), at(1, 3));
    // The drag skips row 3 on its way to row 4, and all the painted rows must be let go on the
    // return.
    dragTo(matrix(), at(2, 3));
    dragTo(matrix(), at(4, 3));
    dragTo(matrix(), at(1, 3));
    releaseAt(matrix(), at(1, 3));
    // Released on the anchor, the drag counts as a click there: 8 is muted to -8 and the rows
    // passed over stay unrouted.
    EXPECT_EQ(level(1, 3), -8);
    for (int row = 2; row <= 4; ++row)
        EXPECT_EQ(level(row, 3), 0) << row;
}

TEST_F(MatrixEditorTest, AShiftClickPaintsRowsColumnsAndDiagonalsFromTheAnchorOnly)
{
    // A target counts if it shares the anchor's row or column, or lies on the diagonal where row
    // and column grow together. From (2, 2) the cell (0, 4) is on the other diagonal, so it is not
    // painted.
    const struct {
        const char* name;
        std::pair<int, int> anchor;
        std::pair<int, int> target;
        std::vector<std::pair<int, int>> painted;   // besides the anchor
    } cases[] = {
        {"diagonal down-right", {2, 2}, {5, 5}, {{3, 3}, {4, 4}, {5, 5}}},
        {"diagonal up-left", {5, 5}, {3, 3}, {{3, 3}, {4, 4}}},
        {"row", {6, 1}, {6, 3}, {{6, 2}, {6, 3}}},
        {"column", {1, 7}, {3, 7}, {{2, 7}, {3, 7}}},
        {"off the lines", {2, 2}, {5, 0}, {}},
        {"off the lines again", {2, 2}, {0, 4}, {}},
        {"anti-diagonal", {1, 3}, {3, 1}, {}},
    };
    startWithSource();
    for (const auto& row : cases) {
        // Begins with the anchor at 23 and everything else unrouted, and replaces the live matrix,
        // so paint from the previous case cannot leak into this one.
        ChannelMatrix expected;
        expected.setValue(row.anchor.first, row.anchor.second, 23);
        source(0).setChannelMatrix(expected);
        // A right click sets the anchor without changing its level.
        pressAt(matrix(), at(row.anchor.first, row.anchor.second), Qt::NoModifier, Qt::RightButton);
        // The right click has also opened the slider box, and a left click while that is shown
        // does nothing but hide it. Without this call the shift-click would paint nothing.
        controller->hideSliderBox();

        clickCell(matrix(), row.target.first, row.target.second, Qt::ShiftModifier);
        for (const auto& [r, c] : row.painted)
            expected.setValue(r, c, 23);
        // The full matrix is compared, so a cell painted outside the expected line is noticed as
        // well.
        EXPECT_EQ(source(0).channelMatrix().text(), expected.text()) << row.name;
        EXPECT_EQ(stored().value()[0]->channelMatrix().text(), expected.text()) << row.name;
        // Saved and told even when nothing was painted.
        EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"}) << row.name;
    }
}

TEST_F(MatrixEditorTest, ReleasingOffTheCellsDropsThePaintWithoutSaving)
{
    startWithSource();
    const auto before = store_.defaults.dataForKey(IncomingTableController::kSourcesKey);
    pressAt(matrix(), at(1, 1));
    dragTo(matrix(), at(1, 3));
    // The anchor is unrouted here, so the level carried along the row is 0.
    EXPECT_EQ(shownLevel(1, 3).toInt(), 0);
    // The point is left of and above the viewport, where there is no cell to release on; the drag
    // is then given up and not ended at the last cell it reached.
    releaseAt(matrix(), QPoint(-20, -20));
    for (int column = 1; column <= 3; ++column)
        EXPECT_EQ(shownLevel(1, column).toInt(), 0) << column;
    EXPECT_EQ(source(0).channelMatrix(), ChannelMatrix());
    EXPECT_EQ(store_.defaults.dataForKey(IncomingTableController::kSourcesKey), before);
    EXPECT_TRUE(changes.takeChanges().empty());

    // A right press beside the cells ends a drag the same way.
    pressAt(matrix(), at(2, 1));
    dragTo(matrix(), at(2, 2));
    pressAt(matrix(), QPoint(-20, -20), Qt::NoModifier, Qt::RightButton);
    EXPECT_EQ(shownLevel(2, 2).toInt(), 0);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(MatrixEditorTest, ColumnsBeyondTheChannelLimitAreGreyAndIgnoreClicks)
{
    startWithSource({{0, 5, 16}});
    // A limit of 2 leaves columns 0 and 1 usable. Column 5 reports no level at all, which is
    // different from the 0 of an unrouted cell.
    controller->setChannelLimit(2);
    EXPECT_TRUE(shownLevel(0, 5).isNull());
    EXPECT_NEAR(controller->matrixModel()->index(0, 5).data(Qt::BackgroundRole).value<QColor>().alphaF(), 0.2, 0.01);
    EXPECT_EQ(shownLevel(0, 1).toInt(), 0);

    clickCell(matrix(), 0, 5);
    // The press decides: begun in a grey column, the drag writes nothing even though it is
    // released in column 1, which is within the limit.
    pressAt(matrix(), at(0, 5));
    dragTo(matrix(), at(0, 1));
    releaseAt(matrix(), at(0, 1));
    // The limit hides the level but does not erase it, so 16 is still in the record.
    EXPECT_EQ(level(0, 5), 16);
    EXPECT_EQ(level(0, 1), 0) << "a press in a grey column starts nothing";
    EXPECT_TRUE(changes.takeChanges().empty());

    // Values are brought into 1 to 64: 0 and -3 become 1, 65 and 100 become 64, and 12 passes
    // unchanged.
    const struct {
        int32_t asked;
        int32_t limit;
    } limits[] = {{0, 1}, {-3, 1}, {100, 64}, {65, 64}, {12, 12}};
    for (const auto& row : limits) {
        controller->setChannelLimit(row.asked);
        EXPECT_EQ(controller->channelLimit(), row.limit) << row.asked;
    }
}

TEST_F(MatrixEditorTest, WithoutASelectedSourceTheMatrixIsGreyAndInert)
{
    startWithSource();
    // Taking the selection away must leave neither button with a cell to work on: the left click
    // saves nothing and the right press opens no box.
    ui.incomingAudioTable->clearSelection();
    EXPECT_TRUE(shownLevel(0, 0).isNull());
    clickCell(matrix(), 0, 0);
    pressAt(matrix(), at(0, 0), Qt::NoModifier, Qt::RightButton);
    EXPECT_FALSE(boxShown());
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(MatrixEditorTest, TheSliderBoxOpensUnderTheCellAndSetsLevelsInSteps)
{
    startWithSource({{3, 4, -16}});
    pressAt(matrix(), at(3, 4), Qt::NoModifier, Qt::RightButton);
    ASSERT_TRUE(boxShown());
    EXPECT_EQ(slider()->value(), 0) << "a muted cell opens at step 0";
    // The moment of opening is remembered; the 3-second limit is measured from it.
    EXPECT_EQ(controller->lastBoxTime(), clock.now());
    EXPECT_EQ(controller->dragRowReference(), 3);
    EXPECT_EQ(controller->dragColReference(), 4);
    EXPECT_TRUE(changes.takeChanges().empty()) << "opening the box changes nothing";

    // Centred under the cell, its top on the cell's lower edge.
    const QRect cell = matrix().visualRect(controller->matrixModel()->index(3, 4));
    // Cell and box have different parents, so the cell's corner is mapped into the coordinates of
    // the box's parent before the two are compared.
    const QPoint cellTop = matrix().viewport()->mapTo(ui.sliderBox->parentWidget(), cell.topLeft());
    EXPECT_EQ(ui.sliderBox->y(), cellTop.y() + cell.height());
    // Halving whole pixel widths can put the centres one pixel apart.
    EXPECT_LE(std::abs(ui.sliderBox->geometry().center().x() - (cellTop.x() + cell.width() / 2)), 1);

    // The step replaces the muted -16 by the positive level 3, so moving the slider also unmutes.
    slider()->setValue(3);
    EXPECT_EQ(level(3, 4), 3);
    EXPECT_EQ(savedLevel(3, 4), 3);
    // This cell already had a level, though muted, so the notification carries the changed record.
    // Routing a cell that was at 0, as below, sends it without one.
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(record)"});
    // The record passed on is the controller's own object, not a copy.
    EXPECT_EQ(changes.lastSource.get(), &source(0));
    EXPECT_EQ(controller->index(0, 0).data(Qt::EditRole).toString(), "Studio");

    // An unrouted cell: routed at step 10, a full reload.
    pressAt(matrix(), at(5, 5), Qt::NoModifier, Qt::RightButton);
    EXPECT_EQ(slider()->value(), 0);
    slider()->setValue(10);
    EXPECT_EQ(level(5, 5), 32);
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(none)"});

    // Back to 0 from a routed level still carries the record.
    slider()->setValue(0);
    // The earlier level of 32 decides the kind of notification, not the new level of 0.
    EXPECT_EQ(level(5, 5), 0);
    EXPECT_EQ(changes.takeChanges(), std::vector<std::string>{"incoming(record)"});
}

TEST_F(MatrixEditorTest, TheSliderBoxHidesThreeSecondsAfterItsLastUse)
{
    startWithSource({{0, 0, 16}});
    pressAt(matrix(), at(0, 0), Qt::NoModifier, Qt::RightButton);
    // Level 16 is step 8, and that same 8 is sent again below as a use that changes nothing.
    ASSERT_EQ(slider()->value(), 8);

    clock.advance(2.9);
    controller->sliderBoxTimer();
    EXPECT_TRUE(boxShown());
    // Moving to the step it already shows changes nothing but keeps it open.
    emit slider()->valueChanged(8);
    EXPECT_TRUE(changes.takeChanges().empty());
    EXPECT_EQ(controller->lastBoxTime(), clock.now());
    // 5.8 seconds have gone by since the box opened but only 2.9 since its last use, so it must
    // still be there. The next 0.1 brings it to the limit, which already counts as over.
    clock.advance(2.9);
    controller->sliderBoxTimer();
    EXPECT_TRUE(boxShown());
    clock.advance(0.1);
    controller->sliderBoxTimer();
    // It fades out rather than vanishing; a use while it fades keeps it.
    EXPECT_TRUE(boxShown());
    EXPECT_TRUE(ui.sliderBox->isFading());
    // Zero means that no use is being timed, so further timer calls have nothing to measure while
    // the fade runs.
    EXPECT_EQ(controller->lastBoxTime(), 0);
    // The signal is emitted directly because setValue() with the value already set would emit
    // nothing.
    emit slider()->valueChanged(8);
    EXPECT_FALSE(ui.sliderBox->isFading());
    EXPECT_EQ(controller->lastBoxTime(), clock.now());

    clock.advance(3.0);
    controller->sliderBoxTimer();
    EXPECT_TRUE(ui.sliderBox->isFading());
    EXPECT_TRUE(controller->hasSliderReferenceCell()) << "the cell is forgotten when the fade ends";
    // The fade does not run on the fake clock, which stands still here; the wait lets the event
    // loop finish it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !boxShown(); }, 5000));
    EXPECT_FALSE(ui.sliderBox->isFading());
    EXPECT_FALSE(controller->hasSliderReferenceCell());
    // A hidden box's slider edits nothing.
    slider()->setValue(2);
    EXPECT_EQ(level(0, 0), 16);
}

TEST_F(MatrixEditorTest, TheSliderBoxStaysInsideTheWindow)
{
    startWithSource();
    // A low window leaves too little room under the last visible row, which is what forces the box
    // above its cell.
    window.resize(window.width(), 360);
    QCoreApplication::processEvents();
    // Asks for the row at the lowest pixel of the viewport. The answer would be -1 if no row were
    // there, and row 0 would make both cases the same.
    const int lastRow = matrix().rowAt(matrix().viewport()->height() - 1);
    ASSERT_GT(lastRow, 0);
    const struct {
        const char* what;
        int row;
        int column;
        bool above;
    } cases[] = {
        {"a top row: below the cell", 0, 3, false},
        {"the last row shown: above the cell", lastRow, 3, true},
    };
    for (const auto& c : cases) {
        pressAt(matrix(), at(c.row, c.column), Qt::NoModifier, Qt::RightButton);
        ASSERT_TRUE(boxShown()) << c.what;
        QWidget* parent = ui.sliderBox->parentWidget();
        EXPECT_TRUE(parent->rect().contains(ui.sliderBox->geometry())) << c.what;
        const QRect cell = matrix().visualRect(controller->matrixModel()->index(c.row, c.column));
        const QPoint cellTop = matrix().viewport()->mapTo(parent, cell.topLeft());
        // QRect::bottom() is the last row of pixels inside the rectangle, hence the added 1 when
        // the box is to end exactly where the cell begins.
        if (c.above)
            EXPECT_EQ(ui.sliderBox->geometry().bottom() + 1, cellTop.y()) << c.what;
        else
            EXPECT_EQ(ui.sliderBox->y(), cellTop.y() + cell.height()) << c.what;
    }
}

TEST_F(MatrixEditorTest, WhileTheBoxIsShownALeftClickOnlyHidesIt)
{
    startWithSource();
    pressAt(matrix(), at(2, 2), Qt::NoModifier, Qt::RightButton);
    ASSERT_TRUE(boxShown());
    // On an unrouted cell this click would normally set 32; the level staying at 0 shows that it
    // was used up by hiding the box.
    clickCell(matrix(), 1, 1);
    EXPECT_FALSE(boxShown());
    EXPECT_EQ(level(1, 1), 0);

    // A press made while it was shown commits nothing even when the box hid
    // before the release.
    pressAt(matrix(), at(2, 2), Qt::NoModifier, Qt::RightButton);
    pressAt(matrix(), at(1, 1));
    // Hiding the box between press and release proves that the press settles the matter. If the
    // release looked at the box, it would find it gone and route the cell.
    controller->hideSliderBox();
    releaseAt(matrix(), at(1, 1));
    EXPECT_EQ(level(1, 1), 0);
    EXPECT_EQ(level(2, 2), 0);
    EXPECT_TRUE(changes.takeChanges().empty());
}

TEST_F(MatrixEditorTest, TheWheelASelectionChangeAndTheChannelLimitHideTheBox)
{
    store({makeSource("Studio"), makeSource("Booth")});
    start(makeRemotes({"Studio", "Booth"}));
    select(0);
    // Each entry gets a freshly opened box. The selection entry picks whichever of the two rows is
    // not selected, since choosing the current one again would change nothing.
    const std::vector<std::pair<const char*, std::function<void()>>> hiders = {
        {"wheel",
         [&] {
             // One notch downwards, sent to the viewport because that is the widget that receives
             // wheel events in a scroll area.
             QWheelEvent wheel(QPointF(at(1, 1)), QPointF(matrix().viewport()->mapToGlobal(at(1, 1))), QPoint(),
                               QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(matrix().viewport(), &wheel);
         }},
        {"selection", [&] { select(controller->selectedSource() == controller->incomingSources()[0] ? 1 : 0); }},
        {"channel limit", [&] { controller->setChannelLimit(8); }},
    };
    for (const auto& [name, hide] : hiders) {
        pressAt(matrix(), at(1, 1), Qt::NoModifier, Qt::RightButton);
        ASSERT_TRUE(boxShown()) << name;
        hide();
        EXPECT_FALSE(boxShown()) << name;
    }
}

TEST_F(MatrixEditorTest, ASelectionChangeShowsTheOtherSourcesMatrix)
{
    auto studio = makeSource("Studio");
    studio->setMatrixValueAtRow_col_value(0, 0, 32);
    auto booth = makeSource("Booth");
    booth->setMatrixValueAtRow_col_value(1, 1, 8);
    store({studio, booth});
    start(makeRemotes({"Studio", "Booth"}));
    select(0);
    EXPECT_EQ(shownLevel(0, 0).toInt(), 32);
    select(1);
    // The first source's 32 must not linger in a cell the second one leaves unrouted.
    EXPECT_EQ(shownLevel(0, 0).toInt(), 0);
    EXPECT_EQ(shownLevel(1, 1).toInt(), 8);
    EXPECT_EQ(matrix().horizontalScrollBar()->value(), 0);
}

TEST_F(MatrixEditorTest, TheMatrixAndTheChannelListScrollTogetherVertically)
{
    startWithSource();
    QScrollBar* matrixVertical = matrix().verticalScrollBar();
    QScrollBar* matrixHorizontal = matrix().horizontalScrollBar();
    QScrollBar* listVertical = ui.inputChannelTable->verticalScrollBar();
    // The offsets 90 and 40 used below need this much room; a scroll bar would cut larger values
    // down to its maximum.
    ASSERT_GT(matrixVertical->maximum(), 100);
    EXPECT_EQ(listVertical->maximum(), matrixVertical->maximum()) << "rows line up";

    matrixHorizontal->setValue(200);
    listVertical->setValue(90);
    EXPECT_EQ(matrixVertical->value(), 90);
    EXPECT_EQ(matrixHorizontal->value(), 200) << "the matrix keeps its horizontal offset";
    // Now the other way round: the list has to follow the matrix, without the two setting each
    // other off again and changing the value.
    matrixVertical->setValue(40);
    EXPECT_EQ(listVertical->value(), 40);
}

TEST_F(MatrixEditorTest, AUsersScrollOfTheMatrixIsLoggedAndFollowingIsNot)
{
    startWithSource();
    LogCapture log;
    ui.inputChannelTable->verticalScrollBar()->setValue(60);   // the matrix follows
    EXPECT_EQ(log.count("Yep, it scrolled"), 0u);
    QWheelEvent wheel(QPointF(at(1, 1)), QPointF(matrix().viewport()->mapToGlobal(at(1, 1))), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(matrix().viewport(), &wheel);
    // triggerAction() behaves like a user's page step, unlike setValue(), which is how a scroll
    // bar is moved to follow. With the wheel event before it, that makes the two log lines.
    matrix().horizontalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(log.count("Yep, it scrolled"), 2u);
}

TEST_F(MatrixEditorTest, TheMatrixStandsOnALightGreyGround)
{
    startWithSource();
    ASSERT_NE(ui.matrixBackground, nullptr);
    EXPECT_TRUE(ui.matrixBackground->isAncestorOf(&matrix()));
    EXPECT_TRUE(ui.matrixBackground->isAncestorOf(ui.verticalLabel));
    // The grab includes the child widgets, so the corner pixels show the ground only where no
    // child paints over it.
    const QImage drawn = ui.matrixBackground->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(0, 0), SendMatrixBackground::fillColor());
    EXPECT_EQ(drawn.pixelColor(0, drawn.height() - 1), SendMatrixBackground::fillColor()) << "beside the caption";
}

} // namespace
} // namespace sorvel::test
