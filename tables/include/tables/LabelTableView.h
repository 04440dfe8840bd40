#pragma once

// LabelTableView: the send-channel list of the Outgoing tab. It tracks a
// left press and the drag that follows within the pressed column, and tells
// its LabelTableViewDelegate (the Outgoing controller), which holds every
// rule:
//
// - press over a cell: a press report for it; the table's own press handling
//   does not run (no selection). Off the cells: the table's own handling,
//   then a press report with row and column -1.
// - moving with the button held onto another row of the pressed column: that
//   row is scrolled into view and reported as a drag.
// - release after a press over a cell: when the pointer is over a row of the
//   pressed column, the row entered last and the pressed column; otherwise
//   the pointer's own row and column (-1 where it lies outside).
//
// A report carries the model index of the cell at the pressed column and the
// reported row when there is one, or an invalid index. A double click (or the
// edit key) edits an editable cell.
//
// Thread safety: a widget of the main thread.

#include "tables/ZRSTableView.h"

#include <cstdint>

namespace sorvel {

class LabelTableViewDelegate {
public:
    virtual ~LabelTableViewDelegate() = default;
    // A press (drag false, mouseDown true), a drag onto a new row (drag
    // true, mouseDown true) or a release (both false).
    virtual void labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex& cell, int64_t row,
                                                                              int64_t column, bool shift, bool drag,
                                                                              bool mouseDown) = 0;
};

class LabelTableView : public ZRSTableView {
    Q_OBJECT

public:
    explicit LabelTableView(QWidget* parent = nullptr,
                            const platform::Clock& clock = platform::MonotonicClock::shared());

    LabelTableViewDelegate* delegate() const { return labelDelegate; }
    void setDelegate(LabelTableViewDelegate* value) { labelDelegate = value; }

    bool mouseIsDown() const { return pressed; }
    bool shift() const { return shiftHeld; }
    int64_t startRow() const { return pressedRow; }
    int64_t currentRow() const { return enteredRow; }
    int64_t startCol() const { return pressedColumn; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QModelIndex cellAt(int64_t row, int64_t column) const;

    LabelTableViewDelegate* labelDelegate = nullptr;
    bool pressed = false;
    bool shiftHeld = false;
    int64_t pressedRow = -1;
    int64_t enteredRow = -1;
    int64_t pressedColumn = -1;
};

} // namespace sorvel
