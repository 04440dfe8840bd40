/*
 * Keeps strings in order behind a mutex, so that several holders of one list can read and change
 * it from different threads.
 */
#include "engine/SharedTextList.h"

#include <algorithm>

namespace sorvel {

SharedTextList::SharedTextList(std::vector<std::string> texts)
    : values(std::move(texts))
{
}

std::vector<std::string> SharedTextList::texts() const
{
    std::lock_guard lock(mutex);
    // Returns a copy, which later changes to the list do not affect.
    return values;
}

size_t SharedTextList::count() const
{
    std::lock_guard lock(mutex);
    return values.size();
}

bool SharedTextList::contains(const std::string& text) const
{
    std::lock_guard lock(mutex);
    return std::find(values.begin(), values.end(), text) != values.end();
}

void SharedTextList::append(std::string text)
{
    std::lock_guard lock(mutex);
    values.push_back(std::move(text));
}

size_t SharedTextList::removeAll(const std::string& text)
{
    std::lock_guard lock(mutex);
    // Removes every exact match, since append allows duplicates, and returns how many went, 0 if
    // none.
    return std::erase(values, text);
}

void SharedTextList::replaceAll(std::vector<std::string> texts)
{
    std::lock_guard lock(mutex);
    values = std::move(texts);
}

} // namespace sorvel
