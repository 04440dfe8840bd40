/*
 * Keeps the list of remotes, shows it as an editable table, and stores it in the user defaults
 * after changes. Edits arrive through setData(), go to one handler per column, and end in
 * saveRemotes_withNotification(), which writes the list and can tell the delegate. Engine reports
 * take another path: they update the remotes and the cached texts and images in liveCells, which
 * data() reads. liveCells runs parallel to remoteList, so code that adds, removes or reorders
 * remotes must call reloadTable() afterwards. Status painting waits while the user is editing.
 */
#include "tables/RemoteTableController.h"

#include "tables/AlertSheetPresenter.h"
#include "tables/StoredRecordChecks.h"
#include "tables/TableCell.h"
#include "tables/TableChangeProtocol.h"
#include "tables/TableColumnState.h"
#include "tables/TableImages.h"
#include "tables/ZRSTableView.h"

#include "LocalizedText.h"

#include "engine/Remote.h"

#include "platform/HostResolution.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include <exception>
#include <iterator>

namespace sorvel {

namespace {

using TableCell::Kind;

// The values are model column numbers and index kColumns, so both must keep the same order.
// Position also carries meaning: columns before StatusColumn are editable, those from
// LinkLatencyColumn on are right-aligned, and TransmitColumn to JitterColumn are repainted as one
// range.
enum Column : int {
    RemoteColumn,
    EnabledColumn,
    EncryptionColumn,
    HostColumn,
    PortColumn,
    PasswordColumn,
    StatusColumn,
    LinkLatencyColumn,
    TransmitColumn,
    ReceiveColumn,
    LostColumn,
    JitterColumn,
};

// The identifier names the column independently of its position and title: headerData() hands it
// out and cellChanged() looks columns up by it.
struct ColumnDefinition {
    const char* identifier;
    const char* title;
    Kind kind;
    const char* sortKey;   // nullptr: the column does not sort
};

// These keys link the header to the sorting: a click puts the column's key in a descriptor, and
// compareRemotes() picks the comparison by it.
constexpr const char* kRemoteStreamKey = "remoteStream";
constexpr const char* kIsEnabledKey = "isEnabled";

constexpr ColumnDefinition kColumns[] = {
    {"remote", "Remote Stream", Kind::Text, kRemoteStreamKey},
    {"enabled", "Enabled", Kind::CheckBox, kIsEnabledKey},
    {"encryption", "Encryption", Kind::CheckBox, nullptr},
    {"host", "Host", Kind::Text, nullptr},
    {"port", "Port", Kind::Text, nullptr},
    {"password", "Password", Kind::SecureText, nullptr},
    {"status", "Status", Kind::TwoImage, nullptr},
    {"linklatency", "Link Latency", Kind::Plain, nullptr},
    {"txmbps", "Tx Mbit/s", Kind::Plain, nullptr},
    {"rxmbps", "Rx Mbit/s", Kind::Plain, nullptr},
    {"percentlost", "Lost %", Kind::Plain, nullptr},
    {"jitter", "Jitter ms", Kind::Plain, nullptr},
};
constexpr int kColumnCount = int(std::size(kColumns));

// Typed names, hosts and passwords pass through here, so surrounding spaces and line ends are not
// stored from an edit.
std::string trimmed(const QString& text)
{
    return platform::trimWhitespaceAndNewlines(text.toStdString());
}

// Returns a negative, zero or positive order for one key. For the enabled key, an enabled remote
// comes before a disabled one: enabled against disabled gives -1. An unknown key gives 0, which
// treats the two as equal.
int compareRemotes(const std::string& key, const std::shared_ptr<Remote>& a, const std::shared_ptr<Remote>& b)
{
    if (key == kRemoteStreamKey)
        return compareNaturally(a->remoteStream(), b->remoteStream());
    if (key == kIsEnabledKey)
        return a->isEnabled() == b->isEnabled() ? 0 : (a->isEnabled() ? -1 : 1);
    return 0;
}

} // namespace

// The list is loaded before any table is attached, so it can be exported or saved without one.
RemoteTableController::RemoteTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts,
                                             const platform::Clock& clock, QObject* parent)
    : QAbstractTableModel(parent), defaults(defaults), alerts(alerts), clock(clock)
{
    loadRemotes();
}

RemoteTableController::~RemoteTableController()
{
    // A table that outlives its controller shows nothing rather than a
    // model being destroyed.
    if (table)
        table->setModel(nullptr);
}

// Fills the list from the defaults; without a stored entry it stays empty. An archive that can't
// be decoded is logged and also leaves the list empty.
void RemoteTableController::loadRemotes()
{
    remoteList.clear();
    if (const auto archive = defaults.dataForKey(kRemotesKey)) {
        try {
            remoteList = platform::unarchiveRecords<Remote>(*archive);
            // Stored again when a value was refused, so that the engine and
            // the application delegate read what the table shows.
            if (StoredRecordChecks::keepValidRemotes(remoteList, kRemotesKey) > 0)
                defaults.setData(platform::archiveRecords<Remote>(remoteList), kRemotesKey);
        } catch (const std::exception& error) {
            platform::logFormat("Can't load remote defaults, exception %s", error.what());
            // Called before the list is cleared, because the next save writes under the same key
            // and would replace the unreadable entry.
            defaults.keepBeforeReplacing(kRemotesKey);
            remoteList.clear();
        }
    }
    // Keeps one live cell record per remote, whichever way the load ended, since data() indexes
    // both lists with the same row.
    liveCells.assign(remoteList.size(), LiveCells {});
}

