#pragma once

// Shared pieces of the shell tests: the QApplication main (offscreen), fakes
// of the engine, tables, services, alerts, login items and audio system, and a
// harness that builds an application delegate on a temporary defaults file.
// Included once per test executable.

#include "engine/Preferences.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"
#include "shell/AboutWindowController.h"
#include "shell/AlertPresenter.h"
#include "shell/AppDelegate.h"
#include "shell/AudioDeviceQuery.h"
#include "shell/EngineControl.h"
#include "shell/HalvekServices.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/LoginItems.h"
#include "shell/MicrophoneAuthorization.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/ZRSApplication.h"

#include "support/FakeClock.h"
#include "support/TempDir.h"

#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Defined here without `inline`, so a second source file of the same executable that included this
// header would fail to link. Setup runs in a fixed order: screen file, environment variable,
// application object, tests.
int main(int argc, char** argv)
{
    // A screen of a common desktop size (the offscreen default is 800 x 800),
    // so that the table views fit at their first sizes and can grow.
    const sorvel::test::TempDir platformFolder;
    const std::string platformConfig = platformFolder.file("offscreen.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Qt reads it. The folder is a local of main and outlives the application.
    std::ofstream(platformConfig) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                                      "height": 1200, "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]})";
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // has to be set before that; set later it would have no effect.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(platformConfig));
    sorvel::ZRSApplication application(argc, argv);
    // Tests open and close windows in turn. With Qt's default, closing the last one would ask the
    // application to quit and could cut short an event loop a later step relies on.
    application.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace sorvel::test {

// Records every engine call, with the "Preferences" stored at that moment, so
// tests see that the shell saved before it told the engine.
class FakeEngine final : public EngineControl {
public:
    explicit FakeEngine(platform::UserDefaults& defaults) : defaults(defaults) {}

    // One logged call. `argument` stays empty for calls without a loggable value, and `stored` is
    // null when nothing was saved under "Preferences" yet.
    struct Call {
        std::string name;
        std::string argument;
        std::shared_ptr<Preferences> stored;   // "Preferences" at the time of the call
    };
    std::vector<Call> calls;
    // Levels a test sets for the capture channels; the next read hands them out and resets them to
    // zero.
    float capturePeaks[kPeakChannelCount] = {};
    // Capture reads are counted here and not put in `calls`, so repeated meter polling doesn't
    // clutter the call log.
    int captureReads = 0;

    // Flattens the log to strings for simple comparison: a call with an argument becomes
    // "enableMagic(true)", one without stays "remotesHaveChanged". The stored preferences are left
    // out; use `calls` to check those.
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& call : calls)
            result.push_back(call.argument.empty() ? call.name : call.name + "(" + call.argument + ")");
        return result;
    }
    void clear() { calls.clear(); }

    void mainConfigWasRestored() override { record("mainConfigWasRestored"); }
    void encoderBitRateHasChanged(int32_t value) override { record("encoderBitRateHasChanged", std::to_string(value)); }
    void atomicClockHasChanged(bool on) override { record("atomicClockHasChanged", on ? "true" : "false"); }
    void mainConfigHasChanged(bool reload) override { record("mainConfigHasChanged", reload ? "true" : "false"); }
    void audioConfigHasChanged() override { record("audioConfigHasChanged"); }
    void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>&, float* peaks) override
    {
        record("getMaxSignalsForSource");
        // Only the first channel is written. The other entries keep whatever the caller had in the
        // array, so the caller must initialise it.
        peaks[0] = 0.5f;
    }
    // Reads and clears in one pass, like a peak meter: with capturePeaks[3] at 0.8 the first read
    // returns 0.8 and the second returns 0. The caller's array must hold kPeakChannelCount floats.
    void getMaxSignalsForCapture(float* peaks) override
    {
        ++captureReads;
        for (int i = 0; i < kPeakChannelCount; ++i) {
            peaks[i] = capturePeaks[i];
            capturePeaks[i] = 0;
        }
    }
    void sourceMatrixChanged(const std::shared_ptr<IncomingSource>&) override { record("sourceMatrixChanged"); }
    void remotesHaveChanged() override { record("remotesHaveChanged"); }
    void labelsHaveChanged() override { record("labelsHaveChanged"); }
    void incomingConfigHasChanged() override { record("incomingConfigHasChanged"); }
    void destinationMaskChanged(const std::shared_ptr<OutgoingDestination>&) override
    {
        record("destinationMaskChanged");
    }
    void outgoingConfigHasChanged() override { record("outgoingConfigHasChanged"); }
    void enableMagic(bool on) override { record("enableMagic", on ? "true" : "false"); }
    void setIncomingGuidSelected(const std::optional<std::string>& guid) override
    {
        // No selection is logged as "none", which keeps it apart from an empty guid; the latter
        // gives an empty argument and a bare name in names().
        record("setIncomingGuidSelected", guid.value_or("none"));
    }
    void shutdownAudioHandler() override { record("shutdownAudioHandler"); }

private:
    // Decodes the saved archive at the moment of the call, before appending the entry. If the
    // shell notified first and saved second, the entry would hold the old preferences, or null,
    // and a test comparing them would fail.
    void record(std::string name, std::string argument = {})
    {
        std::shared_ptr<Preferences> stored;
        if (const auto archive = defaults.dataForKey("Preferences"))
            stored = platform::unarchiveRecord<Preferences>(*archive);
        calls.push_back({std::move(name), std::move(argument), std::move(stored)});
    }

    // Must be the same object the delegate saves to, and must outlive this engine.
    platform::UserDefaults& defaults;
};

