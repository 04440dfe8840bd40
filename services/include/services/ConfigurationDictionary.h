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

} // namespace sorvel
