#pragma once

// The channel list of the Incoming tab: 64 rows, one per channel of the
// selected source's stream, in one column "channel" whose cells
// (LabelSignalView) show the channel number with the label that the source's
// remote sent, an activity image and a level meter.
//
// Row n (stream channel n, shown as n + 1):
// - no source selected: "n+1", "audioAbsent", no meter;
// - otherwise the text is "n+1 - label" when the first remote whose stream
//   name equals the source's stream name exactly has labels and its label n
//   is not empty, else "n+1"; when bit n of the source's incomingChannels is
//   set the meter is shown and the image is "audioMismatch" (sample-rate
//   mismatch) or "audioPresent", else "audioAbsent" and no meter.
//
// The rows are worked out when the view asks, from the records as they are
// then; reloadData() tells the view that they changed (selection, activity,
// labels, remotes), keeping every meter's state. Meters are pulled by the
// owner: ZRSTableView::feedSignalMeters with the source's 64 peaks.
//
// Thread safety: main thread only.

#include <QAbstractTableModel>

#include <memory>
#include <vector>

namespace sorvel {

class IncomingSource;
class Remote;

class ChannelListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kChannelCount = 64;
    static constexpr const char* kChannelColumn = "channel";

    explicit ChannelListModel(QObject* parent = nullptr);

    // The source shown (none: no row selected in the sources table) and the
    // remotes whose labels it may show. Reloads the rows.
    void setSelectedSource(std::shared_ptr<IncomingSource> source);
    void setRemotes(std::vector<std::shared_ptr<Remote>> remotes);
    const std::shared_ptr<IncomingSource>& selectedSource() const { return source; }
    // Re-applies the row rules to every row.
    void reloadData();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QString textForChannel(int channel) const;
    bool channelActive(int channel) const;

    std::shared_ptr<IncomingSource> source;
    std::vector<std::shared_ptr<Remote>> remotes;
};

} // namespace sorvel
