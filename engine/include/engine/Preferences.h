#pragma once

// Preferences: the one record of station-wide settings (stream name, devices,
// network interface and UDP port, sample rates, encoder bit rate, switches) and
// of the Halvek monitoring and backup services (alert texts, repeat rules,
// weekly blackout schedule, recipient lists). A plain value record with keyed
// archiving: no logic beyond its defaults and decoding rules.
//
// Several independent copies exist at run time, each made by the constructor
// or decoded by initWithCoder; they never share state, except that a copy's two
// recipient lists are held by shared reference and changed in place.
//
// Thread safety: every accessor is indivisible, so a get on one thread while
// another thread sets the same field yields the old or the new value, never a
// mix. Numbers and switches are atomics (lock-free; safe to read from the audio
// and network threads); texts and times sit behind one small mutex per record.
//
// Units: udpPort is a port number, the rate integers are hertz (48000 or
// 44100), encoderBitRate is kbit/s (0 = the codec's own choice), halvekRepeat
// is minutes (0 = no repeat). Only the time of day of the schedule times counts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/SharedTextList.h"
#include "platform/KeyedArchive.h"

namespace sorvel {

class Preferences {
public:
    static constexpr const char* kArchiveClassName = "Preferences";
    static constexpr int32_t kDefaultUdpPort = 20102;

    // init: a new record with every default.
    Preferences();
    // init for a build (or a test) whose AES-256-GCM availability differs.
    explicit Preferences(bool encryptionIsAvailable);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Decodes a record, starting from init. Missing keys fall back to defaults;
    // a value of the wrong type throws platform::ArchiveError.
    static std::shared_ptr<Preferences> initWithCoder(const platform::KeyedUnarchiver& coder);
    static std::shared_ptr<Preferences> initWithCoder(const platform::KeyedUnarchiver& coder,
                                                      bool encryptionIsAvailable);
    // Writes every stored field, in the archive's fixed key order.
    void encodeWithCoder(platform::KeyedArchiver& coder) const;

    // The schedule times' initial value: 2021-01-01 00:00:00 in local time.
    static platform::Date initialScheduleTime();
    // 48000 when the rate text begins with "48", else 44100.
    static int32_t sampleRateForText(const std::string& rateText);

    // ---- Station -----------------------------------------------------------
    std::string ourName() const { return text(&Texts::ourName); }
    void setOurName(std::string value) { setText(&Texts::ourName, std::move(value)); }
    std::string audioInputDevice() const { return text(&Texts::audioInputDevice); }
    void setAudioInputDevice(std::string value) { setText(&Texts::audioInputDevice, std::move(value)); }
    std::string audioOutputDevice() const { return text(&Texts::audioOutputDevice); }
    void setAudioOutputDevice(std::string value) { setText(&Texts::audioOutputDevice, std::move(value)); }
    std::string interface() const { return text(&Texts::interface); }
    void setInterface(std::string value) { setText(&Texts::interface, std::move(value)); }

    std::string playbackSampleRateString() const { return text(&Texts::playbackSampleRateString); }
    void setPlaybackSampleRateString(std::string value) { setText(&Texts::playbackSampleRateString, std::move(value)); }
    int32_t playbackSampleRateInt() const { return numbers.playbackSampleRateInt.load(); }
    void setPlaybackSampleRateInt(int32_t value) { numbers.playbackSampleRateInt.store(value); }
    std::string captureSampleRateString() const { return text(&Texts::captureSampleRateString); }
    void setCaptureSampleRateString(std::string value) { setText(&Texts::captureSampleRateString, std::move(value)); }
    int32_t captureSampleRateInt() const { return numbers.captureSampleRateInt.load(); }
    void setCaptureSampleRateInt(int32_t value) { numbers.captureSampleRateInt.store(value); }

