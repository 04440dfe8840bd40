#pragma once

// Binary property lists through libplist 2.2, for the keyed archives and the
// user defaults file.
//
// libplist's binary parser follows object references without bounding the
// nesting depth or the number of times one shared object is expanded: it
// builds a separate node, with its own copy of every text and data block,
// for each reference. A few kilobytes can so ask it for millions of nodes,
// gigabytes of copies or a stack overflow. Every input therefore passes a
// structural check first: header, trailer, offset table, each reachable
// object's marker and extent inside the object area, references in range,
// keys that are strings, strings without NUL (libplist aborts on a key
// holding one), well-formed UTF-16, dates that libplist can convert, a
// nesting depth of at most kMaxNestingDepth, and a tree, as libplist would
// expand it, of at most kMaxNodes nodes holding at most kMaxPayloadBytes
// beyond the input's own size of texts and data. The check counts each
// shared object once and multiplies, so it costs time and memory in
// proportion to the distinct objects, never to the expansion; the tree
// libplist then builds is bounded by the same figures: a few tens of MiB and
// a fraction of a second for any input. Only object kinds this program
// writes are accepted (booleans, integers of 1 to 8 bytes, reals, dates,
// data, strings, arrays, dictionaries).
//
// A large tree, once freed, is handed back to the system (glibc would keep
// the freed nodes for later allocations of the process).
//
// Thread safety: plain values, used by one thread at a time.

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/KeyedArchive.h"

namespace sorvel::platform {

class BinaryPlist {
public:
    static constexpr unsigned kMaxNestingDepth = 16;
    static constexpr uint64_t kMaxNodes = kMaxArchiveNodes;
    static constexpr uint64_t kMaxPayloadBytes = kMaxArchivePayloadBytes;
    // Larger inputs are refused before parsing.
    static constexpr size_t kMaxBytes = 64u * 1024u * 1024u;

    // Takes ownership of a node tree (may be null) of about `nodeCount` nodes.
    explicit BinaryPlist(plist_t root, uint64_t nodeCount = 0);
    ~BinaryPlist();
    BinaryPlist(BinaryPlist&& other) noexcept;
    BinaryPlist& operator=(BinaryPlist&& other) noexcept;
    BinaryPlist(const BinaryPlist&) = delete;
    BinaryPlist& operator=(const BinaryPlist&) = delete;

    // Checks and parses a binary plist; throws ArchiveError when the bytes are
    // not one or are damaged.
    static BinaryPlist parse(const uint8_t* data, size_t size);

    plist_t root() const { return node; }
    // Gives up ownership of the tree.
    plist_t release() { return std::exchange(node, nullptr); }
    // The tree as a binary plist; throws ArchiveError when libplist fails.
    Bytes serialize() const;

    // Node makers. Texts are stored as valid UTF-8 without NUL characters:
    // invalid sequences and NULs become U+FFFD (libplist takes C strings and
    // mangles invalid UTF-8 when it writes UTF-16).
    static plist_t newString(std::string_view text);
    // Signed values are stored as their two's complement.
    static plist_t newInteger(int64_t value);
    // Microsecond precision; throws ArchiveError outside the range libplist
    // can hold (whole seconds since 2001 in 32 bits: 1933 to 2069).
    static plist_t newDate(Date value);

    // Readers; the caller has checked the node type.
    static std::string stringValue(plist_t node);
    static int64_t integerValue(plist_t node);
    static Date dateValue(plist_t node);
    static Bytes dataValue(plist_t node);

    // Calls `visit` for every item of an array node, in order. Walks the
    // items with libplist's iterator: reading them by index restarts from
    // the first item each time, quadratic in the array's length.
    static void forEachItem(plist_t array, const std::function<void(plist_t item)>& visit);
    // Calls `visit` for every entry of a dictionary node, in order.
    static void forEachEntry(plist_t dictionary, const std::function<void(const std::string& key, plist_t value)>& visit);

    // Text with invalid UTF-8 and NULs replaced by U+FFFD.
    static std::string validText(std::string_view text);

private:
    plist_t node = nullptr;
    uint64_t nodeCount = 0;
};

} // namespace sorvel::platform
