#pragma once

// The part the Incoming and Outgoing controllers share as models of a table
// whose rows are the records of their list: the wired table, its selected
// row, adding, removing and sorting rows so that the view keeps pointing at
// the same records (its selection follows a sorted record), refreshing rows,
// and disabling the records whose remote stream is no longer offered.
//
// Thread safety: main thread only.

#include "tables/TableSorting.h"
#include "tables/ZRSTableView.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvel {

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
    // `columns` must outlive the model (a static table).
    RecordTableModel(std::span<const RecordColumn> columns, QObject* parent);
    ~RecordTableModel() override;

    // The number of records, one per row.
    virtual int recordCount() const = 0;

    ZRSTableView* recordTable() const { return table; }
    // Makes this the table's model; none leaves the controller unwired.
    void setRecordTable(ZRSTableView* view);
    bool wired() const { return table != nullptr; }
    bool validRow(int row) const { return row >= 0 && row < recordCount(); }
    // The selected row, which may lie beyond the records; none without one.
    std::optional<int> selectedRow() const;
    // Selects `row` alone (nothing when it already is).
    void selectRow(int row);
    // Selects `row` alone and starts editing its first column.
    void selectAndEdit(int row);

    // Announces a record appended by `append` or removed by `erase` at `row`.
    void appendRecord(const std::function<void()>& append);
    void removeRecord(int row, const std::function<void()>& erase);
    // Announces that every record may have been replaced.
    void resetRecords(const std::function<void()>& replace);

    void reloadRows();
    void reloadRow(int row);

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
    const std::span<const RecordColumn> columns;
    QPointer<ZRSTableView> table;
};

} // namespace sorvel
