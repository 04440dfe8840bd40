// Damaged and hostile configuration files: each is refused whole with one
// alert naming the file and the reason, changes nothing, never holds up the
// main thread, and leaves the stored defaults readable. Archives crafted to
// expand to gigabytes are refused in bounded memory and time whichever way
// they come (a file, the online backup, the stored defaults at start); a
// stored list that cannot be decoded costs that list alone. Values out of the
// General panel's ranges, and values and texts inside the records of the
// lists that the tables would refuse, are refused field by field, on restore
// (from a file and from the online backup) and at start.

#include "ShellTestSupport.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"
#include "platform/SystemLog.h"
#include "shell/ConfigurationFile.h"
#include "shell/IncomingTableAdapter.h"
#include "shell/OutgoingTableAdapter.h"
#include "shell/RemoteTableAdapter.h"
#include "platform/Text.h"
#include "services/ZRMHalvekBackupToCloud.h"
#include "shell/TableAlertSheets.h"
#include "support/CraftedArchives.h"
#include "support/LogCapture.h"
#include "tables/IncomingTableController.h"
#include "tables/OutgoingTableController.h"
#include "tables/RemoteTableController.h"
#include "tables/RoundedSliderView.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QTimer>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sorvel::test {
namespace {

// Writes the bytes unchanged and replaces what the path held, which lets the hostile file cases
// share one path. An empty vector leaves a file of zero bytes. The temporary stream closes at the
// end of the statement, so the file is complete on return.
void writeFile(const std::string& path, const platform::Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Takes the characters without a terminating zero, since an extra byte would alter the hand-made
// archives built from this.
platform::Bytes text(const std::string& value)
{
    return platform::Bytes(value.begin(), value.end());
}

// A binary property list of `depth` arrays, each holding the next.
platform::Bytes nestedArrays(uint16_t depth)
{
    // The layout is header, objects, offset table, trailer. With depth 200 the objects start at
    // offsets 8, 11, 14 and so on up to the innermost at 608, the table starts at 609 with 201
    // entries of four bytes, and the trailer fills the last 32 bytes.
    platform::Bytes bytes = text("bplist00");
    std::vector<uint32_t> offsets;
    for (uint16_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        const uint16_t next = static_cast<uint16_t>(i + 1);
        // 0xA1 is an array with one element, followed by the two-byte big-endian number of the
        // object it holds. Object 0 points to 1, 1 to 2, and the last of the loop to object
        // `depth`, which still fits in 16 bits.
        bytes.insert(bytes.end(), {0xA1, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
    }
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    // 0xA0 is an empty array and ends the chain; without it the last reference would point past
    // the objects.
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
    // The trailer gives four bytes for each offset and two for each reference, matching what was
    // written above, then the object count, the top object (0, the outermost array) and the
    // position of the table. A mismatch would get the file refused for its format and not for its
    // depth.
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0, 4, 2});
    put64(offsets.size());
    put64(0);
    put64(tableOffset);
    return bytes;
}

platform::Bytes remotes(size_t count, const std::string& name = "Remote")
{
    // Each record carries only its class name and a numbered name, such as "Remote0", and leaves
    // its other fields out. The count is free, so callers can go past the record limit by one or
    // by thousands.
    std::vector<platform::KeyedArchiver> records;
    for (size_t i = 0; i < count; ++i) {
        records.emplace_back(Remote::kArchiveClassName);
        records.back().encodeString(name + std::to_string(i), "remotestream");
    }
    return platform::archiveRecordArray(records);
}

// Nanoseconds the calling thread has spent waiting for a processor (ready to
// run, but the machine busy with other work), or 0 where the kernel does not
// say.
qint64 readyButWaitingNanoseconds()
{
    // The first number is the time spent running and the second the time spent waiting, both for
    // the calling thread alone. If the file cannot be opened or read, the result 0 means that
    // nothing is deducted and a stall counts in full.
    std::ifstream stats("/proc/thread-self/schedstat");
    long long running = 0;
    long long waiting = 0;
    return stats >> running >> waiting ? waiting : 0;
}

// Runs the main loop until `done`, and returns the longest time the loop
// went without serving a 5 ms timer. Time the main thread was ready but not
// given a processor does not count: a machine busy with other tests delays
// the loop without anything of ours blocking it.
template <class Done>
qint64 longestStallMilliseconds(Done done)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 waitedBefore = readyButWaitingNanoseconds();
    qint64 longest = 0;
    const auto measure = [&] {
        const qint64 now = clock.elapsed();
        const qint64 waited = readyButWaitingNanoseconds();
        // The gap since the last measurement is reduced by the waiting time that fell within it,
        // turned from nanoseconds into milliseconds. A gap of 130 ms with 100 ms spent waiting for
        // a processor counts as 30 ms.
        longest = std::max(longest, now - last - (waited - waitedBefore) / 1'000'000);
        last = now;
        waitedBefore = waited;
    };
    // The timer can fire only while the main loop is turning, so the gap between two firings
    // covers whatever kept the loop busy. About 5 ms is the normal value.
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, measure);
    watchdog.start(5);
    EXPECT_TRUE(QTest::qWaitFor(done, 20000));
    // The wait can end between two firings. This last measurement takes in the final stretch,
    // where a long step that also completes the work would otherwise go unnoticed.
    measure();
    return longest;
}

class HostileConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stored settings are valid and differ from the file's: the name is "Studio A" against
        // "From file". A refused file must leave this name, and a refused field has a known stored
        // value to fall back on.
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
        // Starts from the lists the tables hold and adds a settings record, so the result is a
        // complete, acceptable configuration. Without `change` it stays that way; with it, one
        // edit is the only thing that can cause a refusal.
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
    // Counts from the end because the trailer has a fixed place there. Position 17 is the lowest
    // byte of the object count, so the flip moves the count by 64; position 2 is the second lowest
    // byte of the table offset, so the flip moves the table by 16384 bytes.
    auto flipped = [&](size_t fromEnd) {
        platform::Bytes bytes = good;
        bytes[bytes.size() - fromEnd] ^= 0x40;
        return bytes;
    };
    // Swaps a single entry of a good configuration and archives the whole, so the outer file is
    // well formed and the refusal must come from looking at that entry.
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
    // `reason` is a fragment that the alert must contain, so a file refused on other grounds fails
    // its row. The oversize file is all zeros and no archive either, yet it must be refused for
    // its size, so size is judged before format. Likewise 257 remotes meet the record limit of
    // 256, while 100000 meet the limit on objects.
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
             // The record has the right class name but holds a string where the port number
             // belongs, so checking the class alone would let it through.
             platform::KeyedArchiver record(Preferences::kArchiveClassName);
             record.encodeString("port", "udpPort");
             return with("Preferences", record.archivedData());
         }(),
         "Preferences entry"},
        {"remotes of the wrong class", with("Remotes", platform::archiveRecord(Preferences())), "lists cannot be used"},
        {"labels as records", with("ChannelDescriptions", remotes(1)), "lists cannot be used"},
        {"one remote too many", with("Remotes", remotes(Remote::kMaxArchivedRecords + 1)), "more than the 256"},
        {"100k remotes", with("Remotes", remotes(100000)), "too many objects"},
    };
    // Taken once before all rows. The engine's calls are not cleared between rows either, so a
    // change made by one refused file would still show in the rows after it.
    const auto storedBefore = harness.defaults.dataForKey("Preferences");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = harness.directory.file("hostile.sorvel");
        writeFile(path, c.contents);
        // Alerts and imports are emptied for each row, because exactly one alert is expected per
        // file.
        harness.alerts.shown.clear();
        harness.tables.imported.clear();
        LogCapture log;

        // `restored` begins with the value the test does not expect, so only a callback that
        // really reports false can satisfy the check below.
        bool finished = false;
        bool restored = true;
        // The callback writes to locals of this loop body. The wait that follows turns the main
        // loop until `finished` is set, so the result is read only after the background work has
        // reported.
        app.restoreConfigurationFromFileInBackground(path, true, [&](bool result) {
            restored = result;
            finished = true;
        });
        EXPECT_LT(longestStallMilliseconds([&] { return finished; }), 100) << "the main thread stood still";

        EXPECT_FALSE(restored);
        // This must be an ASSERT, since the next statement reads element 0.
        ASSERT_EQ(harness.alerts.shown.size(), 1u);
        const QString said = harness.alerts.shown[0].informativeText;
        EXPECT_TRUE(said.contains(QString::fromStdString(path))) << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromLatin1(c.reason))) << said.toStdString();
        EXPECT_EQ(log.count("Can't restore the configuration from " + path), 1u);
        EXPECT_TRUE(harness.tables.imported.empty()) << "no list was replaced";
        EXPECT_TRUE(harness.engine->calls.empty()) << "nothing restarted";
        EXPECT_EQ(app.userPreference().ourName(), "Studio A");
        // A second UserDefaults is opened on the same path, so the comparison is with what lies on
        // disk and not with what the harness's own object remembers.
        EXPECT_EQ(platform::UserDefaults(harness.defaults.filePath()).dataForKey("Preferences"), storedBefore)
            << "the stored defaults stay readable and unchanged";
    }
}

TEST_F(HostileConfigurationTest, AFailedSaveShowsAnAlert)
{
    AppDelegate& app = harness.launch();
    // The parent folder does not exist, so the write has to fail. The failure must reach the user
    // as one alert and the log as one line, both naming the path, besides the false result.
    const std::string path = harness.directory.file("missing-folder/backup.sorvel");
    LogCapture log;
    EXPECT_FALSE(app.saveConfigurationToFile(path));
    ASSERT_EQ(harness.alerts.shown.size(), 1u);
    EXPECT_TRUE(harness.alerts.shown[0].informativeText.contains(QString::fromStdString(path)));
    EXPECT_EQ(log.count("Can't write the configuration file " + path), 1u);
}

// `field` serves both as the row's label and as the beginning of the log text after "Configuration
// value refused: ", so it must follow the log's wording, value included. `set` puts the bad value
// into a record, and `same` compares just that field, which lets one table serve the restore and
// the start-up tests.
struct OutOfRange {
    const char* field;
    std::function<void(Preferences&)> set;
    // Whether the two records agree on the field.
    std::function<bool(const Preferences&, const Preferences&)> same;
};

const std::vector<OutOfRange>& outOfRangeValues()
{
    // These two comparisons are shared by several rows. They capture nothing and are copied into
    // the static list, so the list does not depend on this call's locals.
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
             // The sample rate can be read as text and as a number. Both are compared, so a
             // refused text must not leave a number that disagrees with it.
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
        // Every successful restore changes the stored settings, for instance the name to "From
        // file". Each row therefore begins from what is stored at that moment and takes `current`
        // from there, not from the values in SetUp.
        app.setUserPreference(harness.storedPreferences());
        const auto current = harness.storedPreferences();
        LogCapture log;
        const std::string path = harness.directory.file("range.sorvel");
        ASSERT_TRUE(ConfigurationFile::write(configuration(c.set), path));
        // The restore as a whole must succeed although one value is refused. The refused field
        // keeps its current value both in memory and in the stored record, and the log names it
        // once.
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
        // Stored values are read at start-up, so each row needs an application and defaults of its
        // own.
        ShellHarness harness;
        Preferences stored;
        stored.setUdpPort(21000);
        stored.setEncoderBitRate(64);
        c.set(stored);
        harness.defaults.setData(platform::archiveRecord(stored), "Preferences");
        // The list has 257 records, one above the limit. It sits beside the bad setting to show
        // that the two refusals do not disturb each other: the list is dropped whole, while the
        // settings lose one field.
        harness.defaults.setData(remotes(Remote::kMaxArchivedRecords + 1), "Remotes");
        LogCapture log;
        AppDelegate& app = harness.launch();
        // At start there is no earlier value to keep, as there is on a restore, so a refused field
        // is measured against a freshly made record.
        const Preferences defaults;
        EXPECT_TRUE(c.same(app.userPreference(), defaults)) << "the field takes its default";
        EXPECT_TRUE(c.same(*harness.storedPreferences(), defaults)) << "stored so that the engine reads the same";
        // Both sides are yes-or-no answers that must agree. In the bit rate row the port is still
        // 21000 and the label does not begin with "udpPort", so both are true; in the "udpPort
        // 70000" row both are false.
        EXPECT_EQ(app.userPreference().udpPort() == 21000, std::string(c.field).rfind("udpPort", 0) != 0)
            << "the other fields load";
        EXPECT_EQ(log.count(std::string("Configuration value refused: ") + c.field), 1u);
        EXPECT_GE(log.count("Can't load remote defaults"), 1u) << "a list beyond the limit is not loaded";
        EXPECT_TRUE(app.remotes().empty());
    }
}

