// sorvel-test-labels: tsan

#include "engine/Preferences.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/KeyedArchive.h"

namespace sorvel {
namespace {

using namespace std::chrono;
using platform::Date;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// Tests how a Preferences record starts out, reads and writes its keyed archive, and behaves when
// two threads share it. Most checks go through a few helpers: fieldsOf turns a record into named
// texts for comparison, decode builds an archive in memory and reads it back, and everyFieldSet
// supplies a record moved off its defaults. Archive bytes are also parsed directly, so key names,
// order and types are pinned apart from the decoder. The time zone is process-wide state, which
// ScopedTimeZone changes and puts back. The last test runs a writer against a reader and counts
// values that belong to neither side.
const char* const kDefaultSubjectLost = "Lost communication with Halvek Monitoring Service";
const char* const kDefaultContentLost =
    "Sorvel has stopped communicating with the remote Halvek Monitoring Service";
const char* const kDefaultSubjectError = "Sorvel is experiencing an application error";
const char* const kDefaultContentError =
    "Sorvel is experiencing an unrecoverable application error and requires intervention";
const char* const kDefaultSubjectRecovered = "Sorvel is running normally";
const char* const kDefaultContentRecovered = "Sorvel is running normally with no errors";

// Sunday first, with start before stop for each day. everyFieldSet derives its times from the
// position in this list, and its last entry must stay SaturdayStop for the override there to
// replace a loop value.
const Preferences::ScheduleSlot kAllSlots[] = {
    Preferences::SundayStart,    Preferences::SundayStop,    Preferences::MondayStart,
    Preferences::MondayStop,     Preferences::TuesdayStart,  Preferences::TuesdayStop,
    Preferences::WednesdayStart, Preferences::WednesdayStop, Preferences::ThursdayStart,
    Preferences::ThursdayStop,   Preferences::FridayStart,   Preferences::FridayStop,
    Preferences::SaturdayStart,  Preferences::SaturdayStop,
};

// Counts nanoseconds since the clock's epoch, so differences below a second stay visible: times
// 250 ms apart differ by 250000000 in the text. A 64-bit count covers about 292 years either side
// of the epoch, far more than the dates used here.
std::string show(Date date)
{
    return std::to_string(duration_cast<nanoseconds>(date.time_since_epoch()).count()) + " ns";
}

// Quotes each entry so that an empty list and a list holding one empty text look different: the
// first gives [] and the second ["" ]. Quotes inside a text are not escaped.
std::string show(const std::vector<std::string>& texts)
{
    std::string all = "[";
    for (const auto& text : texts)
        all += "\"" + text + "\" ";
    return all + "]";
}

// Every field as (name, value) through the public getters, so two records can
// be compared field by field with the name in the failure message.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Preferences& p)
{
    // Flags and numbers become text so that one string comparison serves for fields of different
    // types.
    const auto b = [](bool value) { return std::string(value ? "true" : "false"); };
    const auto i = [](int32_t value) { return std::to_string(value); };
    // The order is fixed, because differingFields and the round-trip test match two records by
    // position. A new field has to be added here, or those comparisons will pass without looking
    // at it. The two lists are compared by content, not by pointer, since a decoded record owns
    // different list objects.
    return {
        {"ourName", p.ourName()},
        {"audioInputDevice", p.audioInputDevice()},
        {"audioOutputDevice", p.audioOutputDevice()},
        {"interface", p.interface()},
        {"playbackSampleRateString", p.playbackSampleRateString()},
        {"playbackSampleRateInt", i(p.playbackSampleRateInt())},
        {"captureSampleRateString", p.captureSampleRateString()},
        {"captureSampleRateInt", i(p.captureSampleRateInt())},
        {"udpPort", i(p.udpPort())},
        {"startAtLogin", b(p.startAtLogin())},
        {"exclusiveAccess", b(p.exclusiveAccess())},
        {"atomicClock", b(p.atomicClock())},
        {"showInDock", b(p.showInDock())},
        {"encoderBitRate", i(p.encoderBitRate())},
        {"sundayStartTime", show(p.sundayStartTime())},
        {"sundayStopTime", show(p.sundayStopTime())},
        {"mondayStartTime", show(p.mondayStartTime())},
        {"mondayStopTime", show(p.mondayStopTime())},
        {"tuesdayStartTime", show(p.tuesdayStartTime())},
        {"tuesdayStopTime", show(p.tuesdayStopTime())},
        {"wednesdayStartTime", show(p.wednesdayStartTime())},
        {"wednesdayStopTime", show(p.wednesdayStopTime())},
        {"thursdayStartTime", show(p.thursdayStartTime())},
        {"thursdayStopTime", show(p.thursdayStopTime())},
        {"fridayStartTime", show(p.fridayStartTime())},
        {"fridayStopTime", show(p.fridayStopTime())},
        {"saturdayStartTime", show(p.saturdayStartTime())},
        {"saturdayStopTime", show(p.saturdayStopTime())},
        {"encryptionIsAvailable", b(p.encryptionIsAvailable())},
        {"enableOnlineBackup", b(p.enableOnlineBackup())},
        {"enableMonitoring", b(p.enableMonitoring())},
        {"sundayBlackout", b(p.sundayBlackout())},
        {"mondayBlackout", b(p.mondayBlackout())},
        {"tuesdayBlackout", b(p.tuesdayBlackout())},
        {"wednesdayBlackout", b(p.wednesdayBlackout())},
        {"thursdayBlackout", b(p.thursdayBlackout())},
        {"fridayBlackout", b(p.fridayBlackout())},
        {"saturdayBlackout", b(p.saturdayBlackout())},
        {"halvekTextType", i(p.halvekTextType())},
        {"halvekRepeat", i(p.halvekRepeat())},
        {"halvekRepeatTimes", i(p.halvekRepeatTimes())},
        {"halvekSubjectLost", p.halvekSubjectLost()},
        {"halvekContentLost", p.halvekContentLost()},
        {"halvekSubjectError", p.halvekSubjectError()},
        {"halvekContentError", p.halvekContentError()},
        {"halvekSubjectRecovered", p.halvekSubjectRecovered()},
        {"halvekContentRecovered", p.halvekContentRecovered()},
        {"defaultHalvekSubjectLost", p.defaultHalvekSubjectLost()},
        {"defaultHalvekContentLost", p.defaultHalvekContentLost()},
        {"defaultHalvekSubjectError", p.defaultHalvekSubjectError()},
        {"defaultHalvekContentError", p.defaultHalvekContentError()},
        {"defaultHalvekSubjectRecovered", p.defaultHalvekSubjectRecovered()},
        {"defaultHalvekContentRecovered", p.defaultHalvekContentRecovered()},
        {"emailArray", show(p.emailArray()->texts())},
        {"phoneArray", show(p.phoneArray()->texts())},
    };
}

// The fields that differ between two records, by name.
std::vector<std::string> differingFields(const Preferences& a, const Preferences& b)
{
    // Both calls return the same names in the same order whatever the records hold, so one index
    // addresses the same field in both results.
    const auto fieldsA = fieldsOf(a);
    const auto fieldsB = fieldsOf(b);
    std::vector<std::string> names;
    for (size_t index = 0; index < fieldsA.size(); ++index) {
        // Only the values are compared. A mismatch in the port would read "udpPort: 30000 vs
        // 20102", so the failure message shows the field and both sides.
        if (fieldsA[index].second != fieldsB[index].second)
            names.push_back(fieldsA[index].first + ": " + fieldsA[index].second + " vs "
                            + fieldsB[index].second);
    }
    // An empty result means that the records agree on everything fieldsOf lists.
    return names;
}

// Runs the given writer against a fresh archiver, then decodes the finished bytes. Keys that the
// writer leaves out are absent from the archive, which is how the tests reach the fallback values.
// Exceptions from decoding pass through to the caller, and the wrong-type test depends on that.
std::shared_ptr<Preferences> decode(const std::function<void(KeyedArchiver&)>& write,
                                    bool encryptionIsAvailable = true)
{
    // The same class name is given to the archiver and the unarchiver, so the two ends agree on
    // which record the archive holds.
    KeyedArchiver archiver(Preferences::kArchiveClassName);
    write(archiver);
    const KeyedUnarchiver unarchiver(archiver.archivedData(), Preferences::kArchiveClassName);
    return Preferences::initWithCoder(unarchiver, encryptionIsAvailable);
}

// Sets the process's time zone for one test (POSIX zone texts need no zone
// database) and restores it after.
class ScopedTimeZone {
public:
    // Changes the environment of the whole process, so no other thread may be reading the
    // environment or converting local times while an instance is created or destroyed.
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may stop
        // being valid once the variable changes.
        if (const char* old = std::getenv("TZ"))
            previous = old;
        // The final 1 makes setenv replace an existing value; with 0, a TZ already set on the
        // machine would win and the test would run in the wrong zone.
        setenv("TZ", zone, 1);
        // localtime_r is not required to look at TZ again by itself, so the C library is told to
        // reload the zone here.
        tzset();
    }
    // Restores the variable even when the scope is left by an exception. A TZ that was unset is
    // removed again rather than set to an empty text, since the C library treats those two states
    // differently.
    ~ScopedTimeZone()
    {
        if (previous)
            setenv("TZ", previous->c_str(), 1);
        else
            unsetenv("TZ");
        // Without this second reload, later tests could still convert times with the scoped zone.
        tzset();
    }

private:
    // Empty when TZ was not set at all, which is distinct from a TZ set to an empty text.
    std::optional<std::string> previous;
};

// Builds a record with the default constructor and checks its values through the getters. Several
// of them differ from what an empty archive decodes to, so this test and the first case of
// DecodingRules have to be kept apart.
TEST(Preferences, InitGivesTheDefaults)
{
    const Preferences p;
    EXPECT_EQ(p.ourName(), "");
    EXPECT_EQ(p.audioInputDevice(), "");
    EXPECT_EQ(p.audioOutputDevice(), "");
    EXPECT_EQ(p.interface(), "Any");
    EXPECT_EQ(p.playbackSampleRateString(), "48 kHz");
    EXPECT_EQ(p.playbackSampleRateInt(), 48000);
    EXPECT_EQ(p.captureSampleRateString(), "48 kHz");
    EXPECT_EQ(p.captureSampleRateInt(), 48000);
    EXPECT_EQ(p.udpPort(), 20102);
    EXPECT_EQ(p.encoderBitRate(), 0);
    // One check covers four switches, so a failure says that at least one is on but not which.
    EXPECT_FALSE(p.startAtLogin() || p.exclusiveAccess() || p.atomicClock() || p.showInDock());
    EXPECT_TRUE(p.encryptionIsAvailable());
    EXPECT_TRUE(p.enableMonitoring());
    EXPECT_TRUE(p.enableOnlineBackup());
    for (size_t day = 0; day < Preferences::kDayCount; ++day)
        EXPECT_FALSE(p.blackout(day)) << "day " << day;
    EXPECT_EQ(p.halvekTextType(), 0);
    EXPECT_EQ(p.halvekRepeat(), 0);
    EXPECT_EQ(p.halvekRepeatTimes(), 1);

    // Until translations exist the localised defaults are the English texts.
    EXPECT_EQ(p.defaultHalvekSubjectLost(), kDefaultSubjectLost);
    EXPECT_EQ(p.defaultHalvekContentLost(), kDefaultContentLost);
    EXPECT_EQ(p.defaultHalvekSubjectError(), kDefaultSubjectError);
    EXPECT_EQ(p.defaultHalvekContentError(), kDefaultContentError);
    EXPECT_EQ(p.defaultHalvekSubjectRecovered(), kDefaultSubjectRecovered);
    EXPECT_EQ(p.defaultHalvekContentRecovered(), kDefaultContentRecovered);
    // The alert texts in use begin equal to the default texts. They are separate fields, and
    // DecodingRules shows one being replaced while its default stays.
    EXPECT_EQ(p.halvekSubjectLost(), kDefaultSubjectLost);
    EXPECT_EQ(p.halvekContentLost(), kDefaultContentLost);
    EXPECT_EQ(p.halvekSubjectError(), kDefaultSubjectError);
    EXPECT_EQ(p.halvekContentError(), kDefaultContentError);
    EXPECT_EQ(p.halvekSubjectRecovered(), kDefaultSubjectRecovered);
    EXPECT_EQ(p.halvekContentRecovered(), kDefaultContentRecovered);

    EXPECT_EQ(p.emailArray()->count(), 0u);
    EXPECT_EQ(p.phoneArray()->count(), 0u);
    // Compares the pointers. If both getters returned one list, an appended e-mail address would
    // turn up among the phone numbers too.
    EXPECT_NE(p.emailArray(), p.phoneArray()) << "the two lists must be separate";

    // All 14 times are 2021-01-01 00:00:00 on the local wall clock.
    for (const auto slot : kAllSlots) {
        // Converted back through the C library's local time, so the check follows the zone of the
        // machine running the test instead of assuming UTC.
        const std::time_t seconds = system_clock::to_time_t(p.scheduleTime(slot));
        std::tm local{};
        localtime_r(&seconds, &local);
        // tm_year counts from 1900 and tm_mon from 0, so 121 and 0 become 2021 and 1. Comparing
        // vectors reports all six parts in one failure.
        EXPECT_EQ(std::vector<int>({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec}),
                  std::vector<int>({2021, 1, 1, 0, 0, 0}))
            << "slot " << slot;
        // The calendar check works in whole seconds; this one compares the full time value, so a
        // stray fraction of a second would show.
        EXPECT_EQ(p.scheduleTime(slot), Preferences::initialScheduleTime());
    }
}

// Local midnight is a different instant in each zone. The cases cover UTC, zones on both sides of
// it and one whose offset is not a whole hour.
TEST(Preferences, InitialScheduleTimeIsReadInTheLocalZone)
{
    // Midnight in UTC, from which each expected instant is offset.
    const sys_days newYear = year(2021) / January / 1;
    // POSIX zone texts count hours west of Greenwich as positive, the reverse of the usual
    // notation. Midnight under EST5 is therefore 05:00 UTC on 1 January, under JST-9 it is 15:00
    // UTC on 31 December 2020, and under NPT-5:45 it is 18:15 UTC on that same day.
    const std::pair<const char*, Date> cases[] = {
        {"UTC0", newYear},
        {"EST5", newYear + hours(5)},           // five hours behind UTC
        {"JST-9", newYear - hours(9)},          // nine hours ahead of UTC
        {"NPT-5:45", newYear - hours(5) - minutes(45)},
    };
    for (const auto& [zone, expected] : cases) {
        // Lives for one pass of the loop, so each zone is undone before the next is set.
        ScopedTimeZone scoped(zone);
        EXPECT_EQ(Preferences::initialScheduleTime(), expected) << zone;
        // A record built now must use the zone in force now. An initial time worked out once and
        // kept for the life of the process would fail from the second zone on.
        EXPECT_EQ(Preferences().fridayStopTime(), expected) << zone;
    }
}

// Passing false for encryption availability turns monitoring off from the start but leaves online
// backup on, so the two switches must not be tied together.
TEST(Preferences, WithoutEncryptionMonitoringStartsOff)
{
    const Preferences p(false);
    EXPECT_FALSE(p.encryptionIsAvailable());
    EXPECT_FALSE(p.enableMonitoring());
    EXPECT_TRUE(p.enableOnlineBackup());
}

// One row of the decoding table: what goes into the archive, whether encryption is available while
// it is read, and what the resulting record must show. std::function lets rows mix plain
// functions, capturing lambdas and lambdas without captures.
struct DecodeCase {
    // Used as the trace text, so a failed check inside a shared loop still names its row.
    const char* what;
    std::function<void(KeyedArchiver&)> write;
    bool encryptionIsAvailable;
    std::function<void(const Preferences&)> check;
};

// Writer for the rows that need an archive without any field keys.
void nothing(KeyedArchiver&) {}

// Each row writes only the keys it is about, so the remaining fields fall back to their defaults
// and a row can also check that they were left alone.
TEST(Preferences, DecodingRules)
{
    const Preferences fresh;
    // 2024-03-09 18:30 UTC, chosen away from the initial schedule time so that a stored time
    // cannot be mistaken for the fallback.
    const Date someTime = sys_days(year(2024) / March / 9) + hours(18) + minutes(30);

    const DecodeCase cases[] = {
        {"empty archive", nothing, true, [&](const Preferences& p) {
             EXPECT_EQ(p.ourName(), "");
             EXPECT_EQ(p.audioInputDevice(), "");
             EXPECT_EQ(p.audioOutputDevice(), "");
             EXPECT_EQ(p.interface(), "Any");
             // Absent rates decode to 44.1 kHz, unlike a new record's 48 kHz.
             EXPECT_EQ(p.playbackSampleRateString(), "44.1 kHz");
             // The integer must follow the fallback text; 48000 here would mean that the
             // constructor's rate survived decoding.
             EXPECT_EQ(p.playbackSampleRateInt(), 44100);
             EXPECT_EQ(p.captureSampleRateString(), "44.1 kHz");
             EXPECT_EQ(p.captureSampleRateInt(), 44100);
             EXPECT_EQ(p.udpPort(), 20102);
             EXPECT_FALSE(p.startAtLogin() || p.exclusiveAccess() || p.atomicClock() || p.showInDock());
             EXPECT_EQ(p.encoderBitRate(), 0);
             EXPECT_TRUE(p.enableOnlineBackup());
             EXPECT_TRUE(p.enableMonitoring());
             EXPECT_FALSE(p.sundayBlackout());
             EXPECT_EQ(p.halvekRepeat(), 0);
             EXPECT_EQ(p.halvekRepeatTimes(), 1);
             EXPECT_EQ(p.halvekTextType(), 0);
             for (const auto slot : kAllSlots)
                 EXPECT_EQ(p.scheduleTime(slot), Preferences::initialScheduleTime()) << "slot " << slot;
             EXPECT_EQ(p.halvekSubjectLost(), kDefaultSubjectLost);
             EXPECT_EQ(p.halvekContentRecovered(), kDefaultContentRecovered);
             EXPECT_EQ(p.emailArray()->count(), 0u);
             EXPECT_EQ(p.phoneArray()->count(), 0u);
         }},
        {"udpPort 0", [](KeyedArchiver& a) { a.encodeInt32(0, "udpPort"); }, true,
         [](const Preferences& p) { EXPECT_EQ(p.udpPort(), 20102); }},
        {"udpPort 5004", [](KeyedArchiver& a) { a.encodeInt32(5004, "udpPort"); }, true,
         [](const Preferences& p) { EXPECT_EQ(p.udpPort(), 5004); }},
        {"integer switches: any non-zero is true",
         [](KeyedArchiver& a) {
             // These switches are stored as integers, so 2 and -1 both have to read as on. A
             // comparison with 1 would lose them.
             a.encodeInt32(2, "startAtLogin");
             a.encodeInt32(-1, "exclusiveAccess");
             a.encodeInt32(0, "atomicClock");
         },
         true,
         [](const Preferences& p) {
             EXPECT_TRUE(p.startAtLogin());
             EXPECT_TRUE(p.exclusiveAccess());
             EXPECT_FALSE(p.atomicClock());
         }},
        {"monitoring stored off", [](KeyedArchiver& a) { a.encodeBool(false, "enableMonitoring"); }, true,
         [](const Preferences& p) { EXPECT_FALSE(p.enableMonitoring()); }},
        {"monitoring stored on, no AES-GCM", [](KeyedArchiver& a) { a.encodeBool(true, "enableMonitoring"); },
         false,
         [](const Preferences& p) {
             // The archive says on, but without encryption the stored value is overruled. The next
             // row shows the same result when the key is absent.
             EXPECT_FALSE(p.enableMonitoring());
             EXPECT_FALSE(p.encryptionIsAvailable());
         }},
        {"monitoring absent, no AES-GCM", nothing, false,
         [](const Preferences& p) { EXPECT_FALSE(p.enableMonitoring()); }},
        {"online backup stored off", [](KeyedArchiver& a) { a.encodeBool(false, "enableOnlineBackup"); }, true,
         [](const Preferences& p) { EXPECT_FALSE(p.enableOnlineBackup()); }},
        {"repeat times stored 0 is taken", [](KeyedArchiver& a) { a.encodeInt32(0, "halvekRepeatTimes"); }, true,
         [](const Preferences& p) { EXPECT_EQ(p.halvekRepeatTimes(), 0); }},
        {"repeat and repeat times stored",
         [](KeyedArchiver& a) {
             a.encodeInt32(15, "halvekRepeat");
             a.encodeInt32(3, "halvekRepeatTimes");
         },
         true,
         [](const Preferences& p) {
             EXPECT_EQ(p.halvekRepeat(), 15);
             EXPECT_EQ(p.halvekRepeatTimes(), 3);
         }},
        {"one blackout and some times present",
         [&](KeyedArchiver& a) {
             a.encodeBool(true, "wednesdayBlackout");
             a.encodeDate(someTime, "mondayStopTime");
             a.encodeDate(someTime + hours(1), "saturdayStartTime");
         },
         true,
         [&](const Preferences& p) {
             // Days count from Sunday as 0, so Wednesday is 3 and the other six must stay off.
             for (size_t day = 0; day < Preferences::kDayCount; ++day)
                 EXPECT_EQ(p.blackout(day), day == 3) << "day " << day;
             for (const auto slot : kAllSlots) {
                 // The two stored times differ by an hour and sit in different days, one a stop
                 // and one a start, so swapped slots or mixed-up keys would show. The other twelve
                 // slots keep the initial time.
                 const Date expected = slot == Preferences::MondayStop ? someTime
                     : slot == Preferences::SaturdayStart              ? someTime + hours(1)
                                                                       : Preferences::initialScheduleTime();
                 EXPECT_EQ(p.scheduleTime(slot), expected) << "slot " << slot;
             }
         }},
        {"one alert text present, default texts never read",
         [](KeyedArchiver& a) {
             a.encodeString("Station down", "halvekSubjectError");
             // Written under the name of a default text to show that decoding ignores the key: the
             // default stays the built-in English text.
             a.encodeString("not a default", "defaultHalvekSubjectError");
         },
         true,
         [](const Preferences& p) {
             EXPECT_EQ(p.halvekSubjectError(), "Station down");
             EXPECT_EQ(p.defaultHalvekSubjectError(), kDefaultSubjectError);
             EXPECT_EQ(p.halvekSubjectLost(), kDefaultSubjectLost);
             EXPECT_EQ(p.halvekContentLost(), kDefaultContentLost);
             EXPECT_EQ(p.halvekContentError(), kDefaultContentError);
             EXPECT_EQ(p.halvekSubjectRecovered(), kDefaultSubjectRecovered);
             EXPECT_EQ(p.halvekContentRecovered(), kDefaultContentRecovered);
         }},
        {"lists present",
         [](KeyedArchiver& a) {
             a.encodeStringArray({"a@example.org", "b@example.org"}, "emailArray");
             // An empty list is stored on purpose, so it has to decode as a list with no entries
             // rather than fail.
             a.encodeStringArray({}, "phoneArray");
         },
         true,
         [](const Preferences& p) {
             EXPECT_EQ(p.emailArray()->texts(), (std::vector<std::string>{"a@example.org", "b@example.org"}));
             EXPECT_EQ(p.phoneArray()->count(), 0u);
         }},
        {"texts stored as the null marker count as absent",
         [](KeyedArchiver& a) {
             // Some archive keys are spelled differently from the getters: this one fills ourName,
             // and the rate key below is all lower case. Renaming either would make existing
             // archives fall back to defaults.
             a.encodeNull("streamername");
             a.encodeNull("interface");
             a.encodeNull("playbacksamplerate");
             a.encodeNull("halvekContentLost");
         },
         true,
         [](const Preferences& p) {
             EXPECT_EQ(p.ourName(), "");
             EXPECT_EQ(p.interface(), "Any");
             EXPECT_EQ(p.playbackSampleRateString(), "44.1 kHz");
             EXPECT_EQ(p.halvekContentLost(), kDefaultContentLost);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared pointer returned by decode lives until the end of this statement, so the
        // record outlives the check that uses it.
        c.check(*decode(c.write, c.encryptionIsAvailable));
    }
}

// The integer comes from the first two characters and not from parsing a number, so "480" gives
// 48000 while " 48 kHz", with its leading space, gives 44100.
TEST(Preferences, RateIntegersFollowTheRateTexts)
{
    // 48000 exactly when the text begins with the characters "48".
    const std::pair<const char*, int32_t> cases[] = {
        {"48 kHz", 48000}, {"48000", 48000}, {"48", 48000},     {"480", 48000},
        {"44.1 kHz", 44100}, {"44100", 44100}, {"", 44100},     {"96 kHz", 44100},
        {" 48 kHz", 44100}, {"4", 44100},      {"4.8 kHz", 44100},
    };
    for (const auto& [text, rate] : cases) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // Each direction on its own, with the other one at the opposite rate,
        // so a crossed wire shows.
        const std::string other = rate == 48000 ? "44.1 kHz" : "48 kHz";
        // For "96 kHz" the expected rate is 44100, so the other direction gets "48 kHz" and must
        // come out as 48000. If both integers were read from one text, one of the two checks would
        // fail.
        const int32_t otherRate = rate == 48000 ? 44100 : 48000;
        auto playback = decode([&](KeyedArchiver& a) {
            a.encodeString(text, "playbacksamplerate");
            a.encodeString(other, "capturesamplerate");
        });
        EXPECT_EQ(playback->playbackSampleRateString(), text);
        EXPECT_EQ(playback->playbackSampleRateInt(), rate);
        EXPECT_EQ(playback->captureSampleRateInt(), otherRate);

        // The same pair with the directions swapped, so both the playback and the capture path see
        // each text.
        auto capture = decode([&](KeyedArchiver& a) {
            a.encodeString(other, "playbacksamplerate");
            a.encodeString(text, "capturesamplerate");
        });
        EXPECT_EQ(capture->captureSampleRateString(), text);
        EXPECT_EQ(capture->captureSampleRateInt(), rate);
        EXPECT_EQ(capture->playbackSampleRateInt(), otherRate);
    }
}

// A key that is present with the wrong type must raise ArchiveError and not quietly use the
// default. This differs from the null marker, which counts as absent for the texts in the table
// above.
TEST(Preferences, ValuesOfTheWrongTypeFailTheDecoding)
{
    const std::pair<const char*, std::function<void(KeyedArchiver&)>> cases[] = {
        {"udpPort as text", [](KeyedArchiver& a) { a.encodeString("20102", "udpPort"); }},
        {"showindock as text", [](KeyedArchiver& a) { a.encodeString("yes", "showindock"); }},
        {"streamername as integer", [](KeyedArchiver& a) { a.encodeInt32(7, "streamername"); }},
        {"a time as text", [](KeyedArchiver& a) { a.encodeString("08:00", "sundayStartTime"); }},
        {"emailArray as text", [](KeyedArchiver& a) { a.encodeString("a@example.org", "emailArray"); }},
    };
    for (const auto& [what, write] : cases)
        EXPECT_THROW(decode(write), platform::ArchiveError) << what;
}

// A record with every stored field away from its default.
std::shared_ptr<Preferences> everyFieldSet()
{
    // Shared by the round-trip, list and key-order tests, which rely on the exact contents, such
    // as two e-mail entries and one phone entry. A new stored field needs a value here that
    // differs from its default.
    auto p = std::make_shared<Preferences>();
    // Holds a dash and an umlaut outside ASCII, so the round trip also covers text encoding.
    p->setOurName("Studio B – Köln");
    p->setAudioInputDevice("virtual:capture:8");
    p->setAudioOutputDevice("hw:CARD=PCH,DEV=0");
    p->setInterface("enp3s0");
    p->setPlaybackSampleRateString("44.1 kHz");
    p->setPlaybackSampleRateInt(44100);   // not stored: what decoding derives from the text
    // Differs from the default text "48 kHz" but still begins with "48", so the derived integer
    // stays 48000 without being set.
    p->setCaptureSampleRateString("48000");
    p->setUdpPort(30000);
    p->setStartAtLogin(true);
    p->setExclusiveAccess(true);
    p->setAtomicClock(true);
    p->setShowInDock(true);
    p->setEncoderBitRate(128);
    // Fourteen different times, whole and fractional seconds, before and after 2001.
    const Date base = sys_days(year(2023) / October / 29) + hours(1) + minutes(30);
    // Steps of 25 hours change both the day and the hour. Index 2, MondayStart, lies 50 hours and
    // 500 ms after the base. Quarter seconds are exact in binary floating point, so they survive a
    // format that stores dates as fractional seconds.
    for (size_t index = 0; index < std::size(kAllSlots); ++index)
        p->setScheduleTime(kAllSlots[index], base + hours(25 * index) + milliseconds(250 * index));
    // Replaces the time the loop gave to index 13. Binary property lists count seconds from the
    // start of 2001, so this date is stored as a negative number.
    p->setSaturdayStopTime(sys_days(year(1999) / December / 31) + hours(23) + minutes(59));
    // Online backup and monitoring start on, so off is the value that proves they are stored. The
    // blackout switches below start off and are turned on.
    p->setEnableOnlineBackup(false);
    p->setEnableMonitoring(false);
    p->setSundayBlackout(true);
    p->setTuesdayBlackout(true);
    p->setWednesdayBlackout(true);
    p->setSaturdayBlackout(true);
    p->setMondayBlackout(true);
    p->setThursdayBlackout(true);
    p->setFridayBlackout(true);
    p->setHalvekTextType(2);
    p->setHalvekRepeat(30);
    p->setHalvekRepeatTimes(5);
    p->setHalvekSubjectLost("lost subject");
    p->setHalvekContentLost("lost content\nsecond line");
    p->setHalvekSubjectError("error subject");
    p->setHalvekContentError("error content");
    p->setHalvekSubjectRecovered("recovered subject");
    // An empty text differs from the non-empty default and must come back empty; treating it as
    // absent would bring the default back.
    p->setHalvekContentRecovered("");
    // Lists are filled through the getter because it hands out the record's own list, so appending
    // changes the record.
    p->emailArray()->append("ops@example.org");
    p->emailArray()->append("night@example.org");
    p->phoneArray()->append("+41 (0)44 123-45.67");
    return p;
}

// First checks that the sample record really differs from the defaults, then archives it, reads it
// back and compares. Without the first step a field that is never written could pass, since its
// fallback would equal the original.
TEST(Preferences, EncodingAndDecodingGivesBackEveryStoredField)
{
    const auto original = everyFieldSet();

    // Every stored field was moved away from its default, so the round trip
    // below proves each one is written and read. Left alone: fields that are
    // not stored (encryption availability and the six default texts come from
    // init) and the capture rate integer, which "48000" keeps at 48000.
    const std::vector<std::string> unchanged = [&] {
        std::vector<std::string> names;
        const auto set = fieldsOf(*original);
        const auto defaults = fieldsOf(Preferences());
        for (size_t index = 0; index < set.size(); ++index)
            if (set[index].second == defaults[index].second)
                names.push_back(set[index].first);
        return names;
    }();
    // Names appear in the order of fieldsOf. A field that is listed there but not set in
    // everyFieldSet shows up here as an extra name, which is the reminder to give it a value.
    EXPECT_EQ(unchanged, (std::vector<std::string>{
                             "captureSampleRateInt", "encryptionIsAvailable",
                             "defaultHalvekSubjectLost", "defaultHalvekContentLost",
                             "defaultHalvekSubjectError", "defaultHalvekContentError",
                             "defaultHalvekSubjectRecovered", "defaultHalvekContentRecovered"}));

    const auto bytes = platform::archiveRecord(*original);
    const auto decoded = platform::unarchiveRecord<Preferences>(bytes);
    EXPECT_EQ(differingFields(*original, *decoded), std::vector<std::string>{});

    // And once more, from the decoded copy: the archive is stable.
    EXPECT_EQ(platform::archiveRecord(*decoded), bytes);
}

// Two records decoded from the same bytes must each own their lists, as must the record the bytes
// came from.
TEST(Preferences, DecodedRecordsDoNotShareTheirLists)
{
    const auto original = everyFieldSet();
    const auto bytes = platform::archiveRecord(*original);
    const auto first = platform::unarchiveRecord<Preferences>(bytes);
    const auto second = platform::unarchiveRecord<Preferences>(bytes);
    first->emailArray()->append("extra@example.org");
    // Each record began with two addresses. A count of 3 in either of these would mean that the
    // append to the first record had reached it.
    EXPECT_EQ(second->emailArray()->count(), 2u);
    EXPECT_EQ(original->emailArray()->count(), 2u);

    // Within one record the list is shared by reference and changed in place.
    const auto held = first->phoneArray();
    // Taken out through a second getter call, while the pointer fetched earlier sees the change.
    // The list held one number, so its count drops to 0; a getter returning a copy would leave it
    // at 1.
    first->phoneArray()->removeAll("+41 (0)44 123-45.67");
    EXPECT_EQ(held->count(), 0u);
}

// The archive's keys in the order they were written, each with its stored
// type, read back from the archive bytes themselves.
std::vector<std::pair<std::string, std::string>> archivedKeys(const platform::Bytes& bytes)
{
    // Starts as null so that a failed parse can be recognised below.
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    std::vector<std::pair<std::string, std::string>> keys;
    // Bytes that do not parse to a dictionary give an empty list, so the calling test fails on the
    // comparison instead of reading through a bad node.
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return keys;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The library signals the end by leaving the key null, which is why both pointers are
        // reset on each pass.
        plist_dict_next_item(root, iterator, &key, &value);
        if (key == nullptr)
            break;
        std::string type;
        // Reduces the node type to a short word for failure messages. Types not listed, such as
        // floating-point numbers, become "other" and so fail the comparison.
        switch (plist_get_node_type(value)) {
        case PLIST_UINT: type = "integer"; break;
        case PLIST_BOOLEAN: type = "boolean"; break;
        case PLIST_STRING: type = "text"; break;
        case PLIST_DATE: type = "date"; break;
        case PLIST_ARRAY: type = "array"; break;
        default: type = "other"; break;
        }
        // This entry names the archived class and is not a field of the record. The pair keeps its
        // own copy of the key, which has to be made before the key is freed.
        if (std::string(key) != "$class")
            keys.emplace_back(key, type);
        // The caller owns the returned key text, while the value node still belongs to the tree
        // and goes with it.
        free(key);
    }
    // The iterator was allocated by the library for the caller, so it is released separately from
    // the tree.
    free(iterator);
    plist_free(root);
    return keys;
}

// Pins the stored layout, which a round trip alone cannot: if encoder and decoder both changed a
// key, the round trip would still pass while older archives stopped reading correctly.
TEST(Preferences, EncodesEveryKeyInTheFixedOrderWithItsType)
{
    // Switches are not stored alike: startAtLogin, exclusiveAccess and atomicClock are integers,
    // while the others are booleans. The two rate integers are missing because decoding derives
    // them from the texts.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"streamername", "text"},        {"audioInputDevice", "text"},
        {"udpPort", "integer"},          {"audioOutputDevice", "text"},
        {"startAtLogin", "integer"},     {"exclusiveAccess", "integer"},
        {"atomicClock", "integer"},      {"encoderBitRate", "integer"},
        {"interface", "text"},           {"showindock", "boolean"},
        {"playbacksamplerate", "text"},  {"capturesamplerate", "text"},
        {"sundayStartTime", "date"},     {"sundayStopTime", "date"},
        {"mondayStartTime", "date"},     {"mondayStopTime", "date"},
        {"tuesdayStartTime", "date"},    {"tuesdayStopTime", "date"},
        {"wednesdayStartTime", "date"},  {"wednesdayStopTime", "date"},
        {"thursdayStartTime", "date"},   {"thursdayStopTime", "date"},
        {"fridayStartTime", "date"},     {"fridayStopTime", "date"},
        {"saturdayStartTime", "date"},   {"saturdayStopTime", "date"},
        {"enableOnlineBackup", "boolean"}, {"enableMonitoring", "boolean"},
        {"sundayBlackout", "boolean"},   {"mondayBlackout", "boolean"},
        {"tuesdayBlackout", "boolean"},  {"wednesdayBlackout", "boolean"},
        {"thursdayBlackout", "boolean"}, {"fridayBlackout", "boolean"},
        {"saturdayBlackout", "boolean"}, {"halvekTextType", "integer"},
        {"halvekRepeat", "integer"},     {"halvekRepeatTimes", "integer"},
        {"halvekSubjectLost", "text"},   {"halvekContentLost", "text"},
        {"halvekSubjectError", "text"},  {"halvekContentError", "text"},
        {"halvekSubjectRecovered", "text"}, {"halvekContentRecovered", "text"},
        {"emailArray", "array"},         {"phoneArray", "array"},
    };
    // The default record and the fully set one must give the same list, so no key may be left out
    // for holding a default, an empty text or an empty list.
    EXPECT_EQ(archivedKeys(platform::archiveRecord(Preferences())), expected);
    EXPECT_EQ(archivedKeys(platform::archiveRecord(*everyFieldSet())), expected);
}

