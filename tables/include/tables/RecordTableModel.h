#pragma once

// The part the Incoming and Outgoing controllers share as models of a table
// whose rows are the records of their list, each record with a remote stream
// name and an enabled flag: the wired table (its selection, its stored column
// widths and order, sorting by name or enabled from its headers), its
// selected row and record, adding, removing (after the user's "Delete Entry"
// confirmation) and sorting rows so that the view keeps pointing at the same
// records (its selection follows a sorted record), refreshing rows, refusing
// a name another row holds, alerts, imports, and disabling the records whose
// remote stream is no longer offered.
//
// Thread safety: main thread only.

#include "tables/TableSorting.h"
#include "tables/ZRSTableView.h"

#include "platform/KeyedArchive.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvel {

namespace platform {
class UserDefaults;
}

class AlertSheetPresenter;
class TableColumnState;
class TableSortRules;

// A column: its identifier (TableCell::IdentifierRole) and its English title.
struct RecordColumn {
    const char* identifier;
    const char* title;
};

class RecordTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Identifier, localised title; every column's first click sorts ascending.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    // The sort key of the enabled flag.
    static constexpr const char* kIsEnabledKey = "isEnabled";

    // How the records table is wired.
    struct RecordTableWiring {
        QString autosaveName;      // the name its column widths and order are stored under
        QString nameColumn;        // the identifier of the column that sorts by name
        std::string nameKey;       // that column's sort key
        std::function<void()> selectionChanged;
        std::function<void()> sortChanged;   // the header asked for another order
        std::vector<ColumnFit> columnFits;    // the columns' first widths
        // Keep the view wide enough for those widths and a vertical scroll
        // bar (ZRSTableView::reserveWidthForColumns).
        bool reserveColumnWidths = false;
    };

    // `columns` must outlive the model (a static table); `defaults` and
    // `alerts` must outlive it too.
    RecordTableModel(std::span<const RecordColumn> columns, platform::UserDefaults& defaults,
                     AlertSheetPresenter& alerts, QObject* parent);
    ~RecordTableModel() override;

    // The number of records, one per row.
    virtual int recordCount() const = 0;

    ZRSTableView* recordTable() const { return table; }
    // Makes this the table's model (none leaves the controller unwired) and
    // wires it: its selection, its first column widths, its stored column
    // state (restored now), and sorting by the name and "enabled" columns.
    void wireRecordTable(ZRSTableView* view, RecordTableWiring wiring);
    // Re-reads the records table's stored column widths and order.
    void restoreRecordColumns();
    bool wired() const { return table != nullptr; }
    bool validRow(int row) const { return row >= 0 && row < recordCount(); }
    // The selected row, which may lie beyond the records; none without one.
    std::optional<int> selectedRow() const;
    // The record of the selected row; none without one.
    template <class Record>
    Record selectedRecord(const std::vector<Record>& records) const
    {
        const auto row = selectedRow();
        if (!row || !validRow(*row))
            return Record();
        return records[static_cast<size_t>(*row)];
    }
    // Selects `row` alone (nothing when it already is).
    void selectRow(int row);
    // Selects `row` alone and starts editing its first column.
    void selectAndEdit(int row);

    // Announces a record appended by `append` or removed by `erase` at `row`.
    void appendRecord(const std::function<void()>& append);
    void removeRecord(int row, const std::function<void()>& erase);
    // Announces that every record may have been replaced.
    void resetRecords(const std::function<void()>& replace);
    // Asks "Delete Entry" about the selected record; on "Yes", when a record
    // is still selected, removes its row with `erase` and runs `removed`.
    void deleteSelectedRecord(std::function<void(int row)> erase, std::function<void()> removed);

    void reloadRows();
    void reloadRow(int row);

    // An "OK" alert on the table's window; `completion` runs when it ends.
    void showAlert(const char* title, const char* text, std::function<void(int)> completion = {});

    // Whether a row other than `row` holds a record named `name`. If one
    // does, a "Duplicate Remote Stream" alert says `text`, `row` is shown
    // again, and `reload` runs (while wired) when the alert ends.
    template <class Record>
    bool refusedAsDuplicate(const std::vector<Record>& records, int row, const std::string& name,
                            const std::function<std::string(const Record&)>& nameOf, const char* text,
                            std::function<void()> reload)
    {
        for (int other = 0; other < static_cast<int>(records.size()); ++other) {
            if (other != row && nameOf(records[static_cast<size_t>(other)]) == name) {
                showAlert("Duplicate Remote Stream", text, [this, reload = std::move(reload)](int) {
                    if (wired())
                        reload();
                });
                reloadRow(row);
                return true;
            }
        }
        return false;
    }

    // Removes `record` from `records` (and its row) when it is still there;
    // whether it was.
    template <class Record>
    bool dropRecord(std::vector<Record>& records, const Record& record)
    {
        const auto found = std::find(records.begin(), records.end(), record);
        if (found == records.end())
            return false;
        const int row = static_cast<int>(found - records.begin());
        removeRecord(row, [&] { records.erase(records.begin() + row); });
        return true;
    }

    // Runs `decode` on imported bytes. Absent bytes, or a decoding error, are
    // logged as "<failure>, exception <absence or error>" and change nothing.
    static void decodeImport(const std::optional<platform::Bytes>& bytes, const char* failure, const char* absence,
                             const std::function<void(const platform::Bytes&)>& decode);

    // Sorts `records` by `descriptors`; kept indexes move with their records.
    template <class Record>
    void sortRecords(std::vector<Record>& records, const std::vector<SortDescriptor>& descriptors,
                     const std::function<int(const std::string& key, const Record&, const Record&)>& compareByKey)
    {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const std::vector<Record> previous = records;
        sortByDescriptors<Record>(records, descriptors, compareByKey);
        for (const QModelIndex& kept : persistentIndexList()) {
            const auto moved = std::find(records.begin(), records.end(), previous[static_cast<size_t>(kept.row())]);
            changePersistentIndex(kept, index(static_cast<int>(moved - records.begin()), kept.column()));
        }
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // Sorts `records` as the table's headers ask: by name (in the natural
    // order) or, when the "enabled" column was clicked last, enabled records
    // first and then by name, whatever direction the header shows. False,
    // leaving them alone, when the table is not wired or nothing sorts.
    template <class Record>
    bool sortByNameOrEnabled(std::vector<Record>& records, const std::function<std::string(const Record&)>& nameOf)
    {
        const std::vector<SortDescriptor> descriptors = recordSortDescriptors();
        if (descriptors.empty())
            return false;
        const std::string& name = nameKey;
        sortRecords<Record>(records, descriptors, [&](const std::string& key, const Record& a, const Record& b) {
            if (key == name)
                return compareNaturally(nameOf(a), nameOf(b));
            if (key == kIsEnabledKey && a->isEnabled() != b->isEnabled())
                return a->isEnabled() ? -1 : 1;
            return 0;
        });
        return true;
    }

    // Disables every enabled record whose stream name `choices` does not
    // offer exactly, refreshing its row and running `saved` after each.
    template <class Record>
    void disableUnoffered(const std::vector<Record>& records, const QStringList& choices,
                          const std::function<std::string(const Record&)>& streamName,
                          const std::function<void()>& saved)
    {
        for (int row = 0; row < static_cast<int>(records.size()); ++row) {
            const Record& record = records[static_cast<size_t>(row)];
            if (!record->isEnabled() || choices.contains(QString::fromStdString(streamName(record))))
                continue;
            record->setIsEnabled(false);
            reloadRow(row);
            saved();
        }
    }

private:
    std::vector<SortDescriptor> recordSortDescriptors() const;

    const std::span<const RecordColumn> columns;
    platform::UserDefaults& defaults;
    AlertSheetPresenter& alerts;
    QPointer<ZRSTableView> table;
    QMetaObject::Connection selectionWatch;
    QPointer<TableColumnState> columnState;
    std::unique_ptr<TableSortRules> sortRules;
    std::string nameKey;
};

} // namespace sorvel
