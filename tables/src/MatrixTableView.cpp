/*
 * Turns mouse presses, drags and releases on a grid of cells into calls on matrixDelegate, which
 * decides what they mean; the view itself selects and edits nothing. A left press on a cell sets
 * pressed, start and current, a move into another cell updates current and reports a drag, and the
 * release reports the end and clears all three. Row and column are reported as -1 where there is
 * none.
 */
#include "tables/MatrixTableView.h"

#include "platform/SystemLog.h"

#include <QMouseEvent>
#include <QWheelEvent>

namespace sorvel {

MatrixTableView::MatrixTableView(QWidget* parent) : QTableView(parent)
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setDragEnabled(false);
}

QModelIndex MatrixTableView::cellAt(int64_t row, int64_t column) const
{
    if (!model() || row < 0 || column < 0)
        return {};
    return model()->index(static_cast<int>(row), static_cast<int>(column));
}

void MatrixTableView::reportLeft(const QModelIndex& cell, int64_t row, int64_t column, bool drag, bool mouseDown)
{
    if (matrixDelegate)
        matrixDelegate->tableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(cell, row, column, shiftHeld, drag,
                                                                                 mouseDown);
}

void MatrixTableView::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex cell = indexAt(event->position().toPoint());
    if (event->button() == Qt::RightButton) {
        if (cell.isValid()) {
            if (matrixDelegate)
                matrixDelegate->tableViewRightClicked_onRow_onColumn(cell, cell.row(), cell.column());
            return;
        }
        // A right press beside the cells ends whatever the left button began.
        if (matrixDelegate)
            matrixDelegate->tableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(QModelIndex(), -1, -1, false,
                                                                                     false, false);
        QTableView::mousePressEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QTableView::mousePressEvent(event);
        return;
    }

    // Read at the press and used for the whole gesture, so letting go of Shift during a drag
    // changes nothing.
    shiftHeld = event->modifiers().testFlag(Qt::ShiftModifier);
    if (cell.isValid() && matrixDelegate) {
        platform::logFormat("Mouse clicked row %ld col %ld", static_cast<long>(cell.row()),
                            static_cast<long>(cell.column()));
        pressed = true;
        start = current = Cell{cell.row(), cell.column()};
        reportLeft(cell, cell.row(), cell.column(), false, true);
        return;
    }
    QTableView::mousePressEvent(event);
    // A press beside the cells is reported with -1 and does not set pressed, so it starts no drag.
    reportLeft(QModelIndex(), -1, -1, false, true);
}

void MatrixTableView::mouseMoveEvent(QMouseEvent* event)
{
    if (pressed) {
        const QModelIndex cell = indexAt(event->position().toPoint());
        // One report per cell entered: moves within the same cell, or beside the cells, are passed
        // over.
        if (cell.isValid() && (cell.row() != current.row || cell.column() != current.column)) {
            platform::logFormat("Mouse dragged to row %ld col %ld", static_cast<long>(cell.row()),
                                static_cast<long>(cell.column()));
            current = Cell{cell.row(), cell.column()};
            scrollTo(cell);
            reportLeft(cell, cell.row(), cell.column(), true, true);
        }
    }
    QTableView::mouseMoveEvent(event);
}

void MatrixTableView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QTableView::mouseReleaseEvent(event);
        return;
    }
    platform::logLine("Mouse is up");
    if (pressed) {
        pressed = false;
        if (matrixDelegate) {
            const QPoint point = event->position().toPoint();
            if (indexAt(point).isValid()) {
                // Reports the last cell entered, not the one under the pointer, since scrollTo()
                // may have moved the cells during the drag.
                reportLeft(cellAt(current.row, current.column), current.row, current.column, false, false);
            } else {
                // Row and column are looked up separately, so a release to the right of the last
                // column still gives its row, with column -1.
                const int64_t row = rowAt(point.y());
                const int64_t column = columnAt(point.x());
                reportLeft(QModelIndex(), row, column, false, false);
            }
        }
        start = current = Cell{};
    }
    QTableView::mouseReleaseEvent(event);
}

void MatrixTableView::wheelEvent(QWheelEvent* event)
{
    // The base class handles the wheel first, so the delegate hears of it after the view has dealt
    // with it. Events without a movement are not reported.
    QTableView::wheelEvent(event);
    const bool scrolls = !event->angleDelta().isNull() || !event->pixelDelta().isNull();
    if (scrolls && scrollDelegate)
        scrollDelegate->receivedScrollWheel();
}

} // namespace sorvel
