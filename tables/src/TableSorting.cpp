/*
 * Compares names the way people count and maintains the order of sort keys. compareNaturally cuts
 * both strings into runs of digits and of other characters and compares them pair by pair until
 * one differs.
 */
#include "tables/TableSorting.h"

#include "platform/Text.h"

namespace sorvel {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The run starting at `offset` of digits (`digits` true) or of anything else.
std::string_view runAt(std::string_view text, size_t offset, bool digits)
{
    size_t end = offset;
    // When `digits` is taken from the character at `offset`, as below, the run is never empty, so
    // the caller's loop moves on.
    while (end < text.size() && isDigit(text[end]) == digits)
        ++end;
    return text.substr(offset, end - offset);
}

// Compares two digit runs by value, whatever their length.
int compareNumbers(std::string_view a, std::string_view b)
{
    // A run of zeros gives npos, which the minimum cuts to the run's size: "000" becomes empty and
    // equals "0".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger, so 9 comes before 10 with no
    // conversion that could overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

int compareNaturally(std::string_view a, std::string_view b)
{
    size_t offsetA = 0;
    size_t offsetB = 0;
    while (offsetA < a.size() && offsetB < b.size()) {
        const bool digitsA = isDigit(a[offsetA]);
        const bool digitsB = isDigit(b[offsetB]);
        if (digitsA != digitsB)
            // A number sorts before text at the same place.
            return digitsA ? -1 : 1;
        const std::string_view runA = runAt(a, offsetA, digitsA);
        const std::string_view runB = runAt(b, offsetB, digitsB);
        // For "Track 2" and "track 10" the text runs are equal, then 2 < 10 gives -1.
        const int order = digitsA ? compareNumbers(runA, runB) : platform::caseInsensitiveCompare(runA, runB);
        if (order != 0)
            return order;
        // Equal runs may differ in length, as "007" and "7" do, so each side advances by its own.
        offsetA += runA.size();
        offsetB += runB.size();
    }
    if (offsetA < a.size())
        return 1;
    if (offsetB < b.size())
        return -1;
    return 0;
}

std::vector<SortDescriptor> withPrimaryDescriptor(const SortDescriptor& first,
                                                  const std::vector<SortDescriptor>& descriptors)
{
    std::vector<SortDescriptor> result {first};
    // The older entry with the same key is dropped, so a new direction replaces the old one.
    for (const SortDescriptor& descriptor : descriptors)
        if (descriptor.key != first.key)
            result.push_back(descriptor);
    return result;
}

} // namespace sorvel
