#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <type_traits>

#include "BinaryPlist.h"
#include "platform/SystemLog.h"

namespace sorvel::platform {

namespace {

constexpr char kFolderName[] = "sorvel";
constexpr char kFileName[] = "defaults.plist";
constexpr int kMaxAsideAttempts = 100;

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
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return result && result->pw_dir ? std::string(result->pw_dir) : std::string();
}

bool writeAll(int fd, const Bytes& contents)
{
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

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
    if (::lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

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
    else if (static_cast<uint64_t>(status.st_size) > BinaryPlist::kMaxBytes)
        reason = "file too large";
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
            break;
        } else if (contents.size() + static_cast<size_t>(n) > BinaryPlist::kMaxBytes) {
            reason = "file too large";
            ok = false;
        } else {
            contents.insert(contents.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    return ok;
}

std::map<std::string, UserDefaults::Value> valuesFromPlist(const Bytes& contents)
{
    const BinaryPlist plist = BinaryPlist::parse(contents.data(), contents.size());
    if (plist_get_node_type(plist.root()) != PLIST_DICT)
        throw ArchiveError("the root is not a dictionary");
    std::map<std::string, UserDefaults::Value> values;
    BinaryPlist::forEachEntry(plist.root(), [&](const std::string& key, plist_t node) {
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
        default:
            throw ArchiveError("unsupported value for key \"" + BinaryPlist::validText(key) + "\"");
        }
        if (!values.emplace(key, std::move(value)).second)
            throw ArchiveError("duplicate key \"" + BinaryPlist::validText(key) + "\"");
    });
    return values;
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

UserDefaults::~UserDefaults()
{
    synchronize();
}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(standardFilePath());
    return defaults;
}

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

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const
{
    std::lock_guard lock(mutex);
    return entryOfType<Bytes>(values, key);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const
{
    std::lock_guard lock(mutex);
    return entryOfType<std::string>(values, key);
}

int64_t UserDefaults::integerForKey(const std::string& key) const
{
    std::lock_guard lock(mutex);
    if (const auto integer = entryOfType<int64_t>(values, key))
        return *integer;
    const auto real = entryOfType<double>(values, key);
    // Truncated towards zero and saturated; NaN reads as 0.
    if (!real || std::isnan(*real))
        return 0;
    if (*real >= 9223372036854775807.0)
        return INT64_MAX;
    if (*real <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(*real);
}

double UserDefaults::floatForKey(const std::string& key) const
{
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
    return values.count(key) != 0;
}

template <class T>
bool UserDefaults::setValue(const std::string& key, T&& value)
{
    {
        std::lock_guard lock(mutex);
        if constexpr (std::is_same_v<std::decay_t<T>, std::nullopt_t>)
            values.erase(key);
        else
            values.insert_or_assign(key, std::forward<T>(value));
        ++changes;
    }
    // Writes the state as it is now, this change and any made meanwhile.
    return synchronize();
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

void UserDefaults::setBeforeReplaceHook(std::function<bool(const std::string&)> hook)
{
    std::lock_guard lock(fileMutex);
    beforeReplaceHook = std::move(hook);
}

Bytes UserDefaults::serializeLocked() const
{
    BinaryPlist dictionary(plist_new_dict());
    for (const auto& [key, value] : values)
        plist_dict_set_item(dictionary.root(), BinaryPlist::validText(key).c_str(), newValueNode(value));
    return dictionary.serialize();
}

bool UserDefaults::persist(uint64_t changeCount, const Bytes& contents)
{
    std::lock_guard lock(fileMutex);
    if (changeCount <= changesOnDisk)
        return true; // this state, or a later one, is already on disk
    if (unreadableFileInPlace && !moveUnreadableAside("still waiting to be moved aside"))
        return false;
    const bool written = writeFile(contents);
    if (written)
        changesOnDisk = changeCount;
    return written;
}

bool UserDefaults::writeFile(const Bytes& contents)
{
    const std::string folder = parentFolder(path);
    std::error_code folderError;
    std::filesystem::create_directories(folder, folderError);

    std::string tempPath = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        if (!writeAll(fd, contents) || ::fsync(fd) != 0)
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error == 0 && beforeReplaceHook && !beforeReplaceHook(tempPath))
            error = ECANCELED;
        if (error == 0 && std::rename(tempPath.c_str(), path.c_str()) != 0)
            error = errno;
        if (error != 0)
            ::unlink(tempPath.c_str());
        else if (!syncFolder(folder))
            error = errno; // the new file is in place; only its durability is in doubt
    }
    if (error != 0 && !lastWriteFailed)
        logFormat("Could not write the user defaults file %s: %s", path.c_str(), errorText(error).c_str());
    lastWriteFailed = error != 0;
    return error == 0;
}

void UserDefaults::load()
{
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
        auto loaded = valuesFromPlist(contents);
        std::lock_guard lock(mutex);
        values = std::move(loaded);
    } catch (const ArchiveError& failure) {
        std::lock_guard lock(fileMutex);
        moveUnreadableAside(failure.what());
    }
}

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
    if (!unreadableFileInPlace)
        logFormat("The user defaults file %s could not be read (%s) nor moved aside (%s); it will not be overwritten",
                  path.c_str(), reason.c_str(), errorText(error).c_str());
    unreadableFileInPlace = true;
    return false;
}

} // namespace sorvel::platform
