/*
 * Keeps the outgoing destinations and the channel labels, serves the destinations as a table model
 * and turns edits and clicks into changed records. Both lists are loaded from the user defaults on
 * construction and written back together by saveDestinations_withNotification(), which can also
 * tell the change delegate. Edits of the destinations arrive through setData() and go to one
 * handler per column, which checks the value, updates the record and redraws the row. The
 * send-channel table shows the selected destination's channel mask; a press and drags there only
 * gather marks, and the release applies them to the mask.
 */
#include "tables/OutgoingTableController.h"

#include "tables/SendChannelModel.h"
#include "tables/StoredRecordChecks.h"
#include "tables/StreamNames.h"
#include "tables/AlertSheetPresenter.h"
#include "tables/TableCell.h"
#include "tables/TableChangeProtocol.h"
#include "tables/TableColumnState.h"
#include "tables/ZRSTableView.h"

#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"

#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <QHeaderView>
#include <QTimer>

#include <algorithm>

namespace sorvel {

namespace {

const std::string kRemoteStreamKey = "remoteStream";
// Values of a destination's opusApplication(). modeChanged() and latencyChanged() compare with
// them to keep a Voice destination from going below kVoiceLatency.
constexpr int32_t kVoiceApplication = 2048;
constexpr int32_t kAudioApplication = 2049;
constexpr int32_t kVoiceLatency = 20;
constexpr const char* kOfferedModes[] = {"Voice", "Audio", "Raw 16", "Raw 24"};
// Latency codes in whole numbers; code 2 is the one shown as "2.5 ms".
constexpr int32_t kOfferedLatencies[] = {2, 5, 10, 20};

} // namespace

const RecordColumn OutgoingTableController::kColumns[ColumnCount] = {
    {"remote", "Remote"}, {"enabled", "Enabled"}, {"channels", "Channels"}, {"mode", "Mode"}, {"latency", "Latency"},
};

const char* OutgoingTableController::identifierForColumn(int column)
{
    // A column out of range gives an empty string, not a null pointer.
    return column >= 0 && column < ColumnCount ? kColumns[column].identifier : "";
}

QStringList OutgoingTableController::modeChoices()
{
    QStringList choices;
    for (const char* mode : kOfferedModes)
        choices.append(QString::fromLatin1(mode));
    return choices;
}

QStringList OutgoingTableController::latencyChoices()
{
    QStringList choices;
    for (int32_t code : kOfferedLatencies)
        choices.append(latencyText(code));
    return choices;
}

bool OutgoingTableController::isOfferedMode(const std::string& audioMode)
{
    // The whole text must match, case included: "raw 16" is not an offered mode.
    return std::any_of(std::begin(kOfferedModes), std::end(kOfferedModes),
                       [&](const char* mode) { return audioMode == mode; });
}

bool OutgoingTableController::isOfferedLatency(int32_t code)
{
    return std::find(std::begin(kOfferedLatencies), std::end(kOfferedLatencies), code) != std::end(kOfferedLatencies);
}

QString OutgoingTableController::latencyText(int32_t code)
{
    // The text has to begin with the digits of its code, because latencyChanged() reads the code
    // back from it with platform::leadingInt().
    return code == 2 ? QStringLiteral("2.5 ms") : QString::asprintf("%d ms", code);
}

// Lists the set bits as runs of channel numbers counted from 1. Mask 0x33 has bits 0, 1, 4 and 5,
// which gives "1-2,5-6"; with a limit of 5 the second run is cut and the text is "1-2,5".
QString OutgoingTableController::channelsText(uint64_t mask, int32_t limit)
{
    QStringList runs;
    // The clamp also bounds the shifts of the mask below; a limit of 0 or less gives an empty
    // text.
    const int channels = std::clamp(limit, 0, kChannelCount);
    int channel = 0;
    while (channel < channels) {
        if (!(mask >> channel & 1U)) {
            ++channel;
            continue;
        }
        const int first = channel;
        // Looks one channel ahead, so that channel stops on the last one of the run and can be
        // used as its end.
        while (channel + 1 < channels && (mask >> (channel + 1) & 1U))
            ++channel;
        runs.append(channel == first ? QString::number(first + 1)
                                     : QStringLiteral("%1-%2").arg(first + 1).arg(channel + 1));
        ++channel;
    }
    return runs.join(QLatin1Char(','));
}

std::vector<std::string> OutgoingTableController::sixtyFourLabels(std::vector<std::string> labels)
{
    // Pads with empty labels or cuts the surplus, so that a label can be read for every channel
    // below kChannelCount, whatever length was stored or imported.
    labels.resize(kChannelCount);
    return labels;
}

OutgoingTableController::OutgoingTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts,
                                                 QObject* parent)
    : RecordTableModel(kColumns, defaults, alerts, parent), defaults(defaults), labels(kChannelCount)
{
    // labels already has its full length here, so a first start without stored data still has an
    // empty label for each channel.
    loadLists();
    sendModel = std::make_unique<SendChannelModel>(*this);
}