// ---- Values inside the records of the lists --------------------------------------

// The application with its three real tables, made on the harness's defaults
// when launched (the tables load their stored lists as they are made).
class ApplicationWithTables {
public:
    // Members are destroyed in reverse order, which puts the adapters and controllers first and
    // `shell`, declared before them, last. Without this reset the delegate inside `shell` would
    // outlive the tables it was given.
    ~ApplicationWithTables() { shell.delegate.reset(); }   // the window goes before the tables

    AppDelegate& launch()
    {
        // The controllers read their lists from the defaults while being constructed, so a test
        // has to store its lists before calling launch(). Nothing stored later is seen by these
        // first reads.
        remoteController = std::make_unique<RemoteTableController>(shell.defaults, sheets, shell.clock);
        incomingController = std::make_unique<IncomingTableController>(shell.defaults, sheets, shell.clock);
        outgoingController = std::make_unique<OutgoingTableController>(shell.defaults, sheets);
        remoteAdapter = std::make_unique<RemoteTableAdapter>(*remoteController);
        incomingAdapter = std::make_unique<IncomingTableAdapter>(*incomingController);
        outgoingAdapter = std::make_unique<OutgoingTableAdapter>(*outgoingController);
        // The adapters replace the harness's own tables, and this has to happen before make()
        // creates the delegate that will use them.
        shell.remoteTable = remoteAdapter.get();
        shell.incomingTable = incomingAdapter.get();
        shell.outgoingTable = outgoingAdapter.get();
        AppDelegate& app = shell.make();
        // The views belong to the main interface, which exists only after make(). They are
        // connected before the start-up runs, so the order is controllers, adapters, make(),
        // views, launch().
        remoteAdapter->setInterface(app.mainInterface().remoteTables);
        incomingAdapter->setInterface(app.mainInterface().incomingTables);
        outgoingAdapter->setInterface(app.mainInterface().outgoingTables);
        return shell.launch();
    }

    ShellHarness shell;
    TableAlertSheets sheets{shell.alerts};
    std::unique_ptr<RemoteTableController> remoteController;
    std::unique_ptr<IncomingTableController> incomingController;
    std::unique_ptr<OutgoingTableController> outgoingController;
    std::unique_ptr<RemoteTableAdapter> remoteAdapter;
    std::unique_ptr<IncomingTableAdapter> incomingAdapter;
    std::unique_ptr<OutgoingTableAdapter> outgoingAdapter;
};

// Writes `file` as a configuration file in `directory` and restores it as the
// File menu does (read and checked in the background); whether it was restored.
bool restoreFromFile(AppDelegate& delegate, const TempDir& directory, const ConfigurationDictionary& file)
{
    const std::string path = directory.file("restored.sorvel");
    EXPECT_TRUE(ConfigurationFile::write(file, path));
    // Both flags are captured by reference, so the function waits for the callback before it
    // returns. The main loop runs during the wait. Devices are not restored, because the third
    // argument is false.
    bool finished = false;
    bool restored = false;
    delegate.restoreConfigurationFromFileInBackground(path, false, [&](bool result) {
        restored = result;
        finished = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000));
    return restored;
}

// The four lists, as a table holds them or as they are stored.
struct Lists {
    // The order of these members matters: of(), stored() and the start-up test fill the struct by
    // position.
    std::vector<std::shared_ptr<Remote>> remotes;
    std::vector<std::shared_ptr<IncomingSource>> sources;
    std::vector<std::shared_ptr<OutgoingDestination>> destinations;
    std::vector<std::string> labels;

    static Lists of(const ApplicationWithTables& app)
    {
        // Reads through the controllers, which gives the lists as the user would see them.
        return {app.remoteController->remotes(), app.incomingController->incomingSources(),
                app.outgoingController->outgoingDestinations(), app.outgoingController->outgoingDescriptions()};
    }
    static Lists stored(const std::string& defaultsPath)
    {
        // Opens the defaults file anew and decodes each list, so a list that cannot be read throws
        // and fails the test. value() throws as well when a key is absent, which means all four
        // lists must have been stored.
        const platform::UserDefaults defaults(defaultsPath);
        return {platform::unarchiveRecords<Remote>(defaults.dataForKey("Remotes").value()),
                platform::unarchiveRecords<IncomingSource>(defaults.dataForKey("Sources").value()),
                platform::unarchiveRecords<OutgoingDestination>(defaults.dataForKey("Destinations").value()),
                platform::unarchiveStringArray(defaults.dataForKey("ChannelDescriptions").value())};
    }
};

// The good record of each list: named "Good", with a few fields set.
template <class Record>
std::shared_ptr<Record> goodRecord()
{
    auto good = std::make_shared<Record>();
    // The branches call setters of different record classes, so the choice must be made at compile
    // time for the unused ones not to be compiled. A type that is neither Remote nor
    // IncomingSource ends up in the last branch, which expects the OutgoingDestination setters.
    if constexpr (std::is_same_v<Record, Remote>) {
        good->setRemoteStream("Good");
        good->setHostName("good.example");
        good->setPortNumber(20200);
    } else if constexpr (std::is_same_v<Record, IncomingSource>) {
        good->setStreamName("Good");
        good->setBufferSize(200);
    } else {
        good->setRemoteStream("Good");
        good->setEncoderLatency(10);
    }
    return good;
}

