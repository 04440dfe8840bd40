/*
 * Converts between binary property list bytes and libplist node trees. On the way in, parse() runs
 * StructureCheck over the raw bytes before libplist sees them; its run() reads the trailer and
 * visit() then recurses from the root, remembering the cost and height of each finished object.
 * The node count found there travels with the tree and decides whether freeing it also trims the
 * heap. On the way out, serialize() copies libplist's buffer into Bytes. The static makers and
 * readers convert single values, and are paired so that dates and signed integers survive the
 * round trip.
 */
#include "BinaryPlist.h"

#include <malloc.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace sorvel::platform {

namespace {

constexpr char kMagic[] = "bplist00";
// Leaves out the terminating NUL that kMagic carries as a string literal.
constexpr size_t kMagicBytes = 8;
constexpr size_t kTrailerBytes = 32;
constexpr int64_t kMicrosPerSecond = 1000000;
// 2001-01-01T00:00:00Z, the plist date origin, in Unix seconds.
constexpr int64_t kPlistEpochUnixSeconds = 978307200;

// Complete marker bytes, for kinds where only certain low halves are accepted.
enum Marker : uint8_t {
    kFalse = 0x08,
    kTrue = 0x09,
    kDate = 0x33,
};

// The high four bits of a marker; the low four hold a size exponent, a count or a variant,
// depending on the kind.
enum Kind : uint8_t {
    kKindSingleton = 0x0,
    kKindInteger = 0x1,
    kKindReal = 0x2,
    kKindDate = 0x3,
    kKindData = 0x4,
    kKindAsciiString = 0x5,
    kKindUtf16String = 0x6,
    kKindArray = 0xA,
    kKindDictionary = 0xD,
};

// `count` may be at most 8, since further bytes would push the first ones out of the value. The
// bytes 01 02 give 258.
uint64_t readBigEndian(const uint8_t* bytes, unsigned count)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// libplist writes 3-byte offsets for files from 64 KiB; it reads sizes
// other than 1, 2, 4 and 8 as eight bytes and shifts, which stays inside the
// buffer because the 32-byte trailer follows every table and reference list.
bool isValidFieldSize(unsigned n)
{
    return n >= 1 && n <= 8;
}

[[noreturn]] void damaged(const char* why)
{
    throw ArchiveError(std::string("damaged binary property list: ") + why);
}

// Walks the objects reachable from the root the way libplist will, proving
// that parsing them stays inside the buffer and bounded in depth and size.
class StructureCheck {
public:
    StructureCheck(const uint8_t* data, size_t size) : data(data), size(size) {}

    void run()
    {
        // The minimum is 8 + 1 + 1 + 32 = 42 bytes: magic, one object byte, one table byte and the
        // trailer. The size is tested first, so neither the comparison nor the trailer reads leave
        // the buffer.
        if (size < kMagicBytes + 1 + 1 + kTrailerBytes || std::memcmp(data, kMagic, kMagicBytes) != 0)
            throw ArchiveError("not a binary property list");
        const uint8_t* trailer = data + size - kTrailerBytes;
        // The trailer holds two one-byte widths at 6 and 7, then three eight-byte big-endian
        // numbers at 8, 16 and 24.
        offsetSize = trailer[6];
        referenceSize = trailer[7];
        objectCount = readBigEndian(trailer + 8, 8);
        const uint64_t rootIndex = readBigEndian(trailer + 16, 8);
        const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
        if (!isValidFieldSize(offsetSize) || !isValidFieldSize(referenceSize))
            damaged("bad offset or reference size");
        const size_t tableLimit = size - kTrailerBytes;
        // At least one object byte must lie between magic and table. A table starting exactly at
        // the trailer passes here but fails the next test, as it has room for no entry.
        if (tableOffset <= kMagicBytes || tableOffset > tableLimit)
            damaged("offset table out of range");
        // Dividing keeps a huge count from wrapping around in a multiplication: 100 table bytes
        // with 2-byte offsets allow at most 50 objects.
        if (objectCount == 0 || objectCount > (tableLimit - tableOffset) / offsetSize)
            damaged("bad object count");
        // Every object of a list this program wrote is a node of its tree.
        if (objectCount > BinaryPlist::kMaxNodes)
            damaged("too many objects");
        if (rootIndex >= objectCount)
            damaged("root out of range");
        objectsEnd = static_cast<size_t>(tableOffset);
        table = data + objectsEnd;
        payloadBudget = static_cast<uint64_t>(size) + BinaryPlist::kMaxPayloadBytes;
        // Allocated only after the count has passed both bounds, so a damaged trailer cannot ask
        // for an enormous vector.
        expanded.assign(static_cast<size_t>(objectCount), Expansion {});
        heightPlusOne.assign(static_cast<size_t>(objectCount), 0);
        // The root sits at depth 1, so the nesting limit counts levels, not steps between them.
        nodes = visit(rootIndex, 1).nodes;
    }