OutgoingTableController::~OutgoingTableController()
{
    // The views may outlive the controller (their window owns them).
    if (sendTable) {
        // The table was given this controller as delegate and the owned sendModel as model; both
        // are about to be destroyed.
        sendTable->setDelegate(nullptr);
        sendTable->setModel(nullptr);
    }
}

void OutgoingTableController::loadLists()
{
    // Each list has its own try block, so one that can't be read doesn't cost the user the other.
    try {
        if (const auto archive = defaults.dataForKey(kDestinationsKey)) {
            destinations = platform::unarchiveRecords<OutgoingDestination>(*archive);
            // Stored again when a value was refused, so that the engine reads
            // what the table shows.
            if (StoredRecordChecks::keepValidDestinations(destinations, kDestinationsKey) > 0)
                defaults.setData(platform::archiveRecords<OutgoingDestination>(destinations), kDestinationsKey);
        }
    } catch (const std::exception& error) {
        platform::logFormat("Can't load destination defaults, exception %s", error.what());
        // The next save writes the emptied list under this key, so the unreadable data is handed
        // to keepBeforeReplacing() before that can happen.
        defaults.keepBeforeReplacing(kDestinationsKey);
        destinations.clear();
    }
    try {
        if (const auto archive = defaults.dataForKey(kChannelDescriptionsKey)) {
            labels = sixtyFourLabels(platform::unarchiveStringArray(*archive));
            if (StoredRecordChecks::keepValidLabels(labels, kChannelDescriptionsKey) > 0)
                defaults.setData(platform::archiveStringArray(labels), kChannelDescriptionsKey);
        }
    } catch (const std::exception& error) {
        platform::logFormat("Can't load channel description defaults, exception %s", error.what());
        defaults.keepBeforeReplacing(kChannelDescriptionsKey);
        labels.assign(kChannelCount, std::string());
    }
}

void OutgoingTableController::setChannelOutputTable(LabelTableView* table)
{
    sendTable = table;
    if (!sendTable)
        return;
    // The model comes first: the header has no sections to fit or restore until a model gives it
    // columns.
    sendTable->setModel(sendModel.get());
    sendTable->setDelegate(this);
    QHeaderView* header = sendTable->horizontalHeader();
    using TableCell::Kind;
    // The channel number beside a meter of its least width; the labels
    // take the rest (the last column stretches, down to its title).
    sendTable->fitColumns({{"inputchan", QStringLiteral("64"), Kind::LabelSignal},
                           {"sendinput", QStringLiteral("    "), Kind::Plain},
                           {"inputlabel", {}, Kind::Text}});
    header->setStretchLastSection(true);
    sendColumns = new TableColumnState(*header, defaults, QStringLiteral("channelOutputTable"));
    // Restored after fitColumns(), which would otherwise overwrite the restored state with the
    // fitted widths.
    sendColumns->restore();
}

void OutgoingTableController::reloadColumnState()
{
    restoreRecordColumns();
    if (sendColumns)
        sendColumns->restore();
}

// ---- Wiring and the application delegate's operations -----------------------------

