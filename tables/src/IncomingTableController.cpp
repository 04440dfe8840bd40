/*
 * Holds the incoming sources, serves as the model of their table and edits the selected source's
 * channel matrix. Table edits arrive in setData(), which hands them to a method for the column;
 * that changes the record and stores the whole list through saveSources_withNotification(). Mouse
 * painting collects in the pending grid, which cellState() shows in place of stored levels, and
 * reaches the record on release in commitPending(). The slider box writes its level directly.
 * Matrix and channel list follow the table's selection, and edits are ignored until the table is
 * wired.
 */
#include "tables/IncomingTableController.h"

#include "tables/ChannelListModel.h"
#include "tables/OutgoingTableController.h"
#include "tables/RoundedSliderView.h"
#include "tables/ScrollFollower.h"
#include "tables/StreamNames.h"
#include "tables/AlertSheetPresenter.h"
#include "tables/StoredRecordChecks.h"
#include "tables/TableCell.h"
#include "tables/TableChangeProtocol.h"
#include "tables/TableColumnState.h"
#include "tables/ZRSTableView.h"

#include "engine/ChannelMatrix.h"
#include "engine/IncomingSource.h"
#include "engine/Remote.h"

#include "platform/LogThrottle.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel {

namespace {

constexpr int kMatrixColumnWidth = 30;

// The buffer sizes the buffer cell offers: the latency codes of the short
// frames (2 stands for 2.5 ms, 5 and 10 for themselves), then milliseconds.
constexpr int32_t kOfferedBuffers[] = {2,   5,   10,  20,  40,  60,   80,   100,  120,  160, 200,
                                       300, 400, 500, 600, 800, 1000, 1500, 2000, 3000, 4000, 5000};
// Both bufferText() and bufferValue() split the offered values here: what lies below is a latency
// code, the rest is milliseconds. A new code must stay below it and a new size must not.
constexpr int32_t kShortestMillisecondBuffer = 20;

const std::string kStreamNameKey = "streamName";

std::string streamNameOf(const IncomingSource& source)
{
    return source.streamName().value_or(std::string());
}

// The level a click on the anchor gives: routes an unrouted cell at full
// level, unroutes a full-level cell, mutes a routed one and unmutes a muted
// one (the level is kept).
int32_t toggledLevel(int32_t level)
{
    // The sign carries the mute, so a partial level survives it: 40 becomes -40, and the next
    // click gives 40 back.
    if (level == 0)
        return ChannelMatrix::kFullLevel;
    if (level == ChannelMatrix::kFullLevel)
        return 0;
    return -level;
}

// The integer value of a label element's channel number: a number, or the
// leading integer of a text; anything else is 0.
int64_t channelNumberOf(const nlohmann::json& element)
{
    const auto found = element.find("c");
    if (found == element.end())
        return 0;
    if (found->is_number_integer())
        return found->get<int64_t>();
    if (found->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // A fraction is cut off, so 3.9 names channel 3. The finite and magnitude checks come
        // first because converting a double that does not fit the integer type is undefined.
        return std::isfinite(value) && std::fabs(value) < 1e15 ? static_cast<int64_t>(value) : 0;
    }
    if (found->is_string())
        return platform::leadingInt(found->get<std::string>());
    return 0;
}

} // namespace

// Indexed by the column constants, so the entries must stand in the same order as those.
const RecordColumn IncomingTableController::kColumns[ColumnCount] = {
    {"sourceid", "Remote Stream"}, {"password", "Password"}, {"enabled", "Enabled"}, {"sync", "Sync"},
    {"audiobuffer", "Buffer"},
};

// A column outside the table gives an empty text, not a null pointer.
const char* IncomingTableController::identifierForColumn(int column)
{
    return column >= 0 && column < ColumnCount ? kColumns[column].identifier : "";
}

// The choices are written by the same function as the cell's text, so an offered size reads the
// same in the list and in the cell.
QStringList IncomingTableController::bufferChoices()
{
    QStringList choices;
    for (int32_t milliseconds : kOfferedBuffers)
        choices.append(bufferText(milliseconds));
    return choices;
}

bool IncomingTableController::isOfferedBuffer(int32_t milliseconds)
{
    return std::find(std::begin(kOfferedBuffers), std::end(kOfferedBuffers), milliseconds) != std::end(kOfferedBuffers);
}

QString IncomingTableController::bufferText(int32_t milliseconds)
{
    // The short buffers are latency codes, written as the latency column
    // writes them.
    if (milliseconds > 0 && milliseconds < kShortestMillisecondBuffer && isOfferedBuffer(milliseconds))
        return OutgoingTableController::latencyText(milliseconds);
    // Longer sizes are written in seconds with two decimals, the last milliseconds cut off: 1500
    // gives "1.50 sec" and 1234 gives "1.23 sec", while 980 is still "980 ms".
    if (milliseconds > 980)
        return QString::asprintf("%d.%02d sec", milliseconds / 1000, (milliseconds % 1000) / 10);
    return QString::asprintf("%d ms", milliseconds);
}

