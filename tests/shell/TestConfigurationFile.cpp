// Configuration save and restore: the dictionary's five entries, the file
// round trip, and the restore rules (devices and interface kept unless the
// user restores them, a missing settings entry, a file of another kind,
// a restore before start-up).

#include "ShellTestSupport.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "platform/SystemLog.h"
#include "shell/ConfigurationFile.h"

#include <fstream>

namespace sorvel::test {
namespace {

// SetUp only fills the stored defaults and the lists that the tables hand out; each test creates
// the application itself. Four tests need a finished start-up and call launch(), while the one
// about a restore before start-up stops at make(), so the fixture must not choose for them.
class ConfigurationFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings go into the stored defaults, where the launched application finds them, and
        // the lists go into the harness's tables. The tables keep `lists`, which a save reads,
        // apart from `imported`, which a restore fills, so a test can tell what went out from what
        // came back.
        Preferences settings;
        settings.setOurName("Studio A");
        settings.setAudioInputDevice("hw:capture-a");
        settings.setAudioOutputDevice("hw:playback-a");
        settings.setInterface("eth0");
        settings.setUdpPort(21000);
        harness.defaults.setData(platform::archiveRecord(settings), "Preferences");
        harness.tables.lists = {
            {"Sources", platform::archiveRecords<IncomingSource>(
                            std::vector<std::shared_ptr<IncomingSource>>{std::make_shared<IncomingSource>()})},
            {"Destinations", platform::archiveRecords<OutgoingDestination>(
                                 std::vector<std::shared_ptr<OutgoingDestination>>{
                                     std::make_shared<OutgoingDestination>()})},
            {"ChannelDescriptions", platform::archiveStringArray(std::vector<std::string>(64, "label"))},
            {"Remotes", platform::archiveRecordArray({})},
        };
    }

    ShellHarness harness;
};

// The keys are collected in the dictionary's own order and compared with a sorted list, so an
// extra entry fails the test just as a missing one does. Remotes must be there although its list
// has no records.
TEST_F(ConfigurationFileTest, DictionaryHoldsExactlyTheFiveEntries)
{
    AppDelegate& app = harness.launch();
    const ConfigurationDictionary dictionary = app.createSaveDictionary();
    std::vector<std::string> keys;
    for (const auto& [key, value] : dictionary)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ChannelDescriptions", "Destinations", "Preferences", "Remotes",
                                              "Sources"}));
    EXPECT_EQ(platform::unarchiveRecord<Preferences>(dictionary.at("Preferences"))->ourName(), "Studio A");
    // A list is compared as archived bytes, because the save passes on what the table gave without
    // decoding it.
    EXPECT_EQ(dictionary.at("Sources"), harness.tables.lists["Sources"]);
}

TEST_F(ConfigurationFileTest, RoundTripKeepsTheDevicesUnlessAskedToRestoreThem)
{
    // One file is saved before the loop and serves both cases, so the expected values differ only
    // through restoreHardware: with false the devices set after the save stay ("hw:capture-b",
    // "wlan0"), with true the saved ones return ("hw:capture-a", "eth0"). The name and the port
    // come from the file either way.
    AppDelegate& app = harness.launch();
    const std::string path = harness.directory.file(ConfigurationFile::kProposedFileName);
    ASSERT_TRUE(app.saveConfigurationToFile(path));

    struct Case {
        bool restoreHardware;
        const char* input;
        const char* output;
        const char* interface;
    };
    for (const Case c : {Case{false, "hw:capture-b", "hw:playback-b", "wlan0"},
                         Case{true, "hw:capture-a", "hw:playback-a", "eth0"}}) {
        // The station changed since the save.
        app.userPreference().setOurName("Changed");
        app.userPreference().setAudioInputDevice("hw:capture-b");
        app.userPreference().setAudioOutputDevice("hw:playback-b");
        app.userPreference().setInterface("wlan0");
        // Both records are emptied after the edits and right before the restore, so what the
        // checks below find comes from this restore and not from the setters or the case before.
        harness.tables.imported.clear();
        harness.engine->clear();

        ASSERT_TRUE(app.restoreConfigurationFromFile(path, c.restoreHardware));
        const auto stored = harness.storedPreferences();
        SCOPED_TRACE(c.restoreHardware ? "restoring devices" : "keeping devices");
        EXPECT_EQ(stored->ourName(), "Studio A");
        EXPECT_EQ(stored->udpPort(), 21000);
        EXPECT_EQ(stored->audioInputDevice(), c.input);
        EXPECT_EQ(stored->audioOutputDevice(), c.output);
        EXPECT_EQ(stored->interface(), c.interface);
        EXPECT_EQ(app.userPreference().audioInputDevice(), c.input);
        // Indexing `imported` with a key that was not restored yields empty bytes, so a skipped
        // list appears as a mismatch under its own name.
        for (const char* key : {"Sources", "Destinations", "ChannelDescriptions", "Remotes"})
            EXPECT_EQ(harness.tables.imported[key], harness.tables.lists[key]) << key;
        EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"mainConfigWasRestored"})
            << "the table imports notify nobody; the restore tells the engine once";
    }
}