void OutgoingTableController::initializeController_withDelegate_withRemoteList(ZRSTableView* table,
                                                                                TableChangeProtocol* delegate,
                                                                                const RemoteList& remotes)
{
    // The delegate and the remotes are stored before the reloads at the end.
    // reloadDestinationsTable() may disable a destination whose remote is not in the list, and the
    // save that follows notifies the delegate; with an old list, the wrong rows could be disabled.
    changeDelegate = delegate;
    remoteList = remotes;
    using TableCell::Kind;
    wireRecordTable(table, {QStringLiteral("outgoingAudioTable"), QStringLiteral("remote"), kRemoteStreamKey,
                            [this] { tableViewSelectionDidChange(); }, [this] { tableView_sortDescriptorsDidChange(); },
                            {{"remote", ColumnFit::streamName(), Kind::ComboBox, true},
                             {"enabled", {}, Kind::CheckBox, true},
                             {"channels", QStringLiteral("1-2,5-8,13-16"), Kind::Plain},
                             {"mode", QStringLiteral("Raw 24"), Kind::ComboBox},
                             {"latency", latencyText(2), Kind::ComboBox}}});
    if (table)
        connect(table, &QAbstractItemView::doubleClicked, this, &OutgoingTableController::doubleClick);
    reloadSendList();
    reloadDestinationsTable();
}

void OutgoingTableController::updateRemoteList(const RemoteList& remotes)
{
    remoteList = remotes;
    reloadDestinationsTable();
}

void OutgoingTableController::setChannelLimit(int32_t channels)
{
    // At least one channel stays in the list. A lower limit changes only what is shown and edited:
    // the masks and labels keep their higher channels, which appear again when the limit is
    // raised.
    limit = std::clamp(channels, 1, kChannelCount);
    reloadDestinationsTable();
    reloadSendList();
}

platform::Bytes OutgoingTableController::getDestinationsForExport() const
{
    return platform::archiveRecords<OutgoingDestination>(destinations);
}

platform::Bytes OutgoingTableController::getChannelDescriptionsForExport() const
{
    return platform::archiveStringArray(labels);
}

void OutgoingTableController::importDestinations_withDescriptions(const std::optional<platform::Bytes>& destinationBytes,
                                                                  const std::optional<platform::Bytes>& labelBytes)
{
    decodeImport(labelBytes, "Can't load labels from import", "the configuration holds no labels",
                 [this](const platform::Bytes& bytes) {
                     // Decoded and checked in a local first, so that an exception on the way
                     // leaves the current labels in place. The destinations below are handled the
                     // same way.
                     auto decoded = sixtyFourLabels(platform::unarchiveStringArray(bytes));
                     StoredRecordChecks::keepValidLabels(decoded, kChannelDescriptionsKey);
                     labels = std::move(decoded);
                 });
    decodeImport(destinationBytes, "Can't load destinations from import", "the configuration holds no destinations",
                 [this](const platform::Bytes& bytes) {
                     auto decoded = platform::unarchiveRecords<OutgoingDestination>(bytes);
                     StoredRecordChecks::keepValidDestinations(decoded, kDestinationsKey);
                     // The list is swapped inside resetRecords() because the number of rows may
                     // change with it.
                     resetRecords([&] { destinations = std::move(decoded); });
                 });
    reloadDestinationsTable();
    reloadSendList();
    // This save doesn't notify the delegate, but the reload above may have done so already if it
    // disabled an imported destination.
    saveDestinations_withNotification(nullptr, false);
}

// Writes both lists in full, whichever record changed. destination is not needed for saving; it is
// only passed on to the delegate, and most callers give null.
void OutgoingTableController::saveDestinations_withNotification(const std::shared_ptr<OutgoingDestination>& destination,
                                                                bool notify)
{
    defaults.setData(platform::archiveRecords<OutgoingDestination>(destinations), kDestinationsKey);
    defaults.setData(platform::archiveStringArray(labels), kChannelDescriptionsKey);
    defaults.synchronize();
    if (notify && changeDelegate)
        changeDelegate->outgoingConfigHasChanged(destination);
}

void OutgoingTableController::updateSignalMeters(const float* peaks)
{
    // peaks must hold kChannelCount values, even when the limit shows fewer channels.
    if (sendTable && peaks)
        sendTable->feedSignalMeters(SendChannelModel::InputChannel, peaks, kChannelCount);
}

// ---- Buttons ---------------------------------------------------------------------

