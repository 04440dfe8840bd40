#pragma once

// The configuration dictionary and the configuration file.
//
// The dictionary is the unit of configuration save and restore: the entries
// "Preferences", "Sources", "Destinations", "ChannelDescriptions" and
// "Remotes", each a nested keyed archive. The file (extension "sorvel") is the
// keyed archive of the dictionary itself; the online backup carries the same
// bytes.
//
// Thread safety: plain functions, safe from any thread.

#include "platform/KeyedArchive.h"
#include "services/ConfigurationDictionary.h"

#include <optional>
#include <string>

namespace sorvel {

namespace ConfigurationFile {

inline constexpr const char* kPreferencesKey = "Preferences";
inline constexpr const char* kSourcesKey = "Sources";
inline constexpr const char* kDestinationsKey = "Destinations";
inline constexpr const char* kChannelDescriptionsKey = "ChannelDescriptions";
inline constexpr const char* kRemotesKey = "Remotes";
inline constexpr const char* kFileExtension = "sorvel";
inline constexpr const char* kProposedFileName = "SorvelBackup.sorvel";

platform::Bytes archive(const ConfigurationDictionary& dictionary);
// The dictionary held by an archive; nullopt for anything that is not a keyed
// archive of a dictionary of data entries.
std::optional<ConfigurationDictionary> unarchive(const platform::Bytes& archive);

// Writes the archive as the whole file, replacing any file there (through a
// temporary file and a rename, so a failed write leaves the old file).
// Returns false when it could not be written.
[[nodiscard]] bool write(const ConfigurationDictionary& dictionary, const std::string& path);
// nullopt when the file cannot be read or holds no configuration dictionary.
std::optional<ConfigurationDictionary> read(const std::string& path);

// The entry under `key`, or nullopt.
std::optional<platform::Bytes> entry(const ConfigurationDictionary& dictionary, const std::string& key);

} // namespace ConfigurationFile
} // namespace sorvel
