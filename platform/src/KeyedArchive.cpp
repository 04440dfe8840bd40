/*
 * Encoding gathers typed values in memory and builds a binary plist tree only when bytes are asked
 * for. Decoding works the other way round: it parses the whole archive first, checks the class
 * name and converts every value, so the decode methods are only lookups in a finished map. The
 * array and dictionary functions at the end use the same node conversions for archives whose root
 * is not a single record. Malformed content found along the way is reported as ArchiveError.
 */
#include "platform/KeyedArchive.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "BinaryPlist.h"

// Layout of a record: a dictionary whose "$class" entry holds the class name
// and whose other entries are the keyed values. Integers are plist integers
// (two's complement for negative values), dates plist dates, string arrays
// arrays of strings, data plist data. The null marker is a dictionary with
// the single entry "$null" = true, which no other value can be.

namespace sorvel::platform {

namespace {

constexpr char kClassKey[] = "$class";
constexpr char kNullKey[] = "$null";
// Class names read from input are quoted in errors, shortened to this.
constexpr size_t kMaxQuotedNameBytes = 64;

} // namespace

// One value in memory, shared by both directions. The alternative held is the value's type:
// newNode picks the plist node from it, and the decode methods compare against it. A new
// alternative needs a branch in newNode and a case in valueFromNode.
struct ArchiveValue {
    struct Null {};
    using StringArray = std::vector<std::string>;
    std::variant<Null, int64_t, bool, std::string, Date, StringArray, Bytes> value;
};

// Values waiting to be archived, in the order in which their keys were first set. No plist node
// exists until newRecordNode walks this list.
struct KeyedArchiver::Impl {
    std::string className;
    std::vector<std::pair<std::string, ArchiveValue>> entries;

    void set(const std::string& key, ArchiveValue value)
    {
        // The class name lives in the same dictionary as the values and is written first, so an
        // entry under this key would replace it.
        if (key == kClassKey)
            throw ArchiveError("\"$class\" is reserved");
        // Setting a key again replaces its value and keeps its place: after a=1, b=2, a=3 the list
        // is a=3, b=2. This search is also what keeps keys unique in the list.
        for (auto& entry : entries) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries.emplace_back(key, std::move(value));
    }
};

// A decoded record, filled once by recordFromNode. It holds plain values and no plist nodes.
struct KeyedUnarchiver::Impl {
    std::string className;
    std::map<std::string, ArchiveValue> entries;

    // A null pointer means the key is missing, while a stored null marker is found as a Null
    // value. The callers depend on that difference.
    const ArchiveValue* find(const std::string& key) const
    {
        const auto found = entries.find(key);
        return found == entries.end() ? nullptr : &found->second;
    }
};

namespace {

using Null = ArchiveValue::Null;
using StringArray = ArchiveValue::StringArray;

std::string quoted(const std::string& name)
{
    if (name.size() <= kMaxQuotedNameBytes)
        return "\"" + name + "\"";
    // Cutting at a byte count can split a multi-byte character, so the piece passes through
    // validText before it goes into the message. A 70-byte name is cut to its first 64 bytes, and
    // the dots show that something was dropped.
    return "\"" + BinaryPlist::validText(name.substr(0, kMaxQuotedNameBytes)) + "...\"";
}

plist_t newNullMarker()
{
    plist_t marker = plist_new_dict();
    plist_dict_set_item(marker, kNullKey, plist_new_bool(1));
    return marker;
}

bool isNullMarker(plist_t node)
{
    // The size must be exactly one: a dictionary with "$null" and a second entry is not a null
    // marker, and valueFromNode then rejects it.
    if (plist_dict_get_size(node) != 1)
        return false;
    plist_t flag = plist_dict_get_item(node, kNullKey);
    return flag && plist_get_node_type(flag) == PLIST_BOOLEAN && plist_bool_val_is_true(flag);
}

// Appending passes each string node to the array, so the caller has only the returned array to
// free or hand on.
plist_t newStringArray(const StringArray& texts)
{
    plist_t array = plist_new_array();
    for (const auto& text : texts)
        plist_array_append_item(array, BinaryPlist::newString(text));
    return array;
}

plist_t newData(const Bytes& bytes)
{
    // libplist copies the bytes into the node, so the node does not depend on `bytes` staying
    // alive.
    return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds the plist node for one value. The caller owns the result and normally gives it straight
// to a dictionary or array, which then frees it.
plist_t newNode(const ArchiveValue& value)
{
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>)
                return newNullMarker();
            else if constexpr (std::is_same_v<T, int64_t>)
                return BinaryPlist::newInteger(v);
            else if constexpr (std::is_same_v<T, bool>)
                return plist_new_bool(v ? 1 : 0);
            else if constexpr (std::is_same_v<T, std::string>)
                return BinaryPlist::newString(v);
            else if constexpr (std::is_same_v<T, Date>)
                return BinaryPlist::newDate(v);
            else if constexpr (std::is_same_v<T, StringArray>)
                return newStringArray(v);
            else
                return newData(v);
        },
        value.value);
}