void OutgoingTableController::createDestination()
{
    if (!wired())
        return;
    // One unfinished row at a time: while any destination is still invalid, no other is added.
    const bool incomplete = std::any_of(destinations.begin(), destinations.end(),
                                        [](const auto& destination) { return !destination->isValid(); });
    if (incomplete) {
        showAlert("Incomplete Entry", "You must specify either a valid remote name or a valid hostname/password "
                                      "before adding new entries");
        return;
    }
    // A remote can be used by one destination only, as remoteChanged() refuses duplicates, so with
    // three remotes a fourth destination would have nothing left to choose.
    if (destinations.size() >= remoteList.size()) {
        showAlert("Cannot add new destination", "You must define additional remote connections with the 'Remotes' "
                                                "tab before adding more destinations");
        return;
    }
    // The new row is not saved here; it stays in memory until a later save writes the whole list.
    appendRecord([this] { destinations.push_back(std::make_shared<OutgoingDestination>()); });
    reloadDestinationsTable();
    selectAndEdit(recordCount() - 1);
}

void OutgoingTableController::deleteDestination()
{
    // The first function removes the record, the second brings the rest in line: the send list
    // must be reloaded too, since the selected destination it showed is gone.
    deleteSelectedRecord([this](int row) { destinations.erase(destinations.begin() + row); },
                         [this] {
                             reloadDestinationsTable();
                             reloadSendList();
                             saveDestinations_withNotification(nullptr, true);
                         });
}

void OutgoingTableController::doubleClick()
{
    platform::logLine("GOt double click");
}

// ---- Edits ------------------------------------------------------------------------

void OutgoingTableController::remoteChanged(int row, const std::optional<QString>& name)
{
    if (!wired() || !validRow(row))
        return;
    // The edited row becomes the selected one, so that the send list belongs to the destination
    // being edited.
    selectRow(row);
    const std::string chosen = name ? name->toStdString() : std::string();
    // A new row refused its first remote goes when the alert ends: a row
    // without a remote would only stand there as "Unknown". It was never
    // saved (a row is saved with its remote), so nothing is saved now.
    const std::shared_ptr<OutgoingDestination> record = destinations[row];
    // Noted before the alert and checked again when it ends, so a row that was given a remote in
    // between is kept. The record is captured by pointer because its row number may have changed
    // by then.
    const bool unnamed = record->remoteStream().empty();
    if (refusedAsDuplicate<std::shared_ptr<OutgoingDestination>>(
            destinations, row, chosen, [](const auto& destination) { return destination->remoteStream(); },
            "You cannot specify an outgoing stream to a remote more than once", [this, record, unnamed] {
                if (unnamed && record->remoteStream().empty() && dropRecord(destinations, record))
                    reloadSendList();
                reloadDestinationsTable();
            }))
        return;
    OutgoingDestination& destination = *destinations[row];
    if (!destination.isValid()) {
        // A new row keeps its choice in memory until the list is next saved.
        destination.setRemoteStream(platform::trimWhitespaceAndNewlines(chosen));
        reloadRow(row);
        return;
    }
    // Choosing the remote the destination already has neither saves nor notifies.
    if (destination.remoteStream() != chosen) {
        destination.setRemoteStream(platform::trimWhitespaceAndNewlines(chosen));
        reloadRow(row);
        saveDestinations_withNotification(nullptr, true);
    }
}

void OutgoingTableController::enableChanged(int row, bool on)
{
    if (!wired() || !validRow(row))
        return;
    selectRow(row);
    OutgoingDestination& destination = *destinations[row];
    const char* invalidText = "You cannot enable a destination with an invalid remote stream name";
    if (!destination.isValid()) {
        // The reload puts the check box back to what the record holds. Switching an unnamed
        // destination off is accepted without an alert.
        destination.setIsEnabled(false);
        reloadRow(row);
        if (on)
            showAlert("Invalid Remote Name", invalidText);
        return;
    }
    // The name may be valid and its remote no longer in the list; such a destination can't be
    // enabled either.
    if (!remoteStreamExists(remoteList, destination.remoteStream())) {
        destination.setIsEnabled(false);
        reloadRow(row);
        showAlert("Invalid Remote Name", invalidText);
        return;
    }
    if (on != destination.isEnabled()) {
        destination.setIsEnabled(on);
        saveDestinations_withNotification(nullptr, true);
    }
    reloadRow(row);
}

