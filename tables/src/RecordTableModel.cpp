/*
 * Serves a flat list of records to a table view and carries the work that record tables share:
 * wiring the view, selection, row changes, deletion after a question, import decoding and sort
 * order. The records themselves stay with the deriving class, which reports their count and passes
 * in callbacks that change them; the functions here bracket those callbacks with the begin and end
 * calls Qt requires. wireRecordTable() connects the view, and without a view the selection and
 * deletion functions do nothing.
 */
#include "tables/RecordTableModel.h"

#include "tables/TableCell.h"
#include "tables/TableColumnState.h"
#include "tables/TableSortRules.h"

#include "LocalizedText.h"
#include "TableSheets.h"

#include "platform/SystemLog.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include <map>

namespace sorvel {

RecordTableModel::RecordTableModel(std::span<const RecordColumn> columns, platform::UserDefaults& defaults,
                                   AlertSheetPresenter& alerts, QObject* parent)
    : QAbstractTableModel(parent), columns(columns), defaults(defaults), alerts(alerts)
{
}

RecordTableModel::~RecordTableModel()
{
    // The controller deriving from this is gone: its selection and sort
    // callbacks must not run while the view lets go of the model.
    disconnect(selectionWatch);
    sortRules.reset();
    // The view may outlive its model (its window owns it).
    if (table)
        table->setModel(nullptr);
}

int RecordTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a question about the children of a cell, and a table has none.
    return parent.isValid() ? 0 : recordCount();
}

int RecordTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    const RecordColumn& column = columns[static_cast<size_t>(section)];
    switch (role) {
    case TableCell::IdentifierRole:
        return QString::fromLatin1(column.identifier);
    case Qt::InitialSortOrderRole:
        return static_cast<int>(Qt::AscendingOrder);
    case Qt::DisplayRole:
        return localizedText(column.title);
    default:
        return {};
    }
}

// The order of the steps matters: setModel() creates the selection model that the next statement
// connects to, and the column widths are fitted before stored column state is applied over them. A
// null view leaves the model unwired, and the callbacks in the wiring are then dropped.
void RecordTableModel::wireRecordTable(ZRSTableView* view, RecordTableWiring wiring)
{
    table = view;
    if (!table)
        return;
    table->setModel(this);
    selectionWatch = connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                             [selectionChanged = std::move(wiring.selectionChanged)] { selectionChanged(); });
    // The headers show where the rows are sorted: their titles need room for
    // the indicator from the start.
    table->horizontalHeader()->setSortIndicatorShown(true);
    table->fitColumns(wiring.columnFits);
    columnState = new TableColumnState(*table->horizontalHeader(), defaults, wiring.autosaveName);
    columnState->restore();
    // After the restore: the widths the columns will have.
    if (wiring.reserveColumnWidths)
        table->reserveWidthForColumns();
    nameKey = wiring.nameKey;
    // Maps the identifiers of the sortable columns to record keys. The name key is also kept in
    // nameKey, because recordSortDescriptors() needs it as the second key when sorting by the
    // enabled column.
    sortRules = std::make_unique<TableSortRules>(
        table, std::map<QString, std::string>{{wiring.nameColumn, nameKey}, {QStringLiteral("enabled"), kIsEnabledKey}},
        std::move(wiring.sortChanged));
}

void RecordTableModel::restoreRecordColumns()
{
    if (columnState)
        columnState->restore();
}

std::optional<int> RecordTableModel::selectedRow() const
{
    if (!table || !table->selectionModel())
        return std::nullopt;
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return rows.front().row();
}

// A row that is already selected is left alone, so the view gets no second selection request for
// it.
void RecordTableModel::selectRow(int row)
{
    if (table && selectedRow() != row)
        table->selectRow(row);
}

void RecordTableModel::selectAndEdit(int row)
{
    if (!table)
        return;
    selectRow(row);
    // The user may have moved columns, so the editor opens in the column shown first, which need
    // not be column 0 of the model.
    table->editCell(index(row, table->horizontalHeader()->logicalIndex(0)));
}

// The callback must add exactly one record at the end, since the view is told the position
// beforehand. With 3 records, row 3 is announced and must exist when the callback returns.
void RecordTableModel::appendRecord(const std::function<void()>& append)
{
    const int row = recordCount();
    beginInsertRows(QModelIndex(), row, row);
    append();
    endInsertRows();
}

// The callback must erase exactly the record at this row, between the two calls, or the view's row
// count and the list disagree. The row must be valid; deleteSelectedRecord() checks it before
// calling.
void RecordTableModel::removeRecord(int row, const std::function<void()>& erase)
{
    beginRemoveRows(QModelIndex(), row, row);
    erase();
    endRemoveRows();
}

void RecordTableModel::resetRecords(const std::function<void()>& replace)
{
    beginResetModel();
    replace();
    endResetModel();
}

// Asks first and deletes only on button 1. The selection is read again when the answer comes, so
// what is deleted is the row selected then, not the one selected when the question opened.
void RecordTableModel::deleteSelectedRecord(std::function<void(int row)> erase, std::function<void()> removed)
{
    if (!wired())
        return;
    const auto row = selectedRow();
    if (!row || !validRow(*row))
        return;
    showTableSheet(alerts, this, table, "Delete Entry", "Are you sure you want to delete the selected entry?",
                   SheetButtons::NoYes,
                   [this, erase = std::move(erase), removed = std::move(removed)](int button) {
                       if (button != 1 || !wired())
                           return;
                       const auto selected = selectedRow();
                       if (!selected || !validRow(*selected))
                           return;
                       removeRecord(*selected, [&] { erase(*selected); });
                       // Runs after the removal is complete, so the callback sees the shortened
                       // list and a consistent view.
                       removed();
                   });
}

void RecordTableModel::showAlert(const char* title, const char* text, std::function<void(int)> completion)
{
    showTableSheet(alerts, this, table, title, text, SheetButtons::Ok, std::move(completion));
}

// Missing bytes and a decoder that throws both end in a log line, never in an exception to the
// caller. The decoder should therefore change the records only once decoding has succeeded.
void RecordTableModel::decodeImport(const std::optional<platform::Bytes>& bytes, const char* failure,
                                    const char* absence, const std::function<void(const platform::Bytes&)>& decode)
{
    if (!bytes) {
        platform::logFormat("%s, exception %s", failure, absence);
        return;
    }
    try {
        decode(*bytes);
    } catch (const std::exception& error) {
        platform::logFormat("%s, exception %s", failure, error.what());
    }
}

// Example: a descending click on the enabled column still gives enabled ascending, then name
// ascending. Other columns keep the direction from the header. The result is empty while no view
// is wired.
std::vector<SortDescriptor> RecordTableModel::recordSortDescriptors() const
{
    if (!wired() || !sortRules)
        return {};
    std::vector<SortDescriptor> descriptors = sortRules->sortDescriptors();
    // Sorting by the enabled column always puts enabled records first, then
    // orders by name, whatever direction the header shows.
    if (!descriptors.empty() && descriptors.front().key == kIsEnabledKey)
        descriptors = {{kIsEnabledKey, true}, {nameKey, true}};
    return descriptors;
}

void RecordTableModel::reloadRows()
{
    // An empty list has no last row: recordCount() - 1 would be -1 and give an invalid index, so
    // nothing is emitted.
    if (recordCount() > 0)
        emit dataChanged(index(0, 0), index(recordCount() - 1, columnCount() - 1));
}

void RecordTableModel::reloadRow(int row)
{
    if (validRow(row))
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

} // namespace sorvel