// The three table controllers, recording what the shell asks and holding the
// archives their exports hand out.
class FakeTables final : public IncomingTableControl, public OutgoingTableControl, public RemoteTableControl {
public:
    std::vector<std::string> calls;
    int incomingChannelLimit = -1;
    int outgoingChannelLimit = -1;
    size_t incomingRemoteCount = 0;
    size_t outgoingRemoteCount = 0;
    std::map<std::string, platform::Bytes> lists;   // export contents, by configuration key
    // Tells three cases apart: no entry means the import was never called, an empty optional means
    // it was called without an archive, and a value is the archive passed in.
    std::map<std::string, std::optional<platform::Bytes>> imported;
    std::vector<float> outgoingPeaks;

    void initializeController_withDelegate_withRemoteList(TableChangeProtocol&, const RemoteList& r) override
    {
        calls.push_back("initialize(" + std::to_string(r.size()) + ")");
    }
    void updateRemoteList(const RemoteList&) override {}
    void setChannelLimit(int32_t) override {}
    void reloadColumnState() override { calls.push_back("reloadColumnState"); }
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& guid, uint64_t mask, bool) override
    {
        calls.push_back("activity(" + guid + "," + std::to_string(mask) + ")");
    }
    void remoteLabels_withData(const std::string& stream, const std::vector<uint8_t>&) override
    {
        calls.push_back("labels(" + stream + ")");
    }
    void audioBufferInEffect_withMilliseconds(const std::string& guid, double milliseconds) override
    {
        // The cast drops the fraction, so 20.7 milliseconds is logged as 20.
        calls.push_back("buffer(" + guid + "," + std::to_string(static_cast<int>(milliseconds)) + ")");
    }
    void updateSignalMeters() override { calls.push_back("incomingMeters"); }
    void reportSelectedRemote() override { calls.push_back("reportSelectedRemote"); }
    void hideSliderBox() override { calls.push_back("hideSliderBox"); }
    // A key the test has not filled yields empty bytes, because operator[] inserts a default
    // entry.
    platform::Bytes getSourcesForExport() override { return lists["Sources"]; }
    void importSources(const std::optional<platform::Bytes>& a) override { imported["Sources"] = a; }
    // Copies 64 floats whatever the caller has, so the array passed in must be at least that long.
    void updateSignalMeters(const float* peaks) override { outgoingPeaks.assign(peaks, peaks + 64); }
    platform::Bytes getDestinationsForExport() override { return lists["Destinations"]; }
    platform::Bytes getChannelDescriptionsForExport() override { return lists["ChannelDescriptions"]; }
    void importDestinations_withDescriptions(const std::optional<platform::Bytes>& d,
                                             const std::optional<platform::Bytes>& c) override
    {
        imported["Destinations"] = d;
        imported["ChannelDescriptions"] = c;
    }
    void initializeController_withDelegate(TableChangeProtocol&) override { calls.push_back("initializeRemotes"); }
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& s, bool, int32_t status, double) override
    {
        calls.push_back("status(" + s + "," + std::to_string(status) + ")");
    }
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& s, bool, int32_t, int32_t, int32_t, int32_t, double) override
    {
        calls.push_back("statistics(" + s + ")");
    }
    void reloadTable() override { calls.push_back("reloadTable"); }
    platform::Bytes getRemotesForExport() override { return lists["Remotes"]; }
    void importRemotes(const std::optional<platform::Bytes>& a) override { imported["Remotes"] = a; }
};


// Keeps the dictionaries handed over for backup and the status codes sent to the monitor, in call
// order. The operations with empty bodies leave no trace.
class FakeServices final : public HalvekServices {
public:
    std::vector<ConfigurationDictionary> uploads;
    std::vector<int32_t> monitorStatuses;
    int pendingShown = 0;