    // The nodes of the tree libplist will build; valid after run().
    uint64_t nodes = 0;

private:
    // A decoded header: `contentOffset` is the first byte after the marker and any separate count.
    struct Object {
        uint8_t marker;
        size_t contentOffset;
        uint64_t count;
    };

    // What one object costs once libplist has expanded it: its nodes and the
    // text and data bytes they copy, itself and every descendant included.
    struct Expansion {
        uint64_t nodes = 0;
        uint64_t payloadBytes = 0;
    };

    size_t objectOffset(uint64_t index) const
    {
        // The index must already be below objectCount, because this reads the table without
        // checking it. Objects may start only between the magic and the table.
        const uint64_t offset = readBigEndian(table + index * offsetSize, offsetSize);
        if (offset < kMagicBytes || offset >= objectsEnd)
            damaged("object offset out of range");
        return static_cast<size_t>(offset);
    }

    // Reads the marker and, for sized kinds, the element count that follows it.
    Object readHeader(size_t offset) const
    {
        // Short counts sit in the marker itself: 0x53 is an ASCII string of 3 characters.
        Object object { data[offset], offset + 1, data[offset] & 0x0Fu };
        const unsigned kind = object.marker >> 4;
        const bool sized = kind == kKindData || kind == kKindAsciiString || kind == kKindUtf16String
            || kind == kKindArray || kind == kKindDictionary;
        // A low half of 15 means that an integer object with the real count follows. In 5F 10 14,
        // 0x10 announces one byte and 0x14 gives 20 characters, so the content starts 3 bytes
        // after the marker's offset.
        if (sized && object.count == 0x0F) {
            if (object.contentOffset >= objectsEnd)
                damaged("truncated count");
            const uint8_t countMarker = data[object.contentOffset];
            const unsigned countBytes = 1u << (countMarker & 0x0Fu);
            if ((countMarker >> 4) != kKindInteger || countBytes > 8)
                damaged("bad count");
            // The earlier test put contentOffset below objectsEnd, so the subtraction cannot wrap.
            if (objectsEnd - object.contentOffset - 1 < countBytes)
                damaged("truncated count");
            object.count = readBigEndian(data + object.contentOffset + 1, countBytes);
            object.contentOffset += 1 + countBytes;
        }
        return object;
    }

    // Expects an offset no greater than objectsEnd, which readHeader guarantees, and a nonzero
    // unit size. Comparing by division avoids overflow for counts of up to 64 bits: 11 bytes left
    // with 2-byte units admit at most 5 units.
    void requireBytes(size_t offset, uint64_t count, uint64_t unitBytes) const
    {
        const uint64_t available = objectsEnd - offset;
        if (count > available / unitBytes)
            damaged("object runs past the object area");
    }

