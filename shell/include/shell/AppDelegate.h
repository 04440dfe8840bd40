#pragma once

// The application delegate: brings the station up, owns the main window, the
// status (tray) menu, the settings record and the shell's copy of the stored
// remotes, drives the housekeeping and meter timers, and quits. It is the
// engine's delegate (reports to the log pane, alerts, monitoring status and
// tables), the table controllers' delegate (saved edits to the engine), the
// main window's keyboard delegate (Ctrl+O) and the owner of the General
// panel's change rules and of configuration save and restore.
//
// Start-up order: applicationDidFinishLaunching() (window, lists, menu), then
// on the next turn of the main loop deferredLaunchSetup() (geometry, services,
// stored lists, settings), finishInitialization() (capture permission) and
// startSorvelSession() (engine, timers). Until then initComplete() is false:
// settings handlers and saveConfig(false) do nothing and no engine exists.
//
// Thread safety: a QObject of the main thread; everything runs there except
// audioWorkingFine(), which the engine calls from its background queue, and
// audioMessage_withContent(), which may come from any thread: both change the
// monitoring status (atomics) and queue their log line on the main queue.
//
// Ownership: owns the main interface, the status menu and item, the About
// window, the engine and the service clients; the dependencies are borrowed.
// Times are monotonic seconds from the injected clock.

#include "engine/AudioDelegateProtocol.h"
#include "engine/Preferences.h"
#include "shell/AudioDeviceLists.h"
#include "shell/ConfigurationFile.h"
#include "shell/IncomingTableControl.h"
#include "shell/KeyboardHandlerProtocol.h"
#include "shell/MainInterface.h"
#include "shell/NetworkInterfaceTable.h"
#include "shell/ShellDependencies.h"
#include "shell/TableChangeProtocol.h"

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <atomic>
#include <memory>

class QAction;
class QComboBox;
class QMenu;
class QPropertyAnimation;
class QSystemTrayIcon;
class QTimer;

