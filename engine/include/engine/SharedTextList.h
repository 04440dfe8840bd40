#pragma once

// SharedTextList: a list of texts held by shared reference and changed in place
// (the settings record's e-mail and phone lists, which the Halvek page edits
// while other holders of the same record keep their reference).
//
// Thread safety: every operation is indivisible (one small mutex), so a reader
// on one thread sees the list before or after another thread's change, never
// half of it. Not for real-time threads: operations allocate.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel {

class SharedTextList {
public:
    SharedTextList() = default;
    explicit SharedTextList(std::vector<std::string> texts);
    SharedTextList(const SharedTextList&) = delete;
    SharedTextList& operator=(const SharedTextList&) = delete;

    // A copy of the texts, in order.
    std::vector<std::string> texts() const;
    size_t count() const;
    bool contains(const std::string& text) const;

    void append(std::string text);
    // Removes every entry equal to `text`; returns how many were removed.
    size_t removeAll(const std::string& text);
    void replaceAll(std::vector<std::string> texts);

private:
    mutable std::mutex mutex;
    std::vector<std::string> values;
};

} // namespace sorvel
