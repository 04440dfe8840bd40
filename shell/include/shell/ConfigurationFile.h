#pragma once

// The configuration dictionary and the configuration file.
//
// The dictionary is the unit of configuration save and restore: the entries
// "Preferences", "Sources", "Destinations", "ChannelDescriptions" and
// "Remotes", each a nested keyed archive. The file (extension "sorvel") is the
// keyed archive of the dictionary itself; the online backup carries the same
// bytes.
//
// Files and dictionaries from outside are read whole and checked before
// anything is applied: the file's size before it is read, every entry decoded
// with the record counts bounded (limits below), so that a restore is all or
// nothing. Values out of range and over-long texts are not errors: in the
// settings record keepValidValues puts the station's current value back field
// by field, and the tables' imports refuse such fields of the records in the
// lists (StoredRecordChecks); each refused field is logged.
//
// Thread safety: plain functions, safe from any thread.

#include "engine/Preferences.h"
#include "platform/KeyedArchive.h"
#include "services/ConfigurationDictionary.h"
#include "tables/StoredRecordChecks.h"

#include <memory>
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

// Names, hosts, passwords, device identifiers, labels and recipients are at
// most a few dozen characters when typed; alert texts are short messages.
inline constexpr size_t kMaxNameBytes = StoredRecordChecks::kMaxTextBytes;
inline constexpr size_t kMaxMessageBytes = 4096;
// E-mail addresses and phone numbers of the alert recipients.
inline constexpr size_t kMaxRecipients = 64;

platform::Bytes archive(const ConfigurationDictionary& dictionary);
// The dictionary held by an archive; nullopt for anything that is not a keyed
// archive of a dictionary of data entries.
std::optional<ConfigurationDictionary> unarchive(const platform::Bytes& archive);

// Writes the archive as the whole file, replacing any file there (through a
// temporary file and a rename, so a failed write leaves the old file).
// Returns false when it could not be written, with the reason in `error`.
[[nodiscard]] bool write(const ConfigurationDictionary& dictionary, const std::string& path,
                         std::string* error = nullptr);
// nullopt when the file cannot be read or holds no configuration dictionary.
std::optional<ConfigurationDictionary> read(const std::string& path);

// The entry under `key`, or nullopt.
std::optional<platform::Bytes> entry(const ConfigurationDictionary& dictionary, const std::string& key);

// A dictionary whose entries all decode within the limits.
struct CheckedConfiguration {
    ConfigurationDictionary dictionary;
    std::shared_ptr<Preferences> preferences; // null when the entry is missing
};

// The checked configuration, or the reason it cannot be used (a sentence
// fragment such as "its Remotes entry cannot be read (...)").
struct CheckResult {
    std::optional<CheckedConfiguration> configuration;
    std::string error;
};

// Decodes every entry the station uses. A dictionary holding none of the five
// entries is refused: it would restart audio for nothing.
CheckResult check(ConfigurationDictionary dictionary);
// Reads and checks a configuration file: its size is checked before it is read.
CheckResult readChecked(const std::string& path);

// Puts `current`'s value back into every field of `loaded` that is out of its
// range or too long, with one log line per field naming it and the refused
// value. Returns the number of fields put back.
int keepValidValues(Preferences& loaded, const Preferences& current);

} // namespace ConfigurationFile
} // namespace sorvel
