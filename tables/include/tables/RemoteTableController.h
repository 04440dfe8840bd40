#pragma once

// RemoteTableController: the Remotes table. It owns the list of remote
// stations the user edits (Remote records, in display order), is the table's
// model, applies the editing rules, stores the whole list under "Remotes"
// after every accepted edit and tells the application delegate
// (remotesHaveChanged) unless the save comes from sorting or an import.
//
// Rules:
// - A stream name is stored trimmed; at most one enabled row carries a name,
//   compared without regard to case. Naming a row like an enabled one
//   disables the edited row silently; enabling a row whose name an enabled
//   row carries asks first ("Duplicate Remote Already Enabled") and on "Yes"
//   disables the other row.
// - An edit that leaves a value as it was saves nothing. An empty port text,
//   one that does not start with a number or a number outside 1..65535 means
//   the default port 20102, which the port cell shows as an empty text. A
//   name, host or password longer than StoredRecordChecks::kMaxTextBytes is
//   refused (logged; the cell shows the stored value).
// - No row can be added while a row has no stream name ("Incomplete Entry");
//   a new row is saved only by its first edit. Deletion asks first and takes
//   the row selected when the question is answered.
// - Sorting by the enabled column puts enabled rows first, then orders by
//   name (case-insensitive, numbers by value), whatever the direction; the
//   stream-name column sorts by name in the chosen direction.
//
// The live columns (status, link latency, traffic, loss, jitter) show the
// engine's reports: statistics at once, status and latency only when no text
// edit runs and 8 s have passed since the last one started, so that a row
// does not jump under the user's typing. A reload paints status and latency
// from the records at once and empties the statistics.
//
// Columns by identifier: "remote", "enabled", "encryption", "host", "port",
// "password" (shown hidden), "status", "linklatency", "txmbps", "rxmbps",
// "percentlost", "jitter".
//
// Thread safety: main thread only. Ownership: owns its records; the table
// view, delegate, alert presenter, defaults and clock are borrowed and must
// outlive it. Times are monotonic seconds of the injected clock.

#include "tables/TableSorting.h"
#include "tables/TableTextEditingDelegate.h"

#include "engine/AudioDelegateProtocol.h"

#include "platform/Clock.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <QAbstractTableModel>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

class AlertSheetPresenter;
class Remote;
class TableChangeProtocol;
class TableColumnState;
class ZRSTableView;

class RemoteTableController : public QAbstractTableModel, public TableTextEditingDelegate {
    Q_OBJECT

public:
    static constexpr const char* kRemotesKey = "Remotes";
    static constexpr const char* kAutosaveName = "remoteTable";
    static constexpr double kEditorHoldSeconds = 8.0;
    static constexpr double kStatisticsWindowSeconds = 2.0;

