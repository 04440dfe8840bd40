// sorvel-test-labels: tsan
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::platform;
using sorvel::test::LogCapture;
using sorvel::test::TempDir;

namespace {

// A file that is missing or cannot be opened gives the same empty result as an empty file, so
// tests that must tell them apart also look at the folder listing.
Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the previous content. The stream is a temporary, so it is closed at the end of the
// statement and the bytes can be read by whatever runs next.
void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file in `folder` other than the defaults file itself.
std::vector<std::string> otherFiles(const TempDir& folder)
{
    std::vector<std::string> names;
    // The directory is listed in no particular order, so callers that compare several names or
    // contents sort them first.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename() != "defaults.plist")
            names.push_back(entry.path().filename().string());
    }
    return names;
}

// Restores an environment variable when it goes out of scope.
class ScopedEnvironment {
public:
    // Keeps a copy of the value, because the pointer from getenv may no longer hold after the
    // setenv calls of the test. The name is kept as a pointer and has to outlive the object, as a
    // string literal does.
    explicit ScopedEnvironment(const char* name) : name(name)
    {
        if (const char* value = std::getenv(name))
            saved = value;
    }
    ~ScopedEnvironment()
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
    // variable set to an empty text is kept apart from that.
    std::optional<std::string> saved;
};

} // namespace

TEST(UserDefaults, EachEntryTypeSurvivesAReload)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    // The zero byte and 0xFF would be lost or changed if data were handled as text, so they show
    // that length and content are kept exactly.
    const Bytes archive { 'b', 'p', 0, 0xFF };
    {
        // The inner block ends the first store before the file is opened again, so the values
        // checked below can have come only from disk.
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.setData(archive, "Preferences"));
        EXPECT_TRUE(defaults.setData({}, "Empty"));
        EXPECT_TRUE(defaults.setString("account-key ü", "halvekBackupKey"));
        EXPECT_TRUE(defaults.setInteger(1, "savedVersion"));
        EXPECT_TRUE(defaults.setInteger(INT64_MIN, "min"));
        EXPECT_TRUE(defaults.setInteger(-2, "negative"));
        EXPECT_TRUE(defaults.setFloat(0.1, "outgoingSplitViewPercentage"));
        EXPECT_TRUE(defaults.setFloat(-1234.5, "remotesSavedWidth"));
        EXPECT_TRUE(defaults.setString("gone", "removed"));
        EXPECT_TRUE(defaults.removeObjectForKey("removed"));
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask leaves the permission bits, and 0600 lets the owner read and write and shuts out
    // group and others.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the file holds an account key";

    const UserDefaults reloaded(path);
    EXPECT_EQ(reloaded.dataForKey("Preferences"), archive);
    // Stored empty data has to come back as empty data and not as nullopt, which is what a missing
    // key gives.
    EXPECT_EQ(reloaded.dataForKey("Empty"), Bytes {});
    EXPECT_EQ(reloaded.stringForKey("halvekBackupKey"), "account-key ü");
    EXPECT_EQ(reloaded.integerForKey("savedVersion"), 1);
    EXPECT_EQ(reloaded.integerForKey("min"), INT64_MIN);
    EXPECT_EQ(reloaded.integerForKey("negative"), -2);
    // The comparison is exact on purpose: 0.1 has no finite binary form, so the file must hold
    // enough digits to restore the same double.
    EXPECT_EQ(reloaded.floatForKey("outgoingSplitViewPercentage"), 0.1);
    EXPECT_EQ(reloaded.floatForKey("remotesSavedWidth"), -1234.5);
    EXPECT_FALSE(reloaded.containsKey("removed"));
    EXPECT_TRUE(otherFiles(folder).empty()) << "no temp file is left behind";
}

