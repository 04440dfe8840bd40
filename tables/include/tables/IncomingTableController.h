#pragma once

// IncomingTableController: the Incoming tab. It owns the edited list of
// incoming sources (IncomingSource records, in display order), is the model
// (data source and delegate) of the sources table, serves the routing matrix
// (MatrixTableModel, as its MatrixViewDelegate and MatrixScrollViewDelegate)
// and the channel list (ChannelListModel) of the selected source, and runs
// the matrix's slider box.
//
// Every accepted edit rewrites "Sources" in the user defaults through
// saveSources_withNotification and tells the application delegate
// (TableChangeProtocol::incomingConfigHasChanged): with the source record
// only when the slider box changed the level of a cell whose previous level
// was not 0 (the engine then copies that source's matrix alone), with none
// after every other edit (the engine reloads the sources). Sorting and
// imports save without telling. A new row is not saved until its first
// saving edit; an edit that leaves a value unchanged saves nothing; an
// enabling refused with an alert saves nothing; a password longer than
// StoredRecordChecks::kMaxTextBytes is refused (logged) and saves nothing.
//
// The sources table's columns, by identifier: "sourceid" (the stream, chosen
// from the remotes' stream names), "password" (shown hidden), "enabled",
// "sync" and "audiobuffer" (the buffer size, "%d ms" up to 980 ms, "%d.%02d
// sec" above).
//
// Lifecycle: made once (loads "Sources", starts the 0.5-second slider-box
// timer); the interface's outlets are then set (IncomingTableInterface) and
// initializeController_withDelegate_withRemoteList wires it once before the
// user can act. Until the sources table is wired every table handler does
// nothing.
//
// Thread safety: main thread only. Times are monotonic seconds of the
// injected clock.

#include "tables/MatrixTableModel.h"
#include "tables/MatrixTableView.h"
#include "tables/RecordTableModel.h"

#include "platform/Clock.h"
#include "platform/KeyedArchive.h"

#include <QAbstractTableModel>
#include <QLabel>
#include <QSlider>
#include <QPointer>
#include <QRect>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace sorvel {

namespace platform {
class UserDefaults;
}

class AlertSheetPresenter;
class ChannelListModel;
class IncomingSource;
class Remote;
class RoundedSliderView;
class ScrollFollower;
class TableChangeProtocol;
class TableColumnState;
class ZRSTableView;

