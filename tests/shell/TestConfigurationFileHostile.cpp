// Damaged and hostile configuration files: each is refused whole with one
// alert naming the file and the reason, changes nothing, never holds up the
// main thread, and leaves the stored defaults readable. Values out of the
// General panel's ranges are refused field by field, on restore and at start.

#include "ShellTestSupport.h"

#include "engine/Remote.h"
#include "platform/SystemLog.h"
#include "shell/ConfigurationFile.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QTimer>

#include <fstream>

namespace sorvel::test {
namespace {

void writeFile(const std::string& path, const platform::Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

platform::Bytes text(const std::string& value)
{
    return platform::Bytes(value.begin(), value.end());
}

// A binary property list of `depth` arrays, each holding the next.
platform::Bytes nestedArrays(uint16_t depth)
{
    platform::Bytes bytes = text("bplist00");
    std::vector<uint32_t> offsets;
    for (uint16_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        const uint16_t next = static_cast<uint16_t>(i + 1);
        bytes.insert(bytes.end(), {0xA1, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
    }
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    bytes.push_back(0xA0);
    const uint64_t tableOffset = bytes.size();
    for (const uint32_t offset : offsets) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(offset >> shift));
    }
    auto put64 = [&](uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    };
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 4, 2});
    put64(offsets.size());
    put64(0);
    put64(tableOffset);
    return bytes;
}

platform::Bytes remotes(size_t count, const std::string& name = "Remote")
{
    std::vector<platform::KeyedArchiver> records;
    for (size_t i = 0; i < count; ++i) {
        records.emplace_back(Remote::kArchiveClassName);
        records.back().encodeString(name + std::to_string(i), "remotestream");
    }
    return platform::archiveRecordArray(records);
}

// Runs the main loop until `done`, and returns the longest time the loop
// went without serving a 5 ms timer.
template <class Done>
qint64 longestStallMilliseconds(Done done)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    watchdog.start(5);
    EXPECT_TRUE(QTest::qWaitFor(done, 20000));
    longest = std::max(longest, clock.elapsed() - last);
    return longest;
}

class HostileConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Preferences settings;
        settings.setOurName("Studio A");
        settings.setUdpPort(21000);
        settings.setEncoderBitRate(64);
        harness.defaults.setData(platform::archiveRecord(settings), "Preferences");
        harness.tables.lists = {
            {"Sources", platform::archiveRecordArray({})},
            {"Destinations", platform::archiveRecordArray({})},
            {"ChannelDescriptions", platform::archiveStringArray(std::vector<std::string>(64, "label"))},
            {"Remotes", remotes(2)},
        };
    }

    // A good configuration whose settings record `change` edits.
    ConfigurationDictionary configuration(const std::function<void(Preferences&)>& change = {})
    {
        ConfigurationDictionary dictionary = harness.tables.lists;
        Preferences fromFile;
        fromFile.setOurName("From file");
        if (change)
            change(fromFile);
        dictionary["Preferences"] = platform::archiveRecord(fromFile);
        return dictionary;
    }

    ShellHarness harness;
};