TEST_F(ConfigurationFileTest, MissingSettingsEntryKeepsTheRecordAndRestoresTheLists)
{
    AppDelegate& app = harness.launch();
    ConfigurationDictionary dictionary = app.createSaveDictionary();
    dictionary.erase("Preferences");
    // The saved Sources list holds one record. Replacing it with an empty list makes the import
    // recognisable: only a restore that goes on after the settings failure can leave this value in
    // `imported`.
    dictionary["Sources"] = platform::archiveRecordArray({});
    std::vector<std::string> lines;
    platform::setLogObserver([&](const std::string& line) { lines.push_back(line); });

    app.restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        dictionary, false, "hw:capture-a", "hw:playback-a", "eth0");
    // The observer writes into the local `lines`, so it has to be removed before the test returns.
    // The flush comes first, or lines still on their way would be lost before the search below.
    platform::flushLog();
    platform::setLogObserver({});

    EXPECT_EQ(app.userPreference().ourName(), "Studio A");
    EXPECT_EQ(harness.tables.imported["Sources"], dictionary["Sources"]);
    // rfind with position 0 matches only at the start of a line, which leaves the exception's own
    // text after the prefix open.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.rfind("Can't load preferences from backup file, exception ", 0) == 0;
                           }),
              lines.end());
}

TEST_F(ConfigurationFileTest, FileOfAnotherKindRestoresNothing)
{
    // Three inputs fail at different points: a valid archive of strings, a file that is no
    // archive, and a path where no file exists. Each must give false and leave the tables, the
    // engine and the stored settings alone.
    AppDelegate& app = harness.launch();
    const std::string notADictionary = harness.directory.file("list.sorvel");
    {
        const platform::Bytes bytes = platform::archiveStringArray({"a", "b"});
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the restore opens the file.
        std::ofstream(notADictionary, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
    }
    const std::string garbage = harness.directory.file("garbage.sorvel");
    std::ofstream(garbage) << "not an archive";
    const auto before = harness.defaults.dataForKey("Preferences");

    for (const std::string& path : {notADictionary, garbage, harness.directory.file("missing.sorvel")}) {
        EXPECT_FALSE(app.restoreConfigurationFromFile(path, true)) << path;
    }
    EXPECT_TRUE(harness.tables.imported.empty());
    EXPECT_TRUE(harness.engine->calls.empty());
    EXPECT_EQ(harness.defaults.dataForKey("Preferences"), before);
}

TEST_F(ConfigurationFileTest, RestoreBeforeStartUpReplacesListsOnly)
{
    // make() creates the delegate without starting it, so there is no engine yet, as the last
    // check confirms. The record in memory takes the file's name while the stored bytes stay as
    // they were. Four imports are expected, since Preferences belongs to no table.
    AppDelegate& app = harness.make();
    ConfigurationDictionary dictionary = harness.tables.lists;
    Preferences other;
    other.setOurName("From file");
    dictionary["Preferences"] = platform::archiveRecord(other);
    const auto before = harness.defaults.dataForKey("Preferences");

    app.restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        dictionary, false, "", "", "Any");
    EXPECT_EQ(harness.tables.imported.size(), 4u);
    EXPECT_EQ(harness.defaults.dataForKey("Preferences"), before) << "Preferences is not saved before start-up";
    EXPECT_EQ(app.userPreference().ourName(), "From file");
    EXPECT_EQ(harness.engine, nullptr);
}

TEST(ConfigurationFileFormatTest, UnarchiveAcceptsOnlyDataDictionaries)
{
    // The values are plain bytes, one of them empty, and not archives of their own. The round trip
    // therefore shows that this layer carries entries without looking inside them and keeps an
    // empty one.
    const ConfigurationDictionary dictionary{{"Preferences", {1, 2, 3}}, {"Remotes", {}}};
    EXPECT_EQ(ConfigurationFile::unarchive(ConfigurationFile::archive(dictionary)), dictionary);
    EXPECT_FALSE(ConfigurationFile::unarchive(platform::archiveStringArray({"x"})));
    EXPECT_FALSE(ConfigurationFile::unarchive({}));
    // These eight bytes are the header of a binary property list with nothing after it, so
    // recognising the header must not be enough.
    EXPECT_FALSE(ConfigurationFile::unarchive({'b', 'p', 'l', 'i', 's', 't', '0', '0'}));
}

TEST(ConfigurationFileFormatTest, WriteReplacesAnExistingFile)
{
    // Writing over an existing file must leave only the new dictionary to be read back. A path
    // whose folders do not exist makes the write return false.
    TempDir directory;
    const std::string path = directory.file("SorvelBackup.sorvel");
    std::ofstream(path) << "an older and much longer file than the archive that replaces it";
    const ConfigurationDictionary dictionary{{"Preferences", {9}}};
    ASSERT_TRUE(ConfigurationFile::write(dictionary, path));
    EXPECT_EQ(ConfigurationFile::read(path), dictionary);
    EXPECT_FALSE(ConfigurationFile::write(dictionary, directory.file("no/such/folder/file.sorvel")));
}

} // namespace
} // namespace sorvel::test
