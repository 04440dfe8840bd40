// Feeds arbitrary bytes to the readers of a whole configuration file: the
// dictionary of nested archives, then each entry as the record or list the
// station decodes from it (settings, remotes, sources, destinations, labels),
// with the same bounds a restore applies. Only ArchiveError may come out;
// anything else (a crash, another exception, a sanitizer report) is a finding.

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"
#include "platform/KeyedArchive.h"
#include "services/ConfigurationDictionary.h"

#include <cstddef>
#include <cstdint>

using namespace sorvel;
using namespace sorvel::platform;

namespace {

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
            attempt([&] { unarchiveRecords<Remote>(*remotes); });
        if (const Bytes* sources = entry("Sources"))
            attempt([&] { unarchiveRecords<IncomingSource>(*sources); });
        if (const Bytes* destinations = entry("Destinations"))
            attempt([&] { unarchiveRecords<OutgoingDestination>(*destinations); });
        if (const Bytes* labels = entry("ChannelDescriptions"))
            attempt([&] { unarchiveStringArray(*labels, 64); });
    });
    return 0;
}
