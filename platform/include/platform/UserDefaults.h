#pragma once

// The user defaults store: one dictionary of data, text, integer and float
// entries per user, kept in a binary plist at $XDG_CONFIG_HOME/sorvel/defaults.plist
// (default ~/.config/sorvel/defaults.plist; the home folder from $HOME, else
// the password database). The file is private to the user (mode 0600): it
// holds the service account key. Entries of other kinds make the file
// unreadable.
//
// Every set writes the whole file atomically (temp file in the same folder,
// fsync, rename, fsync of the folder), so a crash leaves either the old or the
// new file. A value set on one thread is visible to a read on any other thread
// as soon as the set returns. A file that cannot be read at start is moved
// aside (defaults.plist.unreadable-<UTC time>) and logged, never overwritten
// silently; while it cannot be moved aside nothing is written over it.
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
#include <string>
#include <variant>
#include <vector>

#include "platform/KeyedArchive.h"

namespace sorvel::platform {

class UserDefaults {
public:
    using Value = std::variant<Bytes, std::string, int64_t, double>;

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

    const std::string path;

    mutable std::mutex mutex; // guards the members below it
    std::map<std::string, Value> values;
    uint64_t changes = 0;

    std::mutex fileMutex; // serialises writes; guards the members below it
    uint64_t changesOnDisk = 0;
    bool unreadableFileInPlace = false; // an unreadable file still waits to be moved aside
    bool lastWriteFailed = false;
    std::function<bool(const std::string&)> beforeReplaceHook;
};

} // namespace sorvel::platform