void OutgoingTableController::modeChanged(int row, const std::optional<QString>& text)
{
    if (!wired() || !validRow(row))
        return;
    selectRow(row);
    const std::string chosen = text ? text->toStdString() : std::string();
    OutgoingDestination& destination = *destinations[row];
    if (!destination.isValid()) {
        destination.setAudioMode(platform::trimWhitespaceAndNewlines(chosen));
        reloadRow(row);
        return;
    }
    if (chosen == destination.audioMode())
        return;
    destination.setAudioMode(platform::trimWhitespaceAndNewlines(chosen));
    // Derived from the mode as stored, after trimming, so it has to follow setAudioMode(). The
    // latency check below in turn needs the new application.
    destination.setOpusApplication(OutgoingDestination::opusApplicationForAudioMode(destination.audioMode()));
    if (destination.opusApplication() == kVoiceApplication && destination.encoderLatency() < kVoiceLatency) {
        showAlert("Automatic Latency Adjustment",
                  "To use Voice mode, Latency must be set to 20ms.\n\nThis will be adjusted automatically");
        // The mode was chosen last, so the latency gives way: a destination at 5 ms that is
        // switched to Voice ends at 20 ms. Both changes go out with the one save below.
        destination.setEncoderLatency(kVoiceLatency);
    }
    reloadRow(row);
    saveDestinations_withNotification(nullptr, true);
}

void OutgoingTableController::latencyChanged(int row, const std::optional<QString>& text)
{
    if (!wired() || !validRow(row))
        return;
    selectRow(row);
    // The record holds the bare code, so "10 ms" is stored as 10. A missing text counts as 0.
    const int32_t code = text ? platform::leadingInt(text->toStdString()) : 0;
    OutgoingDestination& destination = *destinations[row];
    if (!destination.isValid()) {
        destination.setEncoderLatency(code);
        reloadRow(row);
        return;
    }
    if (code == destination.encoderLatency())
        return;
    destination.setEncoderLatency(code);
    // The counterpart of the check in modeChanged(): here the latency was chosen last, so the mode
    // gives way. Choosing 10 ms on a Voice destination keeps the 10 ms and turns the mode to
    // Audio; at 20 ms Voice stays.
    if (destination.opusApplication() == kVoiceApplication && code < kVoiceLatency) {
        showAlert("Automatic Mode Adjustment", "To use latencies under 20ms, Mode must be set to 'Audio'.\n\nThis will "
                                               "be adjusted automatically");
        destination.setAudioMode("Audio");
        // The application is set along with the mode text, as the two must agree and no setter
        // call here derives one from the other.
        destination.setOpusApplication(kAudioApplication);
    }
    reloadRow(row);
    saveDestinations_withNotification(nullptr, true);
}

// ---- Send-channel list ----------------------------------------------------------------

void OutgoingTableController::clearMarks()
{
    marks.fill(kMarkNone);
}

void OutgoingTableController::markRows(int64_t from, int64_t to, uint8_t mark)
{
    // The ends may come in either order and lie outside the list: from 3 to -1 marks rows 0 to 3.
    const int64_t first = std::clamp<int64_t>(std::min(from, to), 0, kChannelCount - 1);
    const int64_t last = std::clamp<int64_t>(std::max(from, to), 0, kChannelCount - 1);
    for (int64_t row = first; row <= last; ++row)
        marks[static_cast<size_t>(row)] = mark;
}