// Good lists: the good record in each, 64 labels "label" (made once: the
// records' identifiers are random).
const ConfigurationDictionary& goodLists()
{
    // The same bytes serve as stored lists, as file contents and as the expected result. Later
    // checks compare archives byte by byte, which would fail if the records were built again for
    // each use.
    static const ConfigurationDictionary lists{
        {"Remotes", platform::archiveRecords<Remote>(std::vector{goodRecord<Remote>()})},
        {"Sources", platform::archiveRecords<IncomingSource>(std::vector{goodRecord<IncomingSource>()})},
        {"Destinations", platform::archiveRecords<OutgoingDestination>(std::vector{goodRecord<OutgoingDestination>()})},
        {"ChannelDescriptions", platform::archiveStringArray(std::vector<std::string>(64, "label"))},
    };
    return lists;
}

// Whether the first record of every list is the good one, whole.
bool goodRecordsWhole(const Lists& lists)
{
    // Each list is tested for being filled before its first element is read, and the && chain
    // stops at the first failure. Only label 0 is compared, since the label row spoils label 1 on
    // purpose.
    return !lists.remotes.empty() && lists.remotes[0]->remoteStream() == "Good"
        && lists.remotes[0]->hostName() == "good.example" && lists.remotes[0]->portNumber() == 20200
        && !lists.sources.empty() && lists.sources[0]->streamName() == "Good" && lists.sources[0]->bufferSize() == 200
        && !lists.destinations.empty() && lists.destinations[0]->remoteStream() == "Good"
        && lists.destinations[0]->encoderLatency() == 10 && lists.labels.size() == 64 && lists.labels[0] == "label";
}

// One row describes a damaged list and how it must look afterwards. `hostile` builds the archive
// when a test asks for it, and `refused` is applied both to the lists shown and to the lists
// stored, so it must rely on nothing but the contents of Lists.
struct RecordCase {
    const char* name;
    const char* key;   // the list holding the hostile record, second after the good one
    std::function<platform::Bytes()> hostile;
    std::string logged;   // the start of its one log line
    // Whether the hostile record's field holds a new record's value and its
    // other fields are kept.
    std::function<bool(const Lists&)> refused;
};

// A list of the good record and one that `spoil` makes hostile.
template <class Record>
platform::Bytes goodAnd(const std::function<void(Record&)>& spoil)
{
    // The bad record starts with a new record's values and always follows the good one. Its index
    // is therefore 1, which the log counts as record 2, and any harm to its neighbour shows at
    // index 0.
    auto bad = std::make_shared<Record>();
    spoil(*bad);
    return platform::archiveRecords<Record>(std::vector{goodRecord<Record>(), bad});
}

