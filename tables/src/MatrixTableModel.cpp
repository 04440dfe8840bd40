/*
 * Presents a square grid of kSize by kSize cells whose levels come from a callback; the model
 * itself stores none of them. data() asks the callback for the cell's state on each request and
 * turns it into text, a colour or the raw level. Nothing here notices a changed level, so the
 * owner has to call reloadCells() for the views to ask again.
 */
#include "tables/MatrixTableModel.h"

#include "tables/TableCell.h"

#include <algorithm>

namespace sorvel {

MatrixTableModel::MatrixTableModel(std::function<CellState(int row, int column)> cellState, QObject* parent)
    : QAbstractTableModel(parent), cellState(std::move(cellState))
{
}

int32_t MatrixTableModel::stepForLevel(int32_t level)
{
    // A level outside 0 to 32 takes the nearest end, so 40 reads entry 32 and the table is not
    // indexed beyond it.
    return matrixToSlider[static_cast<size_t>(std::clamp<int32_t>(level, 0, 32))];
}

MatrixTableModel::CellContent MatrixTableModel::cellContentForValue_disabled(int32_t level, bool disabled)
{
    if (disabled)
        return {QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.2f), QString()};
    const int32_t step = level < 0 ? 0 : stepForLevel(level);
    // Steps 0 and 10 show by colour alone: step 5 gives "5" on half-opaque blue, step 10 gives
    // full blue without text.
    const QString text = step == 0 || step == 10 ? QString() : QString::number(step);
    return {QColor::fromRgbF(0.0f, 0.5f, 1.0f, static_cast<float>(step) / 10.0f), text};
}

void MatrixTableModel::reloadCells(int firstRow, int lastRow, int firstColumn, int lastColumn)
{
    firstRow = std::max(firstRow, 0);
    firstColumn = std::max(firstColumn, 0);
    lastRow = std::min(lastRow, kSize - 1);
    lastColumn = std::min(lastColumn, kSize - 1);
    // Nothing is left when the range lies wholly outside the grid: rows -3 to -1 become 0 to -1.
    if (firstRow > lastRow || firstColumn > lastColumn)
        return;
    emit dataChanged(index(firstRow, firstColumn), index(lastRow, lastColumn));
}

int MatrixTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kSize;
}

int MatrixTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kSize;
}

QVariant MatrixTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const CellState state = cellState ? cellState(index.row(), index.column()) : CellState{};
    switch (role) {
    case Qt::DisplayRole:
        return cellContentForValue_disabled(state.level, state.disabled).text;
    case Qt::BackgroundRole:
        return cellContentForValue_disabled(state.level, state.disabled).background;
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case LevelRole:
        // A disabled cell has no level, which a reader can tell from level 0.
        return state.disabled ? QVariant() : QVariant(state.level);
    default:
        return {};
    }
}

QVariant MatrixTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < kSize
        && (role == Qt::DisplayRole || role == TableCell::IdentifierRole))
        return QString::number(section + 1);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags MatrixTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

} // namespace sorvel