// Attaches the table and the delegate, and may be called again with another table or with null.
// The header of the previous table is disconnected first, so its clicks no longer sort the list.
void RemoteTableController::initializeController_withDelegate(ZRSTableView* tableView, TableChangeProtocol* newDelegate)
{
    if (table) {
        disconnect(table->horizontalHeader(), nullptr, this, nullptr);
        delete columnState;
        columnState = nullptr;
    }
    table = tableView;
    delegate = newDelegate;
    if (table) {
        QHeaderView* header = table->horizontalHeader();
        // The model has to be set before the selection connection below, since setModel() is what
        // gives the view its selection model.
        table->setModel(this);
        header->setSectionsClickable(true);
        header->setSortIndicatorShown(true);
        // Section -1 means no column carries the indicator: no sort has been chosen yet, and the
        // rows are in stored order.
        header->setSortIndicator(-1, Qt::AscendingOrder);
        table->fitColumns({{"remote", ColumnFit::streamName(), Kind::Text, true},
                           {"enabled", {}, Kind::CheckBox, true},
                           {"encryption", {}, Kind::CheckBox},
                           {"host", QStringLiteral("studio.example.net"), Kind::Text},
                           {"port", QStringLiteral("20102"), Kind::Text},
                           {"password", ColumnFit::password(), Kind::SecureText},
                           {"status", {}, Kind::TwoImage},
                           {"linklatency", QStringLiteral("999.9 ms"), Kind::Plain},
                           {"txmbps", QStringLiteral("99.999"), Kind::Plain},
                           {"rxmbps", QStringLiteral("99.999"), Kind::Plain},
                           {"percentlost", QStringLiteral("100.00"), Kind::Plain},
                           {"jitter", QStringLiteral("999.99"), Kind::Plain}});
        connect(header, &QHeaderView::sectionClicked, this, &RemoteTableController::headerClicked);
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            // reloadTable() restores the selection itself. Reacting to the changes it causes could
            // lose the remote that it is about to select again.
            if (reloading)
                return;
            const int row = selectedRow();
            // The remote is remembered by pointer, not by row, so it can be found again after a
            // sort has moved it.
            selectedRemote = row >= 0 ? remoteList[size_t(row)] : nullptr;
        });
        columnState = new TableColumnState(*header, defaults, QString::fromLatin1(kAutosaveName));
        // Comes after fitColumns(), so that stored column state is applied over the fitted widths.
        columnState->restore();
    }
    reloadTable();
}

ZRSTableView* RemoteTableController::remoteTableView() const
{
    return table;
}

// Applies the stored column state again to the table now attached; without a table there is
// nothing to restore.
void RemoteTableController::reloadColumnState()
{
    if (columnState)
        columnState->restore();
}

// Rebuilds the view after the list has changed in length, order or content. Status and latency are
// computed from each remote, while the traffic cells return to their initial values until the next
// statistics report. The selected remote is looked up by pointer and selected again at its new
// row.
void RemoteTableController::reloadTable()
{
    reloading = true;
    beginResetModel();
    liveCells.assign(remoteList.size(), LiveCells {});
    for (size_t row = 0; row < remoteList.size(); ++row) {
        liveCells[row].status = statusCellView(*remoteList[row], linkProblemOf(*remoteList[row]));
        liveCells[row].linkLatency = setLinkLatencyCellView_withStatus_withLatency(
            remoteList[row]->connectionStatus(), remoteList[row]->calculatedLatency());
    }
    endResetModel();
    // The reset drops the view's selection: the selected record is selected
    // again wherever a sort moved it; a deleted or replaced one is gone.
    const int row = selectedRemote ? rowOf(selectedRemote) : -1;
    if (table && row >= 0)
        table->selectRow(row);
    reloading = false;
    // Letting go of the pointer here keeps a deleted or replaced remote from being held alive by
    // the selection.
    if (row < 0)
        selectedRemote = nullptr;
}

// The same encoding as the stored entry, so importRemotes() can read the result back.
platform::Bytes RemoteTableController::getRemotesForExport() const
{
    return platform::archiveRecords<Remote>(remoteList);
}