const std::vector<RecordCase>& recordCases()
{
    // The rows live in a static list that outlasts this call, so they hold copies of this text and
    // of the helper lambdas. Capturing by reference would leave them pointing at locals that are
    // gone.
    const std::string longText(600, 'x');
    // Returns a function that builds the list later, with port and edit copied into it. `more`
    // runs last and can override the values set before it, as the row does that changes the name
    // "Bad" to one with a line break.
    auto remote = [](int32_t port, const std::function<void(Remote&)>& more = {}) {
        return [port, more] {
            return goodAnd<Remote>([&](Remote& r) {
                r.setRemoteStream("Bad");
                r.setHostName("bad.example");
                r.setPortNumber(port);
                if (more)
                    more(r);
            });
        };
    };
    // Works like the helper for remotes: the buffer size is either the value under test or a valid
    // one such as 300, which then has to survive when another field is refused.
    auto source = [](int32_t buffer, const std::function<void(IncomingSource&)>& more = {}) {
        return [buffer, more] {
            return goodAnd<IncomingSource>([&](IncomingSource& s) {
                s.setStreamName("Bad");
                s.setBufferSize(buffer);
                if (more)
                    more(s);
            });
        };
    };
    auto destination = [](const char* mode, int32_t latency, const std::function<void(OutgoingDestination&)>& more = {}) {
        return [mode, latency, more] {
            return goodAnd<OutgoingDestination>([&](OutgoingDestination& d) {
                d.setRemoteStream("Bad");
                d.setAudioMode(mode);
                // The codec setting is derived from the same mode, as the two belong together.
                // When the mode "Opus 7" is refused, the row expects both to change, to "Audio"
                // and 2049, while the latency 5 stays.
                d.setOpusApplication(OutgoingDestination::opusApplicationForAudioMode(mode));
                d.setEncoderLatency(latency);
                if (more)
                    more(d);
            });
        };
    };
    // at(1) throws when the second record is gone, so dropping the whole record instead of one
    // field fails the row. The reference stays valid as long as the Lists object passed in.
    auto badRemote = [](const Lists& l) -> const Remote& { return *l.remotes.at(1); };
    auto badSource = [](const Lists& l) -> const IncomingSource& { return *l.sources.at(1); };
    auto badDestination = [](const Lists& l) -> const OutgoingDestination& { return *l.destinations.at(1); };
    // Log lines give the list, the record counted from one, the record's name and then the field.
    // The expected texts stop early where the rest is long, as in the rows with 600 letters.
    const std::string prefix = "Configuration value refused: ";
    // A refused field takes a new record's value: port 20102, buffer 120, latency 20, an unset
    // host or password, an empty name. Where a row checks a second field, that field must keep the
    // hostile record's own value. A line break in a name is logged as the two characters \n, so
    // one record cannot produce two log lines, and a password appears only by its length. A new
    // identifier is random, so only its 36 characters are counted.
    static const std::vector<RecordCase> cases = {
        {"remote port 70000", "Remotes", remote(70000), prefix + "Remotes record 2 \"Bad\": portNumber 70000 is out",
         [=](const Lists& l) { return badRemote(l).portNumber() == 20102 && badRemote(l).hostName() == "bad.example"; }},
        {"remote port with a line break in the name", "Remotes",
         remote(70000, [](Remote& r) { r.setRemoteStream("Bad\nFake line"); }),
         prefix + "Remotes record 2 \"Bad\\nFake line\": portNumber 70000 is out",
         [=](const Lists& l) { return badRemote(l).portNumber() == 20102; }},
        {"remote port -1", "Remotes", remote(-1), prefix + "Remotes record 2 \"Bad\": portNumber -1 is out",
         [=](const Lists& l) { return badRemote(l).portNumber() == 20102; }},
        {"remote port missing", "Remotes", remote(0), prefix + "Remotes record 2 \"Bad\": portNumber 0 is out",
         [=](const Lists& l) { return badRemote(l).portNumber() == 20102; }},
        {"oversize remote host", "Remotes", remote(20300, [=](Remote& r) { r.setHostName(longText); }),
         prefix + "Remotes record 2 \"Bad\": hostName \"xxxx",
         [=](const Lists& l) { return !badRemote(l).hostName() && badRemote(l).portNumber() == 20300; }},
        {"oversize remote password", "Remotes", remote(20300, [=](Remote& r) { r.setPassword(longText); }),
         prefix + "Remotes record 2 \"Bad\": password of 600 bytes is too long",
         [=](const Lists& l) { return !badRemote(l).password() && badRemote(l).hostName() == "bad.example"; }},
        {"oversize remote name", "Remotes", remote(20300, [=](Remote& r) { r.setRemoteStream(longText); }),
         prefix + "Remotes record 2 \"xxxx",
         [=](const Lists& l) { return badRemote(l).remoteStream().empty() && badRemote(l).hostName() == "bad.example"; }},
        {"source buffer 7", "Sources", source(7), prefix + "Sources record 2 \"Bad\": bufferSize 7 is not offered",
         [=](const Lists& l) { return badSource(l).bufferSize() == 120 && badSource(l).streamName() == "Bad"; }},
        {"source buffer -5", "Sources", source(-5), prefix + "Sources record 2 \"Bad\": bufferSize -5 is not offered",
         [=](const Lists& l) { return badSource(l).bufferSize() == 120; }},
        {"oversize source name", "Sources", source(300, [=](IncomingSource& s) { s.setStreamName(longText); }),
         prefix + "Sources record 2 \"xxxx",
         [=](const Lists& l) { return !badSource(l).streamName() && badSource(l).bufferSize() == 300; }},
        {"oversize source password", "Sources", source(300, [=](IncomingSource& s) { s.setPassword(longText); }),
         prefix + "Sources record 2 \"Bad\": password of 600 bytes",
         [=](const Lists& l) { return !badSource(l).password() && badSource(l).bufferSize() == 300; }},
        {"oversize source identifier", "Sources", source(300, [=](IncomingSource& s) { s.setPrivateGuid(longText); }),
         prefix + "Sources record 2 \"Bad\": privateGuid \"xxxx",
         [=](const Lists& l) { return badSource(l).privateGuid().size() == 36 && badSource(l).bufferSize() == 300; }},
        {"destination latency 3", "Destinations", destination("Raw 16", 3),
         prefix + "Destinations record 2 \"Bad\": encoderLatency 3 is not offered",
         [=](const Lists& l) {
             // 3 is not among the offered latencies and becomes 20, while the mode "Raw 16" in the
             // same record is kept.
             return badDestination(l).encoderLatency() == 20 && badDestination(l).audioMode() == "Raw 16";
         }},
        {"destination mode unknown", "Destinations", destination("Opus 7", 5),
         prefix + "Destinations record 2 \"Bad\": audioMode \"Opus 7\" is not offered",
         [=](const Lists& l) {
             return badDestination(l).audioMode() == "Audio" && badDestination(l).opusApplication() == 2049
                 && badDestination(l).encoderLatency() == 5;
         }},
        {"oversize destination name", "Destinations",
         destination("Audio", 10, [=](OutgoingDestination& d) { d.setRemoteStream(longText); }),
         prefix + "Destinations record 2 \"xxxx",
         [=](const Lists& l) {
             return badDestination(l).remoteStream().empty() && badDestination(l).encoderLatency() == 10;
         }},
        {"oversize label", "ChannelDescriptions",
         [=] {
             std::vector<std::string> labels(64, "label");
             // Index 1 is logged as channel 2. The refused label becomes empty but keeps its
             // place: the list still has 64 entries and the label at index 2 has not moved up.
             labels[1] = longText;
             return platform::archiveStringArray(labels);
         },
         prefix + "ChannelDescriptions channel 2: label \"xxxx",
         [](const Lists& l) { return l.labels.size() == 64 && l.labels[1].empty() && l.labels[2] == "label"; }},
    };
    return cases;
}

// What every record row must show: the one log line, the refused field, the
// good records whole, the other lists and the settings as expected, and the
// stored lists readable and holding what the tables show.
void expectRefusedField(const RecordCase& c, const ApplicationWithTables& app, LogCapture& log,
                        const ConfigurationDictionary& expectedLists, const std::string& ourName)
{
    // The first count looks for the expected refusal and the second for any refusal at all.
    // Together they show that this field was refused once and that no good value was refused with
    // it.
    EXPECT_EQ(log.count(c.logged), 1u);
    EXPECT_EQ(log.count("Configuration value refused"), 1u) << "nothing else was refused";
    EXPECT_TRUE(app.shell.alerts.shown.empty());
    // What the tables show and what is on disk are judged by the same two tests, so a value
    // corrected only in memory, or only in the file, fails.
    const Lists shown = Lists::of(app);
    EXPECT_TRUE(c.refused(shown)) << "the field takes a new record's value, the others stay";
    EXPECT_TRUE(goodRecordsWhole(shown));
    const Lists stored = Lists::stored(app.shell.defaults.filePath());
    EXPECT_TRUE(c.refused(stored)) << "stored as the table shows it";
    EXPECT_TRUE(goodRecordsWhole(stored));
    const platform::UserDefaults reread(app.shell.defaults.filePath());
    // The untouched lists must have exactly the bytes they came with. The hostile list is left out
    // because its stored form has to differ; it was judged field by field above.
    for (const auto& [key, bytes] : expectedLists) {
        if (key != c.key) {
            EXPECT_TRUE(reread.dataForKey(key) == bytes) << key << " is unchanged";
        }
    }
    // The name tells which settings record is in force, so each caller passes the name from the
    // source it used: "From file", "From backup" or "Studio A".
    EXPECT_EQ(app.shell.delegate->userPreference().ourName(), ourName);
}