// Turns a text written by bufferText() back into the value to store. The codes are matched by
// their whole text first, because the number parsing further down gives milliseconds and could not
// tell a code from them.
int32_t IncomingTableController::bufferValue(const QString& text)
{
    const std::string value = text.toStdString();
    for (const int32_t code : kOfferedBuffers) {
        if (code < kShortestMillisecondBuffer && text == bufferText(code))
            return code;
    }
    if (value.find('.') == std::string::npos)
        return platform::leadingInt(value);
    const std::string word = value.substr(0, value.find(' '));
    const size_t dot = word.find('.');
    const int64_t seconds = platform::leadingInt(word.substr(0, dot));
    const int64_t hundredths = dot == std::string::npos ? 0 : platform::leadingInt(word.substr(dot + 1));
    // "1.50 sec" is cut to "1.50", which gives 1 second and 50 hundredths: 1000 + 500 = 1500. The
    // part after the point is read as a count of hundredths, so the text must carry two digits
    // there, as bufferText() writes them.
    const int64_t milliseconds = seconds * 1000 + hundredths * 10;
    // Limited before it is narrowed: 3000000 seconds would be 3000000000 ms and end at 2147483647
    // instead of wrapping round.
    return static_cast<int32_t>(std::clamp<int64_t>(milliseconds, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

IncomingTableController::IncomingTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts,
                                                 const platform::Clock& clock, QObject* parent)
    : RecordTableModel(kColumns, defaults, alerts, parent), defaults(defaults), clock(clock)
{
    // The grid needs its empty mark before the matrix model can ask for cells, because 0 is itself
    // a pending level: the one that unroutes a cell.
    for (auto& row : pending)
        row.fill(kNothingPending);
    matrix = std::make_unique<MatrixTableModel>([this](int row, int column) { return cellState(row, column); });
    channelList = std::make_unique<ChannelListModel>();
    loadSources();
    boxTimer = new QTimer(this);
    boxTimer->setInterval(kSliderBoxTimerMilliseconds);
    connect(boxTimer, &QTimer::timeout, this, &IncomingTableController::sliderBoxTimer);
    // Ticks for as long as the controller lives; a tick does nothing unless the slider box is
    // shown and its time has run out.
    boxTimer->start();
}

IncomingTableController::~IncomingTableController()
{
    // The views may outlive the controller (their window owns them).
    if (matrixTable) {
        // The delegates point to this controller and the models are its members, so the views have
        // to let go of them before the members are destroyed.
        matrixTable->setDelegate(nullptr);
        matrixTable->setTvDelegate(nullptr);
        matrixTable->setModel(nullptr);
    }
    if (channelTable)
        channelTable->setModel(nullptr);
}

void IncomingTableController::loadSources()
{
    const auto archive = defaults.dataForKey(kSourcesKey);
    if (!archive)
        return;   // nothing stored yet (a fresh station): not a failure
    try {
        sources = platform::unarchiveRecords<IncomingSource>(*archive);
        // Stored again when a value was refused, so that the engine reads
        // what the table shows.
        if (StoredRecordChecks::keepValidSources(sources, kSourcesKey) > 0)
            defaults.setData(platform::archiveRecords<IncomingSource>(sources), kSourcesKey);
    } catch (const std::exception& error) {
        platform::logFormat("Can't load source defaults, exception %s", error.what());
        // Called before anything else is stored under the key, since the next save replaces the
        // unreadable archive with the list that starts empty here.
        defaults.keepBeforeReplacing(kSourcesKey);
        sources.clear();
    }
}

// ---- Outlets -------------------------------------------------------------------

void IncomingTableController::setMixSlider(QSlider* value)
{
    // Cuts only the connections from the old slider to this controller, so a replaced slider can
    // no longer change levels. Passing null leaves the controller without a slider.
    if (slider)
        disconnect(slider, nullptr, this, nullptr);
    slider = value;
    if (slider)
        connect(slider, &QSlider::valueChanged, this, &IncomingTableController::sliderChanged);
}

void IncomingTableController::setChannelMatrixTable(MatrixTableView* value)
{
    matrixTable = value;
    if (!matrixTable)
        return;
    // The model stays owned by the controller; setModel() does not take ownership.
    matrixTable->setModel(matrix.get());
    matrixTable->setDelegate(this);
    matrixTable->verticalHeader()->hide();
    matrixTable->horizontalHeader()->setDefaultSectionSize(kMatrixColumnWidth);
    matrixTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A user's scroll, not the channel list's following, is reported.
    for (QScrollBar* bar : {matrixTable->horizontalScrollBar(), matrixTable->verticalScrollBar()})
        connect(bar, &QAbstractSlider::actionTriggered, this, &IncomingTableController::matrixScrolled);
}

void IncomingTableController::setInputChannelTable(ZRSTableView* value)
{
    channelTable = value;
    if (!channelTable)
        return;
    channelTable->setModel(channelList.get());
    channelTable->setSelectionMode(QAbstractItemView::NoSelection);
    channelTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    channelTable->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    channelTable->horizontalHeader()->setStretchLastSection(true);
    // The header owns this object and deletes it. It is made after setModel(), because a stored
    // state that does not fit the table's columns is ignored, and before that the header has none.
    channelColumns = new TableColumnState(*channelTable->horizontalHeader(), defaults, QStringLiteral("inputChannelTable"));
    channelColumns->restore();
}

void IncomingTableController::reloadColumnState()
{
    restoreRecordColumns();
    if (channelColumns)
        channelColumns->restore();
}

// ---- Wiring and the application delegate's operations -----------------------------

void IncomingTableController::initializeController_withDelegate_withRemoteList(ZRSTableView* table,
                                                                                TableChangeProtocol* delegate,
                                                                                const RemoteList& remotes)
{
    // The matrix and channel tables have to be set before this call: the matrix's mouse reports,
    // the equal row heights and the linked scrolling are set up here and nowhere else.
    changeDelegate = delegate;
    if (matrixTable)
        matrixTable->setTvDelegate(this);
    if (matrixTable && channelTable) {
        // The channel list gives the matrix rows their titles: equal rows,
        // scrolled together.
        matrixTable->verticalHeader()->setDefaultSectionSize(channelTable->verticalHeader()->defaultSectionSize());
        matrixTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        channelTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        // Both headers get the matrix header's height, so that row 0 starts level in the two
        // tables. Equal row heights alone would leave the titles shifted against their rows.
        channelTable->horizontalHeader()->setFixedHeight(matrixTable->horizontalHeader()->sizeHint().height());
        matrixTable->horizontalHeader()->setFixedHeight(matrixTable->horizontalHeader()->sizeHint().height());
        // One follower for each direction, so that scrolling either table moves the other.
        channelFollower = std::make_unique<ScrollFollower>(channelTable);
        channelFollower->setSynchronizedScrollView(matrixTable);
        matrixFollower = std::make_unique<ScrollFollower>(matrixTable);
        matrixFollower->setSynchronizedScrollView(channelTable);
    }
    hideSliderBox();
    // The remotes must be in place before the rows are first loaded, because reloadSourcesTable()
    // checks the sources' stream names against them and disables enabled sources whose stream is
    // not offered.
    remoteList = remotes;
    channelList->setRemotes(remoteList);
    using TableCell::Kind;
    // The two callbacks bring selection and sort changes back to this controller. Only the stream
    // and Enabled columns are marked as sorting, and the buffer column is measured with the text
    // "1.50 sec".
    wireRecordTable(table, {QStringLiteral("incomingAudioTable"), QStringLiteral("sourceid"), kStreamNameKey,
                            [this] { tableViewSelectionDidChange(); }, [this] { tableView_sortDescriptorsDidChange(); },
                            {{"sourceid", ColumnFit::streamName(), Kind::ComboBox, true},
                             {"password", ColumnFit::password(), Kind::SecureText},
                             {"enabled", {}, Kind::CheckBox, true},
                             {"sync", {}, Kind::CheckBox},
                             {"audiobuffer", bufferText(1500), Kind::ComboBox}},
                            true});
    reloadSourcesTable();
}

void IncomingTableController::updateRemoteList(const RemoteList& remotes)
{
    // Labels received from a remote stay with the remote of the same name.
    for (const auto& old : remoteList) {
        if (!old)
            continue;
        // An object found in both lists already has its labels and is passed over. Names must
        // match exactly, so a renamed remote starts with whatever labels its new object brings.
        for (const auto& fresh : remotes)
            if (fresh && fresh != old && fresh->remoteStream() == old->remoteStream())
                fresh->setRemoteLabels(old->remoteLabels());
    }
    remoteList = remotes;
    channelList->setRemotes(remoteList);
    if (wired())
        reloadSourcesTable();
}

platform::Bytes IncomingTableController::getSourcesForExport() const
{
    return platform::archiveRecords<IncomingSource>(sources);
}

void IncomingTableController::importSources(const std::optional<platform::Bytes>& archive)
{
    decodeImport(archive, "Can't restore sources from import", "the configuration holds no sources",
                 [this](const platform::Bytes& bytes) {
                     // Decoded and checked in a local list, so that an archive that throws on the
                     // way leaves the current sources untouched.
                     auto decoded = platform::unarchiveRecords<IncomingSource>(bytes);
                     StoredRecordChecks::keepValidSources(decoded, kSourcesKey);
                     resetRecords([&] { sources = std::move(decoded); });
                 });
    if (wired()) {
        reloadSourcesTable();
        tableViewSelectionDidChange();
    }
    // Stores the list as it now stands, with or without a wired table; the delegate is not told of
    // an import.
    saveSources_withNotification(nullptr, false);
}

void IncomingTableController::audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                                uint64_t channelMask, bool mismatch)
{
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&](const auto& source) { return source->privateGuid() == sourceGuid; });
    if (found == sources.end())
        return;
    IncomingSource& source = **found;
    // Repeated reports of the same state end here and cost no redraw.
    if (source.incomingChannels() == channelMask && source.sampleRateMismatch() == mismatch)
        return;
    // Live state only: the record is updated for display, but the list is not saved and the
    // delegate hears nothing.
    source.setIncomingChannels(channelMask);
    source.setSampleRateMismatch(mismatch);
    reloadChannelList();
}