    int32_t udpPort() const { return numbers.udpPort.load(); }
    void setUdpPort(int32_t value) { numbers.udpPort.store(value); }
    bool startAtLogin() const { return switches.startAtLogin.load(); }
    void setStartAtLogin(bool value) { switches.startAtLogin.store(value); }
    bool exclusiveAccess() const { return switches.exclusiveAccess.load(); }
    void setExclusiveAccess(bool value) { switches.exclusiveAccess.store(value); }
    bool atomicClock() const { return switches.atomicClock.load(); }
    void setAtomicClock(bool value) { switches.atomicClock.store(value); }
    bool showInDock() const { return switches.showInDock.load(); }
    void setShowInDock(bool value) { switches.showInDock.store(value); }
    int32_t encoderBitRate() const { return numbers.encoderBitRate.load(); }
    void setEncoderBitRate(int32_t value) { numbers.encoderBitRate.store(value); }

    // ---- Monitoring schedule -----------------------------------------------
    // Slots in archive order: Sunday to Saturday, start before stop.
    enum ScheduleSlot : size_t {
        SundayStart, SundayStop, MondayStart, MondayStop, TuesdayStart, TuesdayStop,
        WednesdayStart, WednesdayStop, ThursdayStart, ThursdayStop, FridayStart, FridayStop,
        SaturdayStart, SaturdayStop, ScheduleSlotCount
    };
    // Days Sunday (0) to Saturday (6).
    static constexpr size_t kDayCount = 7;

    platform::Date sundayStartTime() const { return scheduleTime(SundayStart); }
    void setSundayStartTime(platform::Date value) { setScheduleTime(SundayStart, value); }
    platform::Date sundayStopTime() const { return scheduleTime(SundayStop); }
    void setSundayStopTime(platform::Date value) { setScheduleTime(SundayStop, value); }
    platform::Date mondayStartTime() const { return scheduleTime(MondayStart); }
    void setMondayStartTime(platform::Date value) { setScheduleTime(MondayStart, value); }
    platform::Date mondayStopTime() const { return scheduleTime(MondayStop); }
    void setMondayStopTime(platform::Date value) { setScheduleTime(MondayStop, value); }
    platform::Date tuesdayStartTime() const { return scheduleTime(TuesdayStart); }
    void setTuesdayStartTime(platform::Date value) { setScheduleTime(TuesdayStart, value); }
    platform::Date tuesdayStopTime() const { return scheduleTime(TuesdayStop); }
    void setTuesdayStopTime(platform::Date value) { setScheduleTime(TuesdayStop, value); }
    platform::Date wednesdayStartTime() const { return scheduleTime(WednesdayStart); }
    void setWednesdayStartTime(platform::Date value) { setScheduleTime(WednesdayStart, value); }
    platform::Date wednesdayStopTime() const { return scheduleTime(WednesdayStop); }
    void setWednesdayStopTime(platform::Date value) { setScheduleTime(WednesdayStop, value); }
    platform::Date thursdayStartTime() const { return scheduleTime(ThursdayStart); }
    void setThursdayStartTime(platform::Date value) { setScheduleTime(ThursdayStart, value); }
    platform::Date thursdayStopTime() const { return scheduleTime(ThursdayStop); }
    void setThursdayStopTime(platform::Date value) { setScheduleTime(ThursdayStop, value); }
    platform::Date fridayStartTime() const { return scheduleTime(FridayStart); }
    void setFridayStartTime(platform::Date value) { setScheduleTime(FridayStart, value); }
    platform::Date fridayStopTime() const { return scheduleTime(FridayStop); }
    void setFridayStopTime(platform::Date value) { setScheduleTime(FridayStop, value); }
    platform::Date saturdayStartTime() const { return scheduleTime(SaturdayStart); }
    void setSaturdayStartTime(platform::Date value) { setScheduleTime(SaturdayStart, value); }
    platform::Date saturdayStopTime() const { return scheduleTime(SaturdayStop); }
    void setSaturdayStopTime(platform::Date value) { setScheduleTime(SaturdayStop, value); }
    // The same fields by slot, for code that walks the week.
    platform::Date scheduleTime(ScheduleSlot slot) const;
    void setScheduleTime(ScheduleSlot slot, platform::Date value);

