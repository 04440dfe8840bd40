/*
 * Turns left-button gestures on the table into calls on labelDelegate. A press on a cell records
 * its row and column, moves update the entered row within that column, and the release reports the
 * end and clears the record. The three handlers share this state, so a drag or release is reported
 * only after a press has set it.
 */
#include "tables/LabelTableView.h"

#include "platform/SystemLog.h"

#include <QMouseEvent>

namespace sorvel {

LabelTableView::LabelTableView(QWidget* parent, const platform::Clock& clock) : ZRSTableView(parent, clock)
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    // With tracking on, move events arrive even when no button is held, which is why
    // mouseMoveEvent tests pressed first.
    setMouseTracking(true);
}

QModelIndex LabelTableView::cellAt(int64_t row, int64_t column) const
{
    if (!model() || row < 0 || column < 0)
        return {};
    return model()->index(static_cast<int>(row), static_cast<int>(column));
}

void LabelTableView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        ZRSTableView::mousePressEvent(event);
        return;
    }
    // Shift is sampled once at the press and reused for the drag and release calls, so letting go
    // of the key midway does not change the gesture.
    shiftHeld = event->modifiers().testFlag(Qt::ShiftModifier);
    const QModelIndex cell = indexAt(event->position().toPoint());
    if (cell.isValid() && labelDelegate) {
        platform::logFormat("Mouse clicked row %ld col %ld", static_cast<long>(cell.row()),
                            static_cast<long>(cell.column()));
        pressed = true;
        pressedRow = enteredRow = cell.row();
        pressedColumn = cell.column();
        labelDelegate->labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(cell, cell.row(), cell.column(),
                                                                                    shiftHeld, false, true);
        return;
    }
    // A press beside the cells is reported with an invalid index and -1 for row and column. It
    // does not set pressed, so no drag calls follow from it.
    ZRSTableView::mousePressEvent(event);
    if (labelDelegate)
        labelDelegate->labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(QModelIndex(), -1, -1, shiftHeld,
                                                                                    false, true);
}

void LabelTableView::mouseMoveEvent(QMouseEvent* event)
{
    if (pressed) {
        const QModelIndex cell = indexAt(event->position().toPoint());
        // Reports only a change of row inside the pressed column. After a press at row 2, column
        // 1, a quick move to row 5 gives one call for row 5 and none for rows 3 and 4; moving on
        // to column 2 gives none.
        if (cell.isValid() && cell.column() == pressedColumn && cell.row() != enteredRow) {
            platform::logFormat("Mouse dragged to row %ld col %ld", static_cast<long>(cell.row()),
                                static_cast<long>(cell.column()));
            enteredRow = cell.row();
            scrollTo(cell);
            if (labelDelegate)
                labelDelegate->labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(
                    cell, cell.row(), cell.column(), shiftHeld, true, true);
        }
    }
    ZRSTableView::mouseMoveEvent(event);
}

void LabelTableView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        ZRSTableView::mouseReleaseEvent(event);
        return;
    }
    platform::logLine("Mouse is up");
    if (pressed) {
        pressed = false;
        if (labelDelegate) {
            const QPoint point = event->position().toPoint();
            int64_t row = rowAt(point.y());
            int64_t column = columnAt(point.x());
            // Over the pressed column the last entered row is reported; elsewhere the actual
            // position is, with -1 where there is no row or column. After a drag to row 4, column
            // 1, a release over row 5, column 3 passes the cell at (4, 1) with row 5 and column 3.
            if (row >= 0 && column >= 0 && column == pressedColumn)
                row = enteredRow;
            labelDelegate->labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(
                cellAt(enteredRow, pressedColumn), row, column, shiftHeld, false, false);
        }
        // Cleared only after the delegate call, whose arguments are read from these fields.
        pressedRow = enteredRow = pressedColumn = -1;
    }
    ZRSTableView::mouseReleaseEvent(event);
}

void LabelTableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex cell = indexAt(event->position().toPoint());
    // An editable cell opens its editor and the event ends here, so pressed stays unset and the
    // following release makes no delegate call.
    if (cell.isValid() && cell.flags().testFlag(Qt::ItemIsEditable)) {
        edit(cell);
        return;
    }
    ZRSTableView::mouseDoubleClickEvent(event);
}

} // namespace sorvel