void IncomingTableController::audioBufferInEffect_withMilliseconds(const std::string& sourceGuid,
                                                                  double milliseconds)
{
    // Kept by guid and not by row, so the value stays with its source when the list is sorted. A
    // later report of 0 makes data() show the plain stored size again.
    buffersInEffect[sourceGuid] = milliseconds;
    for (size_t row = 0; row < sources.size(); ++row) {
        if (sources[row]->privateGuid() == sourceGuid) {
            const QModelIndex cell = index(static_cast<int>(row), AudioBuffer);
            emit dataChanged(cell, cell, { Qt::DisplayRole, Qt::ToolTipRole });
        }
    }
}

void IncomingTableController::remoteLabels_withData(const std::string& remoteStream,
                                                    const std::vector<uint8_t>& labelJson)
{
    // Starts with an empty label for every channel, so each message replaces the whole set: a
    // channel it does not name loses its earlier label.
    std::vector<std::string> labels(kChannelCount);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(labelJson.begin(), labelJson.end());
    } catch (const nlohmann::json::exception& error) {
        // The text came from the wire, and the error quotes what it read: one
        // line per remote per 10 s, escaped.
        static platform::LogThrottle parseErrors;
        parseErrors.logFormat(0, platform::LogThrottle::sourceOf(remoteStream), "Error parsing JSON from host, code %s",
                              platform::escapedForLog(error.what()).c_str());
        return;
    }
    // Valid JSON that is no array changes nothing, so the remote keeps the labels it has.
    if (!parsed.is_array())
        return;
    for (const auto& element : parsed) {
        // Labels are texts: elements that are no objects or carry no text
        // label leave their channel as it is.
        if (!element.is_object())
            continue;
        const int64_t channel = channelNumberOf(element);
        const auto label = element.find("l");
        if (channel < 1 || channel > kChannelCount || label == element.end() || !label->is_string())
            continue;
        // The message counts channels from 1, so an element with "c": 3 and "l": "Kick" fills
        // entry 2. When a channel appears twice, the later element wins.
        labels[static_cast<size_t>(channel - 1)] = label->get<std::string>();
    }
    for (const auto& remote : remoteList) {
        // Case is ignored here, and only the first matching remote takes the labels.
        if (remote && platform::equalsIgnoringCase(remote->remoteStream(), remoteStream)) {
            remote->setRemoteLabels(labels);
            break;
        }
    }
    reloadChannelList();
}

