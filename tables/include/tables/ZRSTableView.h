#pragma once

// The table view of the stream configuration tables: cells made from their
// column identifiers by a TableCellDelegate, with the cell widgets of
// check-box, combo-box, image and meter columns kept over every row
// (persistent editors) and refreshed whenever the model changes their data.
//
// The model is the table's controller (data source and delegate in one).
// existingCell() is the cell widget at a row and column when the view has one;
// it never makes one.
//
// Thread safety: a widget of the main thread.

#include "tables/TableCell.h"

#include "platform/Clock.h"

#include <QTableView>

#include <vector>

namespace sorvel {

// How wide a column must be to show its content: a sample of the widest
// content it should show whole, the kind of its cells, and whether its
// header sorts (and so needs room for the sort indicator).
struct ColumnFit {
    const char* identifier;
    QString sample;
    TableCell::Kind kind;
    bool sorts = false;

    // Samples the tables share: a typical stream name, a password as the
    // hidden cells show it.
    static QString streamName() { return QStringLiteral("Studio Main"); }
    static QString password() { return QString(8, QChar(0x2022)); }
};

class ZRSTableView : public QTableView {
    Q_OBJECT

public:
    // `clock` drives the meters of meter cells and must outlive the view.
    explicit ZRSTableView(QWidget* parent = nullptr,
                          const platform::Clock& clock = platform::MonotonicClock::shared());

    void setModel(QAbstractItemModel* model) override;

    // The column whose header carries `identifier`; -1 when none does.
    int columnWithIdentifier(const QString& identifier) const;
    QString identifierOfColumn(int column) const;
    // The cell widget shown at (row, column), or nullptr.
    QWidget* existingCell(int row, int column) const;
    // Whether the cell at (row, column) lies at least partly in the visible
    // part of the table.
    bool isCellDisplayed(int row, int column) const;
    // The width a column needs for its header title and for `fit`, in the
    // table's font and style.
    int fittingWidth(int column, const ColumnFit& fit) const;
    // Gives each listed column its fitting width (stored widths, restored
    // afterwards, take precedence).
    void fitColumns(const std::vector<ColumnFit>& fits);
    // Keeps the view at least as wide as its columns now are plus a vertical
    // scroll bar, and lets the last column take any room beyond: the bar,
    // when rows outgrow the view, never covers the last column's cells (a
    // combo box cut at its right edge).
    void reserveWidthForColumns();
    // Starts editing the cell at `index`, scrolled into view and made
    // current: a text cell opens its field; in a cell widget the control
    // takes the keyboard focus, and a combo box opens its list.
    void editCell(const QModelIndex& index);
    // Feeds peaks[n] to the meter of row n's meter cell (LabelSignalView) in
    // `column`, for the rows below `count` whose cell exists, is displayed and
    // shows its meter. Makes no cells.
    void feedSignalMeters(int column, const float* peaks, int count) const;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    void openCellWidgets(int firstRow, int lastRow);
};

} // namespace sorvel