    // `init`: loads "Remotes" (an undecodable list is logged and the table
    // starts empty; refused fields, see StoredRecordChecks, are stored again).
    RemoteTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts,
                          const platform::Clock& clock = platform::MonotonicClock::shared(),
                          QObject* parent = nullptr);
    ~RemoteTableController() override;

    // Wires the table (this becomes its model; header clicks sort) and the
    // delegate, which may be absent, and reloads the table.
    void initializeController_withDelegate(ZRSTableView* tableView, TableChangeProtocol* delegate);
    // Reloads every row from the records: status and latency painted at
    // once, statistics emptied. The selected record stays selected wherever
    // its row is now.
    void reloadTable();
    // Re-reads the stored column widths and order.
    void reloadColumnState();

    // The whole list as a keyed archive (configuration save).
    platform::Bytes getRemotesForExport() const;
    // Replaces the list from a keyed archive, reloads and saves without
    // notifying. An undecodable or absent archive is logged and the current
    // list kept (and saved again). Fields the table would refuse are refused
    // (StoredRecordChecks).
    void importRemotes(const std::optional<platform::Bytes>& archive);
    // Stores the list under "Remotes" and, when `notify` and a delegate is
    // set, calls remotesHaveChanged(remote).
    void saveRemotes_withNotification(const std::shared_ptr<Remote>& remote, bool notify);

    // ---- Cell edits (row of the edited cell, its new text or state) -----------
    // A row outside the list, or any edit before the table is wired, does nothing.
    void remoteChanged(int row, const QString& text);
    void hostChanged(int row, const QString& text);
    void portChanged(int row, const QString& text);
    void passwordChanged(int row, const QString& text);
    void encryptionChanged(int row, bool on);
    void enableChanged(int row, bool on);

    // ---- Buttons of the tab ---------------------------------------------------
    void createRemote();
    void deleteRemote();

    // ---- Sorting --------------------------------------------------------------
    // The fixed order of a sort by the enabled column.
    static const std::vector<SortDescriptor>& enableSortDescriptors();
    // The table's sort changed to `descriptors` (first key first): reorders
    // the list, saves without notifying and reloads.
    void tableView_sortDescriptorsDidChange(const std::vector<SortDescriptor>& descriptors);
    const std::vector<SortDescriptor>& sortDescriptors() const { return tableSortDescriptors; }

    // ---- Editing hold ---------------------------------------------------------
    void editorStarted() override;
    void control_textShouldBeginEditing(QWidget* control) override;
    void control_textShouldEndEditing(QWidget* control) override;
    bool activelyEditing() const { return editing; }
    bool needsReload() const { return statusNotShown; }
    double lastEditorTime() const { return lastEditorTimeSeconds; }

    // ---- Engine reports (every 2 s per live remote) ---------------------------
    // Keeps status (0 no answer, 1 answers from another address, 2 from the
    // resolved one) and latency (ms) in the matching enabled rows; resets
    // disabled rows to status 0; paints when the editing hold allows.
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                         int32_t status, double latencyMilliseconds);
    // Paints traffic (Mbit/s over the 2-second window), loss (%) and jitter
    // (ms) in every row of that name (ignoring case) and enabled flag.
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds);

    // Keeps what stops the link of the matching enabled rows from carrying
    // audio, shown by their status cells (an error image for a refused link,
    // the reason as the cell's tool tip). Comes just before the status report,
    // which paints it.
    void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                   LinkProblem problem);

    // What a status cell shows for `remote`: the link image and the shield.
    struct StatusCell {
        QString image;
        QString shield;   // empty: none
        QString toolTip;  // why the link carries no audio; empty: nothing known
    };
    static StatusCell setStatusCellView_forRemote(const Remote& remote);
    // The same, with what the engine last said stops the link.
    static StatusCell statusCellView(const Remote& remote, LinkProblem problem);
    // What a latency cell shows: "12.3 ms", or "Unknown" for status 0.
    static QString setLinkLatencyCellView_withStatus_withLatency(int32_t status, double latencyMilliseconds);

    const std::vector<std::shared_ptr<Remote>>& remotes() const { return remoteList; }
    ZRSTableView* remoteTableView() const;

    // ---- Model ----------------------------------------------------------------
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // What the live cells of a row show at the moment.
    struct LiveCells {
        StatusCell status;
        QString linkLatency;
        QString transmit;
        QString receive;
        QString lost;
        QString jitter;
    };

    void loadRemotes();
    void paintStatusAndLatency(size_t row);
    LinkProblem linkProblemOf(const Remote& remote) const;
    void cellChanged(size_t row, const char* identifier);
    int rowOf(const std::shared_ptr<Remote>& remote) const;
    int selectedRow() const;
    bool rowInList(int row) const;
    void showSheet(const QString& title, const QString& text, const QStringList& buttons,
                   std::function<void(int)> answer);
    void headerClicked(int column);
    void answerDuplicate(int button, const std::shared_ptr<Remote>& remote, const std::shared_ptr<Remote>& other);
    void answerDelete(int button);

    platform::UserDefaults& defaults;
    AlertSheetPresenter& alerts;
    const platform::Clock& clock;

    bool editing = false;           // activelyEditing
    bool statusNotShown = false;    // needsReload
    double lastEditorTimeSeconds = 0;
    TableChangeProtocol* delegate = nullptr;
    std::vector<SortDescriptor> tableSortDescriptors;
    std::vector<std::shared_ptr<Remote>> remoteList;
    std::vector<LiveCells> liveCells;   // one per record, rebuilt by every reload
    // The last link problem reported per stream name (upper-cased), kept
    // across reloads; the next report corrects a renamed row.
    std::map<std::string, LinkProblem> linkProblems;
    // The record the user selected last; a reload selects its row again.
    std::shared_ptr<Remote> selectedRemote;
    bool reloading = false;   // the reset's own selection changes are not the user's
    QPointer<ZRSTableView> table;
    TableColumnState* columnState = nullptr;   // owned by the table's header
};

} // namespace sorvel