void IncomingTableController::reportSelectedRemote()
{
    // Stays absent without a wired table, a channel list or a selection. The delegate is called
    // all the same, which tells it that no source is selected.
    std::optional<std::string> guid;
    if (wired() && channelTable)
        if (const auto source = selectedSource())
            guid = source->privateGuid();
    if (changeDelegate)
        changeDelegate->incomingGuidSelected(guid);
}

void IncomingTableController::setChannelLimit(int32_t channels)
{
    // The box may stand at a column that the new limit shuts out.
    hideSliderBox();
    const int32_t old = limit;
    limit = std::clamp(channels, 1, kChannelCount);
    if (wired())
        reloadSourcesTable();
    else
        platform::logLine("incoming table view not set");
    // The larger of the two limits covers the columns whose state changes in either direction:
    // going from 32 to 8, columns 8 to 31 must be redrawn as out of use; going back, the same ones
    // as usable.
    if (matrixTable)
        reloadMatrix(std::max(old, limit));
    else
        platform::logLine("channel matrix table not set");
}

void IncomingTableController::updateSignalMeters()
{
    if (!wired() || !channelTable)
        return;
    const auto source = selectedSource();
    if (!source)
        return;
    const int column = channelTable->columnWithIdentifier(ChannelListModel::kChannelColumn);
    // Starts at zero because the delegate leaves the array untouched when it finds no match; the
    // meters are then fed silence instead of stray values.
    float peaks[kChannelCount] = {};
    if (changeDelegate)
        changeDelegate->getMaxSignalsForSource_withFloatArray(source, peaks);
    channelTable->feedSignalMeters(column, peaks, kChannelCount);
}

// ---- Buttons ---------------------------------------------------------------------

void IncomingTableController::createSource()
{
    if (!wired())
        return;
    // A stream may be used by only one source, so more sources than remotes could never all get
    // one. With three remotes, a fourth source is refused.
    if (sources.size() >= remoteList.size()) {
        showAlert("Cannot add new source",
                  "You must define additional remote connections with the 'Remotes' tab before adding more sources");
        return;
    }
    // The new record is not saved here. That happens once sourceChanged() gives it a stream, so a
    // row left without one does not reach the defaults by itself.
    appendRecord([this] { sources.push_back(std::make_shared<IncomingSource>()); });
    reloadSourcesTable();
    selectAndEdit(recordCount() - 1);
}

void IncomingTableController::deleteSource()
{
    deleteSelectedRecord([this](int row) { sources.erase(sources.begin() + row); },
                         [this] {
                             // Matrix and channel list show the selected source and have to be
                             // read anew once its row is gone. The save names no source, because
                             // this is more than a changed level.
                             reloadMatrix(limit);
                             scrollMatrixToOrigin();
                             reloadChannelList();
                             reloadSourcesTable();
                             saveSources_withNotification(nullptr, true);
                         });
}

// ---- Edits ------------------------------------------------------------------------