TEST_F(HostileConfigurationTest, EachHostileFileIsRefusedWholeWithOneAlert)
{
    AppDelegate& app = harness.launch();
    const platform::Bytes good = ConfigurationFile::archive(configuration());
    auto flipped = [&](size_t fromEnd) {
        platform::Bytes bytes = good;
        bytes[bytes.size() - fromEnd] ^= 0x40;
        return bytes;
    };
    auto with = [&](const char* key, platform::Bytes value) {
        ConfigurationDictionary dictionary = configuration();
        dictionary[key] = std::move(value);
        return ConfigurationFile::archive(dictionary);
    };
    struct Case {
        const char* name;
        platform::Bytes contents;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"zero bytes", {}, "it is empty"},
        {"truncated to the header", platform::Bytes(good.begin(), good.begin() + 8), "not a configuration file"},
        {"truncated in half", platform::Bytes(good.begin(), good.begin() + good.size() / 2), "not a configuration file"},
        {"truncated by one byte", platform::Bytes(good.begin(), good.end() - 1), "not a configuration file"},
        {"bit flip in the magic", [&] { auto b = good; b[0] ^= 0x01; return b; }(), "not a configuration file"},
        {"bit flip in the object count", flipped(17), "not a configuration file"},
        {"bit flip in the table offset", flipped(2), "not a configuration file"},
        {"XML property list", text("<?xml version=\"1.0\"?><plist><dict/></plist>"), "not a configuration file"},
        {"another kind of archive", platform::archiveStringArray({"a"}), "another kind of archive"},
        {"empty dictionary", platform::archiveDataDictionary({}), "holds no configuration"},
        {"deep nesting", nestedArrays(200), "nested too deeply"},
        {"oversize file", platform::Bytes(kMaxConfigurationBytes + 1, 0), "more than the"},
        {"settings of the wrong type", with("Preferences", platform::archiveStringArray({"x"})), "Preferences entry"},
        {"settings field of the wrong type",
         [&] {
             platform::KeyedArchiver record(Preferences::kArchiveClassName);
             record.encodeString("port", "udpPort");
             return with("Preferences", record.archivedData());
         }(),
         "Preferences entry"},
        {"remotes of the wrong class", with("Remotes", platform::archiveRecord(Preferences())), "lists cannot be used"},
        {"labels as records", with("ChannelDescriptions", remotes(1)), "lists cannot be used"},
        {"one remote too many", with("Remotes", remotes(Remote::kMaxArchivedRecords + 1)), "more than the 256"},
        {"100k remotes", with("Remotes", remotes(100000)), "more than the"},
        {"oversize remote name", with("Remotes", remotes(1, std::string(600, 'n'))), "more than the 512"},
    };
    const auto storedBefore = harness.defaults.dataForKey("Preferences");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = harness.directory.file("hostile.sorvel");
        writeFile(path, c.contents);
        harness.alerts.shown.clear();
        harness.tables.imported.clear();
        LogCapture log;

        bool finished = false;
        bool restored = true;
        app.restoreConfigurationFromFileInBackground(path, true, [&](bool result) {
            restored = result;
            finished = true;
        });
        EXPECT_LT(longestStallMilliseconds([&] { return finished; }), 100) << "the main thread stood still";

        EXPECT_FALSE(restored);
        ASSERT_EQ(harness.alerts.shown.size(), 1u);
        const QString said = harness.alerts.shown[0].informativeText;
        EXPECT_TRUE(said.contains(QString::fromStdString(path))) << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromLatin1(c.reason))) << said.toStdString();
        EXPECT_EQ(log.count("Can't restore the configuration from " + path), 1u);
        EXPECT_TRUE(harness.tables.imported.empty()) << "no list was replaced";
        EXPECT_TRUE(harness.engine->calls.empty()) << "nothing restarted";
        EXPECT_EQ(app.userPreference().ourName(), "Studio A");
        EXPECT_EQ(platform::UserDefaults(harness.defaults.filePath()).dataForKey("Preferences"), storedBefore)
            << "the stored defaults stay readable and unchanged";
    }
}

TEST_F(HostileConfigurationTest, AFailedSaveShowsAnAlert)
{
    AppDelegate& app = harness.launch();
    const std::string path = harness.directory.file("missing-folder/backup.sorvel");
    LogCapture log;
    EXPECT_FALSE(app.saveConfigurationToFile(path));
    ASSERT_EQ(harness.alerts.shown.size(), 1u);
    EXPECT_TRUE(harness.alerts.shown[0].informativeText.contains(QString::fromStdString(path)));
    EXPECT_EQ(log.count("Can't write the configuration file " + path), 1u);
}

struct OutOfRange {
    const char* field;
    std::function<void(Preferences&)> set;
    // Whether the two records agree on the field.
    std::function<bool(const Preferences&, const Preferences&)> same;
};

