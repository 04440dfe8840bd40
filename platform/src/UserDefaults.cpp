/*
 * Keeps keyed data, text, integer and float values in memory and stores them as one property list
 * that is rewritten whole after a change. The constructor loads the file, getters read memory, and
 * setters go through setValue, which changes memory and then runs synchronize, persist and
 * writeFile. Entries of other kinds sit in a separate map and are written back untouched. The lock
 * mutex guards the in-memory state and fileMutex the file work with its flags; where both are
 * held, fileMutex is taken first. A file that cannot be decoded is renamed aside before anything
 * is written in its place.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <type_traits>

#include "BinaryPlist.h"
#include "platform/SystemLog.h"

namespace sorvel::platform {

namespace {

constexpr char kFolderName[] = "sorvel";
constexpr char kFileName[] = "defaults.plist";
// Shared by writeFile, which builds the temporary name, and removeStaleTemporaryFiles, which
// recognises it; the two must keep using the same suffix and random length.
constexpr char kTemporarySuffix[] = ".tmp-";
constexpr size_t kTemporaryRandomChars = 6; // the XXXXXX of mkostemp
// Attempt 1 uses the plain time-stamped name and later ones add "-2" up to "-100", since the stamp
// has a resolution of one second.
constexpr int kMaxAsideAttempts = 100;
// A live writer holds its temporary file locked from creation to rename;
// the age covers the instant between mkostemp and the lock.
constexpr auto kStaleTemporaryAge = std::chrono::seconds(5);
// Folder entries looked at for stale temporary files; the folder holds a
// handful of files.
constexpr int kMaxFolderEntriesScanned = 4096;
// Skipped entries named one per log line; the rest are counted in one line.
constexpr int kMaxSkippedEntriesLogged = 8;

// "/a/b/defaults.plist" gives "/a/b", while a bare "defaults.plist" gives ".", so the result can
// be opened as a folder in both cases.
std::string parentFolder(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// The home folder from the password database.
std::string passwordHome()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    // ERANGE means the buffer was too small, so it is doubled and the call repeated. From 16384
    // bytes that allows six doublings up to 1 MiB; if that is still too small, result stays null
    // and an empty string is returned.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // pw_dir points into the local buffer, so it has to be copied before the function returns.
    return result && result->pw_dir ? std::string(result->pw_dir) : std::string();
}

// Loops because write may accept only part of the data. On failure errno holds the cause, which
// callers read straight afterwards. Empty contents succeed without a write.
bool writeAll(int fd, const Bytes& contents)
{
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 does not set errno, so a value is supplied here; otherwise the caller
        // would report a leftover error.
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Syncing a folder makes the names in it durable. After a rename, syncing the file alone does not
// guarantee that the new name survives a power loss.
bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Renames without ever replacing an existing `to`.
bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: check first (only this process
    // names aside files, under the file lock).
    struct stat existing {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing name.
    if (::lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Gives 16 characters, which fit in the 32-byte buffer with the terminator. Names built from it
// within the same second collide, and callers resolve that with a numbered suffix.
std::string utcTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The file's bytes, or an error text when it exists but cannot be read.
// Returns false with an empty reason when there is no file.
bool readFile(const std::string& path, Bytes& contents, std::string& reason)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            reason = errorText(errno);
        return false;
    }
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok)
        reason = errorText(errno);
    else if (!S_ISREG(status.st_mode))
        reason = "not a regular file";
    else if (static_cast<uint64_t>(status.st_size) > UserDefaults::kMaxFileBytes)
        reason = "file too large (" + std::to_string(status.st_size) + " bytes)";
    // From here on ok means that the file is regular and within the size limit, as neither of
    // those refusals sets ok itself.
    ok = ok && reason.empty();
    while (ok) {
        uint8_t chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = errorText(errno);
            ok = false;
        } else if (n == 0) {
            // End of file, the one way out of the loop that leaves ok true.
            break;
        } else if (contents.size() + static_cast<size_t>(n) > UserDefaults::kMaxFileBytes) {
            // The limit is checked again while reading because the file can grow after fstat. A
            // file of exactly kMaxFileBytes is still accepted.
            reason = "file too large";
            ok = false;
        } else {
            contents.insert(contents.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    return ok;
}

const char* foreignKindName(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
        return "a boolean";
    case PLIST_DATE:
        return "a date";
    case PLIST_ARRAY:
        return "an array";
    case PLIST_DICT:
        return "a dictionary";
    default:
        return "a value of an unknown kind";
    }
}

// The names are indexed by the variant's alternative, so their order has to match the order of
// types in UserDefaults::Value.
const char* kindName(const UserDefaults::Value& value)
{
    static constexpr const char* kNames[] = { "data", "a text", "an integer", "a float" };
    return kNames[value.index()];
}

// Integers and floats read as each other, so they are one kind here.
int kindClass(const UserDefaults::Value& value)
{
    return std::holds_alternative<double>(value) ? static_cast<int>(value.index()) - 1 : static_cast<int>(value.index());
}

// Builds a default T just to learn its class, so T must be default-constructible and one of the
// alternatives of Value.
template <class T>
int kindClassOf()
{
    return kindClass(UserDefaults::Value(T {}));
}

// Holds a decoding result apart from the object, so load can replace its maps only once the whole
// file has been accepted. A key is in one of the two maps, not both.
struct LoadedValues {
    std::map<std::string, UserDefaults::Value> values;
    // Entries of other kinds: a copy of the node (freed with plist_free) and its kind.
    std::map<std::string, std::pair<std::shared_ptr<void>, std::string>> foreign;
};

// Throws ArchiveError when the root is not a dictionary or a key appears twice, and load then
// moves the file aside. One such fault rejects the whole file, not just the entry.
LoadedValues valuesFromPlist(const Bytes& contents)
{
    const BinaryPlist plist = BinaryPlist::parse(contents.data(), contents.size());
    if (plist_get_node_type(plist.root()) != PLIST_DICT)
        throw ArchiveError("the root is not a dictionary");
    LoadedValues loaded;
    auto& values = loaded.values;
    BinaryPlist::forEachEntry(plist.root(), [&](const std::string& key, plist_t node) {
        // Both maps are checked, so a key that appears once with a handled kind and once with
        // another kind is a duplicate too.
        if (values.count(key) || loaded.foreign.count(key))
            throw ArchiveError("duplicate key \"" + BinaryPlist::validText(key) + "\"");
        UserDefaults::Value value;
        switch (plist_get_node_type(node)) {
        case PLIST_DATA:
            value = BinaryPlist::dataValue(node);
            break;
        case PLIST_STRING:
            value = BinaryPlist::stringValue(node);
            break;
        case PLIST_UINT:
            value = BinaryPlist::integerValue(node);
            break;
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            value = real;
            break;
        }
        // The node is copied so that the entry outlives the parsed tree, and the shared_ptr's
        // deleter frees that copy. The return skips the emplace below, which would otherwise store
        // a default value under this key.
        default:
            // Kept as it is, to be written back: another version of the
            // program, or the user, may have put it there.
            loaded.foreign.emplace(
                key, std::make_pair(std::shared_ptr<void>(plist_copy(node),
                                                          [](void* copy) { plist_free(static_cast<plist_t>(copy)); }),
                                    std::string(foreignKindName(node))));
            return;
        }
        values.emplace(key, std::move(value));
    });
    return loaded;
}

// The entry under `key` when it holds a T.
template <class T>
std::optional<T> entryOfType(const std::map<std::string, UserDefaults::Value>& values, const std::string& key)
{
    const auto found = values.find(key);
    if (found == values.end())
        return std::nullopt;
    const T* value = std::get_if<T>(&found->second);
    return value ? std::optional<T>(*value) : std::nullopt;
}

// Makes a new node that the caller must hand to a tree or free. The last branch takes whatever is
// not matched above, at present double, so a new alternative in Value needs its own branch before
// it.
plist_t newValueNode(const UserDefaults::Value& value)
{
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes>)
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            else if constexpr (std::is_same_v<T, std::string>)
                return BinaryPlist::newString(v);
            else if constexpr (std::is_same_v<T, int64_t>)
                return BinaryPlist::newInteger(v);
            else
                return plist_new_real(v);
        },
        value);
}

} // namespace

UserDefaults::UserDefaults(std::string filePath) : path(std::move(filePath))
{
    load();
}

// Gives changes whose earlier write failed one more chance. If changesOnDisk has already caught
// up, persist returns without touching the file.
UserDefaults::~UserDefaults()
{
    synchronize();
}

// The object is built on the first call, so the environment is consulted once and later changes to
// it do not move the file. It is destroyed at normal program exit, which runs the final
// synchronize.
UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(standardFilePath());
    return defaults;
}

// With XDG_CONFIG_HOME set to "/cfg" the result is "/cfg/sorvel/defaults.plist"; with it unset or
// relative and HOME set to "/home/u" it is "/home/u/.config/sorvel/defaults.plist". An empty HOME
// counts as unset, and "." stands in when no home folder is found.
std::string UserDefaults::standardFilePath()
{
    // The XDG base-directory rules: $XDG_CONFIG_HOME when it is an absolute
    // path, else ~/.config; the home folder from $HOME, else the password
    // database.
    std::string configHome;
    const char* xdgConfigHome = std::getenv("XDG_CONFIG_HOME");
    if (xdgConfigHome && xdgConfigHome[0] == '/') {
        configHome = xdgConfigHome;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeFolder = home && home[0] ? std::string(home) : passwordHome();
        if (homeFolder.empty())
            homeFolder = ".";
        configHome = homeFolder + "/.config";
    }
    return configHome + "/" + kFolderName + "/" + kFileName;
}

// Returns the value when it is exactly a T. An empty result means a missing key, the other numeric
// type, or a value of another kind; only the last is logged, once per key. The kind name is copied
// out so that logging happens after mutex is released.
template <class T>
std::optional<T> UserDefaults::entryOfKind(const std::string& key, const char* wantedKind) const
{
    std::string heldKind;
    {
        std::lock_guard lock(mutex);
        if (const auto found = values.find(key); found != values.end()) {
            if (kindClass(found->second) == kindClassOf<T>()) {
                if (const T* value = std::get_if<T>(&found->second))
                    return *value;
                return std::nullopt; // the other numeric kind: converted by the caller
            }
            heldKind = kindName(found->second);
        } else if (const auto other = foreign.find(key); other != foreign.end()) {
            heldKind = other->second.kindName;
        } else {
            return std::nullopt;
        }
        // insert reports whether the key is new, so repeated reads of the same mismatched entry
        // stay silent. The set is seeded by load with the keys it has already logged.
        if (!reportedWrongKinds.insert(key).second)
            return std::nullopt;
    }
    logFormat("Can't load \"%s\" defaults: the stored value is %s, not %s; it is kept as it is",
              BinaryPlist::validText(key).c_str(), heldKind.c_str(), wantedKind);
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const
{
    return entryOfKind<Bytes>(key, "data");
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const
{
    return entryOfKind<std::string>(key, "a text");
}

// Missing keys and non-numeric values read as 0. Floats are converted: 2.9 gives 2, -2.9 gives -2
// and 1e30 gives INT64_MAX.
int64_t UserDefaults::integerForKey(const std::string& key) const
{
    if (const auto integer = entryOfKind<int64_t>(key, "a number"))
        return *integer;
    std::lock_guard lock(mutex);
    const auto real = entryOfType<double>(values, key);
    // Truncated towards zero and saturated; NaN reads as 0.
    if (!real || std::isnan(*real))
        return 0;
    // As a double this constant rounds up to 2^63, one more than INT64_MAX. The comparison
    // therefore has to include equality, because casting 2^63 to int64_t is undefined.
    if (*real >= 9223372036854775807.0)
        return INT64_MAX;
    if (*real <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(*real);
}

double UserDefaults::floatForKey(const std::string& key) const
{
    if (const auto real = entryOfKind<double>(key, "a number"))
        return *real;
    // entryOfKind has released the lock by now and another thread may have stored a float since,
    // so both numeric types are looked up again under one lock.
    std::lock_guard lock(mutex);
    if (const auto real = entryOfType<double>(values, key))
        return *real;
    if (const auto integer = entryOfType<int64_t>(values, key))
        return static_cast<double>(*integer);
    return 0;
}

bool UserDefaults::containsKey(const std::string& key) const
{
    std::lock_guard lock(mutex);
    return values.count(key) != 0 || foreign.count(key) != 0;
}

// Common path of the setters and of removal, which passes std::nullopt. Before an entry of a
// foreign, undecodable or different kind is lost, the file on disk is copied aside. The result
// tells whether the state reached the disk; on false the change still stands in memory and a later
// synchronize tries again.
template <class T>
bool UserDefaults::setValue(const std::string& key, T&& value)
{
    constexpr bool removal = std::is_same_v<std::decay_t<T>, std::nullopt_t>;
    {
        // Held across the copy and the change, so that no write of the
        // changed state can land before the copy is taken.
        std::lock_guard fileLock(fileMutex);
        std::string replacedKind;
        {
            std::lock_guard lock(mutex);
            // At most one copy is made for a key until keepBeforeReplacing clears its mark, so
            // repeated writes do not pile up copies.
            if (!keptAsideKeys.count(key)) {
                if (const auto other = foreign.find(key); other != foreign.end()) {
                    replacedKind = other->second.kindName;
                } else if (undecodableKeys.count(key) && values.count(key)) {
                    replacedKind = "a value that could not be decoded";
                } else if constexpr (!removal) {
                    // Compared by class, so replacing integer 3 with float 3.5 makes no copy,
                    // while replacing a text with a number does. Removal skips this test: deleting
                    // a value of a handled kind is not a change of kind, and std::nullopt_t has no
                    // class.
                    const auto found = values.find(key);
                    if (found != values.end() && kindClass(found->second) != kindClassOf<std::decay_t<T>>())
                        replacedKind = kindName(found->second);
                }
                if (!replacedKind.empty())
                    keptAsideKeys.insert(key);
            }
        }
        if (!replacedKind.empty())
            keepCopyAside("the entry \"" + BinaryPlist::validText(key) + "\" held " + replacedKind
                          + " and is being replaced");
        // mutex was released during the copy so that readers did not wait for the disk. fileMutex
        // is still held, which keeps other calls of setValue out in between.
        std::lock_guard lock(mutex);
        foreign.erase(key);
        if constexpr (removal)
            values.erase(key);
        else
            values.insert_or_assign(key, std::forward<T>(value));
        // Raised under the same lock as the change itself, so that a snapshot and its number
        // always belong together.
        ++changes;
    }
    // Writes the state as it is now, this change and any made meanwhile.
    return synchronize();
}

// For a caller that read a value but could not make sense of it. It only marks the key; the copy
// is made by the next setValue on that key, if the value is still there.
void UserDefaults::keepBeforeReplacing(const std::string& key)
{
    std::lock_guard lock(mutex);
    undecodableKeys.insert(key);
    keptAsideKeys.erase(key);   // a copy kept earlier holds another value
}

bool UserDefaults::setData(const Bytes& value, const std::string& key)
{
    return setValue(key, value);
}

bool UserDefaults::setString(const std::string& value, const std::string& key)
{
    return setValue(key, value);
}

bool UserDefaults::setInteger(int64_t value, const std::string& key)
{
    return setValue(key, value);
}

bool UserDefaults::setFloat(double value, const std::string& key)
{
    return setValue(key, value);
}

bool UserDefaults::removeObjectForKey(const std::string& key)
{
    return setValue(key, std::nullopt);
}

// Takes the snapshot and its change number under one lock, then releases it before the slow disk
// work so that getters are not held up. Safe to call repeatedly, since persist skips states
// already stored.
bool UserDefaults::synchronize()
{
    uint64_t changeCount = 0;
    Bytes contents;
    try {
        std::lock_guard lock(mutex);
        changeCount = changes;
        contents = serializeLocked();
    } catch (const ArchiveError& failure) {
        logFormat("Could not encode the user defaults: %s", failure.what());
        return false;
    }
    return persist(changeCount, contents);
}

// The hook gets the path of the finished temporary file just before the rename; returning false
// cancels the write and leaves the old file in place. It runs with fileMutex held, so other
// writers wait for it.
void UserDefaults::setBeforeReplaceHook(std::function<bool(const std::string&)> hook)
{
    std::lock_guard lock(fileMutex);
    beforeReplaceHook = std::move(hook);
}

// The caller holds mutex. plist_dict_set_item takes ownership of the node it is given, which is
// why a foreign entry is copied again: its own node must remain valid for the next write.
Bytes UserDefaults::serializeLocked() const
{
    BinaryPlist dictionary(plist_new_dict());
    for (const auto& [key, value] : values)
        plist_dict_set_item(dictionary.root(), BinaryPlist::validText(key).c_str(), newValueNode(value));
    for (const auto& [key, entry] : foreign)
        plist_dict_set_item(dictionary.root(), key.c_str(), plist_copy(static_cast<plist_t>(entry.node.get())));
    return dictionary.serialize();
}

bool UserDefaults::persist(uint64_t changeCount, const Bytes& contents)
{
    std::lock_guard lock(fileMutex);
    // Threads may arrive out of order. If snapshot 6 is written first, snapshot 5 finds 5 <= 6 and
    // returns, instead of putting the older state over the newer one.
    if (changeCount <= changesOnDisk)
        return true; // this state, or a later one, is already on disk
    // The move is retried on each write until it succeeds. Until then writing is refused, because
    // the rename in writeFile would destroy the unreadable file.
    if (unreadableFileInPlace && !moveUnreadableAside("still waiting to be moved aside"))
        return false;
    const bool written = writeFile(contents);
    if (written)
        changesOnDisk = changeCount;
    return written;
}

// Writes a temporary file, syncs it and renames it over the real one, so a reader sees either the
// old contents or the new, not a half-written file. The caller holds fileMutex.
bool UserDefaults::writeFile(const Bytes& contents)
{
    const std::string folder = parentFolder(path);
    std::error_code folderError;
    // The error code form keeps this from throwing. Its result is not examined, because a folder
    // that is still missing makes mkostemp fail and that error is reported.
    std::filesystem::create_directories(folder, folderError);

    // Placed beside the target because rename cannot cross file systems. mkostemp replaces the X
    // characters inside this string, so tempPath then holds the real name.
    std::string tempPath = path + kTemporarySuffix + std::string(kTemporaryRandomChars, 'X');
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        // Locked until renamed: a start-up clean-up leaves a locked temp file alone.
        ::flock(fd, LOCK_EX);
        // The sync comes before the rename; otherwise a crash could leave the final name pointing
        // at data that had not reached the disk.
        if (!writeAll(fd, contents) || ::fsync(fd) != 0)
            error = errno;
        if (error == 0 && beforeReplaceHook && !beforeReplaceHook(tempPath))
            error = ECANCELED;
        if (error == 0 && std::rename(tempPath.c_str(), path.c_str()) != 0)
            error = errno;
        if (error != 0)
            ::unlink(tempPath.c_str());
        // Closing also releases the lock, so it must follow the rename or the unlink. A close
        // error is recorded only if no earlier step has failed.
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error == 0 && !syncFolder(folder))
            error = errno; // the new file is in place; only its durability is in doubt
    }
    // Only the first failure in a row is logged; a successful write resets the flag, so a later
    // failure is reported again.
    if (error != 0 && !lastWriteFailed)
        logFormat("Could not write the user defaults file %s: %s", path.c_str(), errorText(error).c_str());
    lastWriteFailed = error != 0;
    return error == 0;
}

// Runs from the constructor. A missing file simply leaves the maps empty, whereas a file that
// cannot be read or decoded is moved aside under fileMutex.
void UserDefaults::load()
{
    removeStaleTemporaryFiles();
    Bytes contents;
    std::string reason;
    if (!readFile(path, contents, reason)) {
        if (!reason.empty()) {
            std::lock_guard lock(fileMutex);
            moveUnreadableAside(reason);
        }
        return;
    }
    try {
        LoadedValues loaded = valuesFromPlist(contents);
        // The line logged here is the entry's one line: a read of the key
        // (the program's own keys may hold such an entry too) says no more.
        // Entries past the cap are reported when they are read.
        std::set<std::string> reported;
        int logged = 0;
        for (const auto& [key, entry] : loaded.foreign) {
            // The counter rises for skipped entries too. With 10 foreign entries 8 get their own
            // line, logged ends at 10, and the summary below reports 2 more.
            if (logged++ >= kMaxSkippedEntriesLogged)
                continue;
            logFormat("Can't load \"%s\" defaults: the stored value is %s, a kind the program does not use; it is "
                      "kept in the file",
                      BinaryPlist::validText(key).c_str(), entry.second.c_str());
            reported.insert(key);
        }
        if (logged > kMaxSkippedEntriesLogged)
            logFormat("%d more user defaults entries of unused kinds are skipped and kept in the file",
                      logged - kMaxSkippedEntriesLogged);
        std::lock_guard lock(mutex);
        values = std::move(loaded.values);
        for (auto& [key, entry] : loaded.foreign)
            foreign.emplace(key, ForeignEntry { std::move(entry.first), std::move(entry.second) });
        reportedWrongKinds = std::move(reported);
    } catch (const ArchiveError& failure) {
        std::lock_guard lock(fileMutex);
        moveUnreadableAside(failure.what());
    }
}

// Copies the bytes on disk, not the state in memory, and leaves the original in place for
// writeFile to replace. With no file there is nothing to keep. Failures are logged and not
// returned, so the caller carries on.
void UserDefaults::keepCopyAside(const std::string& reason)
{
    Bytes contents;
    std::string readError;
    if (!readFile(path, contents, readError)) {
        if (!readError.empty())
            logFormat("Could not keep a copy of the user defaults file %s (%s): %s", path.c_str(), reason.c_str(),
                      readError.c_str());
        return;
    }
    const std::string base = path + ".kept-" + utcTimeStamp();
    int error = 0;
    for (int attempt = 1; attempt <= kMaxAsideAttempts; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        // O_EXCL makes the call fail when the name is taken, so an earlier copy is not
        // overwritten; the loop then tries the next suffix. Mode 0600 keeps the copy private to
        // the user.
        const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
            if (error == EEXIST)
                continue;
            break;
        }
        const bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
        error = written ? 0 : errno;
        ::close(fd);
        if (written) {
            logFormat("The user defaults file %s was kept as %s: %s", path.c_str(), aside.c_str(), reason.c_str());
            return;
        }
        ::unlink(aside.c_str());
        break;
    }
    logFormat("Could not keep a copy of the user defaults file %s (%s): %s", path.c_str(), reason.c_str(),
              errorText(error).c_str());
}

// Clears leftovers of writes that did not reach their rename. If the folder does not exist, the
// iterator sets error and the loop does not run.
void UserDefaults::removeStaleTemporaryFiles()
{
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + kTemporarySuffix;
    std::error_code error;
    std::filesystem::directory_iterator entries(parentFolder(path), error);
    int removed = 0;
    int scanned = 0;
    for (; !error && entries != std::filesystem::directory_iterator() && scanned < kMaxFolderEntriesScanned;
         entries.increment(error), ++scanned) {
        const std::string name = entries->path().filename().string();
        // The length must match exactly as well as the prefix: "defaults.plist.tmp-" has 19
        // characters, so only names of 25 qualify.
        if (name.size() != prefix.size() + kTemporaryRandomChars || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string candidate = entries->path().string();
        // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps a pipe with a matching name from
        // blocking start-up. The checks below use this descriptor.
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status {};
        // The tests run in order and the lock is tried last, without waiting. A file changed 3
        // seconds ago is left alone; one changed 6 seconds ago goes only if no writer holds its
        // lock.
        const bool stale = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
            && std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime)
                > kStaleTemporaryAge
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale && ::unlink(candidate.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    if (removed > 0)
        logFormat("Removed %d temporary files left by an interrupted write of the user defaults file %s", removed,
                  path.c_str());
}

// The caller holds fileMutex. Returns true once nothing at path needs protecting, either because
// the file was moved or because it has vanished; false makes persist refuse to write.
bool UserDefaults::moveUnreadableAside(const std::string& reason)
{
    const std::string base = path + ".unreadable-" + utcTimeStamp();
    int error = 0;
    for (int attempt = 1; attempt <= kMaxAsideAttempts; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (renameWithoutReplacing(path, aside)) {
            logFormat("The user defaults file %s could not be read (%s); it was kept as %s and the defaults start empty",
                      path.c_str(), reason.c_str(), aside.c_str());
            unreadableFileInPlace = false;
            return true;
        }
        error = errno;
        if (error == ENOENT) { // gone meanwhile: nothing left to protect
            unreadableFileInPlace = false;
            return true;
        }
        if (error != EEXIST)
            break;
    }
    // Logged only when the flag is not yet set, so the retries made by persist do not repeat the
    // message.
    if (!unreadableFileInPlace)
        logFormat("The user defaults file %s could not be read (%s) nor moved aside (%s); it will not be overwritten",
                  path.c_str(), reason.c_str(), errorText(error).c_str());
    unreadableFileInPlace = true;
    return false;
}

} // namespace sorvel::platform