namespace sorvel {

class AboutWindowController;
struct Alert;
class EngineControl;
class HalvekServices;
class SplitView;

class AppDelegate : public QObject,
                    public AudioDelegateProtocol,
                    public TableChangeProtocol,
                    public KeyboardHandlerProtocol {
    Q_OBJECT

public:
    static constexpr double kHousekeepingSeconds = 10.0;
    static constexpr double kMeterSeconds = 0.05;
    static constexpr double kBackupDelaySeconds = 300.0;
    static constexpr double kMonitorIntervalSeconds = 60.0;
    static constexpr int kTrayCheckMilliseconds = 2000;
    static constexpr double kShutdownDeadlineSeconds = 3.0;
    // Where the manual is on the online service.
    static constexpr const char* kManualPath = "/Manuals/Sorvel_Manual-en.pdf";
    // A resize of a table view's window is taken as ended (and its size
    // stored) once no resize has come for this long.
    static constexpr int kLiveResizeEndMilliseconds = 400;
    // After a view switch, and after the window is shown, resizes for this
    // long are the window manager settling the program's own size (its
    // answers to the switch, a changed decoration), never the user's.
    static constexpr int kSettleMilliseconds = 500;

    explicit AppDelegate(ShellDependencies dependencies, QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- Start-up, timers, window and quit ------------------------------------
    void applicationDidFinishLaunching();
    void deferredLaunchSetup();
    void finishInitialization();
    void startSorvelSession();
    // The housekeeping tick (every 10 s): pending online backup, monitoring status.
    void quornbawdb();
    // The level-meter tick (every 0.05 s).
    void updateSignalMeters();
    void showWindow();
    // The user closes the main window: hides it and answers false. Without a
    // tray nothing would be left to reach the station by, so the close is
    // taken as Quit (with its confirmation) instead.
    bool windowShouldClose();
    // Puts the status menu where the user can reach it: on the tray item when
    // the desktop has a tray, otherwise on a menu button in the window's
    // toolbar. Checked at launch and every few seconds after, so a tray that
    // appears later is used and one that goes away is not relied on.
    void placeStatusMenu();
    bool statusMenuInTray() const { return menuInTray; }
    // A second launch or the desktop asked to reopen: shows the window.
    bool applicationShouldHandleReopen();
    // "Quit Sorvel": confirmation, pending backup, engine shut-down, exit.
    void killOurself();
    // A quit request from elsewhere: granted after the confirmation only
    // (otherwise refused, and the confirmation is asked next turn).
    bool applicationShouldTerminate();
    // The last quit step: stop the engine and end the process. Also called by
    // the online backup's result when a quit waited for it. Audio gets
    // kShutdownDeadlineSeconds to stop; an engine that has not stopped by
    // then (a device or audio server call that never returned) is left
    // behind, never called or destroyed again, and the quit goes on.
    void shutdownAndTerminate();
    // The engine was left behind by a quit: the process must end without
    // running its clean-up (the composition root exits at once).
    bool audioAbandoned() const { return engineAbandoned; }

    // ---- Views and saved geometry ----------------------------------------------
    void switchView(QAction* toolbarItem);
    void switchToWindow(int tag);
    QWidget* viewForTag(int tag) const;
    // The window frame (outer frame, before holding it on a screen) to show `view`.
    QRect newFrameForNewContentView_withTag(QWidget* view, int tag) const;
    bool validateToolbarItem(const QAction* toolbarItem) const;
    void splitViewDidResizeSubviews(SplitView* splitView);
    // The end of a resize: stores the window's frame size for the shown table
    // view when the user changed it, that is when the window's size differs
    // from the one the program set and the window manager settled to.
    void windowDidEndLiveResize();
    void resetWindowSizes() override;
    // The duration of view-switch animations (Shift held: 3 s).
    static int switchDurationMilliseconds(bool shiftHeld);

    // ---- Settings (General panel) ----------------------------------------------
    void loadRemotes();
    void loadConfig();
    void fillPrefInformation();
    void saveConfig(bool force);
    void comboBoxWillDismiss(QComboBox* comboBox);
    void inputAudioDeviceChanged(QComboBox* sender);
    void outputAudioDeviceChanged(QComboBox* sender);
    void networkInterfaceChanged(QComboBox* sender);
    void playbackSampleRateChanged(QComboBox* sender);
    void captureSampleRateChanged(QComboBox* sender);
    void nameChanged();
    void portChanged();
    void startAtLoginChanged();
    void atomicClockChanged();
    void exclusiveAccessChanged();
    void encoderBitRateChanged(QComboBox* sender);
    void showInDockChanged();
    void jitterConceal();
    void setDockStatus();
    bool isLaunchAtStartup();
    void toggleLaunchAtStartup();

    // ---- Device and interface lists --------------------------------------------
    void fillAudioDevices();
    void getNetworkStuff();
    static std::string displayDeviceName_withInstance(const std::string& name, int32_t instance);

    // ---- Engine reports ---------------------------------------------------------
    void genericErrorMessage_withContent(const std::string& title, const std::string& content) override;
    void audioMessage_withContent(const std::string& title, const std::string& content) override;
    void audioWorkingFine() override;
    void audioLog(const std::string& line) override;
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid, uint64_t channelMask,
                                                           bool mismatch) override;
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                         int32_t status, double latencyMilliseconds) override;
    void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                   LinkProblem problem) override;
    // Shown beside the port in the General view while the socket fails.
    void udpSocketState_withPort_withProblem(int32_t port, const std::string& problem) override;
    void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson) override;
    void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds) override;
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds) override;

    // ---- Table notifications ----------------------------------------------------
    void incomingConfigHasChanged(const std::shared_ptr<IncomingSource>& source) override;
    void outgoingConfigHasChanged(const std::shared_ptr<OutgoingDestination>& destination) override;
    void remotesHaveChanged(const std::shared_ptr<Remote>& remote) override;
    void labelsHaveChanged() override;
    void incomingGuidSelected(const std::optional<std::string>& guid) override;
    void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source,
                                               float* peaks) override;
    // Marks the online backup pending.
    void setDirtyFlagForHalvek();

    // ---- Configuration file -----------------------------------------------------
    ConfigurationDictionary createSaveDictionary();
    void exportConfig();
    void importConfig();
    // False when the dictionary is refused (one alert says why; nothing changes).
    bool restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        const ConfigurationDictionary& dictionary, bool restoreHardwareConfig, const std::string& currentAudioInputDevice,
        const std::string& currentAudioOutputDevice, const std::string& currentNetworkDevice);
    // The two file steps behind the panels.
    bool saveConfigurationToFile(const std::string& path);
    // Restores the configuration in the file; false (nothing changed, one
    // alert naming the file and the reason) when it cannot be read or checked.
    bool restoreConfigurationFromFile(const std::string& path, bool restoreHardwareConfig);
    // The same with the reading and checking on a worker thread; the result is
    // applied on the main thread, then `done` gets whether it was restored.
    void restoreConfigurationFromFileInBackground(const std::string& path, bool restoreHardwareConfig,
                                                  std::function<void(bool restored)> done = {});

    // ---- About, updates, manual --------------------------------------------------
    void about();
    void checkUpdates();
    void showManual();

    // ---- State (read by the service pages and tests) -----------------------------
    EngineControl* audioHandler() const { return engine.get(); }
    HalvekServices* services() const { return halvekServices.get(); }
    Preferences& userPreference() const { return *preferences; }
    // The record itself, for holders on other threads (a restore replaces
    // it; a holder keeps the one it was given alive).
    std::shared_ptr<Preferences> userPreferenceRecord() const { return preferences; }
    void setUserPreference(std::shared_ptr<Preferences> record);
    const RemoteList& remotes() const { return remoteList; }
    const QStringList& logMessages() const;
    const NetworkInterfaceTable& activeInterfaces() const { return interfaces; }
    const AudioDeviceLists& deviceLists() const { return devices; }
    bool initComplete() const { return initCompleted; }
    bool shouldTerminate() const { return terminateGranted; }
    bool halvekBackupNeeded() const { return backupNeeded; }
    void setHalvekBackupNeeded(bool value) { backupNeeded = value; }
    bool quitAfterHalvekBackup() const { return quitAfterBackup; }
    double lastConfigurationSave() const { return lastSave; }
    double lastHalvekMonitor() const { return lastMonitor.load(); }
    void setLastHalvekMonitor(double value) { lastMonitor.store(value); }
    int32_t monitorStatus() const { return statusForMonitor.load(); }
    int currentViewTag() const { return viewTag; }
    bool automaticallyResizing() const { return resizing; }
    // Whether a resize may still be stored: the window is settling after a
    // switch or show, or a resize has not ended yet.
    bool windowSizeStorePending() const;
    QSize minRemoteSize() const { return minRemote; }
    QSize minIncomingSize() const { return minIncoming; }
    QSize minOutgoingSize() const { return minOutgoing; }

    // ---- Outlets -----------------------------------------------------------------
    const MainInterface& mainInterface() const { return ui; }
    KeyboardHandlerWindow* window() const { return ui.window.get(); }
    QMenu* statusMenu() const { return menu.get(); }
    QSystemTrayIcon* statusItem() const { return trayIcon; }
    QAction* restoreMenu() const { return restoreFileItem; }
    QAction* restoreConfigFromCloudMenu() const { return restoreCloudItem; }
    QAction* checkPortForwardingMenu() const { return portCheckItem; }
    AboutWindowController* aboutWindowController() const { return aboutController.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildStatusMenu();
    void audioDeviceChanged(QComboBox* sender, bool capture);
    void sampleRateChanged(QComboBox* sender, bool capture);
    // Re-reads "Remotes" and hands the list to the Incoming and Outgoing tables.
    void reloadRemotesIntoTables();
    void connectControls();
    void restoreSplitPositions();
    void holdOnScreen(QRect& frame) const;
    // Window decoration and toolbar around the content view.
    QMargins frameMargins() const;
    QSize chromeSize() const;
    QRect clientRectForFrame(const QRect& frame) const;
    void applyResizableState(int tag);
    // Takes the window's size as the program's own and lets the window
    // manager settle it for kSettleMilliseconds.
    void beginSettling();
    // For a table view, once its switch has ended: the decoration of a
    // resizable window may differ from a fixed one's (a resize handle), so
    // the view's frame is computed again with the decoration it now has, so
    // that a stored frame size gives back the same window.
    void fitFrameToDecoration(int tag);
    // Enables every toolbar item but the shown view's.
    void validateToolbarItems();
    void showAlertSheet(const Alert& alert, std::function<void(int)> completion);
    // Applies a checked configuration, or shows why it was refused.
    bool applyCheckedConfiguration(ConfigurationFile::CheckResult result, const std::string& source,
                                   bool restoreHardwareConfig);
    void applyConfiguration(const ConfigurationFile::CheckedConfiguration& configuration, bool restoreHardwareConfig,
                            const std::string& currentAudioInputDevice, const std::string& currentAudioOutputDevice,
                            const std::string& currentNetworkDevice);
    double now() const { return dependencies.clock->now(); }

    ShellDependencies dependencies;
    MainInterface ui;
    std::unique_ptr<QMenu> menu;
    QSystemTrayIcon* trayIcon = nullptr;
    QAction* restoreFileItem = nullptr;
    QAction* restoreCloudItem = nullptr;
    QAction* portCheckItem = nullptr;
    std::unique_ptr<AboutWindowController> aboutController;
    QTimer* housekeepingTimer = nullptr;
    QTimer* meterTimer = nullptr;
    QTimer* liveResizeTimer = nullptr;
    QTimer* settleTimer = nullptr;
    QTimer* trayCheckTimer = nullptr;
    QPointer<QPropertyAnimation> switchAnimation;

    std::unique_ptr<EngineControl> engine;
    std::unique_ptr<HalvekServices> halvekServices;
    std::shared_ptr<Preferences> preferences;
    RemoteList remoteList;
    // Whether the stored "Remotes" decoded at the last loadRemotes; while not,
    // the tables disable nothing for naming a stream the list lacks.
    bool remoteListReadable = true;
    NetworkInterfaceTable interfaces;
    AudioDeviceLists devices;

    bool initCompleted = false;
    bool terminateGranted = false;
    bool backupNeeded = false;
    bool quitAfterBackup = false;
    bool firstAppearance = true;
    bool resizing = false;
    bool menuInTray = false;
    bool engineAbandoned = false;
    double lastSave = 0;
    std::atomic<double> lastMonitor{0};
    std::atomic<int32_t> statusForMonitor{0};
    int viewTag = MainInterface::General;
    // The window's size as the program set it and the window manager
    // settled it; a resize to another size is the user's.
    QSize settledSize;
    QSize minRemote;
    QSize minIncoming;
    QSize minOutgoing;
};

} // namespace sorvel