TEST(UserDefaults, ReadsOfAnotherTypeOrMissingKeys)
{
    TempDir folder;
    UserDefaults defaults(folder.file("defaults.plist"));
    // The setters take the value first and the key second, so this stores the text "12" under the
    // key "text".
    defaults.setString("12", "text");
    defaults.setData({ 1 }, "data");
    defaults.setFloat(-2.9, "float");
    defaults.setFloat(std::nan(""), "nan");
    defaults.setFloat(1e300, "huge");
    defaults.setInteger(7, "integer");

    EXPECT_EQ(defaults.integerForKey("missing"), 0);
    EXPECT_EQ(defaults.floatForKey("missing"), 0.0);
    EXPECT_EQ(defaults.stringForKey("missing"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("missing"), std::nullopt);
    // The stored text is "12", yet the read gives 0: a text is not parsed into a number.
    EXPECT_EQ(defaults.integerForKey("text"), 0);
    EXPECT_EQ(defaults.floatForKey("data"), 0.0);
    EXPECT_EQ(defaults.stringForKey("data"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("text"), std::nullopt);
    // Conversion cuts towards zero, so -2.9 gives -2 and not -3. The next two lines fix the cases
    // a plain C++ cast leaves undefined: NaN reads as 0, and 1e300 is held at the largest integer.
    EXPECT_EQ(defaults.integerForKey("float"), -2);
    EXPECT_EQ(defaults.integerForKey("nan"), 0);
    EXPECT_EQ(defaults.integerForKey("huge"), INT64_MAX);
    EXPECT_EQ(defaults.floatForKey("integer"), 7.0);
}

TEST(UserDefaults, ASetIsVisibleToOtherThreadsWhenItReturns)
{
    TempDir folder;
    UserDefaults defaults(folder.file("defaults.plist"));
    constexpr int64_t kWrites = 60;
    std::atomic<int64_t> published { 0 };
    std::atomic<bool> stale { false };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (true) {
                // The acquire load pairs with the release store below. A reader that sees 5 here
                // knows that the set of 5 has returned, so its read must give 5 or more; a larger
                // value is fine, as the writer may have moved on.
                const int64_t seen = published.load(std::memory_order_acquire);
                if (defaults.integerForKey("counter") < seen)
                    stale = true;
                // Checked after the read, so the final value is compared as well before the reader
                // stops.
                if (seen == kWrites)
                    break;
            }
        });
    }
    for (int64_t i = 1; i <= kWrites; ++i) {
        ASSERT_TRUE(defaults.setInteger(i, "counter"));
        published.store(i, std::memory_order_release);
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_FALSE(stale);
}

// The threads write separate keys at the same time, so a save that left out a value just set by
// another thread would show as a missing key after the reload.
TEST(UserDefaults, ConcurrentWritersLeaveEveryValueOnDisk)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    constexpr int kThreads = 4;
    constexpr int kKeysPerThread = 15;
    {
        UserDefaults defaults(path);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                // With fewer than 100 keys per thread the values do not overlap: thread 0 stores 0
                // to 14 and thread 3 stores 300 to 314, so a value under the wrong key is noticed
                // too.
                for (int k = 0; k < kKeysPerThread; ++k)
                    defaults.setInteger(t * 100 + k, "key" + std::to_string(t) + "-" + std::to_string(k));
            });
        }
        for (auto& writer : writers)
            writer.join();
    }
    const UserDefaults reloaded(path);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysPerThread; ++k)
            EXPECT_EQ(reloaded.integerForKey("key" + std::to_string(t) + "-" + std::to_string(k)), t * 100 + k);
    }
}

TEST(UserDefaults, AnUnreadableFileIsKeptAside)
{
    // Taken from a file the store wrote itself, so the truncated case below differs from a
    // loadable file just by its missing last byte.
    Bytes valid;
    {
        TempDir scratch;
        UserDefaults defaults(scratch.file("defaults.plist"));
        defaults.setString("old", "halvekBackupKey");
        valid = readBytes(defaults.filePath());
    }
    // The contents fail at different stages: two are no property list, one breaks off, one is well
    // formed but has an array at the top where a dictionary is needed, and one is a single byte
    // above the size limit.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        { "not a plist", Bytes { 'h', 'e', 'l', 'l', 'o' } },
        { "empty file", Bytes {} },
        { "truncated", Bytes(valid.begin(), valid.end() - 1) },
        { "array root", archiveStringArray({ "a" }) },
        { "too large", Bytes(UserDefaults::kMaxFileBytes + 1, 0) },
    };
    for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(name);
        TempDir folder;
        const std::string path = folder.file("defaults.plist");
        writeBytes(path, contents);
        LogCapture log;
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.containsKey("halvekBackupKey"));

        const std::vector<std::string> aside = otherFiles(folder);
        ASSERT_EQ(aside.size(), 1u);
        // rfind with position 0 can match only at the start, so this is a test for the prefix; the
        // rest of the name is left open.
        EXPECT_EQ(aside[0].rfind("defaults.plist.unreadable-", 0), 0u) << aside[0];
        EXPECT_EQ(readBytes(folder.file(aside[0])), contents);
        EXPECT_EQ(log.count(aside[0]), 1u);

        EXPECT_TRUE(defaults.setString("new", "halvekBackupKey"));
        // Read again after a save, because the new defaults file must not touch the copy set
        // aside.
        EXPECT_EQ(readBytes(folder.file(aside[0])), contents);
        EXPECT_EQ(UserDefaults(path).stringForKey("halvekBackupKey"), "new");
    }
}

