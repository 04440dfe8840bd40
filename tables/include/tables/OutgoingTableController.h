#pragma once

// OutgoingTableController: the Outgoing tab. It owns the list of outgoing
// destinations (OutgoingDestination records, in display order) and the 64
// capture-channel labels, is the model (data source and delegate) of the
// destinations table and serves the send-channel list below it
// (SendChannelModel, as its LabelTableViewDelegate).
//
// Its rules: one destination per remote stream, no more destinations than
// remotes, complete rows before new ones, a remote that exists before
// enabling, "Voice" only with 20-ms latency. Every accepted edit writes
// "Destinations" and "ChannelDescriptions" together
// (saveDestinations_withNotification) and tells the application delegate
// (TableChangeProtocol::outgoingConfigHasChanged): with the destination only
// after a send-channel check box (the engine then applies that mask alone),
// with none after every other edit (the engine reloads the destinations); a
// changed label also calls labelsHaveChanged. Sorting and imports save
// without telling. A new row is saved with the list's next save; the remote,
// mode and latency chosen for it while it has no remote stream stay in
// memory until then. An edit that leaves a value unchanged saves nothing; an
// enabling refused with an alert saves nothing.
//
// The destinations table's columns, by identifier: "remote" (chosen from the
// remotes' stream names), "enabled", "channels" (the sent channels as
// 1-based ranges), "mode" and "latency".
//
// "ChannelDescriptions" is a keyed archive of exactly 64 texts, entry n the
// label of capture channel n + 1 (empty: no label), stored as typed (a label
// longer than StoredRecordChecks::kMaxTextBytes is refused and logged). A stored
// or imported list of another length is brought to 64 entries: missing ones
// are empty, entries beyond the 64th are dropped.
//
// Thread safety: main thread only.

#include "tables/LabelTableView.h"
#include "tables/RecordTableModel.h"

#include "platform/KeyedArchive.h"

#include <QAbstractTableModel>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

namespace platform {
class UserDefaults;
}

class AlertSheetPresenter;
class OutgoingDestination;
class Remote;
class SendChannelModel;
class TableChangeProtocol;
class TableColumnState;
class ZRSTableView;

class OutgoingTableController : public RecordTableModel, public LabelTableViewDelegate {
    Q_OBJECT

public:
    using RemoteList = std::vector<std::shared_ptr<Remote>>;
    using DestinationList = std::vector<std::shared_ptr<OutgoingDestination>>;

    static constexpr const char* kDestinationsKey = "Destinations";
    static constexpr const char* kChannelDescriptionsKey = "ChannelDescriptions";
    static constexpr int kChannelCount = 64;
    // Pending send-channel marks.
    static constexpr uint8_t kMarkNone = 0;
    static constexpr uint8_t kMarkSet = 1;
    static constexpr uint8_t kMarkClear = 2;

    enum Column { RemoteColumn, Enabled, Channels, Mode, Latency, ColumnCount };
    static const RecordColumn kColumns[ColumnCount];
    static const char* identifierForColumn(int column);

    static QStringList modeChoices();
    static QStringList latencyChoices();
    // Whether the mode cell offers `audioMode`, and the latency cell `code`.
    static bool isOfferedMode(const std::string& audioMode);
    static bool isOfferedLatency(int32_t code);
    // "2.5 ms" for latency code 2, otherwise "%d ms".
    static QString latencyText(int32_t code);
    // The channels of `mask` below `limit` as 1-based runs: "1-3,5".
    static QString channelsText(uint64_t mask, int32_t limit);
    // `labels` brought to exactly 64 entries.
    static std::vector<std::string> sixtyFourLabels(std::vector<std::string> labels);

