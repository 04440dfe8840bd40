#pragma once

// Sorting a controller's list in place while its table keeps pointing at the
// same records: every kept model index (the selection among them) moves with
// its record.
//
// Thread safety: main thread only.

#include "tables/TableSorting.h"

#include <QAbstractItemModel>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace sorvel {

// Sorts `records` by `descriptors` (sortByDescriptors) and reports, for each
// of the `kept` indexes, the row its record moved to. Call it between the
// model's layoutAboutToBeChanged and layoutChanged.
template <class Record>
void sortKeepingIndexes(std::vector<Record>& records, const std::vector<SortDescriptor>& descriptors,
                        const std::function<int(const std::string& key, const Record&, const Record&)>& compareByKey,
                        const QModelIndexList& kept, const std::function<void(const QModelIndex&, int row)>& moved)
{
    const std::vector<Record> previous = records;
    sortByDescriptors<Record>(records, descriptors, compareByKey);
    for (const QModelIndex& index : kept) {
        const auto found = std::find(records.begin(), records.end(), previous[static_cast<size_t>(index.row())]);
        moved(index, static_cast<int>(found - records.begin()));
    }
}

} // namespace sorvel