// Every row of recordCases() runs through three entries: a restored file, a dictionary as the
// online backup delivers it, and the stored defaults at start. All three end in
// expectRefusedField, so the outcome must not depend on the way in.
class HostileRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HostileRecordTest, IsRefusedFieldByFieldOnRestore)
{
    const RecordCase& c = GetParam();
    ApplicationWithTables app;
    // Good lists are stored before the launch, so the application begins in a known state and
    // whatever is refused later comes from the file.
    for (const auto& [key, bytes] : goodLists())
        app.shell.defaults.setData(bytes, key);
    AppDelegate& delegate = app.launch();

    ConfigurationDictionary file = goodLists();
    file[c.key] = c.hostile();
    Preferences fromFile;
    fromFile.setOurName("From file");
    file["Preferences"] = platform::archiveRecord(fromFile);
    // The capture begins after the launch and therefore counts only what the restore logs.
    LogCapture log;
    EXPECT_TRUE(restoreFromFile(delegate, app.shell.directory, file));
    expectRefusedField(c, app, log, goodLists(), "From file");
}

TEST_P(HostileRecordTest, IsRefusedFieldByFieldFromTheOnlineBackup)
{
    const RecordCase& c = GetParam();
    ApplicationWithTables app;
    for (const auto& [key, bytes] : goodLists())
        app.shell.defaults.setData(bytes, key);
    AppDelegate& delegate = app.launch();

    // No file is involved here. The dictionary goes straight to the restore, past the checks made
    // when a file is read, so the record values have to be checked on this path too.
    ConfigurationDictionary fetched = goodLists();
    fetched[c.key] = c.hostile();
    Preferences fromBackup;
    fromBackup.setOurName("From backup");
    fetched["Preferences"] = platform::archiveRecord(fromBackup);

    LogCapture log;
    delegate
        .restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
            fetched, false, "", "", "");
    expectRefusedField(c, app, log, goodLists(), "From backup");
}