void OutgoingTableController::labelTableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex&,
                                                                                           int64_t row, int64_t column,
                                                                                           bool shift, bool drag,
                                                                                           bool mouseDown)
{
    const bool release = !mouseDown;
    // Outside the send column a release cancels the gesture without touching the mask. Presses and
    // drags there are ignored, so the marks made so far stay visible.
    if (column != SendChannelModel::SendInput) {
        if (release) {
            clearMarks();
            paintMark = kMarkNone;
            pressAccepted = false;
            reloadSendList();
        }
        return;
    }
    const auto destination = selectedDestination();
    if (!destination)
        return;
    // The mask is read but not changed until the release, so the marks are only a preview and a
    // cancelled gesture needs no undoing.
    const uint64_t mask = destination->channels();
    const auto sends = [mask](int64_t channel) {
        return channel >= 0 && channel < kChannelCount && (mask >> channel & 1U);
    };
    if (!release) {
        // Marks are built anew from the anchor on each event, so a drag can shrink again: from row
        // 2 to 6 and back to 4 leaves rows 2 to 4 marked.
        clearMarks();
        if (drag) {
            if (!pressAccepted)
                return;
            markRows(anchorRow, row, paintMark);
        } else if (shift) {
            // A shift press extends from the anchor of the last plain press and gives the range
            // the anchor's state: if row 3 sends, a shift press on row 7 marks rows 3 to 7 to
            // send.
            paintMark = sends(anchorRow) ? kMarkSet : kMarkClear;
            markRows(anchorRow, row, paintMark);
            pressAccepted = true;
        } else {
            // Remembers the state the pressed row has now. A drag copies it to the rows passed,
            // while a release on the same row inverts it; no row is marked yet.
            paintMark = sends(row) ? kMarkSet : kMarkClear;
            anchorRow = row;
            pressAccepted = true;
        }
        sendModel->reloadSendCells();
        return;
    }
    // A release commits only what a press in this column began.
    if (!pressAccepted)
        return;
    pressAccepted = false;
    // Released where it began, the gesture is a click and toggles the row: one that was sending
    // has paintMark kMarkSet and is now marked to clear. Any other release uses the marks left by
    // the last press or drag.
    if (row == anchorRow)
        marks[static_cast<size_t>(std::clamp<int64_t>(row, 0, kChannelCount - 1))] =
            paintMark != kMarkSet ? kMarkSet : kMarkClear;
    // Channels without a mark keep their bit. With mask 5 (rows 0 and 2 sending), a drag from row
    // 1 to row 2 clears both, which leaves mask 1.
    uint64_t channels = mask;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        if (marks[static_cast<size_t>(channel)] == kMarkSet)
            channels |= uint64_t{1} << channel;
        else if (marks[static_cast<size_t>(channel)] == kMarkClear)
            channels &= ~(uint64_t{1} << channel);
    }
    destination->setChannels(channels);
    saveDestinations_withNotification(nullptr, true);
    // anchorRow is kept, so that a later shift press can extend from here.
    paintMark = kMarkNone;
    clearMarks();
    // The channels text of the selected row is made from the mask, so it is redrawn as well.
    if (const auto selected = selectedRow())
        reloadRow(*selected);
    reloadSendList();
}

void OutgoingTableController::channelClicked(int channel, bool on)
{
    const auto destination = selectedDestination();
    if (!destination || channel < 0 || channel >= kChannelCount)
        return;
    // The 64-bit one matters: shifting a plain int would fail for the higher channels.
    const uint64_t bit = uint64_t{1} << channel;
    destination->setChannels(on ? destination->channels() | bit : destination->channels() & ~bit);
    if (const auto selected = selectedRow())
        reloadRow(*selected);
    reloadSendList();
    // An incomplete destination keeps the change in memory only. Unlike the other edits, this save
    // names the destination to the delegate.
    if (destination->isValid())
        saveDestinations_withNotification(destination, true);
}

void OutgoingTableController::labelChanged(int row, const std::optional<QString>& text)
{
    // setChannelLimit() holds limit at or below kChannelCount, so this check also keeps the index
    // into labels in range.
    if (row < 0 || row >= limit)
        return;
    const std::string label = text ? text->toStdString() : std::string();
    std::string& stored = labels[static_cast<size_t>(row)];
    if (!StoredRecordChecks::fitsTextBound(label)) {
        StoredRecordChecks::logTypedTextRefused(kChannelDescriptionsKey, row, "label", label.size());
        // The stored label was not touched, so the reload puts it back in place of the refused
        // text.
        reloadSendList();
    } else if (stored != label) {
        stored = label;
        saveDestinations_withNotification(nullptr, true);
        if (changeDelegate)
            changeDelegate->labelsHaveChanged();
    }
    // Editing moves on even if the label was unchanged or refused, and stops at the last row
    // shown: with a limit of 8, row 6 opens row 7 and row 7 opens none.
    if (row < limit - 1)
        editNextLabel(row + 1);
}

void OutgoingTableController::editNextLabel(int row)
{
    // After the field that was edited has closed.
    QTimer::singleShot(0, this, [this, row] {
        // Checked again because the table or the limit may have changed before the timer fires.
        // With this as the timer's context, nothing runs once the controller is destroyed.
        if (sendTable && row < limit)
            sendTable->edit(sendModel->index(row, SendChannelModel::InputLabel));
    });
}

// ---- Table behaviour ----------------------------------------------------------------