void RemoteTableController::importRemotes(const std::optional<platform::Bytes>& archive)
{
    // A configuration without the entry keeps the list, as an undecodable
    // entry does: a restore never loses remotes it did not bring.
    if (!archive) {
        platform::logLine("Can't restore remotes from import, exception no archive in the configuration");
    } else {
        try {
            // Decoded into a local list first: if decoding or checking throws, remoteList still
            // holds the old remotes.
            auto decoded = platform::unarchiveRecords<Remote>(*archive);
            StoredRecordChecks::keepValidRemotes(decoded, kRemotesKey);
            remoteList = std::move(decoded);
        } catch (const std::exception& error) {
            platform::logFormat("Can't restore remotes from import, exception %s", error.what());
        }
    }
    // Runs after a failed import as well. The table and the stored entry are then written again
    // from the list that was kept.
    reloadTable();
    // The delegate is not told about an import from here.
    saveRemotes_withNotification(nullptr, false);
}

// Stores the whole list, whichever remote changed. The write comes before the delegate call, so a
// delegate that reads the defaults finds the new list. Pass false for notify when no listener
// needs to react, as sorting does.
void RemoteTableController::saveRemotes_withNotification(const std::shared_ptr<Remote>& remote, bool notify)
{
    defaults.setData(platform::archiveRecords<Remote>(remoteList), kRemotesKey);
    defaults.synchronize();
    if (delegate && notify)
        delegate->remotesHaveChanged(remote);
}

// ---- Cell edits -------------------------------------------------------------------

bool RemoteTableController::rowInList(int row) const
{
    // Edits count only while a table is attached, and a row must lie within the current list.
    return table && row >= 0 && row < int(remoteList.size());
}

// Makes the view read one cell again. It is used after accepted edits and also after refused ones,
// where it brings back the stored value in place of the typed text. An unknown identifier does
// nothing.
void RemoteTableController::cellChanged(size_t row, const char* identifier)
{
    for (int column = 0; column < kColumnCount; ++column) {
        if (qstrcmp(kColumns[column].identifier, identifier) == 0) {
            const QModelIndex cell = index(int(row), column);
            emit dataChanged(cell, cell);
            return;
        }
    }
}

// Renames a remote. The comparison with the old name is exact, so changing only the case counts as
// a change, while the search for namesakes ignores case.
void RemoteTableController::remoteChanged(int row, const QString& text)
{
    if (!rowInList(row))
        return;
    const std::shared_ptr<Remote>& remote = remoteList[size_t(row)];
    const std::string name = trimmed(text);
    if (name == remote->remoteStream())
        return;
    // A text beyond the bound is refused whole rather than cut. The log call gets its size and not
    // the text itself.
    if (!StoredRecordChecks::fitsTextBound(name)) {
        StoredRecordChecks::logTypedTextRefused(kRemotesKey, row, "remoteStream", name.size());
        cellChanged(size_t(row), "remote");
        return;
    }
    for (size_t other = 0; other < remoteList.size(); ++other) {
        if (other == size_t(row))
            continue;
        // Two enabled remotes must not share a name. Example: renaming a remote to "studio a"
        // while "Studio A" is enabled switches the renamed one off and leaves the other running.
        // No question is asked here, unlike in enableChanged().
        if (remoteList[other]->isEnabled() && platform::equalsIgnoringCase(remoteList[other]->remoteStream(), name)) {
            remote->setIsEnabled(false);
            cellChanged(size_t(row), "enabled");
            break;
        }
    }
    remote->setRemoteStream(name);
    cellChanged(size_t(row), "remote");
    // One save covers both the new name and a possible switch to disabled, so the delegate is
    // notified once.
    saveRemotes_withNotification(nullptr, true);
}

void RemoteTableController::hostChanged(int row, const QString& text)
{
    if (!rowInList(row))
        return;
    const std::shared_ptr<Remote>& remote = remoteList[size_t(row)];
    // A missing host counts as empty text, so leaving the cell empty does not turn it into a
    // stored empty string.
    const std::string stored = remote->hostName().value_or(std::string());
    const std::string host = trimmed(text);
    // Neither the text as typed nor as stored differs: the value is unchanged.
    if (text.toStdString() == stored || host == stored)
        return;
    if (!StoredRecordChecks::fitsTextBound(host)) {
        StoredRecordChecks::logTypedTextRefused(kRemotesKey, row, "hostName", host.size());
        cellChanged(size_t(row), "host");
        return;
    }
    remote->setHostName(host);
    cellChanged(size_t(row), "host");
    saveRemotes_withNotification(nullptr, true);
}

// Follows the same steps as hostChanged(): a missing password counts as empty, an unchanged text
// is not saved, and a text that is too long is refused with only its size passed to the log.
void RemoteTableController::passwordChanged(int row, const QString& text)
{
    if (!rowInList(row))
        return;
    const std::shared_ptr<Remote>& remote = remoteList[size_t(row)];
    const std::string stored = remote->password().value_or(std::string());
    const std::string password = trimmed(text);
    if (text.toStdString() == stored || password == stored)
        return;
    if (!StoredRecordChecks::fitsTextBound(password)) {
        StoredRecordChecks::logTypedTextRefused(kRemotesKey, row, "password", password.size());
        cellChanged(size_t(row), "password");
        return;
    }
    remote->setPassword(password);
    cellChanged(size_t(row), "password");
    saveRemotes_withNotification(nullptr, true);
}