    // Reads 2 * count bytes, so the caller must have called requireBytes first. D83D DE00 passes
    // as one pair, while either unit alone is refused.
    static void checkUtf16(const uint8_t* units, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned unit = static_cast<unsigned>(readBigEndian(units + 2 * i, 2));
            if (unit == 0)
                damaged("NUL in a string");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 1 >= count)
                    damaged("unpaired surrogate");
                const unsigned next = static_cast<unsigned>(readBigEndian(units + 2 * (i + 1), 2));
                if (next < 0xDC00 || next > 0xDFFF)
                    damaged("unpaired surrogate");
                // Skips the low surrogate just accepted, which would otherwise be refused as
                // unpaired on the next round.
                ++i;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                damaged("unpaired surrogate");
            }
        }
    }

    // The range test makes the result fit for indexing the offset table and both per-object
    // vectors.
    uint64_t readReference(const uint8_t* at) const
    {
        const uint64_t index = readBigEndian(at, referenceSize);
        if (index >= objectCount)
            damaged("reference out of range");
        return index;
    }

    // Looks only at the marker; the string's extent and characters are checked when visit()
    // reaches it.
    bool isStringObject(uint64_t index) const
    {
        const unsigned kind = data[objectOffset(index)] >> 4;
        return kind == kKindAsciiString || kind == kKindUtf16String;
    }

    // Counts what the object expands to, itself included, and refuses the
    // input as soon as that passes a bound: shared objects are counted each
    // time they are referenced, as libplist copies them each time.
    Expansion visit(uint64_t index, unsigned depth)
    {
        // This also ends reference cycles. An object gets its remembered height only when
        // finished, so one that refers back to itself is entered again, one level deeper each
        // time, until the limit refuses it.
        if (depth > BinaryPlist::kMaxNestingDepth)
            damaged("nested too deeply");
        if (heightPlusOne[index] != 0) {
            // Seen before, maybe at another depth: its deepest descendant
            // would sit height - 1 levels below this one.
            const unsigned height = heightPlusOne[index] - 1u;
            // With a limit of 16, a remembered subtree of height 3 fits at depth 14 (14 + 3 - 1 =
            // 16) but is refused at depth 15.
            if (depth + height - 1 > BinaryPlist::kMaxNestingDepth)
                damaged("nested too deeply");
            return expanded[index];
        }
        const Object object = readHeader(objectOffset(index));
        const unsigned kind = object.marker >> 4;
        const unsigned info = object.marker & 0x0Fu;
        const uint8_t* content = data + object.contentOffset;
        // The object counts as one node, and a leaf has height 1; containers add their children to
        // both.
        Expansion total { 1, 0 };
        unsigned height = 1;
        // Checking the budget after each child keeps the sums small: both operands were within
        // bounds before the addition, so the 64-bit totals cannot overflow. The child's height is
        // available because visit() has returned, whether it computed the result or found it
        // remembered.
        auto addChild = [&](uint64_t child) {
            const Expansion cost = visit(child, depth + 1);
            total.nodes += cost.nodes;
            total.payloadBytes += cost.payloadBytes;
            requireWithinBudget(total);
            const unsigned childHeight = heightPlusOne[child] - 1u;
            height = std::max(height, childHeight + 1);
        };
        switch (kind) {
        case kKindSingleton:
            if (object.marker != kFalse && object.marker != kTrue)
                damaged("unsupported object");
            break;
        case kKindInteger:
            if (info > 3)
                damaged("unsupported integer size");
            // The low half is an exponent: 0 to 3 stand for 1, 2, 4 and 8 bytes.
            requireBytes(object.contentOffset, 1u << info, 1);
            break;
        case kKindReal:
            if (info != 2 && info != 3)
                damaged("unsupported real size");
            requireBytes(object.contentOffset, 1u << info, 1);
            break;
        case kKindDate: {
            if (object.marker != kDate)
                damaged("unsupported date size");
            requireBytes(object.contentOffset, 8, 1);
            // Assembling an integer first and copying its bits gives the right double whatever the
            // host's byte order. The range test that follows is written in negated form so that
            // NaN, which fails every comparison, is refused as well.
            const uint64_t bits = readBigEndian(content, 8);
            double seconds = 0;
            std::memcpy(&seconds, &bits, sizeof seconds);
            // libplist converts the seconds to int32 (undefined beyond that).
            if (!(seconds >= -2147483648.0 && seconds < 2147483648.0))
                damaged("date out of range");
            break;
        }
        case kKindData:
            requireBytes(object.contentOffset, object.count, 1);
            total.payloadBytes = object.count;
            break;
        case kKindAsciiString:
            requireBytes(object.contentOffset, object.count, 1);
            // The extra byte is for the terminating NUL of the copied text.
            total.payloadBytes = object.count + 1;
            // libplist asserts (aborts) on a NUL inside a key.
            for (uint64_t i = 0; i < object.count; ++i) {
                if (content[i] >= 0x80 || content[i] == 0)
                    damaged("NUL or non-ASCII byte in an ASCII string");
            }
            break;
        case kKindUtf16String:
            // The extent must be proven before checkUtf16 reads the units.
            requireBytes(object.contentOffset, object.count, 2);
            checkUtf16(content, object.count);
            // Held as UTF-8: up to three bytes per unit.
            total.payloadBytes = 3 * object.count + 1;
            break;
        case kKindArray:
            requireBytes(object.contentOffset, object.count, referenceSize);
            for (uint64_t i = 0; i < object.count; ++i)
                addChild(readReference(content + i * referenceSize));
            break;
        case kKindDictionary: {
            // All key references come first, then all value references, so an entry takes two.
            // With 3 entries and 2-byte references, the values start 6 bytes into the content.
            requireBytes(object.contentOffset, object.count, 2 * referenceSize);
            const uint8_t* values = content + object.count * referenceSize;
            for (uint64_t i = 0; i < object.count; ++i) {
                const uint64_t key = readReference(content + i * referenceSize);
                // Tested before the key is expanded, so a container in key position is never
                // descended into.
                if (!isStringObject(key))
                    damaged("dictionary key is not a string");
                addChild(key);
                addChild(readReference(values + i * referenceSize));
            }
            break;
        }
        default:
            damaged("unsupported object");
        }
        // For leaves this is the only budget test; containers have also been tested after each
        // child.
        requireWithinBudget(total);
        expanded[index] = total;
        // The offset by one keeps 0 free for "not visited". The depth limit holds the height to
        // 16, so the value fits in a byte.
        heightPlusOne[index] = static_cast<uint8_t>(height + 1);
        return total;
    }

    void requireWithinBudget(const Expansion& cost) const
    {
        if (cost.nodes > BinaryPlist::kMaxNodes)
            damaged("expands to too many objects");
        if (cost.payloadBytes > payloadBudget)
            damaged("expands to too many bytes");
    }

    // Borrowed, as is `table`, which points into it: the buffer must outlive the check.
    const uint8_t* data;
    size_t size;
    unsigned offsetSize = 0;
    unsigned referenceSize = 0;
    uint64_t objectCount = 0;
    // Where the offset table starts, and so the end of the area in which objects may lie.
    size_t objectsEnd = 0;
    const uint8_t* table = nullptr;
    uint64_t payloadBudget = 0;
    std::vector<Expansion> expanded;
    std::vector<uint8_t> heightPlusOne; // 0 while not yet visited
};