void IncomingTableController::sourceChanged(int row, const std::optional<QString>& name)
{
    if (!wired() || !validRow(row))
        return;
    // Selected first, so that the matrix and channel list show the source being edited.
    selectRow(row);
    const std::string chosen = name ? name->toStdString() : std::string();
    // A new row refused its first stream goes when the alert ends; it was
    // never saved (a row is saved with its stream), so nothing is saved now.
    const std::shared_ptr<IncomingSource> record = sources[row];
    // Noted now and tested again when the alert ends: the row is dropped only if it had no stream
    // before the edit and still has none. The record is held by pointer because its row number may
    // have changed by then.
    const bool unnamed = streamNameOf(*record).empty();
    if (refusedAsDuplicate<std::shared_ptr<IncomingSource>>(
            sources, row, chosen, [](const auto& source) { return streamNameOf(*source); },
            "You cannot specify a remote incoming stream more than once", [this, record, unnamed] {
                if (unnamed && streamNameOf(*record).empty() && dropRecord(sources, record)) {
                    reloadMatrix(limit);
                    reloadChannelList();
                }
                reloadSourcesTable();
            }))
        return;
    IncomingSource& source = *sources[row];
    if (chosen != streamNameOf(source)) {
        source.setStreamName(platform::trimWhitespaceAndNewlines(chosen));
        reloadRow(row);
        saveSources_withNotification(nullptr, true);
    }
    // The channel titles come from the remote with the source's stream name, so they are looked up
    // again.
    reloadChannelList();
}

void IncomingTableController::passwordChanged(int row, const std::optional<QString>& text)
{
    if (!wired() || !validRow(row))
        return;
    IncomingSource& source = *sources[row];
    const std::string typed = text ? text->toStdString() : std::string();
    // Leaving the field with the text unchanged neither saves nor notifies. A missing password and
    // an empty text count as equal.
    if (typed == source.password().value_or(std::string()))
        return;
    const std::string password = platform::trimWhitespaceAndNewlines(typed);
    // The length is tested after trimming, so surrounding blanks do not count. On refusal the log
    // gets only the size, never the text, and the reloaded row shows the stored password again.
    if (!StoredRecordChecks::fitsTextBound(password)) {
        StoredRecordChecks::logTypedTextRefused(kSourcesKey, row, "password", password.size());
        reloadRow(row);
        return;
    }
    source.setPassword(password);
    reloadRow(row);
    saveSources_withNotification(nullptr, true);
}

void IncomingTableController::enableChanged(int row, bool on)
{
    editCheckBox(row, on, false);
}

void IncomingTableController::syncChanged(int row, bool on)
{
    editCheckBox(row, on, true);
}

// The common path of the two check boxes; `sync` picks the field that is changed and the wording
// of the alert.
void IncomingTableController::editCheckBox(int row, bool on, bool sync)
{
    if (!wired() || !validRow(row))
        return;
    selectRow(row);
    IncomingSource& source = *sources[row];
    if (!remoteStreamExists(remoteList, streamNameOf(source))) {
        // Shown whichever way the box was clicked; the record is only
        // marked, not saved.
        source.setIsEnabled(false);
        reloadRow(row);
        showAlert("Invalid Remote Name", sync ? "You cannot change sync status with an invalid remote stream name"
                                              : "You cannot enable an incoming source with an invalid remote stream name");
        return;
    }
    const bool current = sync ? source.syncEnabled() : source.isEnabled();
    if (on != current) {
        if (sync)
            source.setSyncEnabled(on);
        else
            source.setIsEnabled(on);
        saveSources_withNotification(nullptr, true);
    }
    // Redrawn even when nothing changed, so that the box shows what the record holds and not what
    // the click left behind.
    reloadRow(row);
}

void IncomingTableController::bufferChanged(int row, const std::optional<QString>& text)
{
    if (!wired() || !validRow(row))
        return;
    selectRow(row);
    // A missing or empty text keeps the stored size; it must not be parsed as a number.
    if (!text || text->isEmpty())
        return;
    const int32_t value = bufferValue(*text);
    IncomingSource& source = *sources[row];
    // Picking the size already stored costs no save and does not disturb the delegate.
    if (value == source.bufferSize())
        return;
    source.setBufferSize(value);
    reloadRow(row);
    saveSources_withNotification(nullptr, true);
}

void IncomingTableController::saveSources_withNotification(const std::shared_ptr<IncomingSource>& source,
                                                           bool notify)
{
    defaults.setData(platform::archiveRecords<IncomingSource>(sources), kSourcesKey);
    // Written out before the delegate is told, so that a receiver that reads the defaults in
    // answer finds the new list.
    defaults.synchronize();
    if (notify && changeDelegate)
        changeDelegate->incomingConfigHasChanged(source);
}

// ---- Table behaviour ----------------------------------------------------------------

std::shared_ptr<IncomingSource> IncomingTableController::selectedSource() const
{
    return selectedRecord(sources);
}

void IncomingTableController::reloadSourcesTable()
{
    reloadRows();
    // A source whose stream is no longer offered shows "Unknown"; an enabled
    // one is disabled as its row is shown, unless the remotes could not be read.
    if (!remoteListReadable)
        return;
    // With an unreadable remote list no stream would be on offer, and the enabled sources would be
    // switched off and saved that way; hence the early return above.
    disableUnoffered<std::shared_ptr<IncomingSource>>(
        sources, remoteStreamChoices(remoteList),
        [](const std::shared_ptr<IncomingSource>& source) { return streamNameOf(*source); },
        [this] { saveSources_withNotification(nullptr, true); });
}

void IncomingTableController::reloadMatrix(int columns)
{
    // `columns` is a count while reloadCells() takes the last index: 8 redraws columns 0 to 7 in
    // every row.
    matrix->reloadCells(0, kChannelCount - 1, 0, columns - 1);
}

void IncomingTableController::scrollMatrixToOrigin()
{
    if (!matrixTable)
        return;
    matrixTable->horizontalScrollBar()->setValue(0);
    matrixTable->verticalScrollBar()->setValue(0);
}

