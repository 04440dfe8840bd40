#pragma once

// MatrixTableView: the routing-matrix table of the Incoming tab. It turns the
// mouse into reports to its MatrixViewDelegate (the Incoming controller),
// which holds every editing rule:
//
// - left press over a cell: a press report for it; the table's own press
//   handling does not run (no selection). Off the cells: the table's own
//   handling, then a press report with row and column -1.
// - moving with the button held into another cell: that cell is scrolled into
//   view and reported as a drag, with the Shift state of the press.
// - release after a press over a cell: a release report for the cell entered
//   last when the pointer is over a cell, otherwise for the pointer's own row
//   and column (-1 where it lies outside).
// - right press over a cell: a right-click report; off the cells: a release
//   report with row and column -1, then the table's own handling.
//
// A report carries the model index of the reported cell, or an invalid index
// when it reports no cell. The table is its own scroll view: a wheel turn that
// scrolls is told to its MatrixScrollViewDelegate.
//
// Thread safety: a widget of the main thread.

#include <QModelIndex>
#include <QTableView>

#include <cstdint>

namespace sorvel {

class MatrixViewDelegate {
public:
    virtual ~MatrixViewDelegate() = default;
    // A press (drag false, mouseDown true), a drag into a new cell (drag
    // true, mouseDown true) or a release (both false).
    virtual void tableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex& cell, int64_t row,
                                                                         int64_t column, bool shift, bool drag,
                                                                         bool mouseDown) = 0;
    virtual void tableViewRightClicked_onRow_onColumn(const QModelIndex& cell, int64_t row, int64_t column) = 0;
};

class MatrixScrollViewDelegate {
public:
    virtual ~MatrixScrollViewDelegate() = default;
    virtual void receivedScrollWheel() = 0;
};

class MatrixTableView : public QTableView {
    Q_OBJECT

public:
    explicit MatrixTableView(QWidget* parent = nullptr);

    MatrixViewDelegate* delegate() const { return matrixDelegate; }
    void setDelegate(MatrixViewDelegate* value) { matrixDelegate = value; }
    MatrixScrollViewDelegate* tvDelegate() const { return scrollDelegate; }
    void setTvDelegate(MatrixScrollViewDelegate* value) { scrollDelegate = value; }

    bool mouseIsDown() const { return pressed; }
    bool shift() const { return shiftHeld; }
    int64_t startRow() const { return start.row; }
    int64_t startCol() const { return start.column; }
    int64_t currentRow() const { return current.row; }
    int64_t currentCol() const { return current.column; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    struct Cell {
        int64_t row = -1;
        int64_t column = -1;
    };

    QModelIndex cellAt(int64_t row, int64_t column) const;
    void reportLeft(const QModelIndex& cell, int64_t row, int64_t column, bool drag, bool mouseDown);

    MatrixViewDelegate* matrixDelegate = nullptr;
    MatrixScrollViewDelegate* scrollDelegate = nullptr;
    bool pressed = false;
    bool shiftHeld = false;
    Cell start;
    Cell current;
};

} // namespace sorvel