// A defaults file holding the two kinds of entry the program relies on (data
// and a text), plus whatever `addOddEntry` puts in.
Bytes defaultsFileWith(const std::function<void(KeyedArchiver&)>& addOddEntry)
{
    // A keyed archive is a dictionary too; its "$class" entry loads as a text.
    KeyedArchiver file("file");
    file.encodeData(Bytes { 1, 2, 3 }, "Preferences");
    file.encodeString("account", "halvekBackupKey");
    addOddEntry(file);
    return file.archivedData();
}

TEST(UserDefaults, AnEntryOfAnUnusedKindIsSkippedAndKept)
{
    // The first part of each pair is also the wording expected in the log line. The null entry is
    // reported as a dictionary because a keyed archive stores it as one.
    const std::vector<std::pair<std::string, std::function<void(KeyedArchiver&)>>> cases = {
        { "a boolean", [](KeyedArchiver& f) { f.encodeBool(true, "odd"); } },
        { "a date", [](KeyedArchiver& f) { f.encodeDate(std::chrono::system_clock::time_point {}, "odd"); } },
        { "an array", [](KeyedArchiver& f) { f.encodeStringArray({ "x" }, "odd"); } },
        { "a dictionary", [](KeyedArchiver& f) { f.encodeNull("odd"); } },
    };
    for (const auto& [kind, addOddEntry] : cases) {
        SCOPED_TRACE(kind);
        TempDir folder;
        const std::string path = folder.file("defaults.plist");
        writeBytes(path, defaultsFileWith(addOddEntry));
        LogCapture log;
        {
            UserDefaults defaults(path);
            EXPECT_EQ(defaults.dataForKey("Preferences"), (Bytes { 1, 2, 3 }));
            EXPECT_EQ(defaults.stringForKey("halvekBackupKey"), "account");
            EXPECT_TRUE(defaults.containsKey("odd"));
            EXPECT_EQ(log.count("Can't load \"odd\" defaults: the stored value is " + kind), 1u);
            EXPECT_TRUE(otherFiles(folder).empty()) << "nothing is moved aside";
            // Changing another key forces a save of the file, which is where an entry the store
            // could not load might get lost.
            EXPECT_TRUE(defaults.setString("changed", "halvekBackupKey"));
        }
        UserDefaults reloaded(path);
        EXPECT_TRUE(reloaded.containsKey("odd")) << "a save writes the skipped entry back";
        EXPECT_EQ(reloaded.stringForKey("halvekBackupKey"), "changed");
        EXPECT_EQ(reloaded.dataForKey("Preferences"), (Bytes { 1, 2, 3 }));
    }
}

// Every key the program reads through the store, with the kind it reads: the
// settings and the lists of the tables (shell, tables, engine), the column
// layouts ("TableColumns <table>", tables' TableColumnState), the online
// service's settings (services) and the window geometry (shell's
// SavedGeometry).
enum class KeyKind { Data, Text, Integer, Float };
// One row ties a key to the getter the program uses for it. The sample functions and the
// wrong-kind test take their keys from the table of these rows.
struct KnownKey {
    const char* key;
    KeyKind kind;
};
// The position in this table is the index the sample functions work with, so a new key needs a row
// here and nothing else in the tests.
constexpr KnownKey kKnownKeys[] = {
    { "Preferences", KeyKind::Data },
    { "Remotes", KeyKind::Data },
    { "Sources", KeyKind::Data },
    { "Destinations", KeyKind::Data },
    { "ChannelDescriptions", KeyKind::Data },
    { "TableColumns remoteTable", KeyKind::Data },
    { "TableColumns incomingAudioTable", KeyKind::Data },
    { "TableColumns inputChannelTable", KeyKind::Data },
    { "TableColumns outgoingAudioTable", KeyKind::Data },
    { "TableColumns channelOutputTable", KeyKind::Data },
    { "halvekMonitorAdditionalData", KeyKind::Data },
    { "halvekServiceBaseURL", KeyKind::Text },
    { "halvekSigningKey", KeyKind::Text },
    { "halvekBackupKey", KeyKind::Text },
    { "halvekMonitorHostPattern", KeyKind::Text },
    { "halvekMonitorPort", KeyKind::Integer },
    { "savedVersion", KeyKind::Integer },
    { "remotesSavedWidth", KeyKind::Float },
    { "remotesSavedHeight", KeyKind::Float },
    { "incomingSavedWidth", KeyKind::Float },
    { "incomingSavedHeight", KeyKind::Float },
    { "outgoingSavedWidth", KeyKind::Float },
    { "outgoingSavedHeight", KeyKind::Float },
    { "outgoingSplitViewPercentage", KeyKind::Float },
    { "incomingSplitViewPercentage", KeyKind::Float },
    { "incomingSplitMatrixViewPercentage", KeyKind::Float },
};

