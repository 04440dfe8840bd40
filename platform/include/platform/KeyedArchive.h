#pragma once

// Keyed archives of records over binary property lists (libplist).
//
// A record is written as a dictionary of typed keyed values plus its class
// name; decoding checks every value's type and the class name the caller
// expects, and throws ArchiveError on anything malformed. Nothing named by the
// input is ever instantiated: callers say which record type they expect.
//
// Root shapes used by the program: one record, an array of records, an array
// of texts, a dictionary of text -> data (nested archives).
//
// Texts are stored as valid UTF-8: invalid sequences and NUL characters become
// U+FFFD. Dates keep microseconds (finer parts are dropped) between 1933 and
// 2069, the range of the plist library; encodeDate throws ArchiveError
// outside it. The key "$class" is reserved for the class name.
//
// Thread safety: archivers and unarchivers are plain values, used by one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel::platform {

using Bytes = std::vector<uint8_t>;
using Date = std::chrono::system_clock::time_point;

// Bounds of the tree any archive (or the user defaults file) may expand to,
// enforced while it is parsed; larger ones throw ArchiveError before any tree
// is built. Nodes: the largest tree the program writes is a list of 256
// records (the most any stored list may hold) of fewer than 256 nodes each
// (the settings record, the largest, has about 50 keyed values and two lists
// of at most 64 texts); a dictionary of user defaults or of configuration
// entries is far smaller. Payload: the text and data bytes the tree holds
// beyond the archive's own size, which shared texts may add (the same name in
// every record, say). Together they keep any archive to a few tens of MiB.
inline constexpr uint64_t kMaxArchiveNodes = 256u * 256u;
inline constexpr uint64_t kMaxArchivePayloadBytes = 8u * 1024u * 1024u;

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArchiveValue;

// Writes the keyed values of one record, in the order they are encoded.
class KeyedArchiver {
public:
    explicit KeyedArchiver(std::string className);
    ~KeyedArchiver();
    KeyedArchiver(KeyedArchiver&&) noexcept;
    KeyedArchiver& operator=(KeyedArchiver&&) noexcept;

    void encodeInt32(int32_t value, const std::string& key);
    void encodeInt64(int64_t value, const std::string& key);
    void encodeBool(bool value, const std::string& key);
    void encodeString(const std::string& value, const std::string& key);
    // Writes the text, or the null marker when there is none.
    void encodeOptionalString(const std::optional<std::string>& value, const std::string& key);
    void encodeNull(const std::string& key);
    void encodeDate(Date value, const std::string& key);
    void encodeStringArray(const std::vector<std::string>& value, const std::string& key);
    void encodeData(const Bytes& value, const std::string& key);

    const std::string& className() const;
    // The finished record as an archive (binary plist).
    Bytes archivedData() const;

    struct Impl;
    const Impl& impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
};

// Reads the keyed values of one record. Missing keys are not errors: the
// decode* calls return the type's zero (0, false, empty) or nullopt; a value
// present with the wrong type throws ArchiveError.
class KeyedUnarchiver {
public:
    // Parses an archive of one record whose class must be `expectedClassName`.
    KeyedUnarchiver(const Bytes& archive, const std::string& expectedClassName);
    ~KeyedUnarchiver();
    KeyedUnarchiver(KeyedUnarchiver&&) noexcept;
    KeyedUnarchiver& operator=(KeyedUnarchiver&&) noexcept;

    bool containsValueForKey(const std::string& key) const;
    // True when the key holds the null marker.
    bool isNullForKey(const std::string& key) const;

    int32_t decodeInt32ForKey(const std::string& key) const;
    int64_t decodeInt64ForKey(const std::string& key) const;
    bool decodeBoolForKey(const std::string& key) const;
    // nullopt when missing or null.
    std::optional<std::string> decodeStringForKey(const std::string& key) const;
    std::optional<Date> decodeDateForKey(const std::string& key) const;
    std::optional<std::vector<std::string>> decodeStringArrayForKey(const std::string& key) const;
    std::optional<Bytes> decodeDataForKey(const std::string& key) const;

    const std::string& className() const;

    struct Impl;
    explicit KeyedUnarchiver(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> d;
};

enum class ArchiveRootKind { Record, RecordArray, StringArray, DataDictionary };

// The shape of an archive's root; throws ArchiveError when it is not an archive.
ArchiveRootKind archiveRootKind(const Bytes& archive);

// Arrays decode in time linear in their length. An array longer than
// `maxCount` throws ArchiveError before any element is decoded.
Bytes archiveRecordArray(const std::vector<KeyedArchiver>& records);
// Each element as an unarchiver for the expected class; throws ArchiveError.
std::vector<KeyedUnarchiver> unarchiveRecordArray(const Bytes& archive, const std::string& expectedClassName,
                                                  size_t maxCount = SIZE_MAX);

Bytes archiveStringArray(const std::vector<std::string>& texts);
std::vector<std::string> unarchiveStringArray(const Bytes& archive, size_t maxCount = SIZE_MAX);

Bytes archiveDataDictionary(const std::map<std::string, Bytes>& entries);
std::map<std::string, Bytes> unarchiveDataDictionary(const Bytes& archive);

// Convenience for records with encodeWithCoder/initWithCoder:
//   T::kArchiveClassName, void encodeWithCoder(KeyedArchiver&) const,
//   static std::shared_ptr<T> initWithCoder(const KeyedUnarchiver&).
template <class T>
Bytes archiveRecord(const T& record)
{
    KeyedArchiver archiver(T::kArchiveClassName);
    record.encodeWithCoder(archiver);
    return archiver.archivedData();
}

template <class T>
std::shared_ptr<T> unarchiveRecord(const Bytes& archive)
{
    KeyedUnarchiver unarchiver(archive, T::kArchiveClassName);
    return T::initWithCoder(unarchiver);
}

template <class T, class Pointer>
Bytes archiveRecords(const std::vector<Pointer>& records)
{
    std::vector<KeyedArchiver> archivers;
    archivers.reserve(records.size());
    for (const auto& record : records) {
        archivers.emplace_back(T::kArchiveClassName);
        record->encodeWithCoder(archivers.back());
    }
    return archiveRecordArray(archivers);
}

// A record type that declares `kMaxArchivedRecords` bounds every array of it
// read through here: a longer one throws ArchiveError before decoding.
template <class T>
std::vector<std::shared_ptr<T>> unarchiveRecords(const Bytes& archive)
{
    size_t maxCount = SIZE_MAX;
    if constexpr (requires { T::kMaxArchivedRecords; })
        maxCount = T::kMaxArchivedRecords;
    std::vector<std::shared_ptr<T>> records;
    for (const auto& unarchiver : unarchiveRecordArray(archive, T::kArchiveClassName, maxCount))
        records.push_back(T::initWithCoder(unarchiver));
    return records;
}

} // namespace sorvel::platform