const std::vector<OutOfRange>& outOfRangeValues()
{
    auto port = [](const Preferences& a, const Preferences& b) { return a.udpPort() == b.udpPort(); };
    auto bitRate = [](const Preferences& a, const Preferences& b) { return a.encoderBitRate() == b.encoderBitRate(); };
    static const std::vector<OutOfRange> cases = {
        {"udpPort 70000", [](Preferences& p) { p.setUdpPort(70000); }, port},
        {"udpPort 99999999", [](Preferences& p) { p.setUdpPort(99999999); }, port},
        {"udpPort -1", [](Preferences& p) { p.setUdpPort(-1); }, port},
        {"encoderBitRate -5", [](Preferences& p) { p.setEncoderBitRate(-5); }, bitRate},
        {"encoderBitRate 1000", [](Preferences& p) { p.setEncoderBitRate(1000); }, bitRate},
        {"playbackSampleRateString \"96 kHz\"", [](Preferences& p) { p.setPlaybackSampleRateString("96 kHz"); },
         [](const Preferences& a, const Preferences& b) {
             return a.playbackSampleRateString() == b.playbackSampleRateString()
                 && a.playbackSampleRateInt() == b.playbackSampleRateInt();
         }},
        {"captureSampleRateString \"\"", [](Preferences& p) { p.setCaptureSampleRateString(""); },
         [](const Preferences& a, const Preferences& b) {
             return a.captureSampleRateString() == b.captureSampleRateString();
         }},
        {"halvekTextType 7", [](Preferences& p) { p.setHalvekTextType(7); },
         [](const Preferences& a, const Preferences& b) { return a.halvekTextType() == b.halvekTextType(); }},
        {"ourName \"nnnn", [](Preferences& p) { p.setOurName(std::string(600, 'n')); },
         [](const Preferences& a, const Preferences& b) { return a.ourName() == b.ourName(); }},
    };
    return cases;
}

TEST_F(HostileConfigurationTest, OutOfRangeValuesKeepTheCurrentValueOnRestore)
{
    AppDelegate& app = harness.launch();
    for (const OutOfRange& c : outOfRangeValues()) {
        SCOPED_TRACE(c.field);
        app.setUserPreference(harness.storedPreferences());
        const auto current = harness.storedPreferences();
        LogCapture log;
        const std::string path = harness.directory.file("range.sorvel");
        ASSERT_TRUE(ConfigurationFile::write(configuration(c.set), path));
        ASSERT_TRUE(app.restoreConfigurationFromFile(path, true));
        EXPECT_TRUE(c.same(app.userPreference(), *current));
        EXPECT_TRUE(c.same(*harness.storedPreferences(), *current));
        EXPECT_EQ(log.count(std::string("Configuration value refused: ") + c.field), 1u);
        EXPECT_EQ(harness.tables.imported.count("Remotes"), 1u) << "the rest of a good file is restored";
    }
}

TEST(HostileDefaultsTest, OutOfRangeStoredValuesAndOversizeListsAreRefusedAtStart)
{
    for (const OutOfRange& c : outOfRangeValues()) {
        SCOPED_TRACE(c.field);
        ShellHarness harness;
        Preferences stored;
        stored.setUdpPort(21000);
        stored.setEncoderBitRate(64);
        c.set(stored);
        harness.defaults.setData(platform::archiveRecord(stored), "Preferences");
        harness.defaults.setData(remotes(Remote::kMaxArchivedRecords + 1), "Remotes");
        LogCapture log;
        AppDelegate& app = harness.launch();
        const Preferences defaults;
        EXPECT_TRUE(c.same(app.userPreference(), defaults)) << "the field takes its default";
        EXPECT_TRUE(c.same(*harness.storedPreferences(), defaults)) << "stored so that the engine reads the same";
        EXPECT_EQ(app.userPreference().udpPort() == 21000, std::string(c.field).rfind("udpPort", 0) != 0)
            << "the other fields load";
        EXPECT_EQ(log.count(std::string("Configuration value refused: ") + c.field), 1u);
        EXPECT_GE(log.count("Can't load remote defaults"), 1u) << "a list beyond the limit is not loaded";
        EXPECT_TRUE(app.remotes().empty());
    }
}

} // namespace
} // namespace sorvel::test