    bool sundayBlackout() const { return blackout(0); }
    void setSundayBlackout(bool value) { setBlackout(0, value); }
    bool mondayBlackout() const { return blackout(1); }
    void setMondayBlackout(bool value) { setBlackout(1, value); }
    bool tuesdayBlackout() const { return blackout(2); }
    void setTuesdayBlackout(bool value) { setBlackout(2, value); }
    bool wednesdayBlackout() const { return blackout(3); }
    void setWednesdayBlackout(bool value) { setBlackout(3, value); }
    bool thursdayBlackout() const { return blackout(4); }
    void setThursdayBlackout(bool value) { setBlackout(4, value); }
    bool fridayBlackout() const { return blackout(5); }
    void setFridayBlackout(bool value) { setBlackout(5, value); }
    bool saturdayBlackout() const { return blackout(6); }
    void setSaturdayBlackout(bool value) { setBlackout(6, value); }
    // The same flags by day, Sunday (0) to Saturday (6).
    bool blackout(size_t day) const { return switches.blackout.at(day).load(); }
    void setBlackout(size_t day, bool value) { switches.blackout.at(day).store(value); }

    // ---- Halvek services ---------------------------------------------------
    // Whether AES-256-GCM can be used: set by init, never stored.
    bool encryptionIsAvailable() const { return switches.encryptionIsAvailable.load(); }
    void setEncryptionIsAvailable(bool value) { switches.encryptionIsAvailable.store(value); }
    bool enableOnlineBackup() const { return switches.enableOnlineBackup.load(); }
    void setEnableOnlineBackup(bool value) { switches.enableOnlineBackup.store(value); }
    bool enableMonitoring() const { return switches.enableMonitoring.load(); }
    void setEnableMonitoring(bool value) { switches.enableMonitoring.store(value); }

    // Which alert text the Halvek page edits: 0 lost, 1 error, 2 recovered.
    int32_t halvekTextType() const { return numbers.halvekTextType.load(); }
    void setHalvekTextType(int32_t value) { numbers.halvekTextType.store(value); }
    int32_t halvekRepeat() const { return numbers.halvekRepeat.load(); }
    void setHalvekRepeat(int32_t value) { numbers.halvekRepeat.store(value); }
    int32_t halvekRepeatTimes() const { return numbers.halvekRepeatTimes.load(); }
    void setHalvekRepeatTimes(int32_t value) { numbers.halvekRepeatTimes.store(value); }

    std::string halvekSubjectLost() const { return text(&Texts::halvekSubjectLost); }
    void setHalvekSubjectLost(std::string value) { setText(&Texts::halvekSubjectLost, std::move(value)); }
    std::string halvekContentLost() const { return text(&Texts::halvekContentLost); }
    void setHalvekContentLost(std::string value) { setText(&Texts::halvekContentLost, std::move(value)); }
    std::string halvekSubjectError() const { return text(&Texts::halvekSubjectError); }
    void setHalvekSubjectError(std::string value) { setText(&Texts::halvekSubjectError, std::move(value)); }
    std::string halvekContentError() const { return text(&Texts::halvekContentError); }
    void setHalvekContentError(std::string value) { setText(&Texts::halvekContentError, std::move(value)); }
    std::string halvekSubjectRecovered() const { return text(&Texts::halvekSubjectRecovered); }
    void setHalvekSubjectRecovered(std::string value) { setText(&Texts::halvekSubjectRecovered, std::move(value)); }
    std::string halvekContentRecovered() const { return text(&Texts::halvekContentRecovered); }
    void setHalvekContentRecovered(std::string value) { setText(&Texts::halvekContentRecovered, std::move(value)); }

