#pragma once

// The configuration dictionary: the unit of configuration save and restore.
// It holds the entries "Preferences", "Sources", "Destinations",
// "ChannelDescriptions" and "Remotes", each value a keyed archive. Its own
// keyed archive (platform::archiveDataDictionary) is the configuration file and
// the content of an online backup.

#include <map>
#include <string>

#include "platform/KeyedArchive.h"

namespace sorvel {

using ConfigurationDictionary = std::map<std::string, platform::Bytes>;

// The largest configuration archive read, from a file or the online backup:
// a real station's is a few tens of kilobytes.
inline constexpr size_t kMaxConfigurationBytes = 4u * 1024u * 1024u;

} // namespace sorvel