// Values of each known key's own kind, different for every key and every
// generation, so that a value loaded from the wrong key or a lost replacement
// shows. The file holds numbers as integers (an archiver writes no floats),
// which the float keys read as well.
Bytes sampleData(size_t index, int generation)
{
    // Index and generation are cut to one byte each. They stay distinct while the table has fewer
    // than 256 rows, and the 26 here reach index 25.
    return Bytes { static_cast<uint8_t>(index), static_cast<uint8_t>(generation), 0xFF };
}

std::string sampleText(size_t index, int generation)
{
    return "text " + std::to_string(index) + "/" + std::to_string(generation);
}

int64_t sampleNumber(size_t index, int generation)
{
    // The 1 is added because a missing number reads as 0: without it, generation 0 of index 0
    // could not be told from nothing. The key savedVersion at index 16 gives 17 in generation 0
    // and 2017 in generation 2.
    return generation * 1000 + static_cast<int64_t>(index) + 1;
}

// Puts the generation 0 sample straight into a file, without going through the store, so loading
// is tested apart from saving.
void encodeSample(KeyedArchiver& file, size_t index)
{
    const KnownKey& known = kKnownKeys[index];
    switch (known.kind) {
    case KeyKind::Data:
        return file.encodeData(sampleData(index, 0), known.key);
    case KeyKind::Text:
        return file.encodeString(sampleText(index, 0), known.key);
    case KeyKind::Integer:
    case KeyKind::Float:
        return file.encodeInt64(sampleNumber(index, 0), known.key);
    }
}