// Builds the tree for one record, for archivedData() as well as for each element in
// archiveRecordArray.
plist_t newRecordNode(const KeyedArchiver::Impl& record)
{
    BinaryPlist dictionary(plist_new_dict()); // frees the tree if a value throws
    plist_dict_set_item(dictionary.root(), kClassKey, BinaryPlist::newString(record.className));
    for (const auto& [key, value] : record.entries)
        plist_dict_set_item(dictionary.root(), BinaryPlist::validText(key).c_str(), newNode(value));
    // Ownership passes to the caller here. Without the release, the local wrapper would free the
    // tree on return.
    return dictionary.release();
}

// Reads an array in which every element must be a string; a single other element fails the whole
// array. An empty array gives an empty vector. It serves both array values inside a record and
// archives whose root is a string array.
StringArray stringArrayValue(plist_t array)
{
    StringArray texts;
    texts.reserve(plist_array_get_size(array));
    BinaryPlist::forEachItem(array, [&](plist_t item) {
        if (plist_get_node_type(item) != PLIST_STRING)
            throw ArchiveError("array element is not a text");
        texts.push_back(BinaryPlist::stringValue(item));
    });
    return texts;
}

// The inverse of newNode. `key` is used only for the error message. Because recordFromNode
// converts all entries, one unsupported value makes the whole record unreadable, even if nobody
// would have asked for that key.
ArchiveValue valueFromNode(plist_t node, const std::string& key)
{
    switch (plist_get_node_type(node)) {
    case PLIST_UINT:
        return { BinaryPlist::integerValue(node) };
    case PLIST_BOOLEAN:
        return { plist_bool_val_is_true(node) != 0 };
    case PLIST_STRING:
        return { BinaryPlist::stringValue(node) };
    case PLIST_DATE:
        return { BinaryPlist::dateValue(node) };
    case PLIST_ARRAY:
        return { stringArrayValue(node) };
    case PLIST_DATA:
        return { BinaryPlist::dataValue(node) };
    // The null marker is the only dictionary accepted as a value, so records cannot be nested
    // inside records.
    case PLIST_DICT:
        if (isNullMarker(node))
            return { Null {} };
        break;
    default:
        break;
    }
    throw ArchiveError("unsupported value for key " + quoted(key));
}

