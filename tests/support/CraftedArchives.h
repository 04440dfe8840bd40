#pragma once

// Hand-made binary property lists for hostile-input tests and measures.
//
// PlistCrafter writes objects exactly as told: nothing is shared unless a
// reference says so, and any object may be referenced any number of times,
// which is how a small file asks a naive reader for a huge tree.
//
// craftedArchive() makes the hostile list archives the tests and the bench
// feed through every way an archive reaches a station; each kind, padded or
// repeated up to `targetBytes`, stays a well-formed binary property list.

#include "platform/KeyedArchive.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::test {

class PlistCrafter {
public:
    // `referenceBytes`: 1, 2 or 4; every object index must fit it.
    explicit PlistCrafter(unsigned referenceBytes = 4);

    uint32_t string(std::string_view ascii);
    uint32_t data(size_t size, uint8_t fill = 0);
    uint32_t integer(int64_t value);
    uint32_t boolean(bool value);
    uint32_t array(const std::vector<uint32_t>& items);
    // Keys must be string objects.
    uint32_t dictionary(const std::vector<std::pair<uint32_t, uint32_t>>& entries);

    size_t objectBytes() const { return bytes.size(); }
    size_t objectCount() const { return offsets.size(); }
    // The finished list with `root` as its root object.
    platform::Bytes finish(uint32_t root);

private:
    uint32_t begin();
    void marker(uint8_t kind, uint64_t count);
    void reference(uint32_t index);

    unsigned referenceBytes;
    platform::Bytes bytes;
    std::vector<uint64_t> offsets;
};

enum class CraftedKind {
    SharedRecords,  // one record referenced by millions of array slots
    SharedTexts,    // 256 records whose texts all reference one large text
    WideList,       // hundreds of thousands of distinct small records
    DeepList,       // arrays nested deep, each level referencing the next many times
    Mixed,          // shared records whose values are a shared text and a shared array of it
};

struct CraftedCase {
    CraftedKind kind;
    const char* name;
};

inline constexpr CraftedCase kCraftedCases[] = {
    { CraftedKind::SharedRecords, "SharedRecords" }, { CraftedKind::SharedTexts, "SharedTexts" },
    { CraftedKind::WideList, "WideList" },           { CraftedKind::DeepList, "DeepList" },
    { CraftedKind::Mixed, "Mixed" },
};

// A list archive of `className` records (an array at the root) of about
// `targetBytes`.
platform::Bytes craftedArchive(CraftedKind kind, const std::string& className, size_t targetBytes);

// What a piece of work cost in a child process of its own.
struct BoundedRun {
    bool finished = false;       // ran to its end (not killed, not out of memory, in time)
    bool outcome = false;        // what the work returned
    double peakBytes = 0;        // growth of the resident high-water mark over the run
    double seconds = 0;
};

// Runs `work` in a forked child whose address space may grow by at most
// `extraAddressSpace` bytes (not limited in sanitizer builds, whose shadow
// memory an address-space limit breaks; 0 means no limit) and which is
// killed after `timeLimitSeconds`. The child runs only `work` and ends
// without running the parent's exit handlers.
BoundedRun runBounded(const std::function<bool()>& work, unsigned long long extraAddressSpace,
                      unsigned timeLimitSeconds);
// Whether runBounded can limit the address space in this build.
bool addressSpaceCanBeLimited();

// The same for work that starts threads or an application, which a forked
// copy of a program with threads cannot safely do: the running test program
// is started again with `arguments` (a filter naming the test), in an
// isolated environment below `home`; in that copy boundedReportPath() is set,
// and the test hands its work to reportBounded() there instead of calling
// this. Killed after `timeLimitSeconds`.
BoundedRun runBoundedInFreshProcess(const std::vector<std::string>& arguments, const std::string& home,
                                    unsigned timeLimitSeconds);
// In the fresh copy: where its report goes; empty in any other process.
std::string boundedReportPath();
// In the fresh copy: limits the address space to grow by at most
// `extraAddressSpace` from here, runs `work` and writes the report.
void reportBounded(const std::function<bool()>& work, unsigned long long extraAddressSpace);

} // namespace sorvel::test