// Example: 70000 is no valid port, so the default is stored instead. The comparison comes after
// this replacement, so clearing a cell that already has the default saves nothing.
void RemoteTableController::portChanged(int row, const QString& text)
{
    if (!rowInList(row))
        return;
    const std::shared_ptr<Remote>& remote = remoteList[size_t(row)];
    int32_t port = platform::leadingInt(text.toStdString());
    // No text (0) means the default port, and so does a number no UDP port
    // can be, as in the General panel.
    if (!platform::isValidPortNumber(port))
        port = Remote::kDefaultPortNumber;
    if (port == remote->portNumber())
        return;
    remote->setPortNumber(port);
    cellChanged(size_t(row), "port");
    saveRemotes_withNotification(nullptr, true);
}

// Only a real change is saved, so the delegate hears nothing when the box is set to the state it
// already has.
void RemoteTableController::encryptionChanged(int row, bool on)
{
    if (!rowInList(row))
        return;
    const std::shared_ptr<Remote>& remote = remoteList[size_t(row)];
    if (on == remote->enableEncryption())
        return;
    remote->setEnableEncryption(on);
    cellChanged(size_t(row), "encryption");
    saveRemotes_withNotification(nullptr, true);
}

void RemoteTableController::enableChanged(int row, bool on)
{
    if (!rowInList(row))
        return;
    // A copy of the pointer, not a reference into the list: the answer to the question below may
    // come after the list has been sorted or shortened.
    const std::shared_ptr<Remote> remote = remoteList[size_t(row)];
    if (on == remote->isEnabled())
        return;
    // Only switching on can create a clash of names. Switching off goes straight to the save.
    if (on) {
        for (size_t other = 0; other < remoteList.size(); ++other) {
            // Skips the remote itself, disabled remotes and those with another name. What is left
            // is an enabled namesake, with case ignored as in the rename check.
            if (other == size_t(row) || !remoteList[other]->isEnabled()
                || !platform::equalsIgnoringCase(remoteList[other]->remoteStream(), remote->remoteStream()))
                continue;
            // The box goes back to off until the user confirms.
            cellChanged(size_t(row), "enabled");
            const QString name = QString::fromStdString(remote->remoteStream());
            // Held by the answer as a shared pointer, so the namesake still exists when the answer
            // comes, even if it was deleted from the list.
            const std::shared_ptr<Remote> namesake = remoteList[other];
            showSheet(localizedText("Duplicate Remote Already Enabled"),
                      formattedText(localizedText("Another remote named '%@' is already enabled.\n\nDo you wish to "
                                                  "enable this remote?\n\nThe other remote named '%@' will be "
                                                  "automatically disabled"),
                                    {name, name}),
                      {localizedText("No"), localizedText("Yes")},
                      [this, remote, namesake](int button) { answerDuplicate(button, remote, namesake); });
            // Nothing has changed yet: the remote is still disabled and nothing is saved.
            // answerDuplicate() completes the change if the user agrees.
            return;
        }
    }
    remote->setIsEnabled(on);
    cellChanged(size_t(row), "enabled");
    saveRemotes_withNotification(nullptr, true);
}

void RemoteTableController::answerDuplicate(int button, const std::shared_ptr<Remote>& remote,
                                            const std::shared_ptr<Remote>& other)
{
    // The rows may have moved or gone while the question was open.
    const int row = rowOf(remote);
    // Button numbers follow the order of the titles given to showSheet(), so 0 is No and 1 is Yes.
    // A remote that was deleted while the question was open stays as it is.
    if (button != 1 || row < 0)
        return;
    remote->setIsEnabled(true);
    cellChanged(size_t(row), "enabled");
    other->setIsEnabled(false);
    // The namesake may have left the list in the meantime; then it has no cell to repaint.
    if (const int otherRow = rowOf(other); otherRow >= 0)
        cellChanged(size_t(otherRow), "enabled");
    // Saved after both remotes have changed, so the stored list does not have the two enabled
    // together.
    saveRemotes_withNotification(nullptr, true);
}

// ---- Buttons ----------------------------------------------------------------------

void RemoteTableController::createRemote()
{
    if (!table)
        return;
    // A new row starts empty, so this check allows one incomplete remote at a time. The user must
    // complete it or delete it before adding another.
    for (const auto& remote : remoteList) {
        if (!remote->isValid()) {
            showSheet(localizedText("Incomplete Entry"),
                      localizedText("You must specify either a valid remote name or a valid hostname before adding "
                                "new entries"),
                      {localizedText("OK")}, [](int) {});
            return;
        }
    }
    remoteList.push_back(std::make_shared<Remote>());
    // Must run before the row is selected and edited, because the view learns of the new row only
    // through the reset. The new remote is not saved here; the next save of the list includes it.
    reloadTable();
    const int row = int(remoteList.size()) - 1;
    table->selectRow(row);
    // The column shown first, which may not be column 0 of the model if the user has moved
    // columns.
    const int firstColumn = table->horizontalHeader()->logicalIndex(0);
    table->editCell(index(row, firstColumn));
}

