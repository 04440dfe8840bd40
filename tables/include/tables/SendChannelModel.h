#pragma once

// The send-channel list of the Outgoing tab as a table: one row per capture
// channel up to the controller's channel limit, in three columns:
//
//   "inputchan"   the channel number (row + 1) with its level meter
//   "sendinput"   "    " on blue (0, 0.5, 1.0) at alpha 1 when the selected
//                 destination sends the channel (or a pending mark sets it),
//                 alpha 0 when not (or a pending mark clears it); nothing at
//                 all while no destination is selected
//   "inputlabel"  the channel's label, edited in place (OutgoingTableController::labelChanged)
//
// Thread safety: main thread only.

#include <QAbstractTableModel>

namespace sorvel {

class OutgoingTableController;

class SendChannelModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { InputChannel, SendInput, InputLabel, ColumnCount };
    static const char* identifierForColumn(int column);

    explicit SendChannelModel(OutgoingTableController& controller, QObject* parent = nullptr);

    // The number of rows follows the controller's channel limit.
    void reloadData();
    void reloadSendCells();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    OutgoingTableController& controller;
    int rows = 0;
};

} // namespace sorvel