// Checks the shape and class name before converting any value, so a record of the wrong class is
// reported as such and not as a bad value. The result keeps no nodes, so the tree may be freed
// afterwards; the KeyedUnarchiver constructor relies on this, since its parsed tree is a
// temporary.
std::unique_ptr<KeyedUnarchiver::Impl> recordFromNode(plist_t node, const std::string& expectedClassName)
{
    if (!node || plist_get_node_type(node) != PLIST_DICT)
        throw ArchiveError("archive does not hold a record");
    plist_t classNode = plist_dict_get_item(node, kClassKey);
    if (!classNode || plist_get_node_type(classNode) != PLIST_STRING)
        throw ArchiveError("record has no class name");
    auto record = std::make_unique<KeyedUnarchiver::Impl>();
    record->className = BinaryPlist::stringValue(classNode);
    if (record->className != expectedClassName)
        throw ArchiveError("archive holds class " + quoted(record->className) + ", expected " + quoted(expectedClassName));
    BinaryPlist::forEachEntry(node, [&](const std::string& key, plist_t value) {
        // The class name is kept apart from the values, so containsValueForKey("$class") is false
        // even though the archive has that entry.
        if (key == kClassKey)
            return;
        // emplace does not overwrite, so a repeated key is detected and refused rather than one of
        // the two values silently winning.
        if (!record->entries.emplace(key, valueFromNode(value, key)).second)
            throw ArchiveError("duplicate key " + quoted(key));
    });
    return record;
}

// Callers run this before they reserve memory or convert elements, so an oversized array is
// refused early. A count equal to the limit passes.
void requireAtMost(plist_t array, size_t maxCount)
{
    const uint32_t count = plist_array_get_size(array);
    if (count > maxCount)
        throw ArchiveError("array of " + std::to_string(count) + " elements, more than the " + std::to_string(maxCount)
                           + " allowed");
}

BinaryPlist parseArchive(const Bytes& archive)
{
    return BinaryPlist::parse(archive.data(), archive.size());
}

// The value of `key` as T; nullptr when missing or null; throws on another type.
template <class T>
const T* typedValue(const KeyedUnarchiver::Impl& record, const std::string& key, const char* typeName)
{
    const ArchiveValue* found = record.find(key);
    // Missing and null look the same from here on. Callers that must tell them apart use
    // containsValueForKey or isNullForKey.
    if (!found || std::holds_alternative<Null>(found->value))
        return nullptr;
    const T* value = std::get_if<T>(&found->value);
    if (!value)
        throw ArchiveError("value for key " + quoted(key) + " is not " + typeName);
    return value;
}

// Returns a copy, so the result stays valid after the unarchiver is gone. Missing and null both
// become nullopt, while a value of another type throws.
template <class T>
std::optional<T> optionalValue(const KeyedUnarchiver::Impl& record, const std::string& key, const char* typeName)
{
    const T* value = typedValue<T>(record, key, typeName);
    return value ? std::optional<T>(*value) : std::nullopt;
}

// Scalars have no null: a null marker under a scalar key is a wrong type.
template <class T>
T scalarValue(const KeyedUnarchiver::Impl& record, const std::string& key, const char* typeName)
{
    const ArchiveValue* found = record.find(key);
    // A missing scalar reads as 0 or false, the same as a stored 0 or false; only
    // containsValueForKey tells them apart.
    if (!found)
        return T {};
    const T* value = std::get_if<T>(&found->value);
    if (!value)
        throw ArchiveError("value for key " + quoted(key) + " is not " + typeName);
    return *value;
}

} // namespace

// KeyedArchiver

KeyedArchiver::KeyedArchiver(std::string className) : d(std::make_unique<Impl>())
{
    d->className = std::move(className);
}

// Defined where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from archiver has no Impl, so it may only be assigned to or destroyed.
KeyedArchiver::~KeyedArchiver() = default;
KeyedArchiver::KeyedArchiver(KeyedArchiver&&) noexcept = default;
KeyedArchiver& KeyedArchiver::operator=(KeyedArchiver&&) noexcept = default;

void KeyedArchiver::encodeInt32(int32_t value, const std::string& key)
{
    // Widened first, because the archive has a single integer form. The 32-bit range is checked
    // again on reading, in decodeInt32ForKey.
    d->set(key, { int64_t { value } });
}

void KeyedArchiver::encodeInt64(int64_t value, const std::string& key)
{
    d->set(key, { value });
}

void KeyedArchiver::encodeBool(bool value, const std::string& key)
{
    d->set(key, { value });
}