// Only asks. The removal itself happens in answerDelete() after a Yes, and nothing is asked
// without a selected row.
void RemoteTableController::deleteRemote()
{
    if (!table || selectedRow() < 0)
        return;
    showSheet(localizedText("Delete Entry"),
              localizedText("Are you sure you want to delete the selected remote?\n\nAll connections associated with "
                        "this remote will be automatically disabled"),
              {localizedText("No"), localizedText("Yes")}, [this](int button) { answerDelete(button); });
}

void RemoteTableController::answerDelete(int button)
{
    // The selection at the time of the answer counts.
    const int row = selectedRow();
    if (button != 1 || row < 0)
        return;
    // The reload follows at once, so that liveCells is brought back to the same length as the list
    // before the delegate is notified.
    remoteList.erase(remoteList.begin() + row);
    reloadTable();
    saveRemotes_withNotification(nullptr, true);
}

// Returns -1 for no table, no selection, or a selected row beyond the end of the list. Callers can
// therefore index remoteList with any result that isn't negative.
int RemoteTableController::selectedRow() const
{
    if (!table || !table->selectionModel())
        return -1;
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty() || rows.first().row() >= int(remoteList.size()))
        return -1;
    return rows.first().row();
}

// Compares pointers, not names, because several remotes may have the same name. Returns -1 for a
// remote that is no longer listed.
int RemoteTableController::rowOf(const std::shared_ptr<Remote>& remote) const
{
    for (size_t row = 0; row < remoteList.size(); ++row)
        if (remoteList[row] == remote)
            return int(row);
    return -1;
}

// Shows a question or notice over the table's window, or without a window when no table is
// attached. The answer callback gets the number of the pressed button, counted from 0 in the order
// of the list.
void RemoteTableController::showSheet(const QString& title, const QString& text, const QStringList& buttons,
                                      std::function<void(int)> answer)
{
    // The answer callbacks capture the controller as a plain pointer. This guarded pointer turns
    // null when the controller is destroyed, and the answer is then not run.
    QPointer<RemoteTableController> self(this);
    QWidget* window = table ? table->window() : nullptr;
    alerts.beginSheet(window, AlertSheet {title, text, buttons}, [self, answer = std::move(answer)](int button) {
        if (!self)
            return;
        // The application comes to the front before the answer is handled.
        if (self->table && self->table->window()) {
            self->table->window()->raise();
            self->table->window()->activateWindow();
        }
        answer(button);
    });
}

// ---- Sorting ----------------------------------------------------------------------

const std::vector<SortDescriptor>& RemoteTableController::enableSortDescriptors()
{
    // The fixed order for the enabled column: enabled remotes first, then by name. Being static,
    // the list outlives the call, and callers can keep a reference to it.
    static const std::vector<SortDescriptor> descriptors {{kIsEnabledKey, true}, {kRemoteStreamKey, true}};
    return descriptors;
}

// Turns a header click into a sort. Qt moves the indicator before it emits the click, which has
// two effects: the direction read below is already the new one, and a click on a column that can't
// be sorted has to be undone.
void RemoteTableController::headerClicked(int column)
{
    QHeaderView* header = table ? table->horizontalHeader() : nullptr;
    if (!header || column < 0 || column >= kColumnCount)
        return;
    if (!kColumns[column].sortKey) {
        // Not a sortable column: the indicator stays where the sort is.
        const QSignalBlocker blocker(header);
        // Before the first sort there is no column to go back to, so the indicator is removed.
        // Otherwise it returns to the column whose key leads the current sort, with that sort's
        // direction.
        if (tableSortDescriptors.empty()) {
            header->setSortIndicator(-1, Qt::AscendingOrder);
        } else {
            for (int sorted = 0; sorted < kColumnCount; ++sorted)
                if (kColumns[sorted].sortKey && tableSortDescriptors.front().key == kColumns[sorted].sortKey)
                    header->setSortIndicator(sorted, tableSortDescriptors.front().ascending ? Qt::AscendingOrder
                                                                                           : Qt::DescendingOrder);
        }
        return;
    }
    // The clicked column becomes the first sort key, and the previous descriptors are passed along
    // with it.
    const SortDescriptor clicked {kColumns[column].sortKey, header->sortIndicatorOrder() == Qt::AscendingOrder};
    tableView_sortDescriptorsDidChange(withPrimaryDescriptor(clicked, tableSortDescriptors));
}

// Sorts the list itself, not just the view, so the new order is stored and is there again after
// the next load. An empty list of descriptors leaves the order alone.
void RemoteTableController::tableView_sortDescriptorsDidChange(const std::vector<SortDescriptor>& descriptors)
{
    if (!table || descriptors.empty())
        return;
    // Keeps what was clicked, not the order applied below. The header can thus show descending for
    // the enabled column while enabled remotes still come first.
    tableSortDescriptors = descriptors;
    const std::vector<SortDescriptor>& order =
        descriptors.front().key == kIsEnabledKey ? enableSortDescriptors() : descriptors;
    sortByDescriptors<std::shared_ptr<Remote>>(remoteList, order, compareRemotes);
    // Saved without a notification, since only the order has changed and no remote has.
    saveRemotes_withNotification(nullptr, false);
    // Refills the live cells for the new row order and selects the same remote again at its new
    // place.
    reloadTable();
}