    void halvekBackupToCloud(const ConfigurationDictionary& d) override { uploads.push_back(d); }
    void sendStatusToMonitor(int32_t status) override { monitorStatuses.push_back(status); }
    void importConfigFromCloud() override {}
    void doCheckPortForwarding() override {}
    void fillPrefInformation(const Preferences&) override {}
    void setHalvekTextByType() override {}
    void setHalvekEnableDisables() override {}
    // Counts calls with either flag value, so showing and hiding both add one.
    void showBackupPending(bool) override { ++pendingShown; }
};

// Answers alerts from a script: modal alerts return the next scripted button;
// sheets are kept until the test ends them.
class FakeAlerts final : public AlertPresenter {
public:
    // Button numbers taken from the front, one per modal alert; queue them before the action that
    // raises the alerts.
    std::deque<int> modalAnswers;
    std::vector<Alert> shown;
    std::vector<std::function<void(int)>> openSheets;

    int runModal(const Alert& alert) override
    {
        shown.push_back(alert);
        // With no answer left the call returns -1 at once, where a real modal alert would wait for
        // a user and hang the test. The alert is already in `shown` by then.
        if (modalAnswers.empty())
            return -1;
        const int answer = modalAnswers.front();
        modalAnswers.pop_front();
        return answer;
    }
    void beginSheet(QWidget*, const Alert& alert, std::function<void(int)> completion) override
    {
        shown.push_back(alert);
        openSheets.push_back(std::move(completion));
    }
    // Ends the oldest open sheet with the given button. At least one sheet must be open, since
    // front() on an empty vector is undefined.
    void endSheet(int button)
    {
        auto completion = std::move(openSheets.front());
        // The entry is removed before the completion runs, because the completion may open another
        // sheet. That would append to this vector, and the new sheet must not be the one erased.
        openSheets.erase(openSheets.begin());
        completion(button);
    }
};

class FakeLoginItems final : public LoginItems {
public:
    int items = 0;   // how many entries name this application
    int toggles = 0;
    bool isLaunchAtStartup() override { return items > 0; }
    void toggleLaunchAtStartup() override
    {
        ++toggles;
        // Turning off removes all entries at once, so 2 becomes 0; turning on from 0 adds exactly
        // one.
        items = items > 0 ? 0 : 1;
    }
};

// An audio system with scripted devices and failures.
class FakeAudioDevices final : public AudioDeviceQuery {
public:
    // Each number in the stream lists stands for one stream and gives its channels: {2, 6} is two
    // streams with eight channels in total.
    struct Device {
        std::string uid;
        std::string name;
        std::vector<uint32_t> inputStreams;
        std::vector<uint32_t> outputStreams;
        bool manufacturerFails = false;
        bool rateFails = false;
    };
    std::vector<Device> devices;
    bool deviceListFails = false;

    Status getDeviceCount(uint32_t& count) override
    {
        // Only the count call fails, and `count` is left untouched; getDevices still succeeds.
        if (deviceListFails)
            return -50;
        count = static_cast<uint32_t>(devices.size());
        return 0;
    }
    Status getDevices(std::vector<DeviceID>& ids) override
    {
        ids.clear();
        for (size_t i = 0; i < devices.size(); ++i)
            ids.push_back(static_cast<DeviceID>(i + 2));
        return 0;
    }
    Status getDeviceForUID(const std::string& uid, DeviceID& id) override
    {
        // The first match wins when two devices share a uid. Without a match `id` is left
        // unchanged and -1 is returned.
        for (size_t i = 0; i < devices.size(); ++i)
            if (devices[i].uid == uid) {
                id = static_cast<DeviceID>(i + 2);
                return 0;
            }
        return -1;
    }
    Status getDeviceUID(DeviceID id, std::string& uid) override
    {
        uid = at(id).uid;
        return 0;
    }
    Status getDeviceName(DeviceID id, std::string& name) override
    {
        name = at(id).name;
        return 0;
    }
    Status getDeviceManufacturer(DeviceID id, std::string& manufacturer) override
    {
        manufacturer = "Maker";
        // The name is filled in even when the status reports failure, so code that ignores the
        // status would be seen using "Maker".
        return at(id).manufacturerFails ? -1 : 0;
    }
    Status getStreamCount(DeviceID id, bool input, uint32_t& count) override
    {
        // Returns the number of streams, not channels: {2, 6} gives 2.
        count = static_cast<uint32_t>((input ? at(id).inputStreams : at(id).outputStreams).size());
        return 0;
    }
    Status getStreamConfiguration(DeviceID id, bool input, std::vector<uint32_t>& channels) override
    {
        channels = input ? at(id).inputStreams : at(id).outputStreams;
        return 0;
    }
    Status getNominalSampleRate(DeviceID id, double& rate) override
    {
        rate = 48000;
        // As with the manufacturer, the rate is written even on failure; only the status tells the
        // caller to disregard 48000.
        return at(id).rateFails ? -2 : 0;
    }

private:
    // Undoes the offset of 2. An ID outside the list makes vector::at throw std::out_of_range, so
    // a wrong ID fails the test loudly.
    Device& at(DeviceID id) { return devices.at(id - 2); }
};