// Frees a libplist iterator (plain malloc'd memory) when the walk ends.
struct IteratorOwner {
    void* iterator;
    // Running in a destructor, this also happens when a visitor throws in the middle of a walk.
    ~IteratorOwner() { std::free(iterator); }
};

// Rounds towards negative infinity where C++ division rounds towards zero: -1 / 1000000 gives
// quotient 0 and remainder -1, so the result is -1. `b` must not be zero.
int64_t floorDivide(int64_t a, int64_t b)
{
    const int64_t quotient = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

// Flooring keeps the microseconds between 0 and 999999 for moments before 2001 too: -1 becomes
// second -1 plus 999999. The seconds are narrowed to 32 bits, so newDate checks their range
// beforehand.
plist_t newDateFromMicros(int64_t microsSince2001)
{
    const int64_t seconds = floorDivide(microsSince2001, kMicrosPerSecond);
    const int64_t micros = microsSince2001 - seconds * kMicrosPerSecond;
    return plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(micros));
}

// Builds a node from the candidate and lets libplist compare, so both sides hold a value in
// libplist's own date form and no conversion is repeated here.
bool dateNodeEquals(plist_t node, int64_t microsSince2001)
{
    plist_t candidate = newDateFromMicros(microsSince2001);
    const bool equal = plist_compare_node_value(node, candidate) != 0;
    plist_free(candidate);
    return equal;
}