TEST_P(HostileRecordTest, IsRefusedFieldByFieldInTheStoredDefaultsAtStart)
{
    const RecordCase& c = GetParam();
    ApplicationWithTables app;
    Preferences stored;
    stored.setOurName("Studio A");
    app.shell.defaults.setData(platform::archiveRecord(stored), "Preferences");
    // Only the row's own list is replaced by the hostile one; the other three are stored in good
    // form. All of it has to happen before the launch, because the tables read their lists as they
    // are made.
    for (const auto& [key, bytes] : goodLists())
        app.shell.defaults.setData(key == c.key ? c.hostile() : bytes, key);

    // Unlike in the two restore tests, the capture starts before the launch, since here the
    // refusal happens during the start-up itself.
    LogCapture log;
    app.launch();
    expectRefusedField(c, app, log, goodLists(), "Studio A");
    // The delegate has its own list of remotes besides the table's. It must hold the corrected
    // port or text as well, and the size is asserted first because the row's test reads the second
    // record. The other three lists can stay empty, as a Remotes row looks only at the remotes.
    if (std::string(c.key) == "Remotes") {
        ASSERT_EQ(app.shell.delegate->remotes().size(), 2u);
        EXPECT_TRUE(c.refused({app.shell.delegate->remotes(), {}, {}, {}})) << "the delegate reads the checked list";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileRecordTest, ::testing::ValuesIn(recordCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             // Test names may contain only letters, digits and underscores, so
                             // other characters are replaced: "remote port -1" becomes
                             // "remote_port__1". Row names must still differ after this. The cast
                             // is needed because isalnum is undefined for negative char values.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(HostileRecordLogTest, OneListLogsAFewRefusalsAndCountsTheRest)
{
    ApplicationWithTables app;
    std::vector<std::shared_ptr<Remote>> remotes;
    // All 40 records have a bad port, so a single list brings 40 refusals.
    for (int i = 0; i < 40; ++i) {
        remotes.push_back(std::make_shared<Remote>());
        remotes.back()->setRemoteStream("Remote" + std::to_string(i));
        remotes.back()->setPortNumber(70000);
    }
    app.shell.defaults.setData(platform::archiveRecords<Remote>(remotes), "Remotes");
    LogCapture log;
    app.launch();
    // 16 refusals are logged one by one and the remaining 24 in a single summary, which accounts
    // for all 40. The limit applies to the log alone: every port is still corrected, as the loop
    // at the end checks.
    EXPECT_EQ(log.count("Configuration value refused: Remotes"), 16u);
    EXPECT_EQ(log.count("Configuration values refused: 24 more in Remotes"), 1u);
    ASSERT_EQ(app.remoteController->remotes().size(), 40u);
    for (const auto& remote : app.remoteController->remotes())
        EXPECT_EQ(remote->portNumber(), 20102);
}

// The short buffers (latency codes 2, 5 and 10) are offered: stored, they
// survive a start and a restore, in the table and in the stored list.
TEST(ShortBufferTest, SurvivesAStartAndARestore)
{
    // Keeps the order of the arguments, so a test can follow each buffer to its place in the list.
    const auto sources = [](std::initializer_list<int32_t> buffers) {
        std::vector<std::shared_ptr<IncomingSource>> list;
        for (const int32_t buffer : buffers) {
            list.push_back(std::make_shared<IncomingSource>());
            list.back()->setStreamName("Short" + std::to_string(buffer));
            list.back()->setBufferSize(buffer);
        }
        return platform::archiveRecords<IncomingSource>(list);
    };
    const auto buffersOf = [](const std::vector<std::shared_ptr<IncomingSource>>& list) {
        std::vector<int32_t> buffers;
        for (const auto& source : list)
            buffers.push_back(source->bufferSize());
        return buffers;
    };
    ApplicationWithTables app;
    // The stored order is 2, 5, 10 and the file's is 10, 2, 5. With the same three values in
    // another order, the checks after the restore cannot pass on what the start left behind.
    for (const auto& [key, bytes] : goodLists())
        app.shell.defaults.setData(key == "Sources" ? sources({2, 5, 10}) : bytes, key);
    LogCapture log;
    AppDelegate& delegate = app.launch();
    EXPECT_EQ(buffersOf(Lists::of(app).sources), (std::vector<int32_t>{2, 5, 10}));
    EXPECT_EQ(buffersOf(Lists::stored(app.shell.defaults.filePath()).sources), (std::vector<int32_t>{2, 5, 10}));

    ConfigurationDictionary file = goodLists();
    file["Sources"] = sources({10, 2, 5});
    const std::string path = app.shell.directory.file("short.sorvel");
    ASSERT_TRUE(ConfigurationFile::write(file, path));
    ASSERT_TRUE(delegate.restoreConfigurationFromFile(path, false));
    EXPECT_EQ(buffersOf(Lists::of(app).sources), (std::vector<int32_t>{10, 2, 5}));
    EXPECT_EQ(buffersOf(Lists::stored(app.shell.defaults.filePath()).sources), (std::vector<int32_t>{10, 2, 5}));
    // The capture has been running since before the launch, so this covers both the start and the
    // restore: neither may refuse a short buffer.
    EXPECT_EQ(log.count("Configuration value refused"), 0u);
}

// ---- Crafted archives --------------------------------------------------------------

// Each crafted Remotes list asks a reader that expands every reference for
// gigabytes or millions of nodes. Wherever it arrives it must be refused by a
// process whose address space may grow by at most kArchiveAddressSpace
// (kApplicationAddressSpace for a whole start-up) and that is killed after
// kArchiveSeconds; its resident peak stays far lower.
constexpr unsigned long long kArchiveAddressSpace = 192ull << 20;
// The application starts threads, each with a stack of 8 MiB of address space.
constexpr unsigned long long kApplicationAddressSpace = 512ull << 20;
constexpr unsigned kArchiveSeconds = 20;
// 64 MiB, a third of the address space allowed for reading an archive. Address space can be
// reserved without being used, so the memory really occupied gets this separate and lower limit.
constexpr double kArchivePeakBytes = 64 << 20;

class CraftedArchiveTest : public ::testing::TestWithParam<CraftedCase> {
protected:
    // The good lists with the crafted Remotes list, within the configuration size.
    ConfigurationDictionary craftedConfiguration() const
    {
        ConfigurationDictionary dictionary = goodLists();
        // The crafted list is made 64 KiB smaller than the largest permitted configuration. That
        // leaves room for the other three lists and the outer archive, so the file cannot be
        // refused merely for its size.
        dictionary["Remotes"] = craftedArchive(GetParam().kind, Remote::kArchiveClassName,
                                               kMaxConfigurationBytes - (64u << 10));
        return dictionary;
    }

    static void expectBounded(const BoundedRun& run)
    {
        // Printed for every run, so the figures can be seen when the limits hold as well as when
        // they do not.
        std::printf("peak %.1f MiB in %.2f s\n", run.peakBytes / (1 << 20), run.seconds);
        EXPECT_TRUE(run.finished) << "killed after " << kArchiveSeconds << " s or out of its address space; peak "
                                  << run.peakBytes / (1 << 20) << " MiB";
        // `finished` says that the process came to its end within its limits; `outcome` is what
        // the tested function returned. Both are needed, because a process can end in good time
        // and still have accepted the archive.
        EXPECT_TRUE(run.outcome) << "refused as expected";
        // Where the address space cannot be limited, the peak is printed but not judged.
        if (addressSpaceCanBeLimited()) {
            EXPECT_LT(run.peakBytes, kArchivePeakBytes);
        }
    }
};

TEST_P(CraftedArchiveTest, IsRefusedInBoundedMemoryWhenRestoredFromAFile)
{
    TempDir directory;
    const std::string path = directory.file("crafted.sorvel");
    ASSERT_TRUE(ConfigurationFile::write(craftedConfiguration(), path));
    // Confirms that the complete file is within the permitted size, so that the refusal below is
    // about the contents.
    ASSERT_LE(std::filesystem::file_size(path), kMaxConfigurationBytes);
    expectBounded(runBounded(
        [&] {
            // The error text must speak of the lists. A refusal for another reason, such as size
            // or nesting, would mean that the crafted list was never examined.
            const auto result = ConfigurationFile::readChecked(path);
            return !result.configuration && result.error.find("lists cannot be used") != std::string::npos;
        },
        kArchiveAddressSpace, kArchiveSeconds));
}

TEST_P(CraftedArchiveTest, IsRefusedInBoundedMemoryWhenFetchedFromTheOnlineBackup)
{
    const platform::Bytes archive = ConfigurationFile::archive(craftedConfiguration());
    // The answer has the shape the client expects: JSON with the archive as base64 text under
    // payload and content. It is prepared outside the bounded run, so building it does not use up
    // the allowance.
    const std::string answer =
        nlohmann::json{{"payload", {{"content", platform::base64Encode(archive)}}}}.dump();
    const platform::Bytes body(answer.begin(), answer.end());
    expectBounded(runBounded(
        [&] {
            // The client's queue takes the configuration apart; the restore
            // checks every list before anything changes.
            const auto fetched = ZRMHalvekBackupToCloud::processRestoreFileData(body);
            // Unpacking the answer must succeed. If it failed, the lists would never reach the
            // check, so that case is reported as an unexpected outcome and not as a refusal.
            if (!fetched.success || !fetched.dictionary)
                return false;
            return !ConfigurationFile::check(*fetched.dictionary).configuration;
        },
        kArchiveAddressSpace, kArchiveSeconds));
}

// The application starts threads: this one runs in a fresh copy of the test
// program rather than in a forked one.
TEST_P(CraftedArchiveTest, CostsOnlyItsOwnListWhenStoredAtStart)
{
    // The test runs twice. The first process has no report path, skips this branch and starts a
    // copy of the program for this one test; the copy has a path, does the work here and returns.
    // Without the return the copy would go on to start another copy.
    if (!boundedReportPath().empty()) {   // the fresh copy
        ApplicationWithTables app;
        for (const auto& [key, bytes] : craftedConfiguration())
            app.shell.defaults.setData(bytes, key);
        reportBounded(
            [&] {
                // The launch lies inside the measured function, so the tables' reading of the
                // crafted list counts against the limits. Start-up must complete with no remotes,
                // while the source and the destination stored beside them are loaded.
                app.launch();
                return app.shell.delegate->initComplete() && app.remoteController->remotes().empty()
                    && app.incomingController->incomingSources().size() == 1
                    && app.outgoingController->outgoingDestinations().size() == 1;
            },
            kApplicationAddressSpace);
        return;
    }
    // The suite and test names include the parameter's name, so the filter selects exactly this
    // row in the copy.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir home;
    expectBounded(runBoundedInFreshProcess(
        {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, home.path().string(),
        kArchiveSeconds));
}

// The case names are used as they are, so each must already be a valid and distinct test name.
INSTANTIATE_TEST_SUITE_P(Kinds, CraftedArchiveTest, ::testing::ValuesIn(kCraftedCases),
                         [](const ::testing::TestParamInfo<CraftedCase>& info) { return std::string(info.param.name); });

// ---- A stored list that cannot be decoded ---------------------------------------------

TEST(DamagedListAtStartTest, CostsThatListAloneAndIsKeptAsideBeforeItIsReplaced)
{
    // The three kinds of damage fail at different depths: bytes that are no archive, a sound
    // archive whose records belong to another class, and a crafted archive of about 64 KiB whose
    // records are shared references.
    const std::pair<const char*, platform::Bytes> damages[] = {
        {"not an archive", text("damaged remotes")},
        {"records of another class", platform::archiveRecords<IncomingSource>(std::vector{goodRecord<IncomingSource>()})},
        {"shared references", craftedArchive(CraftedKind::SharedRecords, Remote::kArchiveClassName, 64u << 10)},
    };
    for (const auto& [name, damaged] : damages) {
        SCOPED_TRACE(name);
        ApplicationWithTables app;
        for (const auto& [key, bytes] : goodLists())
            app.shell.defaults.setData(key == "Remotes" ? damaged : bytes, key);
        LogCapture log;
        app.launch();
        // Waits before anything is checked, so that a queued save that would overwrite the damaged
        // list has had time to run and be noticed.
        QTest::qWait(50);   // work queued by the start-up runs

        EXPECT_EQ(log.count("Can't load remote defaults, exception"), 2u) << "the delegate's and the table's reads";
        EXPECT_TRUE(app.remoteController->remotes().empty());
        {
            // Read from disk through a fresh object. The start may report the damaged list but
            // must not replace it, so its bytes are still exactly those stored before the launch.
            const platform::UserDefaults reread(app.shell.defaults.filePath());
            for (const char* key : {"Sources", "Destinations", "ChannelDescriptions"})
                EXPECT_TRUE(reread.dataForKey(key) == goodLists().at(key)) << key << " is stored unchanged";
            EXPECT_TRUE(reread.dataForKey("Remotes") == damaged) << "nothing has replaced it yet";
        }
        const Lists shown = Lists::of(app);
        // Compares with a newly made good record, so the start must not have switched the source
        // on or off because another list was unreadable.
        EXPECT_TRUE(shown.sources.at(0)->isEnabled() == goodRecord<IncomingSource>()->isEnabled());

        // The user mends the Remotes table: its first save keeps the damaged list.
        app.remoteController->createRemote();
        // The table was empty, so the remote just created is at row 0. Naming it leads to a save,
        // after which the stored list can be decoded again and holds this one record.
        app.remoteController->remoteChanged(0, "Mended");
        ASSERT_EQ(Lists::stored(app.shell.defaults.filePath()).remotes.size(), 1u);
        size_t keptWithDamage = 0;
        // Looks for copies of the defaults file beside the original. The name is tested first, so
        // only such copies are opened, and a copy counts only if its Remotes entry has the damaged
        // bytes. Exactly one is expected: none would mean the user's data is lost.
        for (const auto& entry : std::filesystem::directory_iterator(app.shell.directory.path())) {
            if (entry.path().filename().string().starts_with("defaults.plist.kept-")
                && platform::UserDefaults(entry.path().string()).dataForKey("Remotes") == damaged)
                ++keptWithDamage;
        }
        EXPECT_EQ(keptWithDamage, 1u);
        const platform::UserDefaults reread(app.shell.defaults.filePath());
        for (const char* key : {"Sources", "Destinations", "ChannelDescriptions"})
            EXPECT_TRUE(reread.dataForKey(key) == goodLists().at(key)) << key << " is still unchanged";
    }
}

// ---- Channel labels of another count ----------------------------------------------------

TEST(ChannelLabelCountTest, RestoredListOfAnotherLengthIsPaddedOrCut)
{
    // The outgoing table shows 64 labels, so the three counts cover an empty list, a short one and
    // one that is too long.
    for (const size_t count : {size_t(0), size_t(10), size_t(74)}) {
        SCOPED_TRACE(count);
        ApplicationWithTables app;
        AppDelegate& delegate = app.launch();
        ConfigurationDictionary file = goodLists();
        std::vector<std::string> labels;
        // Each label carries its own number, so a label that moved to another channel would be
        // noticed.
        for (size_t i = 0; i < count; ++i)
            labels.push_back("L" + std::to_string(i));
        file["ChannelDescriptions"] = platform::archiveStringArray(labels);
        EXPECT_TRUE(restoreFromFile(delegate, app.shell.directory, file));
        // Another count is no reason to refuse the file: the restore succeeds and no alert
        // appears.
        EXPECT_TRUE(app.shell.alerts.shown.empty());
        const auto shown = app.outgoingController->outgoingDescriptions();
        ASSERT_EQ(shown.size(), 64u);
        // With 10 labels, channels 0 to 9 show "L0" to "L9" and channels 10 to 63 are empty. With
        // 74, "L64" to "L73" are dropped. With none, all 64 are empty.
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(shown[i], i < count ? "L" + std::to_string(i) : std::string()) << i;
    }
}

} // namespace
} // namespace sorvel::test