// Goes through the store's setters, with the generation chosen by the caller, and passes on their
// result. The sample numbers are small enough for a double to hold exactly.
bool storeSample(UserDefaults& defaults, size_t index, int generation)
{
    const KnownKey& known = kKnownKeys[index];
    switch (known.kind) {
    case KeyKind::Data:
        return defaults.setData(sampleData(index, generation), known.key);
    case KeyKind::Text:
        return defaults.setString(sampleText(index, generation), known.key);
    case KeyKind::Integer:
        return defaults.setInteger(sampleNumber(index, generation), known.key);
    case KeyKind::Float:
        return defaults.setFloat(static_cast<double>(sampleNumber(index, generation)), known.key);
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration.
    return false;
}

// Reads the key as the program does: whether it gives the sample of
// `generation`, or (no generation) nothing at all.
bool readsSample(const UserDefaults& defaults, size_t index, std::optional<int> generation)
{
    const KnownKey& known = kKnownKeys[index];
    switch (known.kind) {
    case KeyKind::Data:
        return defaults.dataForKey(known.key)
            == (generation ? std::optional(sampleData(index, *generation)) : std::nullopt);
    case KeyKind::Text:
        return defaults.stringForKey(known.key)
            == (generation ? std::optional(sampleText(index, *generation)) : std::nullopt);
    case KeyKind::Integer:
        // The number getters have no nullopt for a missing key, so nothing at all means 0 here,
        // while data and text compare with nullopt.
        return defaults.integerForKey(known.key) == (generation ? sampleNumber(index, *generation) : 0);
    case KeyKind::Float:
        return defaults.floatForKey(known.key)
            == (generation ? static_cast<double>(sampleNumber(index, *generation)) : 0.0);
    }
    return false;
}

// Takes each key through eight cases. For a data key these are a text and an integer, each
// replaced by a set, and three foreign kinds, each both replaced and removed: 2 + 3 * 2 = 8.
TEST(UserDefaults, AKnownKeyOfTheWrongKindIsLoggedAndKeptBeforeItIsReplaced)
{
    const struct {
        const char* name; // as the log line names it
        // With a value here, a getter of the store can read the stored kind, just not the one this
        // key is read with. That decides below whether a removal is expected to make a copy.
        std::optional<KeyKind> readableAs; // none: a kind the store never holds
        std::function<void(KeyedArchiver&, const std::string&)> encode;
    } wrongKinds[] = {
        { "a text", KeyKind::Text, [](KeyedArchiver& f, const std::string& key) { f.encodeString("x", key); } },
        { "an integer", KeyKind::Integer, [](KeyedArchiver& f, const std::string& key) { f.encodeInt64(5, key); } },
        { "data", KeyKind::Data, [](KeyedArchiver& f, const std::string& key) { f.encodeData({ 7 }, key); } },
        { "a boolean", std::nullopt, [](KeyedArchiver& f, const std::string& key) { f.encodeBool(true, key); } },
        { "a dictionary", std::nullopt, [](KeyedArchiver& f, const std::string& key) { f.encodeNull(key); } },
        { "an array", std::nullopt,
          [](KeyedArchiver& f, const std::string& key) { f.encodeStringArray({ "x" }, key); } },
    };
    // A removal names no kind: only an entry of a kind the store never holds
    // is known to be foreign, and copied first.
    const struct {
        const char* name;
        bool removes;
    } replacements[] = { { "replaced by a set", false }, { "removed", true } };
    // Integer and float count as the same kind because each number getter also reads the other. An
    // integer under a float key is therefore no wrong kind, and the loop skips that pair.
    auto sameKind = [](KeyKind stored, KeyKind read) {
        auto numeric = [](KeyKind kind) { return kind == KeyKind::Integer || kind == KeyKind::Float; };
        return stored == read || (numeric(stored) && numeric(read));
    };

    for (size_t tested = 0; tested < std::size(kKnownKeys); ++tested) {
        const std::string key = kKnownKeys[tested].key;
        for (const auto& wrong : wrongKinds) {
            if (wrong.readableAs && sameKind(*wrong.readableAs, kKnownKeys[tested].kind))
                continue;
            for (const auto& replacement : replacements) {
                if (replacement.removes && wrong.readableAs)
                    continue;
                SCOPED_TRACE("\"" + key + "\" holding " + wrong.name + ", " + replacement.name);
                TempDir folder;
                const std::string path = folder.file("defaults.plist");
                KeyedArchiver file("file");
                // The other keys are filled with their own samples, so the test notices if one bad
                // entry disturbs its neighbours. The tested key is left out here, so that the file
                // holds it once, with the wrong value.
                for (size_t other = 0; other < std::size(kKnownKeys); ++other) {
                    if (other != tested)
                        encodeSample(file, other);
                }
                wrong.encode(file, key);
                const Bytes original = file.archivedData();
                writeBytes(path, original);

                LogCapture log;
                UserDefaults defaults(path);
                for (size_t other = 0; other < std::size(kKnownKeys); ++other) {
                    if (other != tested) {
                        EXPECT_TRUE(readsSample(defaults, other, 0)) << kKnownKeys[other].key << " loads";
                    }
                }
                EXPECT_TRUE(readsSample(defaults, tested, std::nullopt));
                // The repeated read is deliberate: together with the check for a single log line
                // it shows that asking again does not log again.
                EXPECT_TRUE(readsSample(defaults, tested, std::nullopt));
                const std::vector<std::string> lines = log.take();
                // By now the other 25 keys have been read as well, so one line also means that
                // none of them was reported.
                ASSERT_EQ(lines.size(), 1u) << "one line, for this key alone";
                EXPECT_NE(lines[0].find("Can't load \"" + key + "\" defaults: the stored value is " + wrong.name),
                          std::string::npos)
                    << lines[0];
                EXPECT_TRUE(defaults.containsKey(key));
                // Neither loading nor reading may write, so the foreign value is still in place
                // for the copy made at the first change.
                EXPECT_EQ(readBytes(path), original) << "the file is left as it is until something changes";

                // The removal or the first set of the right kind is the moment the old value would
                // be lost, so the copy must exist afterwards and equal the whole file as it was
                // before.
                ASSERT_TRUE(replacement.removes ? defaults.removeObjectForKey(key) : storeSample(defaults, tested, 1));
                const std::vector<std::string> kept = otherFiles(folder);
                ASSERT_EQ(kept.size(), 1u);
                EXPECT_EQ(kept[0].rfind("defaults.plist.kept-", 0), 0u) << kept[0];
                EXPECT_EQ(readBytes(folder.file(kept[0])), original);
                EXPECT_EQ(log.count(kept[0]), 1u);
                // After the first change the key no longer holds a foreign value, so a second set
                // must not add another copy.
                ASSERT_TRUE(storeSample(defaults, tested, 2));
                EXPECT_EQ(otherFiles(folder).size(), 1u) << "one copy per key";

                const UserDefaults reloaded(path);
                // The tested key must give generation 2, the last value set, and the others
                // generation 0, which shows that the saves carried them over unchanged.
                for (size_t index = 0; index < std::size(kKnownKeys); ++index)
                    EXPECT_TRUE(readsSample(reloaded, index, index == tested ? 2 : 0)) << kKnownKeys[index].key;
            }
        }
    }
}

TEST(UserDefaults, StaleTemporaryFilesAreRemovedAtStart)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    {
        UserDefaults defaults(path);
        defaults.setString("kept", "halvekBackupKey");
    }
    auto makeFile = [&](const std::string& name, bool old) {
        // Writing gives the file the current time, so the old date can be set only afterwards.
        writeBytes(folder.file(name), Bytes { 'x' });
        if (old) {
            const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
            std::filesystem::last_write_time(folder.file(name), past);
        }
    };
    // These two fulfil every condition for removal: the right prefix, a six-character ending, an
    // old date and no lock. The entries after them each miss at least one.
    makeFile("defaults.plist.tmp-a1B2c3", true);
    makeFile("defaults.plist.tmp-Zz9yY8", true);
    makeFile("defaults.plist.tmp-fresh1", false);       // may be a live writer's
    makeFile("defaults.plist.tmp-locked", true);        // locked by a live writer
    makeFile("defaults.plist.tmp-toolong", true);       // not a name the store makes
    makeFile("defaults.plist.unreadable-20260101T000000Z", true);
    makeFile("other.tmp-a1B2c3", true);
    const int lockedFd = ::open(folder.file("defaults.plist.tmp-locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockedFd, 0);
    // An flock lock belongs to the open file, not to the process, so the store's own attempt
    // conflicts with this one although both come from the same program.
    ASSERT_EQ(::flock(lockedFd, LOCK_EX), 0);

    LogCapture log;
    // The cleanup is expected from the constructor alone. The lock is held until it has returned,
    // since closing the descriptor releases it.
    UserDefaults defaults(path);
    ::close(lockedFd);
    std::vector<std::string> left = otherFiles(folder);
    // Sorted because the directory order is not defined; the expected list below is written in the
    // same byte order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "defaults.plist.tmp-fresh1", "defaults.plist.tmp-locked",
                                                "defaults.plist.tmp-toolong",
                                                "defaults.plist.unreadable-20260101T000000Z", "other.tmp-a1B2c3" }));
    EXPECT_EQ(log.count("Removed 2 temporary files"), 1u);
    EXPECT_EQ(defaults.stringForKey("halvekBackupKey"), "kept");
}