// Trees above this size are followed by a trim of the heap when freed.
constexpr uint64_t kTrimAfterNodes = 16384;

// The count only decides about the trim. Trees wrapped with the default count of 0 are freed
// without one.
void freeTree(plist_t root, uint64_t nodeCount)
{
    if (!root)
        return;
    plist_free(root);
#ifdef __GLIBC__
    if (nodeCount > kTrimAfterNodes)
        malloc_trim(0);
#else
    (void)nodeCount;
#endif
}

} // namespace

BinaryPlist::BinaryPlist(plist_t root, uint64_t nodeCount) : node(root), nodeCount(nodeCount) {}

BinaryPlist::~BinaryPlist()
{
    freeTree(node, nodeCount);
}

// Emptying the source leaves a single owner, so the tree is freed once.
BinaryPlist::BinaryPlist(BinaryPlist&& other) noexcept
    : node(std::exchange(other.node, nullptr)), nodeCount(std::exchange(other.nodeCount, 0))
{
}

BinaryPlist& BinaryPlist::operator=(BinaryPlist&& other) noexcept
{
    // Without this test, self-assignment would free the tree and then keep nothing.
    if (this != &other) {
        freeTree(node, nodeCount);
        node = std::exchange(other.node, nullptr);
        nodeCount = std::exchange(other.nodeCount, 0);
    }
    return *this;
}

BinaryPlist BinaryPlist::parse(const uint8_t* data, size_t size)
{
    // The limit also guarantees that the size fits the 32-bit length passed to libplist below.
    if (size > kMaxBytes)
        throw ArchiveError("binary property list too large");
    StructureCheck check(data, size);
    check.run();
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
    if (!root)
        damaged("rejected by the parser");
    // The count found by the check is the number of expanded nodes, so shared objects count once
    // per reference.
    return BinaryPlist(root, check.nodes);
}

Bytes BinaryPlist::serialize() const
{
    char* buffer = nullptr; // plist_to_bin writes nothing unless this is null
    uint32_t length = 0;
    // A moved-from or released object has no node; the buffer then stays null and the call ends in
    // the ArchiveError.
    if (node)
        plist_to_bin(node, &buffer, &length);
    if (!buffer)
        throw ArchiveError("could not write the binary property list");
    // Copied because the buffer belongs to libplist and has to go back through its own free
    // function.
    Bytes bytes(reinterpret_cast<const uint8_t*>(buffer), reinterpret_cast<const uint8_t*>(buffer) + length);
    plist_to_bin_free(buffer);
    return bytes;
}

std::string BinaryPlist::validText(std::string_view text)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string valid;
    valid.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT works with 32-bit signed offsets, hence the cap.
    const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence and 0 for a NUL. It has moved
        // `offset` on in either case, so the loop advances. Valid sequences are copied byte for
        // byte.
        if (c <= 0)
            valid += kReplacement;
        else
            valid.append(text.data() + start, static_cast<size_t>(offset - start));
    }
    return valid;
}

plist_t BinaryPlist::newString(std::string_view text)
{
    // With NULs replaced, the C string ends where the text does.
    return plist_new_string(validText(text).c_str());
}

