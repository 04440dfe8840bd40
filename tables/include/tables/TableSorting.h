#pragma once

// Sorting of the tables' stored lists by their column headers. A click on a
// sortable column header puts that column's sort key first in the table's
// sort descriptors (the keys clicked before follow it); the controller then
// reorders its list itself, so the stored order changes with the shown one.
//
// Thread safety: pure functions.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct SortDescriptor {
    std::string key;        // the record field sorted by, e.g. "remoteStream"
    bool ascending = true;

    bool operator==(const SortDescriptor&) const = default;
};

// Compares without regard to case, with runs of decimal digits compared by
// their value, so that "Studio 9" comes before "studio 10". <0, 0, >0.
int compareNaturally(std::string_view a, std::string_view b);

// `descriptors` with `first` in front and any other descriptor of the same key
// dropped: the descriptors after a click on `first`'s column.
std::vector<SortDescriptor> withPrimaryDescriptor(const SortDescriptor& first,
                                                  const std::vector<SortDescriptor>& descriptors);

// Sorts `records` stably by `descriptors`, in order; `compareByKey(key, a, b)`
// gives the ascending order of two records by one key (<0, 0, >0); unknown
// keys should answer 0.
template <class Record>
void sortByDescriptors(std::vector<Record>& records, const std::vector<SortDescriptor>& descriptors,
                       const std::function<int(const std::string& key, const Record&, const Record&)>& compareByKey)
{
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        for (const SortDescriptor& descriptor : descriptors) {
            const int order = compareByKey(descriptor.key, a, b);
            if (order != 0)
                return descriptor.ascending ? order < 0 : order > 0;
        }
        return false;
    });
}

} // namespace sorvel