TEST(UserDefaults, AsideFilesNeverReplaceEachOther)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    LogCapture log;
    // The rounds follow each other at once, so a name made from a time stamp alone could repeat
    // and let one copy replace another. The last byte tells the three contents apart.
    for (uint8_t i = 0; i < 3; ++i) {
        writeBytes(path, Bytes { 'b', 'a', 'd', i });
        // Constructing the store is enough to have the bad file set aside; nothing is saved in
        // between.
        UserDefaults defaults(path);
    }
    std::vector<Bytes> kept;
    for (const auto& name : otherFiles(folder))
        kept.push_back(readBytes(folder.file(name)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<Bytes> { { 'b', 'a', 'd', 0 }, { 'b', 'a', 'd', 1 }, { 'b', 'a', 'd', 2 } }));
}

TEST(UserDefaults, ACrashBeforeTheRenameLeavesThePreviousFile)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    {
        UserDefaults defaults(path);
        defaults.setString("previous", "halvekBackupKey");
    }
    const Bytes before = readBytes(path);

    // The child process dies between writing the temp file and renaming it.
    EXPECT_EXIT(
        {
            UserDefaults defaults(path);
            defaults.setBeforeReplaceHook([](const std::string& tempPath) {
                // Exit code 1 would mean that the hook ran before the content was in the temp
                // file. The parent accepts just 42, so the test also proves the order: write
                // first, replace afterwards.
                if (readBytes(tempPath).empty())
                    _exit(1);
                // _exit ends the child without running destructors, as a crash would, so nothing
                // tidies up the temp file. The return after it is not reached and only gives the
                // lambda its bool result.
                _exit(42);
                return true;
            });
            defaults.setString("next", "halvekBackupKey");
        },
        testing::ExitedWithCode(42), "");

    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(otherFiles(folder).size(), 1u) << "the dead process's temp file";
    // Opened after the folder has been counted, because constructing a store may clear away
    // temporary files.
    EXPECT_EQ(UserDefaults(path).stringForKey("halvekBackupKey"), "previous");
}

