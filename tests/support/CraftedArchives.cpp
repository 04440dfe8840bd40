/*
 * Writes binary property lists object by object, and measures work under limits on time and
 * address space. A crafter appends each object to one buffer, notes its offset and returns its
 * index; finish() adds the offset table and trailer, and craftedArchive() combines these steps
 * into large test inputs. The measuring half runs the work either in a forked child, which answers
 * through a pipe, or in a new process of the same program, which answers through a file named in
 * its environment. Both carry the result as the raw bytes of the struct, which works because
 * writer and reader are the same program.
 */
#include "support/CraftedArchives.h"

#include "support/ChildProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

namespace sorvel::test {

namespace {

constexpr uint8_t kKindInteger = 0x1;
constexpr uint8_t kKindData = 0x4;
constexpr uint8_t kKindAscii = 0x5;
constexpr uint8_t kKindArray = 0xA;
constexpr uint8_t kKindDictionary = 0xD;
// Width of each offset table entry, so every object has to start below 4 GiB.
constexpr unsigned kOffsetBytes = 4;

// Appends the low `count` bytes of `value`, highest first: 0x1234 in 4 bytes becomes 00 00 12 34.
// Higher bytes are dropped, so a caller has to know that the value fits.
void putBigEndian(platform::Bytes& bytes, uint64_t value, unsigned count)
{
    for (unsigned i = count; i-- > 0;)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

// The buffer starts with the 8-byte file header, so buffer positions are already file offsets and
// the first object lies at offset 8.
PlistCrafter::PlistCrafter(unsigned referenceBytes) : referenceBytes(referenceBytes), bytes { 'b', 'p', 'l', 'i', 's', 't', '0', '0' }
{
    if (referenceBytes != 1 && referenceBytes != 2 && referenceBytes != 4)
        throw std::invalid_argument("reference size");
}

// Registers the next object at the current end of the buffer; its index is its place in the offset
// table. An object must be written out completely before another begins, which is why containers
// take the indexes of objects already made.
uint32_t PlistCrafter::begin()
{
    offsets.push_back(bytes.size());
    return static_cast<uint32_t>(offsets.size() - 1);
}

// Puts the kind in the high four bits and a count up to 14 in the low four: a string of 3
// characters starts with 0x53. The value 15 there means that an integer with the real count
// follows, so 15 itself needs the long form, and 20 characters give 0x5F, 0x13 and eight bytes
// ending in 0x14.
void PlistCrafter::marker(uint8_t kind, uint64_t count)
{
    if (count < 15) {
        bytes.push_back(static_cast<uint8_t>(kind << 4 | count));
        return;
    }
    bytes.push_back(static_cast<uint8_t>(kind << 4 | 0xF));
    bytes.push_back(0x13); // an 8-byte integer count
    putBigEndian(bytes, count, 8);
}

void PlistCrafter::reference(uint32_t index)
{
    // With 2-byte references index 65535 passes, while 65536 >> 16 is 1 and throws. Four bytes
    // hold any index, and shifting a 32-bit value by 32 would be undefined, so that size skips the
    // test.
    if (referenceBytes < 4 && index >> (8 * referenceBytes) != 0)
        throw std::out_of_range("object index does not fit the reference size");
    putBigEndian(bytes, index, referenceBytes);
}

uint32_t PlistCrafter::string(std::string_view ascii)
{
    const uint32_t index = begin();
    marker(kKindAscii, ascii.size());
    bytes.insert(bytes.end(), ascii.begin(), ascii.end());
    return index;
}

uint32_t PlistCrafter::data(size_t size, uint8_t fill)
{
    const uint32_t index = begin();
    marker(kKindData, size);
    bytes.insert(bytes.end(), size, fill);
    return index;
}

uint32_t PlistCrafter::integer(int64_t value)
{
    const uint32_t index = begin();
    // The low bits give the size as a power of two: 3 means 2^3 = 8 bytes. Negative values are
    // stored in two's complement.
    bytes.push_back(static_cast<uint8_t>(kKindInteger << 4 | 3));
    putBigEndian(bytes, static_cast<uint64_t>(value), 8);
    return index;
}

uint32_t PlistCrafter::boolean(bool value)
{
    const uint32_t index = begin();
    bytes.push_back(value ? 0x09 : 0x08);
    return index;
}

uint32_t PlistCrafter::array(const std::vector<uint32_t>& items)
{
    const uint32_t index = begin();
    marker(kKindArray, items.size());
    for (const uint32_t item : items)
        reference(item);
    return index;
}

// The format wants all key references first and then all values in the same order, hence two
// loops; the count in the marker is the number of pairs.
uint32_t PlistCrafter::dictionary(const std::vector<std::pair<uint32_t, uint32_t>>& entries)
{
    const uint32_t index = begin();
    marker(kKindDictionary, entries.size());
    for (const auto& entry : entries)
        reference(entry.first);
    for (const auto& entry : entries)
        reference(entry.second);
    return index;
}

platform::Bytes PlistCrafter::finish(uint32_t root)
{
    // Works on a copy, so the crafter can go on adding objects or finish again with another root.
    platform::Bytes out = bytes;
    const uint64_t tableOffset = out.size();
    for (const uint64_t offset : offsets)
        putBigEndian(out, offset, kOffsetBytes);
    // The trailer is 32 bytes: six zeros, the two sizes, then the object count, root index and
    // table offset at 8 bytes each.
    out.insert(out.end(), { 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(kOffsetBytes), static_cast<uint8_t>(referenceBytes) });
    putBigEndian(out, offsets.size(), 8);
    putBigEndian(out, root, 8);
    putBigEndian(out, tableOffset, 8);
    return out;
}

platform::Bytes craftedArchive(CraftedKind kind, const std::string& className, size_t targetBytes)
{
    // Room for the offset table, the trailer and the few fixed objects.
    const size_t room = targetBytes > 4096 ? targetBytes - 4096 : 0;
    switch (kind) {
    // Each array slot costs two bytes and names the same record: a target of 1 MiB leaves 1044480
    // bytes of room, thus 522240 slots.
    case CraftedKind::SharedRecords: {
        PlistCrafter plist(2);
        const uint32_t record = plist.dictionary({ { plist.string("$class"), plist.string(className) },
                                                   { plist.string("remotestream"), plist.string("name") },
                                                   { plist.string("hostname"), plist.string("127.0.0.1") },
                                                   { plist.string("enabled"), plist.boolean(true) } });
        return plist.finish(plist.array(std::vector<uint32_t>(room / 2, record)));
    }
    // The one text takes nearly the whole file, and 256 records with 8 values each refer to it
    // 2048 times. The key strings are written anew for each record, which gives 2308 objects in
    // all, well within 2-byte references.
    case CraftedKind::SharedTexts: {
        PlistCrafter plist(2);
        const uint32_t classKey = plist.string("$class");
        const uint32_t classValue = plist.string(className);
        const uint32_t text = plist.string(std::string(room > 8192 ? room - 8192 : 1, 'x'));
        std::vector<uint32_t> records;
        for (int i = 0; i < 256; ++i) {
            std::vector<std::pair<uint32_t, uint32_t>> entries { { classKey, classValue } };
            for (int key = 0; key < 8; ++key)
                entries.emplace_back(plist.string("key" + std::to_string(key)), text);
            records.push_back(plist.dictionary(entries));
        }
        return plist.finish(plist.array(records));
    }
    case CraftedKind::WideList: {
        PlistCrafter plist(4);
        // Every record is an object of its own, so larger targets pass 65536 objects; 2-byte
        // references would make reference() throw there.
        const uint32_t classKey = plist.string("$class");
        const uint32_t classValue = plist.string(className);
        // A record of 1 + 8 bytes plus 4 bytes in the offset table and 4 in the array.
        std::vector<uint32_t> records(room / 17);
        for (auto& record : records)
            record = plist.dictionary({ { classKey, classValue } });
        return plist.finish(plist.array(records));
    }
    case CraftedKind::DeepList: {
        // Arrays nested to the depth limit, each holding the next level many
        // times: a few kilobytes of structure (padded with an unreferenced
        // block to the target size) that expand to about seven nodes per
        // input byte.
        PlistCrafter plist(2);
        plist.data(room, 0x55);
        uint32_t level = plist.dictionary({ { plist.string("$class"), plist.string(className) } });
        // Counts the nodes of the fully expanded tree: the dictionary, its key and its value. Each
        // round wraps 16 copies in an array, so 3 grows to 49, 785, 12561 and so on. For 1 MiB,
        // 7340032 nodes are wanted; the loop stops at 3215633 and the root array gets 2 slots.
        uint64_t nodes = 3;
        const uint64_t wanted = 7 * static_cast<uint64_t>(targetBytes);
        while (nodes * 16 < wanted) {
            level = plist.array(std::vector<uint32_t>(16, level));
            nodes = nodes * 16 + 1;
        }
        return plist.finish(plist.array(std::vector<uint32_t>(static_cast<size_t>(wanted / nodes), level)));
    }
    case CraftedKind::Mixed: {
        // Shared records whose values are a shared text and a shared array of
        // it, as many as make about seven nodes per input byte.
        PlistCrafter plist(2);
        const uint32_t text = plist.string(std::string(4096, 'y'));
        const uint32_t texts = plist.array(std::vector<uint32_t>(64, text));
        const uint32_t record = plist.dictionary({ { plist.string("$class"), plist.string(className) },
                                                   { plist.string("remotestream"), text },
                                                   { plist.string("labels"), texts } });
        // One record expands to 71 nodes: the dictionary, three keys, three values and the 64
        // texts in the array. Capping the count at room / 2 keeps the padding size below from
        // wrapping under zero; the padding shrinks by the two bytes each slot takes.
        const size_t count = std::min(room / 2, 7 * targetBytes / 72);
        plist.data(room - 2 * count, 0x55);
        return plist.finish(plist.array(std::vector<uint32_t>(count, record)));
    }
    }
    throw std::invalid_argument("crafted kind");
}

namespace {

// A field of /proc/self/status in bytes ("VmHWM:", "VmSize:").
unsigned long long statusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == field) {
            // The kernel gives these fields in units of 1024 bytes; a field that is not found
            // yields 0.
            unsigned long long kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

} // namespace

bool addressSpaceCanBeLimited()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

namespace {

constexpr char kReportVariable[] = "SORVEL_BOUNDED_REPORT";

// Runs `work` in this process under the limit and measures it.
BoundedRun measure(const std::function<bool()>& work, unsigned long long extraAddressSpace)
{
    if (extraAddressSpace != 0 && addressSpaceCanBeLimited()) {
        // The limit counts all address space, including what is already mapped, so the allowance
        // is added to the present size. It stays in force afterwards, so this belongs in a process
        // that ends after the measurement.
        const rlim_t size = statusBytes("VmSize:") + extraAddressSpace;
        const rlimit limit { size, size };
        setrlimit(RLIMIT_AS, &limit);
    }
    // Resets the high-water mark to the resident size now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const unsigned long long before = statusBytes("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    BoundedRun run;
    try {
        run.outcome = work();
        run.finished = true;
    } catch (const std::bad_alloc&) {
    }
    // Also reached after running out of memory: time and peak are still filled in, while
    // `finished` and `outcome` stay false.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = static_cast<double>(statusBytes("VmHWM:") - before);
    return run;
}

} // namespace

std::string boundedReportPath()
{
    const char* path = std::getenv(kReportVariable);
    return path ? path : "";
}

void reportBounded(const std::function<bool()>& work, unsigned long long extraAddressSpace)
{
    const BoundedRun run = measure(work, extraAddressSpace);
    std::ofstream(boundedReportPath(), std::ios::binary).write(reinterpret_cast<const char*>(&run), sizeof run);
}

BoundedRun runBoundedInFreshProcess(const std::vector<std::string>& arguments, const std::string& home,
                                    unsigned timeLimitSeconds)
{
    auto environment = isolatedEnvironment(home);
    const std::string report = home + "/bounded-report";
    environment.push_back(std::string(kReportVariable) + "=" + report);
    // Each malloc arena of a thread reserves 64 MiB of address space: few
    // arenas keep a limit on the address space a limit on memory.
    environment.push_back("MALLOC_ARENA_MAX=2");
    ChildProcess child("/proc/self/exe", arguments, environment, home + "/bounded-output");
    BoundedRun run;
    if (!child.waitForExit(timeLimitSeconds)) {
        std::fprintf(stderr, "The bounded run did not end within %u s; its output:\n%s\n", timeLimitSeconds,
                     child.output().c_str());
        return run;   // killed by its pid when `child` goes
    }
    // If the copy ended without writing a report, nothing is read and `run` keeps its defaults,
    // which say unfinished.
    std::ifstream(report, std::ios::binary).read(reinterpret_cast<char*>(&run), sizeof run);
    return run;
}

BoundedRun runBounded(const std::function<bool()>& work, unsigned long long extraAddressSpace,
                      unsigned timeLimitSeconds)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return {};
    }
    if (child == 0) {
        close(channel[0]);
        // The alarm signal ends the child by default, which closes its pipe end and wakes the
        // parent's read.
        alarm(timeLimitSeconds);
        const BoundedRun run = measure(work, extraAddressSpace);
        (void)!write(channel[1], &run, sizeof run);
        _exit(0);
    }
    // Has to come before the read: while the parent held a write end itself, a child that died
    // without reporting would leave it blocked.
    close(channel[1]);
    BoundedRun run;
    const bool reported = read(channel[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    close(channel[0]);
    int status = 0;
    rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!reported) {
        // Killed or crashed on the way: its peak is all the kernel can say.
        run = BoundedRun {};
        // Given in KiB on Linux; unlike a reported peak, this is the child's whole resident peak
        // and not its growth.
        run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024;
    }
    return run;
}

} // namespace sorvel::test