// ---- Editing hold -----------------------------------------------------------------

void RemoteTableController::editorStarted()
{
    // Starts the time-based part of the editing hold, which delays status painting for
    // kEditorHoldSeconds from this moment.
    lastEditorTimeSeconds = clock.now();
}

void RemoteTableController::control_textShouldBeginEditing(QWidget*)
{
    // This part of the hold has no time limit: status painting waits until the matching end call
    // clears the flag.
    editing = true;
}

void RemoteTableController::control_textShouldEndEditing(QWidget*)
{
    editing = false;
}

// ---- Engine reports ---------------------------------------------------------------

void RemoteTableController::remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream,
                                                                            bool enabled, int32_t status,
                                                                            double latencyMilliseconds)
{
    // Without a table the report is dropped, and the remotes keep their earlier status and
    // latency.
    if (!table)
        return;
    for (const auto& remote : remoteList) {
        if (remote->isEnabled()) {
            // A report applies to every enabled remote with this name, ignoring case. A report
            // marked as not enabled changes no enabled remote.
            if (!enabled || !platform::equalsIgnoringCase(remote->remoteStream(), remoteStream))
                continue;
            // The engine may report the same status again and again. Only a change is logged and
            // marks the table for painting.
            if (remote->connectionStatus() != status) {
                platform::logFormat("Setting remote connection status to %d", status);
                remote->setConnectionStatus(status);
                statusNotShown = true;
            }
            if (remote->calculatedLatency() != latencyMilliseconds) {
                remote->setCalculatedLatency(latencyMilliseconds);
                statusNotShown = true;
            }
        } else if (remote->connectionStatus() != 0) {
            // A disabled remote goes back to status 0 on any report, whatever name the report
            // carries, so an old connection status doesn't stay on its row.
            remote->setConnectionStatus(0);
            statusNotShown = true;
        }
    }
    // The remotes are already up to date here; only the painting waits. statusNotShown stays set
    // during the hold, so the first report after it paints the changes even if it brings nothing
    // new.
    if (!statusNotShown || editing || clock.now() - lastEditorTimeSeconds < kEditorHoldSeconds)
        return;
    // Every row is painted once the hold ends, not only the first: changes of
    // several rows may have waited for it.
    for (size_t row = 0; row < remoteList.size(); ++row)
        paintStatusAndLatency(row);
    statusNotShown = false;
}

// Records a link problem by name, not by row, so it survives sorting and applies to each remote
// with that name. A repeated report of the same problem causes no painting.
void RemoteTableController::remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                                      LinkProblem problem)
{
    if (!table || !enabled)
        return;
    // The name is put in upper case as the key, and linkProblemOf() must do the same for its
    // lookup to find the entry.
    LinkProblem& kept = linkProblems[platform::uppercaseFull(remoteStream)];
    if (kept == problem)
        return;
    kept = problem;
    // Painted by the status report that follows, under the same editing hold.
    statusNotShown = true;
}

// Uses find() so that a lookup adds no entry. A name without a report counts as having no problem.
LinkProblem RemoteTableController::linkProblemOf(const Remote& remote) const
{
    const auto found = linkProblems.find(platform::uppercaseFull(remote.remoteStream()));
    return found == linkProblems.end() ? LinkProblem::None : found->second;
}

// Computes both cells again and compares them with what is shown. The view is told only about
// cells that differ, so an unchanged row costs no repaint.
void RemoteTableController::paintStatusAndLatency(size_t row)
{
    const Remote& remote = *remoteList[row];
    LiveCells& cells = liveCells[row];
    const StatusCell status = statusCellView(remote, linkProblemOf(remote));
    const QString latency =
        setLinkLatencyCellView_withStatus_withLatency(remote.connectionStatus(), remote.calculatedLatency());
    // All three parts are compared because a problem can change the tooltip alone, with the images
    // staying the same.
    if (status.image != cells.status.image || status.shield != cells.status.shield
        || status.toolTip != cells.status.toolTip) {
        cells.status = status;
        emit dataChanged(index(int(row), StatusColumn), index(int(row), StatusColumn));
    }
    if (latency != cells.linkLatency) {
        cells.linkLatency = latency;
        emit dataChanged(index(int(row), LinkLatencyColumn), index(int(row), LinkLatencyColumn));
    }
}