std::shared_ptr<OutgoingDestination> OutgoingTableController::selectedDestination() const
{
    return selectedRecord(destinations);
}

void OutgoingTableController::reloadDestinationsTable()
{
    if (!wired())
        return;
    reloadRows();
    // A destination whose remote is no longer offered shows "Unknown"; an
    // enabled one is disabled as its row is shown, unless the remotes could
    // not be read.
    if (!remoteListReadable)
        return;
    disableUnoffered<std::shared_ptr<OutgoingDestination>>(
        destinations, remoteStreamChoices(remoteList),
        [](const std::shared_ptr<OutgoingDestination>& destination) { return destination->remoteStream(); },
        [this] { saveDestinations_withNotification(nullptr, true); });
}

void OutgoingTableController::reloadSendList()
{
    sendModel->reloadData();
}

void OutgoingTableController::tableViewSelectionDidChange()
{
    if (!wired())
        return;
    // The anchor belonged to the destination selected before; a shift press now extends from the
    // first channel until a plain press sets a new one.
    anchorRow = 0;
    reloadSendList();
}

void OutgoingTableController::tableView_sortDescriptorsDidChange()
{
    if (!sortByNameOrEnabled<std::shared_ptr<OutgoingDestination>>(
            destinations, [](const auto& destination) { return destination->remoteStream(); }))
        return;
    // The sorted order is stored, but the delegate is not notified, since the destinations
    // themselves are the same.
    saveDestinations_withNotification(nullptr, false);
    reloadDestinationsTable();
}

// ---- Destinations table model ---------------------------------------------------------

QVariant OutgoingTableController::data(const QModelIndex& index, int role) const
{
    // Stops rows outside the model before the list is indexed, so the row count has to follow the
    // list at every insertion and removal.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const OutgoingDestination& destination = *destinations[static_cast<size_t>(index.row())];
    const int column = index.column();
    // The kind depends on the column alone, not on what the record holds.
    if (role == TableCell::KindRole) {
        if (column == Enabled)
            return static_cast<int>(TableCell::Kind::CheckBox);
        if (column == Channels)
            return static_cast<int>(TableCell::Kind::Plain);
        return static_cast<int>(TableCell::Kind::ComboBox);
    }
    switch (column) {
    case RemoteColumn:
        return streamCellData(QString::fromStdString(destination.remoteStream()), role, remoteList);
    case Enabled:
        if (role == Qt::CheckStateRole)
            return destination.isEnabled() ? Qt::Checked : Qt::Unchecked;
        return {};
    case Channels:
        if (role == Qt::DisplayRole)
            return channelsText(destination.channels(), limit);
        // Without an edit text or choices, as the channels are changed in the send list.
        return {};
    case Mode: {
        const QString mode = QString::fromStdString(destination.audioMode());
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return mode;
        if (role == TableCell::ChoicesRole)
            return choicesWithValue(modeChoices(), mode);
        return {};
    }
    case Latency: {
        const QString latency = latencyText(destination.encoderLatency());
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return latency;
        if (role == TableCell::ChoicesRole)
            return choicesWithValue(latencyChoices(), latency);
        return {};
    }
    default:
        return {};
    }
}

bool OutgoingTableController::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const int row = index.row();
    // A null value is passed on as no text; the remote and mode handlers treat it like an empty
    // one.
    const auto text = value.isNull() ? std::nullopt : std::optional<QString>(value.toString());
    const int column = index.column();
    if (column == Enabled) {
        if (role != Qt::CheckStateRole)
            return false;
        // The true that follows means that the edit was handled, not that it was accepted: the
        // handler may refuse it and redraw the row with the old state.
        enableChanged(row, value.toInt() == Qt::Checked);
        return true;
    }
    if (role != Qt::EditRole)
        return false;
    switch (column) {
    case RemoteColumn:
        remoteChanged(row, text);
        return true;
    case Mode:
        modeChanged(row, text);
        return true;
    case Latency:
        latencyChanged(row, text);
        return true;
    default:
        return false;
    }
}

Qt::ItemFlags OutgoingTableController::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags base = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The channels cell can be selected but not edited, which matches setData() refusing that
    // column.
    return index.column() == Channels ? base : base | Qt::ItemIsEditable;
}

} // namespace sorvel
