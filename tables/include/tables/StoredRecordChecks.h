#pragma once

// StoredRecordChecks: the tables' editing rules applied to records that did
// not come through an edit: the lists loaded from the user defaults at
// start-up and the lists of a restored configuration (file or online
// backup). A stored list may have been written by another version or
// damaged, and a configuration may come from anywhere.
//
// A field the table would not have accepted is refused on its own: it takes
// the value a new record has, and one log line names the list, the record
// (its position and name), the field and the refused value. The other fields
// and the other records stay as they were, so nothing the user set is lost
// for one bad value. Texts (names, hosts, passwords, identifiers, labels) are
// refused above kMaxTextBytes: a cut text would be another name or password
// that only looks right.
//
// Log lines are bounded: at most kMaxLoggedRefusals per list, then one line
// with the number of the others.
//
// Thread safety: plain functions on records the caller holds; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class IncomingSource;
class OutgoingDestination;
class Remote;

namespace StoredRecordChecks {

// Names, hosts, passwords, identifiers and labels are a few dozen characters
// when typed; no stored text is longer than this.
inline constexpr size_t kMaxTextBytes = 512;
inline constexpr int kMaxLoggedRefusals = 16;

// Whether `text` may be stored: at most kMaxTextBytes. The tables' text
// edits refuse longer texts with the same rule (logTypedTextRefused), so
// nothing the user types is refused at the next start.
inline bool fitsTextBound(std::string_view text)
{
    return text.size() <= kMaxTextBytes;
}
// The one log line of a typed text that does not fit: `list` row `row`
// (0-based), its field and the text's length.
void logTypedTextRefused(const char* list, int row, const char* field, size_t bytes);

// A value as a log line shows it: quoted, escaped for the log and, beyond 64
// bytes, shortened with its length added.
std::string quotedForLog(std::string_view value);

// Each puts the value of a new record into every refused field of `records`
// and returns the number of fields refused (0: the list is as it was).
// `list` names the list in the log lines ("Remotes", "Sources", ...).
int keepValidRemotes(const std::vector<std::shared_ptr<Remote>>& records, const char* list);
int keepValidSources(const std::vector<std::shared_ptr<IncomingSource>>& records, const char* list);
int keepValidDestinations(const std::vector<std::shared_ptr<OutgoingDestination>>& records, const char* list);
// An over-long channel label becomes empty.
int keepValidLabels(std::vector<std::string>& labels, const char* list);

} // namespace StoredRecordChecks
} // namespace sorvel
