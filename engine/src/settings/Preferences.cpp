/*
 * Holds a set of settings in memory and turns them into a keyed archive and back. The constructor
 * fills in defaults, initWithCoder starts from those defaults and lays the archive's values over
 * them, and encodeWithCoder writes the record out again. Texts, schedule times and list pointers
 * are read and replaced under the record's mutex by the accessors at the end, while each list
 * guards its contents with a lock of its own. Keys and stored types have to match between the two
 * coding methods, or a saved value is not found again.
 */
#include "engine/Preferences.h"

#include <ctime>
#include <utility>

#include "engine/CryptoWrapper.h"
#include "platform/Localization.h"

namespace sorvel {

namespace {

using platform::Date;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// Archive keys of the schedule times, in slot (and archive) order.
constexpr std::array<const char*, Preferences::ScheduleSlotCount> kScheduleKeys = {
    "sundayStartTime",    "sundayStopTime",    "mondayStartTime",   "mondayStopTime",
    "tuesdayStartTime",   "tuesdayStopTime",   "wednesdayStartTime", "wednesdayStopTime",
    "thursdayStartTime",  "thursdayStopTime",  "fridayStartTime",   "fridayStopTime",
    "saturdayStartTime",  "saturdayStopTime",
};

// Indexed by day with Sunday as 0. Day d has its schedule keys at 2d (start) and 2d + 1 (stop), so
// Wednesday is 3 here and 6 and 7 there.
constexpr std::array<const char*, Preferences::kDayCount> kBlackoutKeys = {
    "sundayBlackout",   "mondayBlackout", "tuesdayBlackout",  "wednesdayBlackout",
    "thursdayBlackout", "fridayBlackout", "saturdayBlackout",
};

// Stands in when an archive has no rate text. It differs from the constructor's "48 kHz", so such
// an archive decodes to 44100, not to the rate of a new record.
constexpr const char* kAbsentRateText = "44.1 kHz";

} // namespace

Preferences::Preferences()
    : Preferences(CryptoWrapper::isAvailable())
{
}

Preferences::Preferences(bool encryptionIsAvailable)
{
    texts.interface = "Any";
    texts.playbackSampleRateString = "48 kHz";
    texts.captureSampleRateString = "48 kHz";

    // Every slot gets a real time here, because decoding replaces only the slots whose date it
    // finds.
    schedule.fill(initialScheduleTime());

    switches.encryptionIsAvailable = encryptionIsAvailable;
    // Monitoring starts switched on only where encryption is available; initWithCoder enforces the
    // same dependency on stored values.
    switches.enableMonitoring = encryptionIsAvailable;

    // Localized when the record is built. The default texts are not archived, so they follow the
    // current language, whereas the working copies made from them below are archived and come back
    // with their stored wording.
    texts.defaultHalvekSubjectLost = platform::localized("Lost communication with Halvek Monitoring Service");
    texts.defaultHalvekContentLost = platform::localized(
        "Sorvel has stopped communicating with the remote Halvek Monitoring Service");
    texts.defaultHalvekSubjectError = platform::localized("Sorvel is experiencing an application error");
    texts.defaultHalvekContentError = platform::localized(
        "Sorvel is experiencing an unrecoverable application error and requires intervention");
    texts.defaultHalvekSubjectRecovered = platform::localized("Sorvel is running normally");
    texts.defaultHalvekContentRecovered = platform::localized("Sorvel is running normally with no errors");
    texts.halvekSubjectLost = texts.defaultHalvekSubjectLost;
    texts.halvekContentLost = texts.defaultHalvekContentLost;
    texts.halvekSubjectError = texts.defaultHalvekSubjectError;
    texts.halvekContentError = texts.defaultHalvekContentError;
    texts.halvekSubjectRecovered = texts.defaultHalvekSubjectRecovered;
    texts.halvekContentRecovered = texts.defaultHalvekContentRecovered;

    // The list pointers are never null: they start as empty lists and setList replaces a null,
    // which lets encodeWithCoder dereference them unchecked.
    lists.emailArray = std::make_shared<SharedTextList>();
    lists.phoneArray = std::make_shared<SharedTextList>();
}

Date Preferences::initialScheduleTime()
{
    // "2021-01-01 00:00:00" read as a wall-clock time in the local zone.
    std::tm local{};
    // tm counts years from 1900 and months from 0, so this stores 121 and the next line means
    // January. The hour, minute and second stay zero from the initialisation.
    local.tm_year = 2021 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_isdst = -1;   // let the zone rules decide
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

int32_t Preferences::sampleRateForText(const std::string& rateText)
{
    // Only the prefix counts: "48 kHz" gives 48000, while "44.1 kHz", an empty text or anything
    // else gives 44100.
    return rateText.starts_with("48") ? 48000 : 44100;
}

std::shared_ptr<Preferences> Preferences::initWithCoder(const KeyedUnarchiver& coder)
{
    return initWithCoder(coder, CryptoWrapper::isAvailable());
}

std::shared_ptr<Preferences> Preferences::initWithCoder(const KeyedUnarchiver& coder,
                                                        bool encryptionIsAvailable)
{
    // Building the record through the constructor puts the defaults in place first; the steps
    // below that skip an absent key rely on that.
    auto record = std::make_shared<Preferences>(encryptionIsAvailable);
    // The record is not shared yet: fill it without taking its lock per field.
    Texts& texts = record->texts;
    Numbers& numbers = record->numbers;
    Switches& switches = record->switches;

    texts.ourName = coder.decodeStringForKey("streamername").value_or("");
    texts.audioInputDevice = coder.decodeStringForKey("audioInputDevice").value_or("");
    const int32_t udpPort = coder.decodeInt32ForKey("udpPort");
    texts.audioOutputDevice = coder.decodeStringForKey("audioOutputDevice").value_or("");
    switches.startAtLogin = coder.decodeInt32ForKey("startAtLogin") != 0;
    switches.exclusiveAccess = coder.decodeInt32ForKey("exclusiveAccess") != 0;
    switches.atomicClock = coder.decodeInt32ForKey("atomicClock") != 0;
    texts.interface = coder.decodeStringForKey("interface").value_or("Any");
    switches.showInDock = coder.decodeBoolForKey("showindock");
    texts.playbackSampleRateString = coder.decodeStringForKey("playbacksamplerate").value_or(kAbsentRateText);
    texts.captureSampleRateString = coder.decodeStringForKey("capturesamplerate").value_or(kAbsentRateText);
    numbers.encoderBitRate = coder.decodeInt32ForKey("encoderBitRate");

    // A port of 0 counts as not set and becomes kDefaultUdpPort; other values are kept as stored.
    numbers.udpPort = udpPort == 0 ? kDefaultUdpPort : udpPort;
    // The integer rates are not archived. They are worked out again from the texts, so this has to
    // come after both texts are decoded.
    numbers.playbackSampleRateInt = sampleRateForText(texts.playbackSampleRateString);
    numbers.captureSampleRateInt = sampleRateForText(texts.captureSampleRateString);

    for (size_t slot = 0; slot < ScheduleSlotCount; ++slot) {
        if (const auto time = coder.decodeDateForKey(kScheduleKeys[slot]))
            record->schedule[slot] = *time;
    }

    // Without encryption the stored choice is ignored and monitoring is forced off. With it, an
    // absent key leaves the constructor's true in place.
    if (!encryptionIsAvailable)
        switches.enableMonitoring = false;
    else if (coder.containsValueForKey("enableMonitoring"))
        switches.enableMonitoring = coder.decodeBoolForKey("enableMonitoring");
    if (coder.containsValueForKey("enableOnlineBackup"))
        switches.enableOnlineBackup = coder.decodeBoolForKey("enableOnlineBackup");

    for (size_t day = 0; day < kDayCount; ++day)
        switches.blackout[day] = coder.decodeBoolForKey(kBlackoutKeys[day]);
    numbers.halvekTextType = coder.decodeInt32ForKey("halvekTextType");
    numbers.halvekRepeat = coder.decodeInt32ForKey("halvekRepeat");
    // Only a missing key gives 1; a stored 0 stays 0.
    numbers.halvekRepeatTimes = coder.containsValueForKey("halvekRepeatTimes")
        ? coder.decodeInt32ForKey("halvekRepeatTimes")
        : 1;

    // Alert texts: taken only when present (a null entry keeps the default too,
    // as the fields have no "no text" state).
    const std::pair<const char*, std::string Texts::*> alertTexts[] = {
        {"halvekSubjectLost", &Texts::halvekSubjectLost},
        {"halvekContentLost", &Texts::halvekContentLost},
        {"halvekSubjectError", &Texts::halvekSubjectError},
        {"halvekContentError", &Texts::halvekContentError},
        {"halvekSubjectRecovered", &Texts::halvekSubjectRecovered},
        {"halvekContentRecovered", &Texts::halvekContentRecovered},
    };
    // Each entry pairs a key with a pointer to the member it fills, so adding another alert text
    // to decode takes one more row.
    for (const auto& [key, field] : alertTexts) {
        if (auto value = coder.decodeStringForKey(key))
            texts.*field = std::move(*value);
    }
    if (auto emails = coder.decodeStringArrayForKey("emailArray"))
        record->lists.emailArray = std::make_shared<SharedTextList>(std::move(*emails));
    if (auto phones = coder.decodeStringArrayForKey("phoneArray"))
        record->lists.phoneArray = std::make_shared<SharedTextList>(std::move(*phones));
    return record;
}

void Preferences::encodeWithCoder(KeyedArchiver& coder) const
{
    // One consistent view of the locked fields.
    Texts t;
    // Copies the pointers, not the strings: the lists' contents are read later, when they are
    // encoded.
    Lists l;
    std::array<Date, ScheduleSlotCount> times;
    {
        std::lock_guard lock(mutex);
        t = texts;
        l = lists;
        times = schedule;
    }

    coder.encodeString(t.ourName, "streamername");
    coder.encodeString(t.audioInputDevice, "audioInputDevice");
    // Numbers and switches come from their accessors after the lock is released, so they are not
    // part of the snapshot taken above.
    coder.encodeInt32(udpPort(), "udpPort");
    coder.encodeString(t.audioOutputDevice, "audioOutputDevice");
    // These three switches are stored as the integers 1 and 0 because decoding reads them with
    // decodeInt32ForKey; the other switches are stored as booleans.
    coder.encodeInt32(startAtLogin() ? 1 : 0, "startAtLogin");
    coder.encodeInt32(exclusiveAccess() ? 1 : 0, "exclusiveAccess");
    coder.encodeInt32(atomicClock() ? 1 : 0, "atomicClock");
    coder.encodeInt32(encoderBitRate(), "encoderBitRate");
    coder.encodeString(t.interface, "interface");
    coder.encodeBool(showInDock(), "showindock");
    coder.encodeString(t.playbackSampleRateString, "playbacksamplerate");
    coder.encodeString(t.captureSampleRateString, "capturesamplerate");
    for (size_t slot = 0; slot < ScheduleSlotCount; ++slot)
        coder.encodeDate(times[slot], kScheduleKeys[slot]);
    coder.encodeBool(enableOnlineBackup(), "enableOnlineBackup");
    coder.encodeBool(enableMonitoring(), "enableMonitoring");
    for (size_t day = 0; day < kDayCount; ++day)
        coder.encodeBool(blackout(day), kBlackoutKeys[day]);
    coder.encodeInt32(halvekTextType(), "halvekTextType");
    coder.encodeInt32(halvekRepeat(), "halvekRepeat");
    coder.encodeInt32(halvekRepeatTimes(), "halvekRepeatTimes");
    coder.encodeString(t.halvekSubjectLost, "halvekSubjectLost");
    coder.encodeString(t.halvekContentLost, "halvekContentLost");
    coder.encodeString(t.halvekSubjectError, "halvekSubjectError");
    coder.encodeString(t.halvekContentError, "halvekContentError");
    coder.encodeString(t.halvekSubjectRecovered, "halvekSubjectRecovered");
    coder.encodeString(t.halvekContentRecovered, "halvekContentRecovered");
    // texts() takes the list's own lock. The record's mutex is already free by now, so the two are
    // not nested here.
    coder.encodeStringArray(l.emailArray->texts(), "emailArray");
    coder.encodeStringArray(l.phoneArray->texts(), "phoneArray");
}

Date Preferences::scheduleTime(ScheduleSlot slot) const
{
    std::lock_guard lock(mutex);
    // at() throws std::out_of_range for a slot outside the schedule, and the guard still releases
    // the mutex.
    return schedule.at(slot);
}

void Preferences::setScheduleTime(ScheduleSlot slot, Date value)
{
    std::lock_guard lock(mutex);
    schedule.at(slot) = value;
}

// The member pointer selects the field, so one locked function serves every text. The result is a
// copy, made before the lock is released.
std::string Preferences::text(std::string Texts::*field) const
{
    std::lock_guard lock(mutex);
    return texts.*field;
}

void Preferences::setText(std::string Texts::*field, std::string value)
{
    std::lock_guard lock(mutex);
    (texts.*field).swap(value);
    // The old text, now in `value`, is freed after the lock is released.
}

// The caller gets the record's own list, not a copy, so changes made through it show up in the
// record.
std::shared_ptr<SharedTextList> Preferences::list(std::shared_ptr<SharedTextList> Lists::*field) const
{
    std::lock_guard lock(mutex);
    return lists.*field;
}

void Preferences::setList(std::shared_ptr<SharedTextList> Lists::*field,
                          std::shared_ptr<SharedTextList> value)
{
    if (!value)
        value = std::make_shared<SharedTextList>();
    // Taken after the replacement list is allocated. Since `value` outlives the guard, the old
    // list is let go outside the lock; anyone still holding it keeps a list the record no longer
    // uses.
    std::lock_guard lock(mutex);
    (lists.*field).swap(value);
}

} // namespace sorvel