void IncomingTableController::reloadChannelList()
{
    // Without a selection this passes null, and the list then shows bare channel numbers with the
    // image for no audio.
    channelList->setSelectedSource(selectedSource());
}

void IncomingTableController::tableViewSelectionDidChange()
{
    if (!wired())
        return;
    // sliderChanged() writes to whichever source is selected at that moment, so a box left open
    // would put the earlier source's cell position to work on the new one.
    hideSliderBox();
    reloadMatrix(limit);
    scrollMatrixToOrigin();
    reloadChannelList();
    if (!changeDelegate)
        return;
    const auto source = selectedSource();
    changeDelegate->incomingGuidSelected(source ? std::optional<std::string>(source->privateGuid()) : std::nullopt);
}

void IncomingTableController::tableView_sortDescriptorsDidChange()
{
    if (!sortByNameOrEnabled<std::shared_ptr<IncomingSource>>(
            sources, [](const auto& source) { return streamNameOf(*source); }))
        return;
    // The sorted order is also the stored order, so it is saved. The sources themselves are the
    // same, so the delegate is not told.
    saveSources_withNotification(nullptr, false);
    reloadSourcesTable();
}

// ---- Sources table model ------------------------------------------------------------

QVariant IncomingTableController::data(const QModelIndex& index, int role) const
{
    // Rules out rows beyond the list before the row is used as an index into `sources`.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const IncomingSource& source = *sources[static_cast<size_t>(index.row())];
    const int column = index.column();
    if (role == TableCell::KindRole) {
        switch (column) {
        case Enabled:
        case Sync:
            return static_cast<int>(TableCell::Kind::CheckBox);
        case SourceId:
        case AudioBuffer:
            return static_cast<int>(TableCell::Kind::ComboBox);
        default:
            // The password is shown hidden, as in the Remotes table.
            return static_cast<int>(TableCell::Kind::SecureText);
        }
    }
    switch (column) {
    case SourceId:
        return streamCellData(QString::fromStdString(streamNameOf(source)), role, remoteList);
    case Password: {
        const QString password = QString::fromStdString(source.password().value_or(std::string()));
        // The display text is hidden, while the edit role hands out the real password, which the
        // edit field needs as its starting text.
        if (role == Qt::DisplayRole)
            return TableCell::hiddenText(password);
        return role == Qt::EditRole ? QVariant(password) : QVariant();
    }
    case Enabled:
    case Sync:
        if (role == Qt::CheckStateRole) {
            const bool on = column == Enabled ? source.isEnabled() : source.syncEnabled();
            return on ? Qt::Checked : Qt::Unchecked;
        }
        return {};
    case AudioBuffer: {
        const QString text = bufferText(source.bufferSize());
        // A buffer raised above the stored size shows what it plays at.
        const auto inEffect = buffersInEffect.find(source.privateGuid());
        // A reported value of 0 counts as none.
        const bool raised = inEffect != buffersInEffect.end() && inEffect->second > 0.0;
        if (role == Qt::DisplayRole && raised)
            return text + QString::asprintf(" (%.1f ms in effect)", inEffect->second);
        if (role == Qt::ToolTipRole && raised)
            return QString::asprintf("Plays at %.1f ms: the least that this stream and the playback device play "
                                     "cleanly", inEffect->second);
        // The edit text leaves out the size in effect. A stored 20 playing at 32.5 is displayed as
        // "20 ms (32.5 ms in effect)" but edited as "20 ms", the form that bufferValue() parses.
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return text;
        // The current text is passed along because a stored size need not be one of the offered
        // ones.
        if (role == TableCell::ChoicesRole)
            return choicesWithValue(bufferChoices(), text);
        return {};
    }
    default:
        return {};
    }
}

bool IncomingTableController::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const int row = index.row();
    // A null value becomes an absent text, which sourceChanged() and passwordChanged() treat as
    // empty and bufferChanged() ignores.
    const auto text = value.isNull() ? std::nullopt : std::optional<QString>(value.toString());
    switch (index.column()) {
    case SourceId:
        if (role != Qt::EditRole)
            return false;
        sourceChanged(row, text);
        // True means the edit was handled, not that it was accepted: the called method may still
        // refuse it and redraws the row itself.
        return true;
    case Password:
        if (role != Qt::EditRole)
            return false;
        passwordChanged(row, text);
        return true;
    case Enabled:
    case Sync:
        if (role != Qt::CheckStateRole)
            return false;
        editCheckBox(row, value.toInt() == Qt::Checked, index.column() == Sync);
        return true;
    case AudioBuffer:
        if (role != Qt::EditRole)
            return false;
        bufferChanged(row, text);
        return true;
    default:
        return false;
    }
}

Qt::ItemFlags IncomingTableController::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

// ---- Matrix editor ------------------------------------------------------------------

MatrixTableModel::CellState IncomingTableController::cellState(int row, int column) const
{
    const auto source = selectedSource();
    if (!source || column >= limit)
        return {true, 0};
    // A pending level hides the stored one, so a drag is visible before anything is written.
    // storedLevel() differs in that it reads the record alone.
    const int32_t level = pending[row][column];
    return {false, level != kNothingPending ? level : source->getMatrixValueFromRow_col(row, column)};
}

int32_t IncomingTableController::storedLevel(int row, int column) const
{
    const auto source = selectedSource();
    return source ? source->getMatrixValueFromRow_col(row, column) : 0;
}