// An application delegate on a temporary defaults file with every fake.
struct ShellHarness {
    TempDir directory;
    platform::UserDefaults defaults{directory.file("defaults.plist")};
    FakeClock clock{1000.0};
    FakeAlerts alerts;
    FakeLoginItems loginItems;
    FakeAudioDevices audio;
    FakeTables tables;
    RemoteTableControl* remoteTable = nullptr;   // in place of `tables` for the Remotes table
    IncomingTableControl* incomingTable = nullptr;   // likewise for the Incoming table
    OutgoingTableControl* outgoingTable = nullptr;   // likewise for the Outgoing table
    std::vector<platform::NetworkInterface> networkInterfaces;
    // Null until the delegate asks for its engine, and stays null when makeEngine supplies another
    // one. It dangles once that delegate is destroyed.
    FakeEngine* engine = nullptr;        // owned by the delegate once made
    FakeServices* services = nullptr;    // likewise
    int terminations = 0;
    bool statusItemAvailable = true;
    std::vector<QUrl> openedUrls;
    bool urlHandlerPresent = true;
    // Makes the engine in place of FakeEngine when set.
    std::function<std::unique_ptr<EngineControl>(AudioDelegateProtocol&)> makeEngine;
    // Makes the services in place of FakeServices when set.
    std::function<std::unique_ptr<HalvekServices>(AppDelegate&)> makeServices;
    std::unique_ptr<AppDelegate> delegate;

    ShellHarness() { defaults.setInteger(1, "savedVersion"); }

    // Builds the delegate without starting it, so a test can act between construction and launch.
    // The table pointers are read here and must be set beforehand; networkInterfaces,
    // statusItemAvailable and urlHandlerPresent are read at each callback and can be changed
    // later.
    AppDelegate& make()
    {
        ShellDependencies d;
        d.defaults = &defaults;
        d.clock = &clock;
        d.makeEngine = [this](AudioDelegateProtocol& engineDelegate) -> std::unique_ptr<EngineControl> {
            if (makeEngine)
                return makeEngine(engineDelegate);
            auto made = std::make_unique<FakeEngine>(defaults);
            engine = made.get();
            return made;
        };
        d.makeServices = [this]() -> std::unique_ptr<HalvekServices> {
            // Dereferences `delegate`, which is assigned only after the AppDelegate constructor
            // returns, so a custom factory works only when services are requested after
            // construction.
            if (makeServices)
                return makeServices(*delegate);
            auto made = std::make_unique<FakeServices>();
            services = made.get();
            return made;
        };
        d.audioDevices = &audio;
        d.listNetworkInterfaces = [this] { return networkInterfaces; };
        d.loginItems = &loginItems;
        d.alerts = &alerts;
        d.incomingTable = incomingTable ? incomingTable : &tables;
        d.outgoingTable = outgoingTable ? outgoingTable : &tables;
        d.remoteTable = remoteTable ? remoteTable : &tables;
        d.terminate = [this] { ++terminations; };
        d.statusItemAvailable = [this] { return statusItemAvailable; };
        d.openUrl = [this](const QUrl& url) {
            openedUrls.push_back(url);
            return urlHandlerPresent;
        };
        delegate = std::make_unique<AppDelegate>(std::move(d));
        return *delegate;
    }

    // Runs every start-up step; the engine exists afterwards.
    AppDelegate& launch()
    {
        AppDelegate& app = delegate ? *delegate : make();
        app.applicationDidFinishLaunching();
        // Processes events for up to five seconds, since start-up may finish only after
        // applicationDidFinishLaunching returns. EXPECT does not stop the test, so after a timeout
        // the delegate is still returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return app.initComplete(); }, 5000));
        // Drops the engine calls made during start-up, so a test sees just those its own actions
        // cause. The logs of the tables, services and alerts are kept. The check covers a custom
        // engine, where this pointer is null.
        if (engine)
            engine->clear();
        return app;
    }

    // Decodes what is in the defaults now, independent of what the delegate holds in memory; null
    // when nothing has been saved. Comparing the two shows whether a change was saved.
    std::shared_ptr<Preferences> storedPreferences() const
    {
        const auto archive = defaults.dataForKey("Preferences");
        return archive ? platform::unarchiveRecord<Preferences>(*archive) : nullptr;
    }
};

} // namespace sorvel::test
