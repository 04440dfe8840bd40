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

#include "platform/Clock.h"

#include <QTableView>

namespace sorvel {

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