void IncomingTableController::clearPending(bool repaint)
{
    for (int row = 0; row < kChannelCount; ++row) {
        // Runs over every column and not only those below the limit, because the limit may have
        // dropped since the cells were painted.
        for (int column = 0; column < kChannelCount; ++column) {
            if (pending[row][column] == kNothingPending)
                continue;
            // Reset before the redraw, since the redrawn cell reads its level through cellState()
            // and would otherwise show the old paint again.
            pending[row][column] = kNothingPending;
            if (repaint)
                matrix->reloadCells(row, row, column, column);
        }
    }
}

void IncomingTableController::paintCell(int row, int column, int32_t level)
{
    // Cells outside the grid or the limit are dropped here, so paintSegment() need not check the
    // cells it walks over.
    if (row < 0 || row >= kChannelCount || column < 0 || column >= limit)
        return;
    pending[row][column] = level;
    matrix->reloadCells(row, row, column, column);
}

void IncomingTableController::paintSegment(int64_t row, int64_t column)
{
    // Paints from the anchor to the given cell when both lie in one row, one column or on one
    // falling diagonal. With the anchor at (1, 2), the cell (1, 6) paints five cells in a row,
    // while (4, 6) is on no such line and paints nothing.
    const int64_t anchorR = anchorRow;
    const int64_t anchorC = anchorColumn;
    if (row == anchorR || column == anchorC) {
        for (int64_t r = std::min(anchorR, row); r <= std::max(anchorR, row); ++r)
            for (int64_t c = std::min(anchorC, column); c <= std::max(anchorC, column); ++c)
                paintCell(static_cast<int>(r), static_cast<int>(c), paintValue);
    } else if (row - column == anchorR - anchorC) {
        // On the diagonal, row minus column is the same at both ends. Anchor (4, 5) and cell (1,
        // 2) both give -1; the walk starts at the smaller corner (1, 2) and takes k from 0 to 3,
        // up to (4, 5).
        const int64_t firstRow = std::min(anchorR, row);
        const int64_t firstColumn = std::min(anchorC, column);
        for (int64_t k = 0; k <= std::abs(row - anchorR); ++k)
            paintCell(static_cast<int>(firstRow + k), static_cast<int>(firstColumn + k), paintValue);
    }
}

void IncomingTableController::commitPending(IncomingSource& source)
{
    for (int row = 0; row < kChannelCount; ++row) {
        // Pending levels at or beyond the limit are not written; clearPending() then discards
        // them.
        for (int column = 0; column < limit; ++column) {
            if (pending[row][column] == kNothingPending)
                continue;
            source.setMatrixValueAtRow_col_value(row, column, pending[row][column]);
        }
    }
    // No redraw for each cell, because reloadMatrix() redraws them together at the end. The grid
    // is emptied before the delegate is told, so that any cell read in between comes from the
    // record.
    clearPending(false);
    saveSources_withNotification(nullptr, true);
    reloadMatrix(limit);
}

void IncomingTableController::tableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex& cell,
                                                                                      int64_t row, int64_t column,
                                                                                      bool shift, bool drag,
                                                                                      bool mouseDown)
{
    // A press picks up a level and an anchor, a drag previews the segment from the anchor to the
    // pointer, and the release writes it. `pressAccepted` links the three: drags and releases
    // without an accepted press do nothing.
    const bool press = mouseDown && !drag;
    const bool release = !mouseDown;
    if (box && !box->isHidden()) {
        if (release)
            hideSliderBox();
        // A press made while the box was shown starts nothing, even when the
        // box hides before its release.
        if (press)
            pressAccepted = false;
        return;
    }
    // Tested before the row and column are used as indexes; the limit counts as the right edge of
    // the grid.
    const bool onCell = cell.isValid() && row >= 0 && row < kChannelCount && column >= 0 && column < limit;
    const auto source = onCell ? selectedSource() : nullptr;
    if (!onCell || !source) {
        if (!onCell && release) {
            // Shows the stored levels again; nothing pending is written.
            clearPending(false);
            reloadMatrix(limit);
        }
        // A drag that leaves the grid keeps its press and its last preview, so it can go on when
        // the pointer returns. A press or release out there ends the gesture.
        if (press || release)
            pressAccepted = false;
        hideSliderBox();
        return;
    }
    const int r = static_cast<int>(row);
    const int c = static_cast<int>(column);
    if (press) {
        clearPending(true);
        if (shift) {
            // Shift carries the anchor's stored level over to the clicked cell and leaves the
            // anchor in place: with 40 at (0, 0), a shift press on (3, 3) previews 40 in the four
            // diagonal cells.
            paintValue = storedLevel(static_cast<int>(anchorRow), static_cast<int>(anchorColumn));
            paintSegment(row, column);
        } else {
            // Only remembered at this point; a plain press shows no change until the pointer moves
            // or the button is released.
            paintValue = storedLevel(r, c);
            anchorRow = row;
            anchorColumn = column;
        }
        pressAccepted = true;
        return;
    }
    if (!pressAccepted)
        return;
    if (drag) {
        // The previous preview is removed first, so that a segment made shorter or turned to
        // another direction leaves no painted cells behind.
        clearPending(true);
        paintSegment(row, column);
        return;
    }
    // A release on the anchor counts as a click and changes its level, so a cell stored as 0 goes
    // to full level. A release elsewhere spreads the level unchanged.
    if (row == anchorRow && column == anchorColumn)
        paintValue = toggledLevel(paintValue);
    // A plain click has painted nothing yet, so the anchor is set here. After a drag that ended on
    // no straight line it is the only cell written, with its own level.
    pending[anchorRow][anchorColumn] = paintValue;
    pressAccepted = false;
    commitPending(*source);
}

