// Decoding cost of record arrays and text arrays by element count: the time
// per element must stay flat up to the largest tree an archive may expand to
// (linear decoding).
//
//   bench_KeyedArchive --benchmark_filter=RecordArray
//
// The complexity line Google Benchmark prints (oN, oNSquared) names the fit.
//
// Peak memory per input byte of hostile list archives (shared references,
// wide and deep lists) of 4 MiB, the largest a configuration may be: each is
// decoded as a stored Remotes list in a child process under an address-space
// limit, and the child's peak resident size above its start is divided by
// the archive's size. A decoder that bounds its work while parsing keeps
// this to a few bytes per input byte whatever the archive asks for.
// LargestAccepted is the costliest archive the bounds let through: 256
// records of about 250 nodes sharing texts up to the copy bound.
//
//   bench_KeyedArchive --benchmark_filter=PeakMemory
#include "engine/Remote.h"
#include "platform/KeyedArchive.h"
#include "support/CraftedArchives.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

using namespace sorvel::platform;

namespace {

constexpr char kClass[] = "BenchRecord";

// A record about the size of a stored remote: a few texts and integers.
Bytes recordArray(int64_t count)
{
    std::vector<KeyedArchiver> records;
    records.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        records.emplace_back(kClass);
        KeyedArchiver& record = records.back();
        record.encodeString("Remote station " + std::to_string(i), "name");
        record.encodeString("host-" + std::to_string(i) + ".example.net", "host");
        record.encodeString("secret", "password");
        record.encodeInt32(static_cast<int32_t>(20102 + i % 1000), "port");
        record.encodeBool(i % 2 == 0, "enabled");
        record.encodeInt32(5, "latency");
    }
    return archiveRecordArray(records);
}

// Times `decode` on the archive `make` builds for state.range(0) elements.
template <class Make, class Decode>
void measure(benchmark::State& state, Make make, Decode decode)
{
    const Bytes archive = make(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(archive));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnarchiveRecordArray(benchmark::State& state)
{
    measure(state, recordArray, [](const Bytes& archive) { return unarchiveRecordArray(archive, kClass).size(); });
}
BENCHMARK(BM_UnarchiveRecordArray)->RangeMultiplier(2)->Range(1 << 8, 1 << 12)->Unit(benchmark::kMillisecond)->Complexity();

void BM_UnarchiveStringArray(benchmark::State& state)
{
    auto make = [](int64_t count) {
        std::vector<std::string> texts;
        for (int64_t i = 0; i < count; ++i)
            texts.push_back("label " + std::to_string(i));
        return archiveStringArray(texts);
    };
    measure(state, make, [](const Bytes& archive) { return unarchiveStringArray(archive).size(); });
}
BENCHMARK(BM_UnarchiveStringArray)->RangeMultiplier(2)->Range(1 << 10, 1 << 15)->Unit(benchmark::kMillisecond)->Complexity();

void BM_UnarchiveDataDictionary(benchmark::State& state)
{
    auto make = [](int64_t count) {
        std::map<std::string, Bytes> entries;
        for (int64_t i = 0; i < count; ++i)
            entries["entry " + std::to_string(i)] = Bytes(32, static_cast<uint8_t>(i));
        return archiveDataDictionary(entries);
    };
    measure(state, make, [](const Bytes& archive) { return unarchiveDataDictionary(archive).size(); });
}
BENCHMARK(BM_UnarchiveDataDictionary)->RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Unit(benchmark::kMillisecond)->Complexity();

constexpr size_t kConfigurationBytes = 4u * 1024u * 1024u - 1024u;
// Address space the child may add: enough for any bounded decoder; an
// unbounded one stops here (failed=1).
constexpr unsigned long long kChildAddressSpace = 3ull << 30;

// 256 records of 120 keyed texts, all one shared text as long as the copy
// bound allows.
Bytes largestAccepted()
{
    sorvel::test::PlistCrafter plist(4);
    const uint32_t classKey = plist.string("$class");
    const uint32_t classValue = plist.string(sorvel::Remote::kArchiveClassName);
    const uint32_t text = plist.string(std::string(256, 't'));
    std::vector<uint32_t> keys;
    for (int key = 0; key < 120; ++key)
        keys.push_back(plist.string("key" + std::to_string(key)));
    std::vector<uint32_t> records;
    for (int i = 0; i < 256; ++i) {
        std::vector<std::pair<uint32_t, uint32_t>> entries { { classKey, classValue } };
        for (const uint32_t key : keys)
            entries.emplace_back(key, text);
        records.push_back(plist.dictionary(entries));
    }
    return plist.finish(plist.array(records));
}

void BM_PeakMemoryPerInputByte(benchmark::State& state)
{
    const bool largestAccepted = state.range(0) == static_cast<int64_t>(std::size(sorvel::test::kCraftedCases));
    const auto& crafted = sorvel::test::kCraftedCases[largestAccepted ? 0 : state.range(0)];
    state.SetLabel(largestAccepted ? "LargestAccepted" : crafted.name);
    const Bytes archive = largestAccepted ? ::largestAccepted()
                                          : sorvel::test::craftedArchive(
                                                crafted.kind, sorvel::Remote::kArchiveClassName, kConfigurationBytes);
    sorvel::test::BoundedRun run;
    for (auto _ : state) {
        run = sorvel::test::runBounded(
            [&] {
                try {
                    (void)unarchiveRecords<sorvel::Remote>(archive);
                    return false;
                } catch (const ArchiveError&) {
                    return true;
                }
            },
            kChildAddressSpace, 600);
    }
    state.counters["input_MiB"] = static_cast<double>(archive.size()) / (1 << 20);
    state.counters["peak_MiB"] = run.peakBytes / (1 << 20);
    state.counters["peak_per_input_byte"] = run.peakBytes / static_cast<double>(archive.size());
    state.counters["decode_s"] = run.seconds;
    state.counters["refused"] = run.finished && run.outcome;
    state.counters["failed"] = !run.finished;
}
BENCHMARK(BM_PeakMemoryPerInputByte)
    ->DenseRange(0, std::size(sorvel::test::kCraftedCases))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
