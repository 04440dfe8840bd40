// Feeds arbitrary bytes to every archive reader: the root-shape test, one
// record, an array of records, an array of texts and a dictionary of data,
// then reads every key of the seeds' records with every decoder and opens the
// data values as nested records. Only ArchiveError may come out; anything
// else (a crash, another exception, a sanitizer report) is a finding.

#include "platform/KeyedArchive.h"

#include <cstddef>
#include <cstdint>

using namespace sorvel::platform;

namespace {

// The class and keys of the seed archives in corpus/KeyedArchive/.
constexpr char kClass[] = "FuzzRecord";
constexpr const char* kKeys[] = { "int32", "int64", "bool", "text", "null", "date", "array", "data", "nested" };
constexpr int kMaxNesting = 2;

template <class Decode>
void attempt(Decode decode)
{
    try {
        decode();
    } catch (const ArchiveError&) {
    }
}

void readRecord(const KeyedUnarchiver& record, int nesting);

void readNested(const Bytes& bytes, int nesting)
{
    if (nesting >= kMaxNesting)
        return;
    attempt([&] { readRecord(KeyedUnarchiver(bytes, kClass), nesting + 1); });
}

void readRecord(const KeyedUnarchiver& record, int nesting)
{
    for (const char* key : kKeys) {
        record.containsValueForKey(key);
        record.isNullForKey(key);
        attempt([&] { record.decodeInt32ForKey(key); });
        attempt([&] { record.decodeInt64ForKey(key); });
        attempt([&] { record.decodeBoolForKey(key); });
        attempt([&] { record.decodeStringForKey(key); });
        attempt([&] { record.decodeDateForKey(key); });
        attempt([&] { record.decodeStringArrayForKey(key); });
        attempt([&] {
            if (const auto data = record.decodeDataForKey(key))
                readNested(*data, nesting);
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes bytes(data, data + size);
    attempt([&] { archiveRootKind(bytes); });
    attempt([&] { readRecord(KeyedUnarchiver(bytes, kClass), 0); });
    attempt([&] {
        for (const auto& record : unarchiveRecordArray(bytes, kClass))
            readRecord(record, 0);
    });
    attempt([&] { unarchiveStringArray(bytes); });
    attempt([&] {
        for (const auto& [key, value] : unarchiveDataDictionary(bytes))
            readNested(value, 0);
    });
    return 0;
}
