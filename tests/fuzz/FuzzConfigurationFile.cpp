// Feeds arbitrary bytes to the readers of a whole configuration file: the
// dictionary of nested archives, then each entry as the record or list the
// station decodes from it (settings, remotes, sources, destinations, labels),
// with the same bounds a restore applies, and each decoded list through the
// tables' record checks. Only ArchiveError may come out; anything else (a
// crash, another exception, a sanitizer report) is a finding.

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"
#include "platform/KeyedArchive.h"
#include "platform/SystemLog.h"
#include "services/ConfigurationDictionary.h"
#ifdef SORVEL_FUZZ_RECORD_CHECKS
#include "tables/StoredRecordChecks.h"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace sorvel;
using namespace sorvel::platform;

namespace {

// Runs the tables' checks over what a list decoded to.
template <class List>
void check([[maybe_unused]] List&& list, [[maybe_unused]] const char* key)
{
#ifdef SORVEL_FUZZ_RECORD_CHECKS
    using namespace sorvel::StoredRecordChecks;
    using Decoded = std::decay_t<List>;
    if constexpr (std::is_same_v<Decoded, std::vector<std::string>>)
        keepValidLabels(list, key);
    else if constexpr (std::is_same_v<typename Decoded::value_type, std::shared_ptr<Remote>>)
        keepValidRemotes(list, key);
    else if constexpr (std::is_same_v<typename Decoded::value_type, std::shared_ptr<IncomingSource>>)
        keepValidSources(list, key);
    else
        keepValidDestinations(list, key);
#endif
}

template <class Decode>
void attempt(Decode decode)
{
    try {
        decode();
    } catch (const ArchiveError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxConfigurationBytes)
        return 0;
    // Refused values are logged; the log has nothing to say here.
    static const bool quiet = (setLogToStandardError(false), true);
    (void)quiet;
    const Bytes bytes(data, data + size);
    attempt([&] {
        if (archiveRootKind(bytes) != ArchiveRootKind::DataDictionary)
            return;
        const auto dictionary = unarchiveDataDictionary(bytes);
        auto entry = [&](const char* key) -> const Bytes* {
            const auto found = dictionary.find(key);
            return found == dictionary.end() ? nullptr : &found->second;
        };
        if (const Bytes* preferences = entry("Preferences"))
            attempt([&] { unarchiveRecord<Preferences>(*preferences); });
        if (const Bytes* remotes = entry("Remotes"))
            attempt([&] { check(unarchiveRecords<Remote>(*remotes), "Remotes"); });
        if (const Bytes* sources = entry("Sources"))
            attempt([&] { check(unarchiveRecords<IncomingSource>(*sources), "Sources"); });
        if (const Bytes* destinations = entry("Destinations"))
            attempt([&] { check(unarchiveRecords<OutgoingDestination>(*destinations), "Destinations"); });
        if (const Bytes* labels = entry("ChannelDescriptions"))
            attempt([&] { check(unarchiveStringArray(*labels, 64), "ChannelDescriptions"); });
    });
    return 0;
}
