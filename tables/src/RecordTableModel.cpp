#include "tables/RecordTableModel.h"

#include "tables/TableCell.h"

#include "platform/Localization.h"

#include <QItemSelectionModel>

namespace sorvel {

RecordTableModel::RecordTableModel(std::span<const RecordColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns(columns)
{
}

RecordTableModel::~RecordTableModel()
{
    // The view may outlive its model (its window owns it).
    if (table)
        table->setModel(nullptr);
}

int RecordTableModel::rowCount(const QModelIndex& parent) const
{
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
        return QString::fromStdString(platform::localized(column.title));
    default:
        return {};
    }
}

void RecordTableModel::setRecordTable(ZRSTableView* view)
{
    table = view;
    if (table)
        table->setModel(this);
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
    table->edit(index(row, 0));
}

void RecordTableModel::appendRecord(const std::function<void()>& append)
{
    const int row = recordCount();
    beginInsertRows(QModelIndex(), row, row);
    append();
    endInsertRows();
}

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

void RecordTableModel::reloadRows()
{
    if (recordCount() > 0)
        emit dataChanged(index(0, 0), index(recordCount() - 1, columnCount() - 1));
}

void RecordTableModel::reloadRow(int row)
{
    if (validRow(row))
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

} // namespace sorvel
