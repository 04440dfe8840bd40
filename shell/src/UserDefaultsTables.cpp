/*
 * Reads and writes the tables' archives in the user defaults, with stored falling back to 64 empty
 * strings for ChannelDescriptions and to an empty record list for other keys.
 */
#include "shell/UserDefaultsTables.h"

namespace sorvel {

platform::Bytes UserDefaultsTables::stored(const std::string& key) const
{
    // An empty list when nothing is stored yet.
    if (const auto archive = defaults.dataForKey(key))
        return *archive;
    if (key == "ChannelDescriptions")
        return platform::archiveStringArray(std::vector<std::string>(64));
    return platform::archiveRecordArray({});
}

void UserDefaultsTables::store(const std::string& key, const std::optional<platform::Bytes>& archive)
{
    // Without an archive the stored value stays as it was.
    if (archive)
        defaults.setData(*archive, key);
}

} // namespace sorvel
