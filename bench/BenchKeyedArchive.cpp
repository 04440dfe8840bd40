// Decoding cost of record arrays and text arrays by element count: the time
// per element must stay flat from 1k to 64k elements (linear decoding), as a
// configuration file with an oversized list is read before it is refused.
//
//   bench_KeyedArchive --benchmark_filter=RecordArray
//
// The complexity line Google Benchmark prints (oN, oNSquared) names the fit.
#include "platform/KeyedArchive.h"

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
BENCHMARK(BM_UnarchiveRecordArray)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)->Complexity();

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
BENCHMARK(BM_UnarchiveStringArray)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)->Complexity();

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
BENCHMARK(BM_UnarchiveDataDictionary)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