void KeyedArchiver::encodeString(const std::string& value, const std::string& key)
{
    d->set(key, { value });
}

// An empty optional still writes an entry, the null marker. decodeStringForKey returns nullopt for
// it just as for a missing key, but containsValueForKey is true.
void KeyedArchiver::encodeOptionalString(const std::optional<std::string>& value, const std::string& key)
{
    if (value)
        encodeString(*value, key);
    else
        encodeNull(key);
}

void KeyedArchiver::encodeNull(const std::string& key)
{
    d->set(key, { Null {} });
}

void KeyedArchiver::encodeDate(Date value, const std::string& key)
{
    // Checked here so that archivedData() cannot fail later on this value.
    plist_free(BinaryPlist::newDate(value));
    d->set(key, { value });
}

void KeyedArchiver::encodeStringArray(const std::vector<std::string>& value, const std::string& key)
{
    d->set(key, { value });
}

void KeyedArchiver::encodeData(const Bytes& value, const std::string& key)
{
    d->set(key, { value });
}

const std::string& KeyedArchiver::className() const
{
    return d->className;
}

// Builds a fresh tree on each call and leaves the entries alone, so it can be called repeatedly
// and more values can be encoded in between.
Bytes KeyedArchiver::archivedData() const
{
    return BinaryPlist(newRecordNode(*d)).serialize();
}

// KeyedUnarchiver

KeyedUnarchiver::KeyedUnarchiver(const Bytes& archive, const std::string& expectedClassName)
    : d(recordFromNode(parseArchive(archive).root(), expectedClassName))
{
}

// Wraps a record that is already decoded; unarchiveRecordArray uses it to build its elements from
// one shared tree.
KeyedUnarchiver::KeyedUnarchiver(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

KeyedUnarchiver::~KeyedUnarchiver() = default;
KeyedUnarchiver::KeyedUnarchiver(KeyedUnarchiver&&) noexcept = default;
KeyedUnarchiver& KeyedUnarchiver::operator=(KeyedUnarchiver&&) noexcept = default;

// True for a null marker too, since the key is present.
bool KeyedUnarchiver::containsValueForKey(const std::string& key) const
{
    return d->find(key) != nullptr;
}

// False for a missing key: only an explicit null marker counts.
bool KeyedUnarchiver::isNullForKey(const std::string& key) const
{
    const ArchiveValue* found = d->find(key);
    return found && std::holds_alternative<Null>(found->value);
}

int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) const
{
    const int64_t value = scalarValue<int64_t>(*d, key, "an integer");
    // The stored integer may have been written with encodeInt64. 2147483647 is returned,
    // 2147483648 throws instead of wrapping to a negative number.
    if (value < INT32_MIN || value > INT32_MAX)
        throw ArchiveError("value for key " + quoted(key) + " does not fit 32 bits");
    return static_cast<int32_t>(value);
}

int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) const
{
    return scalarValue<int64_t>(*d, key, "an integer");
}

bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) const
{
    return scalarValue<bool>(*d, key, "a boolean");
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(const std::string& key) const
{
    return optionalValue<std::string>(*d, key, "a text");
}

std::optional<Date> KeyedUnarchiver::decodeDateForKey(const std::string& key) const
{
    return optionalValue<Date>(*d, key, "a date");
}

std::optional<std::vector<std::string>> KeyedUnarchiver::decodeStringArrayForKey(const std::string& key) const
{
    return optionalValue<StringArray>(*d, key, "an array of texts");
}

std::optional<Bytes> KeyedUnarchiver::decodeDataForKey(const std::string& key) const
{
    return optionalValue<Bytes>(*d, key, "data");
}

const std::string& KeyedUnarchiver::className() const
{
    return d->className;
}

// Root shapes

ArchiveRootKind archiveRootKind(const Bytes& archive)
{
    // Looks only at the root and, for an array, its first element. An array holding a dictionary
    // and then a string is reported as RecordArray and fails later, in unarchiveRecordArray.
    const BinaryPlist plist = parseArchive(archive);
    plist_t root = plist.root();
    switch (plist_get_node_type(root)) {
    case PLIST_DICT: {
        // "$class" must hold a string to mark a record. A data dictionary that happens to use that
        // key holds data there, so it is still reported as DataDictionary.
        plist_t classNode = plist_dict_get_item(root, kClassKey);
        return classNode && plist_get_node_type(classNode) == PLIST_STRING ? ArchiveRootKind::Record
                                                                           : ArchiveRootKind::DataDictionary;
    }
    case PLIST_ARRAY: {
        // An empty array is reported as an array of records; both array
        // readers accept it.
        plist_t first = plist_array_get_item(root, 0);
        if (!first || plist_get_node_type(first) == PLIST_DICT)
            return ArchiveRootKind::RecordArray;
        if (plist_get_node_type(first) == PLIST_STRING)
            return ArchiveRootKind::StringArray;
        break;
    }
    default:
        break;
    }
    throw ArchiveError("archive root is not a record, an array or a dictionary");
}

Bytes archiveRecordArray(const std::vector<KeyedArchiver>& records)
{
    BinaryPlist array(plist_new_array());
    // The array takes over each record's tree and frees it with its own. No records give an empty
    // array, which unarchiveRecordArray reads back as an empty vector.
    for (const auto& record : records)
        plist_array_append_item(array.root(), newRecordNode(record.impl()));
    return array.serialize();
}

std::vector<KeyedUnarchiver> unarchiveRecordArray(const Bytes& archive, const std::string& expectedClassName,
                                                  size_t maxCount)
{
    const BinaryPlist plist = parseArchive(archive);
    if (plist_get_node_type(plist.root()) != PLIST_ARRAY)
        throw ArchiveError("archive does not hold an array of records");
    requireAtMost(plist.root(), maxCount);
    std::vector<KeyedUnarchiver> records;
    records.reserve(plist_array_get_size(plist.root()));
    // All or nothing: every element must be a record of the expected class, and the first that is
    // not throws, discarding those already decoded.
    BinaryPlist::forEachItem(plist.root(),
                             [&](plist_t item) { records.emplace_back(recordFromNode(item, expectedClassName)); });
    return records;
}

Bytes archiveStringArray(const std::vector<std::string>& texts)
{
    return BinaryPlist(newStringArray(texts)).serialize();
}

std::vector<std::string> unarchiveStringArray(const Bytes& archive, size_t maxCount)
{
    const BinaryPlist plist = parseArchive(archive);
    if (plist_get_node_type(plist.root()) != PLIST_ARRAY)
        throw ArchiveError("archive does not hold an array of texts");
    requireAtMost(plist.root(), maxCount);
    return stringArrayValue(plist.root());
}

// Keys here are plain names without a reserved one, so unlike in a record "$class" is accepted.
Bytes archiveDataDictionary(const std::map<std::string, Bytes>& entries)
{
    BinaryPlist dictionary(plist_new_dict());
    for (const auto& [key, value] : entries)
        plist_dict_set_item(dictionary.root(), BinaryPlist::validText(key).c_str(), newData(value));
    return dictionary.serialize();
}

std::map<std::string, Bytes> unarchiveDataDictionary(const Bytes& archive)
{
    const BinaryPlist plist = parseArchive(archive);
    if (plist_get_node_type(plist.root()) != PLIST_DICT)
        throw ArchiveError("archive does not hold a dictionary");
    std::map<std::string, Bytes> entries;
    BinaryPlist::forEachEntry(plist.root(), [&](const std::string& key, plist_t value) {
        // Checked for each entry, because archiveRootKind reports DataDictionary without looking
        // at the values.
        if (plist_get_node_type(value) != PLIST_DATA)
            throw ArchiveError("dictionary value for key " + quoted(key) + " is not data");
        if (!entries.emplace(key, BinaryPlist::dataValue(value)).second)
            throw ArchiveError("duplicate key " + quoted(key));
    });
    return entries;
}

} // namespace sorvel::platform