// Writes the traffic figures of one report into the matching rows. Unlike the status cells, they
// are painted at once, even during the editing hold.
void RemoteTableController::updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
    const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes, int32_t incomingPackets,
    int32_t incomingLost, double incomingJitterSeconds)
{
    if (!table)
        return;
    // In floating point: eight times a large byte count overflows 32 bits.
    const double transmitMbps = double(transmitBytes) * 8.0 / 1000000.0 / kStatisticsWindowSeconds;
    // Example: 1,250,000 bytes are 10,000,000 bits, or 10 Mbit, which is then divided by the
    // length of the window to give a rate per second.
    const double receiveMbps = double(receiveBytes) * 8.0 / 1000000.0 / kStatisticsWindowSeconds;
    // Example: 3 lost out of 200 packets shows "1.50". With no packets the share has no meaning,
    // and the fixed text avoids a division by zero.
    const QString lost = incomingPackets != 0
                             ? QString::asprintf("%.2f", 100.0 * double(incomingLost) / double(incomingPackets))
                             : QStringLiteral("0.00");
    for (size_t row = 0; row < remoteList.size(); ++row) {
        const Remote& remote = *remoteList[row];
        // The enabled state must match as well as the name, so figures for an enabled remote don't
        // appear on a disabled namesake.
        if (remote.isEnabled() != enabled || !platform::equalsIgnoringCase(remote.remoteStream(), remoteStream))
            continue;
        LiveCells& cells = liveCells[row];
        cells.transmit = QString::asprintf("%.3f", transmitMbps);
        cells.receive = QString::asprintf("%.3f", receiveMbps);
        cells.lost = lost;
        // Jitter arrives in seconds and is shown in milliseconds: 0.0125 becomes "12.50".
        cells.jitter = QString::asprintf("%.2f", incomingJitterSeconds * 1000.0);
        // A single signal covers the four cells, which works because their columns are next to
        // each other in the enum.
        emit dataChanged(index(int(row), TransmitColumn), index(int(row), JitterColumn));
    }
}

// Picks the images from the connection status alone. A disabled remote, or a status other than 1
// or 2, shows the absent image without a shield. With 1 or 2, the shield is green or red depending
// on whether encryption is enabled for this remote.
RemoteTableController::StatusCell RemoteTableController::setStatusCellView_forRemote(const Remote& remote)
{
    const int32_t status = remote.connectionStatus();
    if (!remote.isEnabled() || (status != 1 && status != 2))
        return {QStringLiteral("audioAbsent"), QString(), QString()};
    return {status == 1 ? QStringLiteral("audioMismatch") : QStringLiteral("audioPresent"),
            remote.enableEncryption() ? QStringLiteral("halvekStatusGreen") : QStringLiteral("halvekStatusRed"),
            QString()};
}

// Starts from the images for the status and lets a reported problem change them. The problem wins
// over the status: even with status 2, an encryption mismatch shows the error image. A disabled
// remote shows no problem, even if one is still recorded under its name.
RemoteTableController::StatusCell RemoteTableController::statusCellView(const Remote& remote, LinkProblem problem)
{
    StatusCell cell = setStatusCellView_forRemote(remote);
    if (!remote.isEnabled())
        return cell;
    // Worked out again here because the base cell has no shield while there is no connection, yet
    // an encryption mismatch must show which side of the setting this station is on.
    const QString shield =
        remote.enableEncryption() ? QStringLiteral("halvekStatusGreen") : QStringLiteral("halvekStatusRed");
    switch (problem) {
    case LinkProblem::None:
        break;
    case LinkProblem::NoAnswer:
        // Only the tooltip is added; the images still follow the connection status.
        cell.toolTip = localizedText("No answer from the remote station: check its address and port, and that it "
                                     "is running and has this station as a remote.");
        break;
    case LinkProblem::PeerUnencrypted:
        cell = {QStringLiteral("audioError"), shield,
                localizedText("Encryption mismatch: encryption is on for this remote, but the remote station sends "
                              "unencrypted packets. Enable encryption on the remote side or disable it here.")};
        break;
    case LinkProblem::PeerEncrypted:
        cell = {QStringLiteral("audioError"), shield,
                localizedText("Encryption mismatch: encryption is off for this remote, but the remote station sends "
                              "encrypted packets. Disable encryption on the remote side or enable it here.")};
        break;
    case LinkProblem::NameOrPassword:
        // The shield is left empty here, since this problem says nothing about encryption.
        cell = {QStringLiteral("audioError"), QString(),
                localizedText("Name or password mismatch: the remote station's address sends probes that match no "
                              "remote here. Check the stream names and the password on both sides.")};
        break;
    }
    return cell;
}

// With status 0 there is no connection to measure, so an old latency value is not shown. Otherwise
// 12.34 gives "12.3 ms".
QString RemoteTableController::setLinkLatencyCellView_withStatus_withLatency(int32_t status, double latencyMilliseconds)
{
    if (status == 0)
        return localizedText("Unknown");
    return QString::asprintf("%0.1f ms", latencyMilliseconds);
}

// ---- Model ------------------------------------------------------------------------

int RemoteTableController::rowCount(const QModelIndex& parent) const
{
    // A valid parent asks for the children of a cell, and a table has none.
    return parent.isValid() ? 0 : int(remoteList.size());
}

int RemoteTableController::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

