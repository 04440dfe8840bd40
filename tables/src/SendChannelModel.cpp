/*
 * Presents the controller's input channels as a three-column table: channel number, whether the
 * selected destination sends the channel, and an editable label. The row count is a cached copy of
 * the controller's channel limit, while send states and labels are read from the controller on
 * each request. Views therefore learn of changes only when reloadData or reloadSendCells is
 * called. Edits are handed to the controller and not stored here.
 */
#include "tables/SendChannelModel.h"

#include "tables/OutgoingTableController.h"
#include "tables/TableCell.h"

#include "engine/OutgoingDestination.h"

#include "platform/Localization.h"

#include <QColor>

namespace sorvel {

const char* SendChannelModel::identifierForColumn(int column)
{
    switch (column) {
    case InputChannel:
        return "inputchan";
    case SendInput:
        return "sendinput";
    case InputLabel:
        return "inputlabel";
    default:
        return "";
    }
}

SendChannelModel::SendChannelModel(OutgoingTableController& controller, QObject* parent)
    : QAbstractTableModel(parent), controller(controller), rows(controller.channelLimit())
{
}

void SendChannelModel::reloadData()
{
    const int limit = controller.channelLimit();
    // A changed limit resets the model, which costs the views their selection and persistent
    // indexes; an unchanged one is announced as new data, which keeps them.
    if (limit != rows) {
        beginResetModel();
        rows = limit;
        endResetModel();
        return;
    }
    if (rows > 0)
        emit dataChanged(index(0, 0), index(rows - 1, ColumnCount - 1));
}

// Announces the send column alone, for changes that leave the channel numbers and labels as they
// were.
void SendChannelModel::reloadSendCells()
{
    if (rows > 0)
        emit dataChanged(index(0, SendInput), index(rows - 1, SendInput));
}

int SendChannelModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : rows;
}

int SendChannelModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SendChannelModel::data(const QModelIndex& index, int role) const
{
    // Past this check the row lies between 0 and rows - 1, so it can be used as a channel index
    // below.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    switch (index.column()) {
    case InputChannel:
        switch (role) {
        case TableCell::KindRole:
            return static_cast<int>(TableCell::Kind::LabelSignal);
        case Qt::DisplayRole:
            return QString::number(row + 1);
        case TableCell::MeterVisibleRole:
            return true;
        case TableCell::ImageNameRole:
            return QString();
        default:
            return {};
        }
    case SendInput: {
        // Answered before the destination is looked up, so the cell keeps its kind even when
        // nothing is selected.
        if (role == TableCell::KindRole)
            return static_cast<int>(TableCell::Kind::Plain);
        const auto destination = controller.selectedDestination();
        if (!destination)
            return {};
        if (role == Qt::DisplayRole)
            return QStringLiteral("    ");
        if (role != Qt::BackgroundRole)
            return {};
        // A drag mark overrides the stored state: kMarkSet shows the channel as sending, kMarkNone
        // falls back to bit `row` of channels(), and another mark shows it as off. With channels()
        // at 5 (binary 101) and no marks, rows 0 and 2 are filled.
        const uint8_t mark = controller.dragMask(row);
        const bool sends = mark == OutgoingTableController::kMarkSet
                           || (mark == OutgoingTableController::kMarkNone && (destination->channels() >> row & 1U));
        // An unsent channel gets the same blue at alpha 0, so its background is invisible.
        return QColor::fromRgbF(0.0f, 0.5f, 1.0f, sends ? 1.0f : 0.0f);
    }
    case InputLabel:
        if (role == TableCell::KindRole)
            return static_cast<int>(TableCell::Kind::Text);
        // at() throws when the row has no description, so the controller has to hold one for each
        // row.
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return QString::fromStdString(controller.outgoingDescriptions().at(static_cast<size_t>(row)));
        return {};
    default:
        return {};
    }
}

bool SendChannelModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)
        || index.column() != InputLabel || role != Qt::EditRole)
        return false;
    // A null value reaches the controller as nullopt, distinct from an empty string. Returning
    // true means the edit was passed on; no dataChanged is emitted here.
    controller.labelChanged(index.row(), value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
    return true;
}

QVariant SendChannelModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == TableCell::IdentifierRole)
        return QString::fromLatin1(identifierForColumn(section));
    if (role != Qt::DisplayRole)
        return {};
    static const char* const titles[ColumnCount] = {"Input", "Send", "Label"};
    return QString::fromStdString(platform::localized(titles[section]));
}

Qt::ItemFlags SendChannelModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // No cell is selectable, and only labels can be edited.
    if (index.column() == InputLabel)
        return Qt::ItemIsEnabled | Qt::ItemIsEditable;
    return Qt::ItemIsEnabled;
}

} // namespace sorvel