// The writer alternates between two values for each field while the main thread reads. Each read
// is judged on its own, because the setters are separate calls and a reader may see a new name
// beside an old port.
TEST(Preferences, AGetNeverSeesHalfASet)
{
    // One thread flips texts, times and lists between two complete values;
    // another reads them and must only ever see one of the two.
    Preferences p;
    const std::string shortName = "A";
    // Far longer than the one-letter name, so switching between them changes the length and
    // normally the storage as well. A read without proper locking could then return a mixed or
    // damaged text.
    const std::string longName(4096, 'B');
    const Date early = sys_days(year(2022) / May / 1);
    const Date late = sys_days(year(2030) / May / 1);
    auto listOne = std::make_shared<SharedTextList>(std::vector<std::string>{"one"});
    auto listTwo = std::make_shared<SharedTextList>(std::vector<std::string>{"two", "three"});

    constexpr int kRounds = 20000;
    // Holds the writer back until the main thread is ready, so that the two loops overlap as much
    // as possible.
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load()) {}
        for (int round = 0; round < kRounds; ++round) {
            const bool odd = round % 2 != 0;
            p.setOurName(odd ? longName : shortName);
            p.setWednesdayStopTime(odd ? late : early);
            // Replaces the whole list in the record, while the replaceAll below changes one list's
            // contents in place, so both kinds of change are exercised.
            p.setEmailArray(odd ? listTwo : listOne);
            p.setUdpPort(odd ? 40000 : 20000);
            // In round 0 the record holds listOne, whose text changes from "one" to "uno" while a
            // reader may have it. In round 1 the record holds listTwo and listOne goes back to
            // "one", ready for the next even round.
            listOne->replaceAll(odd ? std::vector<std::string>{"one"} : std::vector<std::string>{"uno"});
        }
    });
    // Only the main thread touches this counter, so it needs no atomic.
    int torn = 0;
    go.store(true);
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = p.ourName();
        // The empty name is the constructor's value and is allowed because the reader may get here
        // before the writer's first set. The initial time, the empty list and port 20102 are
        // accepted below for the same reason.
        if (name != shortName && name != longName && name != "")
            ++torn;
        const Date time = p.wednesdayStopTime();
        if (time != early && time != late && time != Preferences::initialScheduleTime())
            ++torn;
        // The pointer and the texts are fetched in two steps, so the list may be replaced in the
        // record in between. The held pointer keeps the old list alive, and its contents are still
        // one of the accepted values.
        const auto texts = p.emailArray()->texts();
        if (!(texts.empty() || texts == std::vector<std::string>{"one"} || texts == std::vector<std::string>{"uno"}
              || texts == std::vector<std::string>{"two", "three"}))
            ++torn;
        const int32_t port = p.udpPort();
        if (port != 20000 && port != 40000 && port != 20102)
            ++torn;
    }
    // The writer uses the record, the lists and the flag by reference, so it must finish before
    // they are destroyed at the end of the test.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
} // namespace sorvel