TEST(UserDefaults, AFailedWriteKeepsTheOldFileAndIsRetried)
{
    TempDir folder;
    const std::string path = folder.file("defaults.plist");
    UserDefaults defaults(path);
    defaults.setString("previous", "halvekBackupKey");
    const Bytes before = readBytes(path);

    LogCapture log;
    // A hook that returns false makes the save fail just before the replacement, as a full or
    // failing disk might.
    defaults.setBeforeReplaceHook([](const std::string&) { return false; });
    EXPECT_FALSE(defaults.setString("next", "halvekBackupKey"));
    EXPECT_FALSE(defaults.setInteger(2, "savedVersion"));
    EXPECT_EQ(defaults.stringForKey("halvekBackupKey"), "next") << "the value stays set in memory";
    EXPECT_EQ(readBytes(path), before);
    // Unlike after a crash, the process is still running here and has to remove its own temp file.
    EXPECT_TRUE(otherFiles(folder).empty());
    // This is the third failed save in a row, and the log must still hold a single line for all
    // three.
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(log.count("Could not write the user defaults file"), 1u) << "one line per failure episode";

    // An empty function takes the hook away, so the next save goes through.
    defaults.setBeforeReplaceHook({});
    // No value is set again here: synchronize alone has to write both changes that stayed in
    // memory, which the reload then confirms.
    EXPECT_TRUE(defaults.synchronize());
    const UserDefaults reloaded(path);
    EXPECT_EQ(reloaded.stringForKey("halvekBackupKey"), "next");
    EXPECT_EQ(reloaded.integerForKey("savedVersion"), 2);
}

TEST(UserDefaults, AFolderThatCannotBeMadeFailsTheWriteUntilItCan)
{
    TempDir folder;
    const std::string blocker = folder.file("sorvel");
    writeBytes(blocker, { 'x' }); // a file where the folder should be
    // The path runs through a regular file, so neither the folder nor the defaults file can be
    // made while the blocker exists.
    const std::string path = blocker + "/defaults.plist";
    LogCapture log;
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.setFloat(0.5, "incomingSplitViewPercentage"));
    EXPECT_EQ(defaults.floatForKey("incomingSplitViewPercentage"), 0.5);

    std::filesystem::remove(blocker);
    // The missing folder has to be made during this call, so the store must try again at each save
    // and not give up after the failure at the start.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path).floatForKey("incomingSplitViewPercentage"), 0.5);
}

TEST(UserDefaults, StandardLocationFollowsTheXdgRules)
{
    // Both variables are saved before the first change, so later tests in this process see the
    // environment as it was, even if an expectation here fails.
    ScopedEnvironment xdg("XDG_CONFIG_HOME");
    ScopedEnvironment home("HOME");

    setenv("XDG_CONFIG_HOME", "/config/here", 1);
    EXPECT_EQ(UserDefaults::standardFilePath(), "/config/here/sorvel/defaults.plist");

    setenv("HOME", "/home/station", 1);
    // The XDG base directory rules accept absolute paths only, so this value counts as not set and
    // the path falls back to .config below HOME.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(UserDefaults::standardFilePath(), "/home/station/.config/sorvel/defaults.plist");

    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // With both variables gone, the home folder has to come from somewhere other than the
    // environment. It depends on the user running the test, so the checks cover the form of the
    // path and not the whole text.
    const std::string fromPasswordDatabase = UserDefaults::standardFilePath();
    EXPECT_EQ(fromPasswordDatabase.front(), '/');
    EXPECT_NE(fromPasswordDatabase.find("/.config/sorvel/defaults.plist"), std::string::npos);
}
