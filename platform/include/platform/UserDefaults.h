#pragma once

// The user defaults store: one dictionary of data, text, integer and float
// entries per user, kept in a binary plist at $XDG_CONFIG_HOME/sorvel/defaults.plist
// (default ~/.config/sorvel/defaults.plist; the home folder from $HOME, else
// the password database). The file is private to the user (mode 0600): it
// holds the service account key. Files larger than kMaxFileBytes are not read.
//
// One entry never costs the others: an entry of a kind the store does not
// use (a boolean, a date, an array, a dictionary) is skipped with a log line
// naming its key ("Can't load "KEY" defaults: ...") and written back unchanged
// by every later save; a read of it logs nothing more. A read of an entry held
// as another kind (a text where data is asked for) logs the same line once per
// key. The first set that replaces an entry of one kind with another kind
// (integers and floats count as one), or a removal of a skipped entry, keeps a
// copy of the file as it was (defaults.plist.kept-<UTC time>) before writing
// over it. So does the first set or removal of an entry that its reader
// reported undecodable (keepBeforeReplacing).
//
// Every set writes the whole file atomically (temp file in the same folder,
// fsync, rename, fsync of the folder), so a crash leaves either the old or the
// new file. A value set on one thread is visible to a read on any other thread
// as soon as the set returns. A file that cannot be read at start is moved
// aside (defaults.plist.unreadable-<UTC time>) and logged, never overwritten
// silently; while it cannot be moved aside nothing is written over it.
// Temporary files left by a process killed during a write
// (defaults.plist.tmp-XXXXXX, not locked by a live writer and a few seconds
// old) are removed at start.
//
// Thread safety: every operation may be called from any thread. The values
// are guarded by one mutex; file writes are serialised by a second one and
// happen outside the first, so readers never wait for a disk.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/KeyedArchive.h"

namespace sorvel::platform {

class UserDefaults {
public:
    using Value = std::variant<Bytes, std::string, int64_t, double>;

    // A real defaults file is tens of kilobytes.
    static constexpr size_t kMaxFileBytes = 4u * 1024u * 1024u;

    // A store backed by `filePath` (created on the first write).
    explicit UserDefaults(std::string filePath);
    // Retries a write that failed, as synchronize() does.
    ~UserDefaults();

    // The process-wide store at the standard location.
    static UserDefaults& standard();
    // The standard location's file path.
    static std::string standardFilePath();

    std::optional<Bytes> dataForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    // A missing or non-numeric entry reads as 0.
    int64_t integerForKey(const std::string& key) const;
    double floatForKey(const std::string& key) const;
    bool containsKey(const std::string& key) const;

    // Each returns false when the file could not be written (the value is
    // still set in memory and the write is retried by the next set).
    bool setData(const Bytes& value, const std::string& key);
    bool setString(const std::string& value, const std::string& key);
    bool setInteger(int64_t value, const std::string& key);
    bool setFloat(double value, const std::string& key);
    bool removeObjectForKey(const std::string& key);
    // The reader of `key` could not decode its value: the first set or
    // removal that replaces it keeps a copy of the file as it is then, so the
    // damaged value is never lost.
    void keepBeforeReplacing(const std::string& key);
    // Writes the file if a previous write failed. Returns whether it is on disk.
    bool synchronize();

    const std::string& filePath() const { return path; }

    // Test hook: called with the temp file's path once it is written and
    // synced, just before it replaces the file. Returning false abandons the
    // write as a failed rename would (the set returns false).
    void setBeforeReplaceHook(std::function<bool(const std::string& tempPath)> hook);

private:
    // Stores `value` under `key` (std::nullopt removes the entry), then writes
    // the file. The value goes into the map as it is given, never through a
    // temporary Value.
    template <class T>
    bool setValue(const std::string& key, T&& value);
    // Writes `contents`, the state of `changeCount`, unless a later state is
    // already on disk.
    bool persist(uint64_t changeCount, const Bytes& contents);
    bool writeFile(const Bytes& contents);
    Bytes serializeLocked() const;
    void load();
    bool moveUnreadableAside(const std::string& reason);
    // Copies the file as it is now to a new kept-<time> file.
    void keepCopyAside(const std::string& reason);
    void removeStaleTemporaryFiles();
    // The entry under `key` when it is a T; logs once per key when the entry
    // is of another kind.
    template <class T>
    std::optional<T> entryOfKind(const std::string& key, const char* kindName) const;

    // An entry of a kind the store does not use, kept as it was read.
    struct ForeignEntry {
        std::shared_ptr<void> node; // the parsed plist node
        std::string kindName;
    };

    const std::string path;

    mutable std::mutex mutex; // guards the members below it
    std::map<std::string, Value> values;
    std::map<std::string, ForeignEntry> foreign;
    mutable std::set<std::string> reportedWrongKinds; // keys whose entry of another kind was logged
    std::set<std::string> keptAsideKeys; // replaced once after a copy was kept
    std::set<std::string> undecodableKeys; // reported by their readers, see keepBeforeReplacing
    uint64_t changes = 0;

    std::mutex fileMutex; // serialises writes; guards the members below it
    uint64_t changesOnDisk = 0;
    bool unreadableFileInPlace = false; // an unreadable file still waits to be moved aside
    bool lastWriteFailed = false;
    std::function<bool(const std::string&)> beforeReplaceHook;
};

} // namespace sorvel::platform