    // `init`: loads "Destinations" and "ChannelDescriptions" (undecodable
    // entries are logged; none gives no destinations and 64 empty labels;
    // refused fields, see StoredRecordChecks, are stored again).
    OutgoingTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts, QObject* parent = nullptr);
    ~OutgoingTableController() override;

    // ---- Outlets ------------------------------------------------------------------
    ZRSTableView* outgoingTableView() const { return recordTable(); }
    LabelTableView* channelOutputTable() const { return sendTable; }
    void setChannelOutputTable(LabelTableView* table);
    SendChannelModel* sendChannelModel() const { return sendModel.get(); }

    // ---- Operations of the application delegate ---------------------------------
    void initializeController_withDelegate_withRemoteList(ZRSTableView* table, TableChangeProtocol* delegate,
                                                          const RemoteList& remotes);
    void updateRemoteList(const RemoteList& remotes);
    // False while the stored remote list cannot be decoded: no enabled record
    // is disabled for naming a stream that list lacks.
    void setRemoteListReadable(bool readable) { remoteListReadable = readable; }
    // Capture channels listed: held to 1..64.
    void setChannelLimit(int32_t channels);
    platform::Bytes getDestinationsForExport() const;
    platform::Bytes getChannelDescriptionsForExport() const;
    // Labels first, then destinations; undecodable or absent bytes are
    // logged and keep the current list; fields the table would refuse are
    // refused (StoredRecordChecks). Saves without notifying.
    void importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinations,
                                             const std::optional<platform::Bytes>& descriptions);
    // Writes both lists and, when asked, tells the delegate.
    void saveDestinations_withNotification(const std::shared_ptr<OutgoingDestination>& destination, bool notify);
    // Re-reads the stored column widths and order of both tables.
    void reloadColumnState();
    // Feeds the 64 capture peaks to the listed meters.
    void updateSignalMeters(const float* peaks);

    // ---- Buttons ----------------------------------------------------------------
    void createDestination();
    void deleteDestination();
    void doubleClick();

    // ---- Edits of the destinations table (row, new value) ------------------------
    // The chosen remote stream; none: no item chosen.
    void remoteChanged(int row, const std::optional<QString>& name);
    void enableChanged(int row, bool on);
    void modeChanged(int row, const std::optional<QString>& text);
    void latencyChanged(int row, const std::optional<QString>& text);

    // ---- Send-channel list ----------------------------------------------------------
    void labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex& cell, int64_t row,
                                                                      int64_t column, bool shift, bool drag,
                                                                      bool mouseDown) override;
    // A send-channel check box of capture channel `channel` (0..63) turned
    // on or off: the selected destination's mask changes alone.
    void channelClicked(int channel, bool on);
    // The label of `row` edited to `text`; editing moves on to the next row.
    void labelChanged(int row, const std::optional<QString>& text);

    // ---- State ------------------------------------------------------------------
    const DestinationList& outgoingDestinations() const { return destinations; }
    const std::vector<std::string>& outgoingDescriptions() const { return labels; }
    const RemoteList& remotes() const { return remoteList; }
    TableChangeProtocol* delegate() const { return changeDelegate; }
    int32_t channelLimit() const { return limit; }
    int64_t dragRowReference() const { return anchorRow; }
    uint8_t dragMask(int row) const { return row >= 0 && row < kChannelCount ? marks[static_cast<size_t>(row)] : 0; }
    uint8_t dragType() const { return paintMark; }
    std::shared_ptr<OutgoingDestination> selectedDestination() const;

    // ---- Destinations table model ---------------------------------------------------
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int recordCount() const override { return static_cast<int>(destinations.size()); }
    void loadLists();
    // Shows every row again; an enabled destination whose remote is no
    // longer offered is disabled and saved.
    void reloadDestinationsTable();
    void reloadSendList();
    void tableViewSelectionDidChange();
    void tableView_sortDescriptorsDidChange();
    void clearMarks();
    void markRows(int64_t from, int64_t to, uint8_t mark);
    void editNextLabel(int row);

    platform::UserDefaults& defaults;

    TableChangeProtocol* changeDelegate = nullptr;
    RemoteList remoteList;
    bool remoteListReadable = true;
    int64_t anchorRow = 0;
    DestinationList destinations;
    std::vector<std::string> labels;
    int32_t limit = kChannelCount;
    std::array<uint8_t, kChannelCount> marks{};
    uint8_t paintMark = kMarkNone;
    // The last press in the send column, with a destination selected, began
    // marks that a release may commit.
    bool pressAccepted = false;
    QPointer<LabelTableView> sendTable;
    std::unique_ptr<SendChannelModel> sendModel;
    QPointer<TableColumnState> sendColumns;
};

} // namespace sorvel