    // What the Halvek page's "Default" button puts back: set by init (localised),
    // never stored.
    std::string defaultHalvekSubjectLost() const { return text(&Texts::defaultHalvekSubjectLost); }
    void setDefaultHalvekSubjectLost(std::string value) { setText(&Texts::defaultHalvekSubjectLost, std::move(value)); }
    std::string defaultHalvekContentLost() const { return text(&Texts::defaultHalvekContentLost); }
    void setDefaultHalvekContentLost(std::string value) { setText(&Texts::defaultHalvekContentLost, std::move(value)); }
    std::string defaultHalvekSubjectError() const { return text(&Texts::defaultHalvekSubjectError); }
    void setDefaultHalvekSubjectError(std::string value) { setText(&Texts::defaultHalvekSubjectError, std::move(value)); }
    std::string defaultHalvekContentError() const { return text(&Texts::defaultHalvekContentError); }
    void setDefaultHalvekContentError(std::string value) { setText(&Texts::defaultHalvekContentError, std::move(value)); }
    std::string defaultHalvekSubjectRecovered() const { return text(&Texts::defaultHalvekSubjectRecovered); }
    void setDefaultHalvekSubjectRecovered(std::string value) { setText(&Texts::defaultHalvekSubjectRecovered, std::move(value)); }
    std::string defaultHalvekContentRecovered() const { return text(&Texts::defaultHalvekContentRecovered); }
    void setDefaultHalvekContentRecovered(std::string value) { setText(&Texts::defaultHalvekContentRecovered, std::move(value)); }

    // The recipient lists, by shared reference: change them in place. Setting
    // nullptr stores a new empty list.
    std::shared_ptr<SharedTextList> emailArray() const { return list(&Lists::emailArray); }
    void setEmailArray(std::shared_ptr<SharedTextList> value) { setList(&Lists::emailArray, std::move(value)); }
    std::shared_ptr<SharedTextList> phoneArray() const { return list(&Lists::phoneArray); }
    void setPhoneArray(std::shared_ptr<SharedTextList> value) { setList(&Lists::phoneArray, std::move(value)); }

private:
    struct Texts {
        std::string ourName;
        std::string audioInputDevice;
        std::string audioOutputDevice;
        std::string interface;
        std::string playbackSampleRateString;
        std::string captureSampleRateString;
        std::string halvekSubjectLost;
        std::string halvekContentLost;
        std::string halvekSubjectError;
        std::string halvekContentError;
        std::string halvekSubjectRecovered;
        std::string halvekContentRecovered;
        std::string defaultHalvekSubjectLost;
        std::string defaultHalvekContentLost;
        std::string defaultHalvekSubjectError;
        std::string defaultHalvekContentError;
        std::string defaultHalvekSubjectRecovered;
        std::string defaultHalvekContentRecovered;
    };
    struct Lists {
        std::shared_ptr<SharedTextList> emailArray;
        std::shared_ptr<SharedTextList> phoneArray;
    };
    struct Numbers {
        std::atomic<int32_t> playbackSampleRateInt{48000};
        std::atomic<int32_t> captureSampleRateInt{48000};
        std::atomic<int32_t> udpPort{kDefaultUdpPort};
        std::atomic<int32_t> encoderBitRate{0};
        std::atomic<int32_t> halvekTextType{0};
        std::atomic<int32_t> halvekRepeat{0};
        std::atomic<int32_t> halvekRepeatTimes{1};
    };
    struct Switches {
        std::atomic<bool> startAtLogin{false};
        std::atomic<bool> exclusiveAccess{false};
        std::atomic<bool> atomicClock{false};
        std::atomic<bool> showInDock{false};
        std::atomic<bool> encryptionIsAvailable{false};
        std::atomic<bool> enableOnlineBackup{true};
        std::atomic<bool> enableMonitoring{false};
        std::array<std::atomic<bool>, kDayCount> blackout{};
    };

    std::string text(std::string Texts::*field) const;
    void setText(std::string Texts::*field, std::string value);
    std::shared_ptr<SharedTextList> list(std::shared_ptr<SharedTextList> Lists::*field) const;
    void setList(std::shared_ptr<SharedTextList> Lists::*field, std::shared_ptr<SharedTextList> value);

    mutable std::mutex mutex;   // guards texts, lists and schedule
    Texts texts;
    Lists lists;
    std::array<platform::Date, ScheduleSlotCount> schedule;
    Numbers numbers;
    Switches switches;
};

} // namespace sorvel