plist_t BinaryPlist::newInteger(int64_t value)
{
    // -1 is stored as 2^64 - 1, and integerValue() casts it back to -1.
    return plist_new_uint(static_cast<uint64_t>(value));
}

plist_t BinaryPlist::newDate(Date value)
{
    using namespace std::chrono;
    // Rounds down rather than towards zero, so moments before 1970 are treated like later ones.
    const int64_t unixMicros = floor<microseconds>(value.time_since_epoch()).count();
    const int64_t micros = unixMicros - kPlistEpochUnixSeconds * kMicrosPerSecond;
    const int64_t seconds = floorDivide(micros, kMicrosPerSecond);
    // Tests the floored seconds, the same value that newDateFromMicros narrows.
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        throw ArchiveError("date out of the archivable range");
    return newDateFromMicros(micros);
}

std::string BinaryPlist::stringValue(plist_t node)
{
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // The length comes from libplist, and a null pointer gives an empty string.
    return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

int64_t BinaryPlist::integerValue(plist_t node)
{
    // Stays 0 if libplist does not fill it in.
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<int64_t>(value);
}

Date BinaryPlist::dateValue(plist_t node)
{
    // libplist hands out whole seconds truncated towards zero and the
    // microseconds truncated and without sign, so the stored value is one of
    // a few neighbours of the naive reading; find the one whose date node
    // compares equal, which is exact for every date this program wrote.
    int32_t seconds = 0;
    int32_t micros = 0;
    plist_get_date_val(node, &seconds, &micros);
    const int64_t whole = static_cast<int64_t>(seconds) * kMicrosPerSecond;
    const int64_t naive = seconds < 0 ? whole - micros : whole + micros;
    auto toDate = [](int64_t microsSince2001) {
        return Date(std::chrono::microseconds(microsSince2001 + kPlistEpochUnixSeconds * kMicrosPerSecond));
    };
    // The second base covers moments less than a second before 2001. -0.25 s is read as second 0
    // and 250000 microseconds, so the naive reading is +250000 and only whole - micros gives
    // -250000.
    for (int64_t base : { naive, whole - micros }) {
        // Truncation can lose one microsecond in either direction; the unshifted reading is tried
        // first.
        for (int64_t delta : { 0, -1, 1 }) {
            if (dateNodeEquals(node, base + delta))
                return toDate(base + delta);
        }
    }
    // Reached when no candidate compares equal, as for a date with a fraction finer than a
    // microsecond.
    return toDate(naive);
}

Bytes BinaryPlist::dataValue(plist_t node)
{
    uint64_t length = 0;
    const char* data = plist_get_data_ptr(node, &length);
    if (!data || length == 0)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    return Bytes(bytes, bytes + length);
}

void BinaryPlist::forEachItem(plist_t array, const std::function<void(plist_t)>& visit)
{
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(array, &iterator);
    if (!iterator)
        return;
    const IteratorOwner owner { iterator };
    while (true) {
        plist_t item = nullptr;
        plist_array_next_item(array, iterator, &item);
        if (!item)
            break;
        // The item still belongs to the array, so the visitor must not free it.
        visit(item);
    }
}

void BinaryPlist::forEachEntry(plist_t dictionary, const std::function<void(const std::string&, plist_t)>& visit)
{
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dictionary, &iterator);
    if (!iterator)
        return;
    const IteratorOwner owner { iterator };
    while (true) {
        // libplist allocates a copy of the key for the caller to free, whereas the value remains
        // part of the dictionary.
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dictionary, iterator, &key, &value);
        // A null value marks the end of the walk.
        if (!value) {
            std::free(key);
            break;
        }
        std::string keyText = key ? key : "";
        // Freed before the visitor runs, so an exception from it cannot leak the key.
        std::free(key);
        visit(keyText, value);
    }
}

} // namespace sorvel::platform