// Texts and check boxes come straight from the remote, while the status and the columns after it
// come from liveCells. Those cells change only when the functions above update the cache.
QVariant RemoteTableController::data(const QModelIndex& index, int role) const
{
    // Rejects indexes that are invalid, out of range or from another model, because the row is
    // used below to index both lists without a further check.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Remote& remote = *remoteList[size_t(index.row())];
    const LiveCells& cells = liveCells[size_t(index.row())];
    const int column = index.column();
    if (role == TableCell::KindRole)
        return int(kColumns[column].kind);
    if (role == Qt::TextAlignmentRole && column >= LinkLatencyColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);

    // The editor gets the same text as the display for name, host and port. The password column
    // handles the two roles separately.
    const bool text = role == Qt::DisplayRole || role == Qt::EditRole;
    switch (column) {
    case RemoteColumn:
        return text ? QVariant(QString::fromStdString(remote.remoteStream())) : QVariant();
    case EnabledColumn:
        return role == Qt::CheckStateRole ? QVariant(remote.isEnabled() ? Qt::Checked : Qt::Unchecked) : QVariant();
    case EncryptionColumn:
        return role == Qt::CheckStateRole ? QVariant(remote.enableEncryption() ? Qt::Checked : Qt::Unchecked)
                                          : QVariant();
    case HostColumn:
        return text ? QVariant(QString::fromStdString(remote.hostName().value_or(std::string()))) : QVariant();
    case PortColumn:
        if (!text)
            return {};
        // The default port shows as an empty text: clearing the cell means it.
        return remote.portNumber() == Remote::kDefaultPortNumber ? QString() : QString::number(remote.portNumber());
    case PasswordColumn: {
        // Only the edit role returns the real password, so the editor can start with it. The
        // display role gets what hiddenText() makes of it.
        const QString password = QString::fromStdString(remote.password().value_or(std::string()));
        if (role == Qt::DisplayRole)
            return TableCell::hiddenText(password);
        return role == Qt::EditRole ? QVariant(password) : QVariant();
    }
    case StatusColumn:
        if (role == TableCell::ImageNameRole)
            return cells.status.image;
        if (role == TableCell::SecondImageNameRole)
            return cells.status.shield;
        if (role == Qt::DecorationRole)
            return TableImages::imageNamed(cells.status.image);
        if (role == Qt::ToolTipRole)
            return cells.status.toolTip.isEmpty() ? QVariant() : QVariant(cells.status.toolTip);
        // The display text is empty, since this cell shows its state with images.
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    case LinkLatencyColumn:
        return role == Qt::DisplayRole ? QVariant(cells.linkLatency) : QVariant();
    case TransmitColumn:
        return role == Qt::DisplayRole ? QVariant(cells.transmit) : QVariant();
    case ReceiveColumn:
        return role == Qt::DisplayRole ? QVariant(cells.receive) : QVariant();
    case LostColumn:
        return role == Qt::DisplayRole ? QVariant(cells.lost) : QVariant();
    case JitterColumn:
        return role == Qt::DisplayRole ? QVariant(cells.jitter) : QVariant();
    default:
        return {};
    }
}

// Passes an edit to the handler for its column, which decides whether to accept, adjust or refuse
// the value, and also saves it and signals the view. A text edit needs the edit role and a check
// box the check state role; other roles change nothing.
bool RemoteTableController::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const int row = index.row();
    // Only the full check state counts as on; a partly checked value is treated as off.
    const bool checked = value.toInt() == Qt::Checked;
    switch (index.column()) {
    case RemoteColumn:
        if (role == Qt::EditRole)
            remoteChanged(row, value.toString());
        break;
    case EnabledColumn:
        if (role == Qt::CheckStateRole)
            enableChanged(row, checked);
        break;
    case EncryptionColumn:
        if (role == Qt::CheckStateRole)
            encryptionChanged(row, checked);
        break;
    case HostColumn:
        if (role == Qt::EditRole)
            hostChanged(row, value.toString());
        break;
    case PortColumn:
        if (role == Qt::EditRole)
            portChanged(row, value.toString());
        break;
    case PasswordColumn:
        if (role == Qt::EditRole)
            passwordChanged(row, value.toString());
        break;
    default:
        // The status and live columns are filled by engine reports and take no value from the
        // view.
        return false;
    }
    // What the row holds now is what its cells must show, accepted or not.
    return true;
}

QVariant RemoteTableController::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Checked before the section is used as an index into kColumns. Row headers and sections out
    // of range get Qt's standard answer.
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case TableCell::IdentifierRole:
        return QString::fromLatin1(kColumns[section].identifier);
    case Qt::DisplayRole:
        return localizedText(kColumns[section].title);
    case Qt::InitialSortOrderRole:
        // Sortable columns start ascending on their first click; the others give no initial order.
        return kColumns[section].sortKey ? QVariant(int(Qt::AscendingOrder)) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags RemoteTableController::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The status and live columns are shown, never edited.
    if (index.column() < StatusColumn)
        flags |= Qt::ItemIsEditable;
    // The check box columns come before StatusColumn too, so they are marked editable along with
    // the text columns.
    return flags;
}

} // namespace sorvel