class IncomingTableController : public RecordTableModel,
                                public MatrixViewDelegate,
                                public MatrixScrollViewDelegate {
    Q_OBJECT

public:
    using RemoteList = std::vector<std::shared_ptr<Remote>>;
    using SourceList = std::vector<std::shared_ptr<IncomingSource>>;

    static constexpr const char* kSourcesKey = "Sources";
    static constexpr int kChannelCount = 64;
    // A dragMask entry with nothing pending.
    static constexpr int32_t kNothingPending = 4096;
    static constexpr double kSliderBoxSeconds = 3.0;
    static constexpr int kSliderBoxTimerMilliseconds = 500;

    // Columns of the sources table.
    enum Column { SourceId, Password, Enabled, Sync, AudioBuffer, ColumnCount };
    static const RecordColumn kColumns[ColumnCount];
    static const char* identifierForColumn(int column);

    // The buffer sizes offered, as their texts: the short latency codes 2, 5
    // and 10, then 20 ms to 5 s.
    static QStringList bufferChoices();
    // Whether `milliseconds` is one of the buffer sizes offered.
    static bool isOfferedBuffer(int32_t milliseconds);

    // `init`: loads "Sources" (an absent or undecodable entry is logged and
    // gives an empty list; refused fields, see StoredRecordChecks, are stored
    // again) and starts the slider-box timer.
    IncomingTableController(platform::UserDefaults& defaults, AlertSheetPresenter& alerts,
                            const platform::Clock& clock = platform::MonotonicClock::shared(),
                            QObject* parent = nullptr);
    ~IncomingTableController() override;

    // ---- Outlets (set by the interface) ------------------------------------------
    ZRSTableView* incomingTableView() const { return recordTable(); }
    QLabel* verticalLabel() const { return caption; }
    void setVerticalLabel(QLabel* value) { caption = value; }
    RoundedSliderView* sliderBox() const { return box; }
    void setSliderBox(RoundedSliderView* value) { box = value; }
    QSlider* mixSlider() const { return slider; }
    void setMixSlider(QSlider* value);
    MatrixTableView* channelMatrixTable() const { return matrixTable; }
    void setChannelMatrixTable(MatrixTableView* value);
    ZRSTableView* inputChannelTable() const { return channelTable; }
    void setInputChannelTable(ZRSTableView* value);

    MatrixTableModel* matrixModel() const { return matrix.get(); }
    ChannelListModel* channelListModel() const { return channelList.get(); }

    // ---- Operations of the application delegate ---------------------------------
    void initializeController_withDelegate_withRemoteList(ZRSTableView* table, TableChangeProtocol* delegate,
                                                          const RemoteList& remotes);
    void updateRemoteList(const RemoteList& remotes);
    // False while the stored remote list cannot be decoded: no enabled record
    // is disabled for naming a stream that list lacks.
    void setRemoteListReadable(bool readable) { remoteListReadable = readable; }
    platform::Bytes getSourcesForExport() const;
    // Replaces the list; undecodable or absent bytes are logged and keep it.
    // Fields the table would refuse are refused (StoredRecordChecks). Saves
    // without notifying.
    void importSources(const std::optional<platform::Bytes>& archive);
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid, uint64_t channelMask,
                                                           bool mismatch);
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson);
    // The buffer a source plays at when the engine raised it to what the
    // stream and the device need (0: not raised). The buffer cell then shows
    // both, "5 ms (7.8 ms in effect)"; the stored size stays as set.
    void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds);
    void reportSelectedRemote();
    // Usable matrix columns: n held to 1..64.
    void setChannelLimit(int32_t channels);
    void hideSliderBox();
    // Re-reads the stored column widths and order of the sources table and
    // the channel list.
    void reloadColumnState();
    // Feeds the selected source's channel meters (the 0.05-second meter tick).
    void updateSignalMeters();

    // ---- Buttons ----------------------------------------------------------------
    void createSource();
    void deleteSource();

    // ---- Edits of the sources table (row, new value) -------------------------------
    // The chosen stream name; none: no item chosen.
    void sourceChanged(int row, const std::optional<QString>& name);
    void passwordChanged(int row, const std::optional<QString>& text);
    void enableChanged(int row, bool on);
    void syncChanged(int row, bool on);
    void bufferChanged(int row, const std::optional<QString>& text);

    // Writes "Sources" and, when asked, tells the delegate.
    void saveSources_withNotification(const std::shared_ptr<IncomingSource>& source, bool notify);

    // ---- Matrix editor -----------------------------------------------------------
    void tableViewLeftClicked_onRow_onColumn_shift_drag_mouseDown(const QModelIndex& cell, int64_t row,
                                                                 int64_t column, bool shift, bool drag,
                                                                 bool mouseDown) override;
    void tableViewRightClicked_onRow_onColumn(const QModelIndex& cell, int64_t row, int64_t column) override;
    void receivedScrollWheel() override;
    // The slider moved to `value`.
    void sliderChanged(int value);
    // The user scrolled the matrix (its scroll bars or the wheel): a line in
    // the system log, nothing else.
    void matrixScrolled();
    // The 0.5-second timer: 3 s after the box's last use, fades it out over
    // 0.5 s and then hides it.
    void sliderBoxTimer();

    // ---- State ------------------------------------------------------------------
    const SourceList& incomingSources() const { return sources; }
    const RemoteList& remotes() const { return remoteList; }
    TableChangeProtocol* delegate() const { return changeDelegate; }
    int32_t channelLimit() const { return limit; }
    double lastBoxTime() const { return boxTime; }
    int64_t dragRowReference() const { return anchorRow; }
    int64_t dragColReference() const { return anchorColumn; }
    int64_t sliderReferenceRow() const { return sliderRow; }
    int64_t sliderReferenceCol() const { return sliderColumn; }
    bool hasSliderReferenceCell() const { return sliderCellKnown; }
    int32_t dragValue() const { return paintValue; }
    int32_t dragMask(int row, int column) const { return pending[row][column]; }
    // The source shown in the matrix and the channel list, or none.
    std::shared_ptr<IncomingSource> selectedSource() const;
    // The buffer-size text of a size in milliseconds, or of a latency code
    // (2, 5, 10: "2.5 ms", "5 ms", "10 ms").
    static QString bufferText(int32_t milliseconds);
    // The size (or short latency code) a buffer text stands for.
    static int32_t bufferValue(const QString& text);

    // ---- Sources table model -------------------------------------------------------
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int recordCount() const override { return static_cast<int>(sources.size()); }
    void loadSources();
    // Shows every row again from the records; a source whose stream is no
    // longer offered is shown as "Unknown" and, when enabled, disabled and saved.
    void reloadSourcesTable();
    void reloadMatrix(int columns);
    void scrollMatrixToOrigin();
    void reloadChannelList();
    void tableViewSelectionDidChange();
    void tableView_sortDescriptorsDidChange();
    void editCheckBox(int row, bool on, bool sync);

    // Matrix editing.
    MatrixTableModel::CellState cellState(int row, int column) const;
    int32_t storedLevel(int row, int column) const;
    void clearPending(bool repaint);
    void paintSegment(int64_t row, int64_t column);
    void paintCell(int row, int column, int32_t level);
    void commitPending(IncomingSource& source);
    void placeSliderBox(const QModelIndex& cell);

    platform::UserDefaults& defaults;
    const platform::Clock& clock;

    double boxTime = 0;
    TableChangeProtocol* changeDelegate = nullptr;
    RemoteList remoteList;
    bool remoteListReadable = true;
    int32_t limit = kChannelCount;
    int64_t anchorRow = 0;
    int64_t anchorColumn = 0;
    int64_t sliderRow = 0;
    int64_t sliderColumn = 0;
    bool sliderCellKnown = false;
    SourceList sources;
    // Buffer in force per source GUID, in milliseconds, as last reported.
    std::map<std::string, double> buffersInEffect;
    std::array<std::array<int32_t, kChannelCount>, kChannelCount> pending;
    int32_t paintValue = kNothingPending;
    // The last left press began a paint that a release may commit.
    bool pressAccepted = false;

    QPointer<QLabel> caption;
    QPointer<RoundedSliderView> box;
    QPointer<QSlider> slider;
    QPointer<MatrixTableView> matrixTable;
    QPointer<ZRSTableView> channelTable;

    std::unique_ptr<MatrixTableModel> matrix;
    std::unique_ptr<ChannelListModel> channelList;
    QPointer<TableColumnState> channelColumns;
    std::unique_ptr<ScrollFollower> matrixFollower;
    std::unique_ptr<ScrollFollower> channelFollower;
    QTimer* boxTimer = nullptr;
};

} // namespace sorvel
