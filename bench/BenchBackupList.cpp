// The cost of a backup list as the service may send it: parsing, cutting to
// the bound and formatting the dates of a list of N names, on the backup
// client's answer queue.
#include "services/ZRMHalvekBackupToCloud.h"

#include "platform/SystemLog.h"
#include "support/BackupLists.h"

#include <benchmark/benchmark.h>


namespace {

sorvel::platform::Bytes listBody(size_t names)
{
    const std::string body = sorvel::test::backupListBody(names);
    return sorvel::platform::Bytes(body.begin(), body.end());
}

void BM_ProcessBackupList(benchmark::State& state)
{
    sorvel::platform::setLogToStandardError(false);
    const auto body = listBody(static_cast<size_t>(state.range(0)));
    sorvel::ZRMHalvekBackupToCloud::Options options;
    options.displayLocale = "en_US";
    options.displayTimeZone = "UTC";
    for (auto _ : state) {
        auto result = sorvel::ZRMHalvekBackupToCloud::processBackupListData(body, options);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ProcessBackupList)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
