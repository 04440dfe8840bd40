// sorvel-test-labels: tsan
#include "engine/OutgoingDestination.h"

#include "send/OutgoingCompressor.h"
#include "engine/Remote.h"
#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using platform::Bytes;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// 36 characters: upper-case hexadecimal in groups of 8, 4, 4, 4 and 12.
bool isUuidText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // With groups of 8, 4, 4, 4 and 12, the hyphens fall at index 8, 13, 18 and 23, and the
        // last group ends at index 35, which agrees with the length test above.
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        // The condition picks the rule by position: a hyphen is required at the four places and
        // refused anywhere else. Lower-case a to f fail as well, because `hex` admits upper case
        // only.
        if (hyphenPlace ? c != '-' : !hex)
            return false;
    }
    return true;
}

// Decodes a destination from an archive that the test writes key by key.
std::shared_ptr<OutgoingDestination> decode(const std::function<void(KeyedArchiver&)>& write)
{
    // The class name must be the one `unarchiveRecord` expects for this type; an archive written
    // under another name is refused, as the malformed-archive test shows.
    KeyedArchiver archiver(OutgoingDestination::kArchiveClassName);
    write(archiver);
    // A key that `write` leaves out is absent from the archive, and one it writes with the wrong
    // type makes this call throw `ArchiveError`. Both the default-filling and the refusal tests
    // rely on that.
    return platform::unarchiveRecord<OutgoingDestination>(archiver.archivedData());
}

std::shared_ptr<OutgoingCompressor> compressorFor(int32_t application, int32_t latency, int32_t channel)
{
    // Each call makes a separate object, so two compressors with equal settings still count as
    // different holders' items. The access count starts at 0, which the count tests below build
    // on.
    return std::make_shared<OutgoingCompressor>(application, latency, channel, 0, 0);
}

// ---- Record ---------------------------------------------------------------------

TEST(OutgoingDestinationTest, NewRecordHasTheDefaults)
{
    OutgoingDestination record;
    EXPECT_FALSE(record.isEnabled());
    EXPECT_TRUE(record.needsAdding());
    EXPECT_FALSE(record.needsRemoval());
    EXPECT_EQ(record.opusApplication(), 2049);
    EXPECT_EQ(record.encoderLatency(), 20);
    EXPECT_EQ(record.remote(), nullptr);
    EXPECT_EQ(record.remoteStream(), "");
    EXPECT_TRUE(isUuidText(record.privateGuid())) << record.privateGuid();
    EXPECT_EQ(record.audioMode(), "Audio");
    EXPECT_EQ(record.channels(), 0u);
    ASSERT_NE(record.compressors(), nullptr);
    EXPECT_TRUE(record.compressors()->empty());
    EXPECT_FALSE(record.isValid());

    // A second record shows that the identity is made per object; a fixed default text would pass
    // the format check above but fail here.
    OutgoingDestination other;
    EXPECT_NE(other.privateGuid(), record.privateGuid());
}

TEST(OutgoingDestinationTest, UuidTextsAreFreshAndWellFormed)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = OutgoingDestination::UUIDString();
        EXPECT_TRUE(isUuidText(text)) << text;
        // `insert` reports false in `second` when the text is already in the set, so each new text
        // is compared with all the earlier ones.
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(OutgoingDestinationTest, ValidityNeedsARemoteStreamName)
{
    struct Row {
        const char* remoteStream;
        bool valid;
    };
    // Only emptiness matters: a single space counts as a name, so trimming the text in the
    // validity check would break the last row.
    const Row rows[] = { { "", false }, { "Studio B", true }, { " ", true } };
    for (const Row& row : rows) {
        OutgoingDestination record;
        record.setRemoteStream(row.remoteStream);
        EXPECT_EQ(record.isValid(), row.valid) << "'" << row.remoteStream << "'";
    }
}