void IncomingTableController::tableViewRightClicked_onRow_onColumn(const QModelIndex& cell, int64_t row,
                                                                   int64_t column)
{
    const auto source = selectedSource();
    if (!source || !cell.isValid() || row < 0 || row >= kChannelCount || column < 0 || column >= limit || !box) {
        hideSliderBox();
        return;
    }
    // While this is false, sliderChanged() ignores the slider, so placing the handle cannot write
    // to the cell of an earlier click. It turns true only once the new row and column are set.
    sliderCellKnown = false;
    // A muted level is negative and the slider has no place for it, so a stored -40 puts the
    // handle where level 0 belongs.
    const int32_t level = std::max(storedLevel(static_cast<int>(row), static_cast<int>(column)), 0);
    if (slider) {
        const QSignalBlocker blocker(slider);
        slider->setValue(MatrixTableModel::stepForLevel(level));
    }
    sliderRow = row;
    sliderColumn = column;
    sliderCellKnown = true;
    // The anchor moves along, so a later shift press extends from the cell that was clicked here.
    anchorRow = row;
    anchorColumn = column;
    boxTime = clock.now();
    placeSliderBox(cell);
    platform::logFormat("Right clicked on row %ld col %ld", static_cast<long>(row), static_cast<long>(column));
}

void IncomingTableController::placeSliderBox(const QModelIndex& cell)
{
    if (!matrixTable)
        return;
    QWidget* window = matrixTable->window();
    // As a child of the window the box can reach past the table's edges, and its position counts
    // in window coordinates. setParent() hides a widget, which is one reason show() is needed
    // below.
    if (box->parentWidget() != window)
        box->setParent(window);
    box->stopFading();
    // Centred under the cell: the box's top edge on the cell's lower edge.
    // Where the window has no room below (the last rows), it opens above the
    // cell instead; it never reaches past the window's sides.
    const QRect cellRect = matrixTable->visualRect(cell);
    // visualRect() answers in viewport coordinates, so the mapping starts from the viewport and
    // not from the table, whose headers would shift it.
    const QPoint topLeft = matrixTable->viewport()->mapTo(window, cellRect.topLeft());
    int y = topLeft.y() + cellRect.height();
    // With a cell at 380 that is 20 high, a box of 60 and a window of 420, the box would end at
    // 460; it opens at 380 - 60 = 320 instead.
    if (y + box->height() > window->height())
        y = topLeft.y() - box->height();
    const int x = topLeft.x() + cellRect.width() / 2 - box->width() / 2;
    // The inner maximum keeps the upper bound at 0 or more when the box is wider than the window;
    // std::clamp requires that its bounds are not reversed.
    box->move(std::clamp(x, 0, std::max(0, window->width() - box->width())), std::max(0, y));
    box->show();
    box->raise();
}

void IncomingTableController::receivedScrollWheel()
{
    // Scrolling moves the cell away from under the box, which would then seem to belong to another
    // one.
    if (box && !box->isHidden())
        hideSliderBox();
}

void IncomingTableController::sliderChanged(int value)
{
    if (!wired() || !sliderCellKnown)
        return;
    const auto source = selectedSource();
    if (!source || value < 0 || value >= static_cast<int>(MatrixTableModel::sliderToMatrix.size()))
        return;
    // Restarts the display time even when the level turns out the same, so that the box does not
    // fade under the user's hand.
    boxTime = clock.now();
    // A box in use stays.
    if (box)
        box->stopFading();
    const int row = static_cast<int>(sliderRow);
    const int column = static_cast<int>(sliderColumn);
    const int32_t level = MatrixTableModel::sliderToMatrix[static_cast<size_t>(value)];
    const int32_t old = source->getMatrixValueFromRow_col(row, column);
    if (level == old)
        return;
    paintValue = level;
    // Written straight to the record, without the pending grid: the move applies to one cell at
    // once and has no release to wait for.
    source->setMatrixValueAtRow_col_value(row, column, level);
    matrix->reloadCells(row, row, column, column);
    // The engine takes a changed level of a routed or muted cell from the
    // record alone; a newly routed cell needs a full reload.
    saveSources_withNotification(old != 0 ? source : nullptr, true);
}

void IncomingTableController::matrixScrolled()
{
    platform::logLine("Yep, it scrolled");
}

void IncomingTableController::sliderBoxTimer()
{
    // The fading test keeps later ticks from starting a second fade. Since the time is only looked
    // at on a tick, the box may stay up to one timer interval longer than its set time.
    if (box && !box->isHidden() && !box->isFading() && clock.now() - boxTime >= kSliderBoxSeconds) {
        boxTime = 0;
        box->fadeOut([this] { hideSliderBox(); });
    }
}

void IncomingTableController::hideSliderBox()
{
    // Forgotten even when there is no box, so that a late slider signal finds no cell to write to.
    sliderCellKnown = false;
    if (box)
        box->hide();
}

} // namespace sorvel