TEST(OutgoingDestinationTest, ArchiveKeepsTheStoredFieldsOnly)
{
    // Each field is set to something other than its default, so a field that was not carried over
    // cannot pass by chance. For the run-time fields it works the other way round: finding the
    // default in the copy proves they were left out.
    OutgoingDestination original;
    original.setIsEnabled(true);
    original.setEncoderLatency(5);
    original.setRemoteStream("Studio B");
    original.setAudioMode("Raw 24");
    // Mode and application are set as a matching pair, since decoding "Raw 24" on its own already
    // yields 9999.
    original.setOpusApplication(9999);
    // The mask has bits 0, 2 and 63 set. Bit 63 is the interesting one, as it is the sign bit once
    // the value is stored as a signed 64-bit integer.
    original.setChannels(0x8000'0000'0000'0005ull);   // channels 1, 3 and 64
    original.setNeedsAdding(false);
    original.setNeedsRemoval(true);
    original.setRemote(std::make_shared<Remote>());
    original.addCompressor(compressorFor(9999, 5, 0));

    const auto copy = platform::unarchiveRecord<OutgoingDestination>(platform::archiveRecord(original));
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(copy->encoderLatency(), 5);
    EXPECT_EQ(copy->remoteStream(), "Studio B");
    EXPECT_EQ(copy->privateGuid(), original.privateGuid());
    EXPECT_EQ(copy->audioMode(), "Raw 24");
    EXPECT_EQ(copy->opusApplication(), 9999);
    EXPECT_EQ(copy->channels(), 0x8000'0000'0000'0005ull);
    // Run-time state never travels through an archive.
    EXPECT_TRUE(copy->needsAdding());
    EXPECT_FALSE(copy->needsRemoval());
    EXPECT_EQ(copy->remote(), nullptr);
    EXPECT_TRUE(copy->compressors()->empty());

    // The stored value types, as other stations' archives have them.
    KeyedArchiver archiver(OutgoingDestination::kArchiveClassName);
    // Encoding straight into an archiver lets the test read each key with a typed decode call, so
    // the key names and value types are pinned and not just the round trip. Renaming a key on both
    // the writing and reading side would pass the checks above but fail here.
    original.encodeWithCoder(archiver);
    const KeyedUnarchiver reader(archiver.archivedData(), OutgoingDestination::kArchiveClassName);
    // The cast keeps all 64 bits: with bit 63 set, the stored number is -9223372036854775803, and
    // converting it back gives the same mask.
    EXPECT_EQ(reader.decodeInt64ForKey("channels"), static_cast<int64_t>(0x8000'0000'0000'0005ull));
    EXPECT_EQ(reader.decodeStringForKey("remotestream"), "Studio B");
    EXPECT_EQ(reader.decodeInt32ForKey("encoderlatency"), 5);
    EXPECT_TRUE(reader.decodeBoolForKey("enabled"));
    EXPECT_EQ(reader.decodeStringForKey("outgoingguid"), original.privateGuid());
    EXPECT_EQ(reader.decodeStringForKey("audiomode"), "Raw 24");
}

TEST(OutgoingDestinationTest, DecodingFillsWhatIsMissing)
{
    struct Row {
        const char* name;
        std::function<void(KeyedArchiver&)> write;
        uint64_t channels;
        const char* remoteStream;
        int32_t encoderLatency;
        bool enabled;
        const char* audioMode;
        int32_t opusApplication;
    };
    // The rows separate missing from empty: without an "audiomode" key the mode becomes "Audio",
    // while a stored empty text stays empty, though both give 2049. A mode text is kept exactly as
    // stored even when it is unknown, so "Raw 16 " with its trailing space keeps the space and
    // falls back to 2049. A null stream name is accepted and reads as empty.
    const std::vector<Row> rows = {
        { "nothing stored", [](KeyedArchiver&) {}, 0, "", 0, false, "Audio", 2049 },
        { "no latency: 0, not 20",
          [](KeyedArchiver& a) {
              a.encodeString("Voice", "audiomode");
              a.encodeBool(true, "enabled");
          },
          0, "", 0, true, "Voice", 2048 },
        { "voice in lower case is not Voice", [](KeyedArchiver& a) { a.encodeString("voice", "audiomode"); }, 0,
          "", 0, false, "voice", 2049 },
        { "Raw 16", [](KeyedArchiver& a) { a.encodeString("Raw 16", "audiomode"); }, 0, "", 0, false, "Raw 16",
          9998 },
        { "Raw 24", [](KeyedArchiver& a) { a.encodeString("Raw 24", "audiomode"); }, 0, "", 0, false, "Raw 24",
          9999 },
        { "unknown mode text", [](KeyedArchiver& a) { a.encodeString("Raw 16 ", "audiomode"); }, 0, "", 0, false,
          "Raw 16 ", 2049 },
        { "empty mode text", [](KeyedArchiver& a) { a.encodeString("", "audiomode"); }, 0, "", 0, false, "",
          2049 },
        { "null stream name", [](KeyedArchiver& a) { a.encodeNull("remotestream"); }, 0, "", 0, false, "Audio",
          2049 },
        { "everything stored",
          [](KeyedArchiver& a) {
              // -1 has all 64 bits set, so the unsigned mask comes back as ~0ull, meaning every
              // channel is selected.
              a.encodeInt64(-1, "channels");
              a.encodeString("Far End", "remotestream");
              a.encodeInt32(10, "encoderlatency");
              a.encodeBool(true, "enabled");
              a.encodeString("Audio", "audiomode");
          },
          ~0ull, "Far End", 10, true, "Audio", 2049 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto record = decode(row.write);
        EXPECT_EQ(record->channels(), row.channels);
        EXPECT_EQ(record->remoteStream(), row.remoteStream);
        EXPECT_EQ(record->encoderLatency(), row.encoderLatency);
        EXPECT_EQ(record->isEnabled(), row.enabled);
        EXPECT_EQ(record->audioMode(), row.audioMode);
        EXPECT_EQ(record->opusApplication(), row.opusApplication);
        // No row stores an "outgoingguid", so each decoded record must have been given a fresh,
        // well-formed one.
        EXPECT_TRUE(isUuidText(record->privateGuid())) << record->privateGuid();
        EXPECT_TRUE(record->needsAdding());
    }
}

TEST(OutgoingDestinationTest, RecordWithoutIdentityIsNewAtEveryDecoding)
{
    KeyedArchiver archiver(OutgoingDestination::kArchiveClassName);
    archiver.encodeString("Far End", "remotestream");
    // The same bytes are decoded twice, so any difference between the two records comes from
    // decoding itself.
    const Bytes archive = archiver.archivedData();
    const auto first = platform::unarchiveRecord<OutgoingDestination>(archive);
    const auto second = platform::unarchiveRecord<OutgoingDestination>(archive);
    EXPECT_TRUE(isUuidText(first->privateGuid()));
    EXPECT_NE(first->privateGuid(), second->privateGuid());

    // Once saved with its identity, it keeps it.
    const auto saved = platform::unarchiveRecord<OutgoingDestination>(platform::archiveRecord(*first));
    EXPECT_EQ(saved->privateGuid(), first->privateGuid());
}

TEST(OutgoingDestinationTest, MalformedArchivesAreRefusedWithAnError)
{
    // Each row uses a known key with a value of the wrong type. Even the text "20" for the latency
    // is refused, so decoding must not convert between types or quietly fall back to the default.
    const std::vector<std::pair<const char*, std::function<void(KeyedArchiver&)>>> rows = {
        { "channels as text", [](KeyedArchiver& a) { a.encodeString("5", "channels"); } },
        { "latency as text", [](KeyedArchiver& a) { a.encodeString("20", "encoderlatency"); } },
        { "stream name as a number", [](KeyedArchiver& a) { a.encodeInt32(7, "remotestream"); } },
        { "mode as a bool", [](KeyedArchiver& a) { a.encodeBool(true, "audiomode"); } },
    };
    for (const auto& [name, write] : rows) {
        SCOPED_TRACE(name);
        EXPECT_THROW(decode(write), platform::ArchiveError);
    }

    // The key and value here are acceptable ones; only the class name differs, so the refusal must
    // come from the class check.
    KeyedArchiver otherClass("Remote");
    otherClass.encodeString("Far End", "remotestream");
    EXPECT_THROW(platform::unarchiveRecord<OutgoingDestination>(otherClass.archivedData()), platform::ArchiveError);
    EXPECT_THROW(platform::unarchiveRecord<OutgoingDestination>(Bytes { 'b', 'p', 'l', 'i', 's', 't' }),
                 platform::ArchiveError);
}

TEST(OutgoingDestinationTest, AudioModeTextsMapToApplications)
{
    // The match is exact, including case, and any other text gives 2049, the same value as
    // "Audio". A misspelt mode therefore cannot be told apart by its application number.
    const std::map<std::string, int32_t> rows = {
        { "Voice", 2048 }, { "Audio", 2049 }, { "Raw 16", 9998 }, { "Raw 24", 9999 },
        { "voice", 2049 }, { "RAW 24", 2049 }, { "", 2049 },      { "Opus", 2049 },
    };
    for (const auto& [mode, application] : rows)
        EXPECT_EQ(OutgoingDestination::opusApplicationForAudioMode(mode), application) << "'" << mode << "'";
}

// ---- Shared compressors ---------------------------------------------------------

TEST(OutgoingDestinationTest, AccessCountsFollowTheHolders)
{
    OutgoingDestination first;
    OutgoingDestination second;
    // A and B share channel 0, so a destination can hold only one of them at a time, while C on
    // channel 1 can be held beside either.
    const std::map<std::string, std::shared_ptr<OutgoingCompressor>> compressors = {
        { "A", compressorFor(2049, 20, 0) },   // channel 0
        { "B", compressorFor(2049, 5, 0) },    // channel 0, another latency
        { "C", compressorFor(9998, 20, 1) },   // channel 1
    };
    // Spells the held list as letters in list order, comparing by pointer. A compressor held twice
    // would show its letter twice, and "BC" also checks that C was appended after B.
    auto names = [&](const OutgoingDestination& destination) {
        std::string text;
        for (const auto& held : *destination.compressors())
            for (const auto& [name, compressor] : compressors)
                if (compressor == held)
                    text += name;
        return text;
    };

    struct Step {
        const char* action;
        std::function<void()> run;
        int32_t countA, countB, countC;
        const char* heldByFirst;
        const char* heldBySecond;
    };
    // The steps build on each other, so their order matters. When `first` swaps A for B, A falls
    // from 2 to 1 because `second` still holds it; A reaches 0 only when `second` takes B too.
    // Taking a compressor already held, releasing a channel with nothing held and adding null must
    // all leave counts and lists unchanged.
    const std::vector<Step> steps = {
        { "first takes A", [&] { first.addCompressor(compressors.at("A")); }, 1, 0, 0, "A", "" },
        { "first takes A again", [&] { first.addCompressor(compressors.at("A")); }, 1, 0, 0, "A", "" },
        { "second takes A", [&] { second.addCompressor(compressors.at("A")); }, 2, 0, 0, "A", "A" },
        { "first takes B for channel 0", [&] { first.addCompressor(compressors.at("B")); }, 1, 1, 0, "B", "A" },
        { "first takes C", [&] { first.addCompressor(compressors.at("C")); }, 1, 1, 1, "BC", "A" },
        { "first takes B again", [&] { first.addCompressor(compressors.at("B")); }, 1, 1, 1, "BC", "A" },
        { "first releases channel 5", [&] { first.removeCompressorForChannel(5); }, 1, 1, 1, "BC", "A" },
        { "first releases channel 0", [&] { first.removeCompressorForChannel(0); }, 1, 0, 1, "C", "A" },
        { "second takes B", [&] { second.addCompressor(compressors.at("B")); }, 0, 1, 1, "C", "B" },
        { "second releases channel 0", [&] { second.removeCompressorForChannel(0); }, 0, 0, 1, "C", "" },
        { "second releases channel 0 again", [&] { second.removeCompressorForChannel(0); }, 0, 0, 1, "C", "" },
        { "no compressor", [&] { first.addCompressor(nullptr); }, 0, 0, 1, "C", "" },
    };
    for (const Step& step : steps) {
        step.run();
        SCOPED_TRACE(step.action);
        EXPECT_EQ(compressors.at("A")->accessCount(), step.countA);
        EXPECT_EQ(compressors.at("B")->accessCount(), step.countB);
        EXPECT_EQ(compressors.at("C")->accessCount(), step.countC);
        EXPECT_EQ(names(first), step.heldByFirst);
        EXPECT_EQ(names(second), step.heldBySecond);
    }
}

TEST(OutgoingDestinationTest, ReleasingNeverDrivesACountBelowZero)
{
    OutgoingDestination destination;
    auto compressor = compressorFor(2049, 20, 4);
    destination.addCompressor(compressor);
    // Forces the count to 0 while the compressor is still held, so a plain decrement on release
    // would give -1. The release must stop at 0 and still drop the compressor from the list.
    compressor->setAccessCount(0);
    destination.removeCompressorForChannel(4);
    EXPECT_EQ(compressor->accessCount(), 0);
    EXPECT_TRUE(destination.compressors()->empty());

    // Only the first compressor of a channel is released (a list set whole may
    // hold two).
    auto first = compressorFor(2049, 20, 4);
    auto second = compressorFor(2049, 10, 4);
    // The counts are set by hand because `setCompressors` is expected to leave them alone: the
    // final 0 and 1 only come out if installing the list adds nothing.
    first->setAccessCount(1);
    second->setAccessCount(1);
    destination.setCompressors({ first, second });
    destination.removeCompressorForChannel(4);
    EXPECT_EQ(first->accessCount(), 0);
    EXPECT_EQ(second->accessCount(), 1);
    // This has to be an assertion that ends the test, since `front()` on an empty list is
    // undefined.
    ASSERT_EQ(destination.compressors()->size(), 1u);
    EXPECT_EQ(destination.compressors()->front(), second);
}

TEST(OutgoingDestinationTest, AccessCountEqualsHoldersThroughAnyMixOfChanges)
{
    // Random holds and releases over three destinations and a pool of
    // compressors on four channels: after every change each count equals the
    // number of destinations holding that compressor, and no destination holds
    // two for one channel.
    const uint32_t seed = 4242;
    // The seed is fixed, so every run makes the same sequence of changes and a failing step number
    // can be reproduced.
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::shared_ptr<OutgoingCompressor>> pool;
    // Two latencies on each of four channels give 8 compressors, so adding one often displaces the
    // other one of its channel.
    for (int32_t channel = 0; channel < 4; ++channel)
        for (int32_t latency : { 2, 20 })
            pool.push_back(compressorFor(2049, latency, channel));
    std::vector<std::unique_ptr<OutgoingDestination>> destinations;
    for (int i = 0; i < 3; ++i)
        destinations.push_back(std::make_unique<OutgoingDestination>());

    for (int step = 0; step < 2000; ++step) {
        auto& destination = *destinations[random() % destinations.size()];
        // About one step in three releases and the rest add. The release channel runs from 0 to 4,
        // and since no pool compressor uses channel 4, releasing something not held is exercised
        // as well.
        if (random() % 3 == 0)
            destination.removeCompressorForChannel(static_cast<int32_t>(random() % 5));
        else
            destination.addCompressor(pool[random() % pool.size()]);

        for (const auto& compressor : pool) {
            int32_t holders = 0;
            for (const auto& holder : destinations) {
                const auto& held = *holder->compressors();
                // Counting, instead of just finding, means that a compressor listed twice in one
                // destination is seen as two holds and not hidden.
                holders += static_cast<int32_t>(std::count(held.begin(), held.end(), compressor));
            }
            ASSERT_EQ(compressor->accessCount(), holders) << "step " << step;
        }
        for (const auto& holder : destinations) {
            std::set<int32_t> channels;
            for (const auto& held : *holder->compressors())
                ASSERT_TRUE(channels.insert(held->channel()).second) << "step " << step;
        }
    }
}

TEST(OutgoingDestinationTest, HeldListIsASnapshot)
{
    OutgoingDestination destination;
    auto a = compressorFor(2049, 20, 0);
    auto b = compressorFor(2049, 20, 1);
    auto c = compressorFor(2049, 20, 2);
    destination.addCompressor(a);
    destination.addCompressor(b);
    // The list behind this pointer must not be edited in place. The later changes make the held
    // list {b}, then {b, c}, then empty, yet the snapshot has to remain {a, b}; each change
    // therefore needs to install a new list.
    const auto snapshot = destination.compressors();
    destination.removeCompressorForChannel(0);
    destination.addCompressor(c);
    destination.setCompressors({});

    // A walker keeps seeing the list as it was when it took it.
    EXPECT_EQ(*snapshot, OutgoingDestination::CompressorList({ a, b }));
    EXPECT_TRUE(destination.compressors()->empty());
}

TEST(OutgoingDestinationTest, ObjectFieldsAreReadWhole)
{
    // A reader on another thread sees each text and list either before or
    // after a change, never a mixture.
    OutgoingDestination destination;
    const std::string shortName = "A";
    // The two names differ in both length and content, so a read that mixed them would match
    // neither.
    const std::string longName(200, 'B');
    auto compressor = compressorFor(2049, 20, 0);
    auto remote = std::make_shared<Remote>();
    std::atomic<bool> stop = false;
    std::atomic<int> mixed = 0;

    // The reader counts values that no single write could have produced. The remote and the
    // identity are read without checking their values; those calls are there so that the thread
    // sanitizer can watch them against the setters.
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string name = destination.remoteStream();
            // An empty name is allowed because the reader may get here before the first
            // `setRemoteStream`. The mode check needs no such exception, as a new record already
            // starts with "Audio".
            if (name != shortName && name != longName && !name.empty())
                ++mixed;
            const std::string mode = destination.audioMode();
            if (mode != "Audio" && mode != "Raw 24")
                ++mixed;
            const auto held = destination.compressors();
            // Only one compressor is ever added, so a whole list holds either none or one.
            if (held->size() > 1)
                ++mixed;
            (void)destination.remote();
            (void)destination.privateGuid();
        }
    });
    // Even rounds set the long name, "Raw 24" and no remote, and release channel 0; odd rounds set
    // the other values and add the compressor. Every field thus changes in each round, except that
    // the release in round 0 finds nothing to remove.
    for (int i = 0; i < 2000; ++i) {
        destination.setRemoteStream(i % 2 ? shortName : longName);
        destination.setAudioMode(i % 2 ? "Audio" : "Raw 24");
        destination.setPrivateGuid(OutgoingDestination::UUIDString());
        destination.setRemote(i % 2 ? remote : nullptr);
        if (i % 2)
            destination.addCompressor(compressor);
        else
            destination.removeCompressorForChannel(0);
    }
    // The flag must be set before joining, or the reader would loop forever. The join must in turn
    // come before the test ends, because the reader uses `destination` and the counters by
    // reference.
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
} // namespace sorvel
