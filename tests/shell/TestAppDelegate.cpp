// The application delegate's own rules: start-up order, the housekeeping
// tick (online backup after 300 s, monitoring every 60 s), the meter tick,
// the monitoring status reports, the table notifications, the failure alert,
// quitting, and one instance per user.

#include "ShellTestSupport.h"

#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"
#include "shell/SingleInstance.h"
#include "shell/StatusMenu.h"

#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QToolButton>

namespace sorvel::test {
namespace {

// Runs AppDelegate inside a ShellHarness whose engine, services, tables and alerts record what
// reaches them, and whose clock the tests move by hand. The fixture launches one delegate per
// test; a test then calls its notifications and ticks directly and reads the records. Saves and
// table changes mark a backup as pending and stamp the time, and quornbawdb, the housekeeping
// tick, later decides whether to upload. Tests that need other conditions at launch, such as no
// tray or a stored key, set up a harness of their own first.
class AppDelegateTest : public ::testing::Test {
protected:
    // Sets both switches at each call, so the service a test isn't about has a known state too and
    // doesn't depend on the default preferences.
    void enableServices(bool backup, bool monitoring)
    {
        app->userPreference().setEnableOnlineBackup(backup);
        app->userPreference().setEnableMonitoring(monitoring);
    }

    // Must stay declared before app: members are initialised in the order of declaration, and
    // app's initialiser calls launch() on the harness.
    ShellHarness harness;
    AppDelegate* app = &harness.launch();
};

TEST_F(AppDelegateTest, StartUpWiresTablesLoadsSettingsAndStartsTheEngine)
{
    EXPECT_TRUE(app->initComplete());
    ASSERT_NE(harness.engine, nullptr);
    ASSERT_NE(harness.services, nullptr);
    // Compares only the first three table calls, so later start-up steps may add more. The copy
    // needs at least three recorded calls.
    const std::vector<std::string> wiring(harness.tables.calls.begin(), harness.tables.calls.begin() + 3);
    EXPECT_EQ(wiring, (std::vector<std::string>{"initialize(0)", "initialize(0)", "initializeRemotes"}));
    EXPECT_TRUE(app->window()->isVisible());
}

TEST_F(AppDelegateTest, MicrophoneRefusalShowsTheAlertAndExits)
{
    // Reports Denied at once and drops the callback of requestAccess, so a delegate that asked
    // again and waited would never get an answer.
    class Refusing final : public MicrophoneAuthorization {
    public:
        Status authorizationStatus() override { return Status::Denied; }
        void requestAccess(std::function<void(bool)>) override {}
    } refusing;
    // Lends its defaults, alerts and termination counter to the delegate built by hand below and
    // is never launched itself. It is declared first so that it outlives the delegate, which holds
    // pointers into it.
    ShellHarness denied;
    // A delegate made with the refusing authorisation.
    ShellDependencies d;
    d.defaults = &denied.defaults;
    d.alerts = &denied.alerts;
    d.microphone = &refusing;
    d.makeEngine = [&](AudioDelegateProtocol&) { return std::make_unique<FakeEngine>(denied.defaults); };
    d.terminate = [&] { ++denied.terminations; };
    AppDelegate delegate(std::move(d));
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !denied.alerts.openSheets.empty(); }, 5000));
    EXPECT_EQ(denied.alerts.shown.back().messageText, "Access to Audio Input Devices Denied");
    EXPECT_TRUE(denied.alerts.shown.back().informativeText.endsWith("\n\nSorvel will now exit."));
    // The count is checked straight afterwards, without a wait, so the delegate has to terminate
    // within the handling of the answer.
    denied.alerts.endSheet(0);
    EXPECT_EQ(denied.terminations, 1);
    EXPECT_FALSE(delegate.initComplete());
    // A makeEngine function was supplied, so a null handler shows that the refusal stopped
    // start-up before the delegate had an engine.
    EXPECT_EQ(delegate.audioHandler(), nullptr);
}

TEST_F(AppDelegateTest, BackupWaitsMoreThan300SecondsAfterTheLastSave)
{
    enableServices(true, false);
    app->saveConfig(false);   // stamps the save and marks the backup pending
    const double saved = app->lastConfigurationSave();
    struct Step {
        double secondsAfterSave;
        size_t uploads;
    };
    // Times are counted from the save, not from the step before, and uploads is the running total.
    // At exactly 300 s nothing goes out, at 300.5 s the upload does, and at 700 s the total stays
    // 1 because nothing is pending any more.
    for (const Step step : {Step{10, 0}, Step{300, 0}, Step{300.5, 1}, Step{700, 1}}) {
        harness.clock.set(saved + step.secondsAfterSave);
        app->quornbawdb();
        EXPECT_EQ(harness.services->uploads.size(), step.uploads) << step.secondsAfterSave;
    }
    EXPECT_FALSE(app->halvekBackupNeeded());
    EXPECT_EQ(harness.services->uploads[0].size(), 5u);
}

TEST_F(AppDelegateTest, BackupSwitchedOffKeepsTheChangePending)
{
    enableServices(false, false);
    app->saveConfig(false);
    // 1000 s is well past the 300 s limit, so only the switch holds the upload back. No time
    // passes before the last tick either: the change kept pending goes out as soon as backup is
    // on.
    harness.clock.advance(1000);
    app->quornbawdb();
    EXPECT_TRUE(harness.services->uploads.empty());
    EXPECT_TRUE(app->halvekBackupNeeded());
    enableServices(true, false);
    app->quornbawdb();
    EXPECT_EQ(harness.services->uploads.size(), 1u);
}

TEST_F(AppDelegateTest, LabelChangeMarksPendingWithoutRenewingTheSaveTime)
{
    enableServices(true, false);
    // The 400 s pass before the label change, and the tick follows it at once. If
    // labelsHaveChanged renewed the save time, that tick would see 0 s elapsed and upload nothing.
    harness.clock.advance(400);
    app->labelsHaveChanged();
    app->quornbawdb();
    EXPECT_EQ(harness.services->uploads.size(), 1u);
    EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"labelsHaveChanged"});
}

TEST_F(AppDelegateTest, MonitoringStatusGoesOutEverySixtySecondsAndOnChange)
{
    enableServices(false, true);
    app->quornbawdb();   // the stamp starts at 0: sent at the first tick
    harness.clock.advance(30);
    app->quornbawdb();
    harness.clock.advance(30);
    app->quornbawdb();   // exactly 60 s: not yet
    harness.clock.advance(10);
    app->quornbawdb();
    // Counted from the first tick, the ticks fall at 0, 30, 60 and 70 s. Those at 0 and 70 s send;
    // 60 s isn't more than 60, so that one doesn't.
    EXPECT_EQ(harness.services->monitorStatuses, (std::vector<int32_t>{0, 0}));

    app->audioMessage_withContent("Audio device error", "Capture failed");
    // The text differs but the status stays 1, so this counts as a repeat and not as a change.
    app->audioMessage_withContent("Audio device error", "Capture failed again");
    harness.clock.advance(10);
    app->quornbawdb();   // the change goes out at the next tick
    harness.clock.advance(10);
    app->quornbawdb();   // the repeat does not
    app->audioWorkingFine();
    harness.clock.advance(10);
    app->quornbawdb();
    // The last periodic report went out at 70 s and these ticks fall at 80, 90 and 100 s, too
    // early for the next one. The added 1 and 0 can therefore come only from the changes of
    // status.
    EXPECT_EQ(harness.services->monitorStatuses, (std::vector<int32_t>{0, 0, 1, 0}));
    EXPECT_EQ(app->monitorStatus(), 0);
}

TEST_F(AppDelegateTest, MeterTickReadsCapturePeaksOnlyForTheOutgoingView)
{
    // Uses slot 3 rather than 0, so that a value landing in the wrong place would show.
    harness.engine->capturePeaks[3] = 0.25f;
    app->updateSignalMeters();   // General view: nothing
    EXPECT_EQ(harness.engine->captureReads, 0);
    app->switchToWindow(MainInterface::Outgoing);
    app->updateSignalMeters();
    ASSERT_EQ(harness.tables.outgoingPeaks.size(), 64u);
    EXPECT_EQ(harness.tables.outgoingPeaks[3], 0.25f);
    app->updateSignalMeters();
    EXPECT_EQ(harness.tables.outgoingPeaks[3], 0.0f) << "each read resets the engine's peaks";
    app->switchToWindow(MainInterface::Incoming);
    harness.tables.calls.clear();
    app->updateSignalMeters();
    EXPECT_EQ(harness.tables.calls, std::vector<std::string>{"incomingMeters"});
    // Both reads come from the Outgoing view. The Incoming view has its meters drawn by the tables
    // without reading the capture peaks, which matters because a read also resets them.
    EXPECT_EQ(harness.engine->captureReads, 2);
}

TEST_F(AppDelegateTest, TableNotificationsStampMarkAndCallTheMatchingEngineOperation)
{
    // The shell passes source records through without looking inside them;
    // a non-owning stand-in is enough here.
    int marker = 0;
    // The aliasing constructor joins an empty owner to a raw pointer: source isn't null, yet it
    // owns nothing and will not try to delete the int. The pointer must not be dereferenced as an
    // IncomingSource.
    const std::shared_ptr<IncomingSource> source(std::shared_ptr<void>(), reinterpret_cast<IncomingSource*>(&marker));
    const auto destination = std::make_shared<OutgoingDestination>();
    struct Case {
        const char* what;
        std::function<void()> notify;
        std::vector<std::string> engineCalls;
    };
    // For incoming and outgoing changes the argument selects the engine call: null gives the call
    // named like the notification, a record gives sourceMatrixChanged or destinationMaskChanged.
    // Each case expects exactly one call.
    const std::vector<Case> cases = {
        {"incoming with record", [&] { app->incomingConfigHasChanged(source); }, {"sourceMatrixChanged"}},
        {"incoming without", [&] { app->incomingConfigHasChanged(nullptr); }, {"incomingConfigHasChanged"}},
        {"outgoing with record", [&] { app->outgoingConfigHasChanged(destination); }, {"destinationMaskChanged"}},
        {"outgoing without", [&] { app->outgoingConfigHasChanged(nullptr); }, {"outgoingConfigHasChanged"}},
        {"remotes", [&] { app->remotesHaveChanged(nullptr); }, {"remotesHaveChanged"}},
    };
    for (const Case& c : cases) {
        harness.engine->clear();
        app->setHalvekBackupNeeded(false);
        // Moves time on so that the stamp left by the case before can't equal now(). Without this
        // step a notification that forgot to stamp would still pass from the second case on.
        harness.clock.advance(5);
        c.notify();
        EXPECT_EQ(harness.engine->names(), c.engineCalls) << c.what;
        EXPECT_TRUE(app->halvekBackupNeeded()) << c.what;
        EXPECT_EQ(app->lastConfigurationSave(), harness.clock.now()) << c.what;
    }

    float peaks[64] = {};
    app->getMaxSignalsForSource_withFloatArray(nullptr, peaks);
    EXPECT_EQ(peaks[0], 0.0f) << "no record: the array is left alone";
    // The array held zeros until here, so the 0.5 checked next must have been written during this
    // call.
    app->getMaxSignalsForSource_withFloatArray(source, peaks);
    EXPECT_EQ(peaks[0], 0.5f);
    harness.engine->clear();
    app->incomingGuidSelected(std::string("GUID-1"));
    EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"setIncomingGuidSelected(GUID-1)"});
}

TEST_F(AppDelegateTest, DamagedRemotesKeepThePreviousListAndStillNotify)
{
    std::vector<platform::KeyedArchiver> records;
    // Stores one readable record first, so that there is a list to lose when the data is damaged
    // below.
    records.emplace_back(Remote::kArchiveClassName);
    records.back().encodeString("Peer", "remotestream");
    harness.defaults.setData(platform::archiveRecordArray(records), "Remotes");
    app->remotesHaveChanged(nullptr);
    ASSERT_EQ(app->remotes().size(), 1u);

    // These three bytes don't form an archive. remotesHaveChanged reads the defaults anew, can't
    // use them and keeps the list with "Peer", but the engine must still hear of the change.
    harness.defaults.setData({'n', 'o', 't'}, "Remotes");
    harness.engine->clear();
    app->remotesHaveChanged(nullptr);
    EXPECT_EQ(app->remotes().size(), 1u);
    EXPECT_EQ(app->remotes()[0]->remoteStream(), "Peer");
    EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"remotesHaveChanged"});
}

TEST_F(AppDelegateTest, ReportsAreForwardedToTheirTables)
{
    // Start-up has already recorded table calls. They are dropped because the check below compares
    // the whole list, order included.
    harness.tables.calls.clear();
    app->audioChannelActivity_withChannelMask_withMismatch("S1", 5, false);
    app->remoteLabels_withData("Peer", {'{', '}'});
    app->remoteStatus_withEnabled_withStatus_withLatency("Peer", true, 2, 12.5);
    app->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter("Peer", true, 1,
                                                                                                       2, 3, 4, 0.01);
    EXPECT_EQ(harness.tables.calls,
              (std::vector<std::string>{"activity(S1,5)", "labels(Peer)", "status(Peer,2)", "statistics(Peer)"}));
}

TEST_F(AppDelegateTest, FailureAlertRestartsAudioOnlyOnOk)
{
    // -1 is no button's number, so the alert ends without "OK" and the engine gets no call; 0 is
    // "OK" and restarts audio. Finding exactly one open sheet in the second round also shows that
    // the first one is gone.
    for (const int button : {-1, 0}) {
        harness.engine->clear();
        app->genericErrorMessage_withContent("DNS Failure", "Can't resolve address x for remote stream name y");
        ASSERT_EQ(harness.alerts.openSheets.size(), 1u);
        EXPECT_EQ(harness.alerts.shown.back().messageText, "DNS Failure");
        EXPECT_TRUE(app->logMessages().back().endsWith("Can't resolve address x for remote stream name y\n"));
        harness.alerts.endSheet(button);
        EXPECT_EQ(harness.engine->names(),
                  button == 0 ? std::vector<std::string>{"audioConfigHasChanged"} : std::vector<std::string>{});
    }
}

TEST_F(AppDelegateTest, ClosingTheWindowHidesItAndEverythingRunsOn)
{
    // close() returns false because the window refuses the close event and hides instead, so the
    // same window can be shown again on reopen.
    EXPECT_FALSE(app->window()->close());
    EXPECT_FALSE(app->window()->isVisible());
    EXPECT_TRUE(app->applicationShouldHandleReopen());
    EXPECT_TRUE(app->window()->isVisible());
    EXPECT_EQ(harness.terminations, 0);
}

TEST_F(AppDelegateTest, AMinimisedWindowIsRestoredByEveryWayBackToIt)
{
    // The default: a tray exists and the window has no taskbar entry, so
    // nothing but these paths can bring a minimised window back.
    ASSERT_TRUE(app->statusMenuInTray());
    ASSERT_FALSE(app->window()->isShownInTaskbar());
    // The process id keeps test runs that overlap from claiming the same instance name.
    SingleInstance running(QStringLiteral("sorvel-restore-test-%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(running.becomePrimary());
    // Gives the second launch the same way back as a reopen. Passing app as the context object
    // ends the connection if the delegate goes first.
    QObject::connect(&running, &SingleInstance::showRequested, app, [this] { app->applicationShouldHandleReopen(); });

    QAction* settings = StatusMenu::action(*app->statusMenu(), "showWindow");
    const std::vector<std::pair<const char*, std::function<void()>>> paths = {
        {"tray menu", [&] { settings->trigger(); }},
        // A click on the tray item opens the same menu; "Settings..." in it.
        {"tray click",
         [&] {
             emit app->statusItem()->activated(QSystemTrayIcon::Trigger);
             // A failed ASSERT in this lambda leaves only the lambda. The checks after restore()
             // still run and report the window's state for this path.
             ASSERT_TRUE(QTest::qWaitFor([&] { return app->statusMenu()->isVisible(); }, 5000));
             settings->trigger();
             app->statusMenu()->hide();
         }},
        {"second launch",
         [&] {
             SingleInstance second(QStringLiteral("sorvel-restore-test-%1").arg(QCoreApplication::applicationPid()));
             // The name is already held by running, so this attempt fails, and the failed attempt
             // itself sends the request to show the window. The request arrives through the event
             // loop, hence the wait on the next line.
             ASSERT_FALSE(second.becomePrimary());
             ASSERT_TRUE(QTest::qWaitFor([&] { return !app->window()->isMinimized(); }, 5000));
         }},
    };
    for (const auto& [name, restore] : paths) {
        // Maximised before it is minimised, so that a restore which simply showed the window at
        // normal size would fail the isMaximized check below.
        app->window()->showMaximized();
        app->window()->showMinimized();
        ASSERT_TRUE(app->window()->isMinimized()) << name;
        restore();
        EXPECT_FALSE(app->window()->isMinimized()) << name;
        EXPECT_TRUE(app->window()->isVisible()) << name;
        EXPECT_TRUE(app->window()->isMaximized()) << name << ": back as it was before";
        app->window()->showNormal();
    }
}

TEST_F(AppDelegateTest, QuitAsksFirstAndCancelLeavesEverythingRunning)
{
    // Answers for modal alerts are set before the call, because killOurself doesn't return until
    // its question has been answered.
    harness.alerts.modalAnswers = {0};   // "Cancel"
    app->killOurself();
    EXPECT_EQ(harness.alerts.shown.back().messageText, "Exit Sorvel");
    EXPECT_EQ(harness.alerts.shown.back().buttons, (QStringList{"Cancel", "OK"}));
    EXPECT_EQ(harness.terminations, 0);
    // The list isn't cleared first, so this also relies on start-up leaving no recorded engine
    // call.
    EXPECT_TRUE(harness.engine->calls.empty());

    harness.alerts.modalAnswers = {1};   // "OK"
    app->killOurself();
    EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"shutdownAudioHandler"});
    EXPECT_EQ(harness.terminations, 1);
    EXPECT_TRUE(app->shouldTerminate());
}

TEST_F(AppDelegateTest, QuitWithAPendingBackupUploadsFirstWhenItCan)
{
    enableServices(true, false);
    app->saveConfig(false);
    harness.alerts.modalAnswers = {1};
    app->killOurself();   // no account key: quits at once
    EXPECT_EQ(harness.terminations, 1);
    EXPECT_TRUE(harness.services->uploads.empty());

    // The first delegate has already quit, so the case with a key needs a fresh harness. The key
    // is stored before launch() so that it is there from the delegate's start.
    ShellHarness second;
    second.defaults.setString("ACCOUNT-KEY", "halvekBackupKey");
    AppDelegate& other = second.launch();
    other.userPreference().setEnableOnlineBackup(true);
    other.saveConfig(false);
    second.alerts.modalAnswers = {1};
    other.killOurself();
    // The clock hasn't moved since the save, so the upload made on quitting doesn't wait out the
    // 300 s that the housekeeping tick asks for.
    EXPECT_EQ(second.services->uploads.size(), 1u);
    // The quit is now on hold: the upload has been sent and this flag is set, but termination
    // comes only with the shutdownAndTerminate call below.
    EXPECT_TRUE(other.quitAfterHalvekBackup());
    EXPECT_EQ(second.terminations, 0) << "waits for the upload's result";
    other.shutdownAndTerminate();   // the result arrived, success or not
    EXPECT_EQ(second.terminations, 1);
}

TEST_F(AppDelegateTest, QuitRequestFromElsewhereIsRefusedAndAskedNextTurn)
{
    harness.alerts.modalAnswers = {0};
    // The request is refused at once and the question is only queued, so no alert has been shown
    // until the event loop runs. The prepared answer 0, "Cancel", then leaves the termination
    // count at 0.
    EXPECT_FALSE(app->applicationShouldTerminate());
    EXPECT_TRUE(harness.alerts.shown.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !harness.alerts.shown.empty(); }, 5000));
    EXPECT_EQ(harness.alerts.shown.back().messageText, "Exit Sorvel");
    EXPECT_EQ(harness.terminations, 0);
}

// Every command of the status menu, as the tray and the window offer it.
const char* const kStatusCommands[] = {"about",        "showWindow",   "showManual",
                                       "exportConfig", "importConfig", "importConfigFromCloud",
                                       "checkUpdates", "doCheckPortForwarding", "killOurself"};

TEST(StatusMenuPlacementTest, WithoutATrayTheMenuIsInTheWindowUntilATrayAppears)
{
    ShellHarness harness;
    // Must be set before launch(), which decides where the menu goes. The fixture launches as it
    // is constructed, so this test can't use it.
    harness.statusItemAvailable = false;
    AppDelegate& app = harness.launch();
    const MainInterface& ui = app.mainInterface();
    ASSERT_NE(ui.statusMenuButton, nullptr);
    EXPECT_FALSE(app.statusMenuInTray());
    // The toolbar lays its items out on a later turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui.statusMenuButton->isVisible(); }, 5000));
    EXPECT_FALSE(app.statusItem()->isVisible());
    QMenu* windowMenu = ui.statusMenuButton->menu();
    // The window's button and the tray share one QMenu object, so a command added to the menu
    // appears in both places.
    ASSERT_EQ(windowMenu, app.statusMenu());
    for (const char* command : kStatusCommands) {
        QAction* action = StatusMenu::action(*windowMenu, command);
        ASSERT_NE(action, nullptr) << command;
        EXPECT_TRUE(windowMenu->actions().contains(action) && action->isEnabled()) << command;
    }
    // The window's menu runs the same commands as the tray's.
    StatusMenu::action(*windowMenu, "about")->trigger();
    EXPECT_NE(app.aboutWindowController(), nullptr);
    harness.alerts.modalAnswers = {0};
    StatusMenu::action(*windowMenu, "killOurself")->trigger();
    EXPECT_EQ(harness.alerts.shown.back().messageText, "Exit Sorvel");

    // A tray that starts later takes the menu; the window gives its button up.
    harness.statusItemAvailable = true;
    // The delegate looks for a tray at intervals of kTrayCheckMilliseconds. Three intervals leave
    // room for a check that has just passed and for a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.statusMenuInTray(); }, 3 * AppDelegate::kTrayCheckMilliseconds));
    EXPECT_TRUE(app.statusItem()->isVisible());
    EXPECT_EQ(app.statusItem()->contextMenu(), app.statusMenu());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ui.statusMenuButton->isVisible(); }, 5000));

    // The tray goes away while the window is hidden: the window comes back
    // with its menu.
    app.window()->close();
    // With a tray present, closing only hides the window. This is the state in which losing the
    // tray would leave the user no way back.
    ASSERT_FALSE(app.window()->isVisible());
    harness.statusItemAvailable = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.statusMenuInTray(); }, 3 * AppDelegate::kTrayCheckMilliseconds));
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui.statusMenuButton->isVisible(); }, 5000));
    // With a tray the window has no taskbar entry; without one it needs the entry, or a minimised
    // window could not be reached.
    EXPECT_TRUE(app.window()->isShownInTaskbar());
    EXPECT_EQ(harness.terminations, 0);
}

TEST(StatusMenuPlacementTest, ClosingTheWindowWithoutATrayAsksToQuit)
{
    struct Case {
        int answer;
        int terminations;
    };
    // Answer 0 is "Cancel" and 1 is "OK". The harness only counts terminations and the process
    // goes on, so the window can be checked after "OK" as well, and it must still be visible.
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
        ShellHarness harness;
        harness.statusItemAvailable = false;
        AppDelegate& app = harness.launch();
        harness.alerts.modalAnswers = {c.answer};
        EXPECT_FALSE(app.window()->close());
        // close() is refused first and the question may follow on a later turn of the event loop,
        // so the test waits for the alert before it looks at the count.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !harness.alerts.shown.empty(); }, 5000)) << c.answer;
        EXPECT_EQ(harness.alerts.shown.back().messageText, "Exit Sorvel");
        EXPECT_EQ(harness.terminations, c.terminations) << c.answer;
        EXPECT_TRUE(app.window()->isVisible()) << "never an invisible station, answer " << c.answer;
    }
}

TEST(StartUpStateTest, ShownViewButtonIsDisabledFromTheFirstFrame)
{
    ShellHarness harness;
    // make() builds the delegate without starting it, so the toolbar can be checked right after
    // start-up returns, before the event loop has had a turn. With launch() the deferred steps
    // would be over and could hide a wrong first state.
    AppDelegate& app = harness.make();
    app.applicationDidFinishLaunching();   // the deferred steps have not run yet
    ASSERT_TRUE(app.window()->isVisible());
    // Each item carries the number of its view in data(). Only the item for General, the view
    // shown at start, may be disabled.
    for (const QAction* item : app.mainInterface().toolbarItems)
        EXPECT_EQ(item->isEnabled(), item->data().toInt() != MainInterface::General)
            << item->objectName().toStdString();
}

TEST(SingleInstanceTest, SecondLaunchAsksTheFirstToShowItsWindow)
{
    const QString name = QStringLiteral("sorvel-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    ASSERT_TRUE(first.becomePrimary());
    // The spy has to be in place before the second instance tries to become primary, because that
    // attempt sends the request and an earlier signal would go uncounted.
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    SingleInstance second(name);
    EXPECT_FALSE(second.becomePrimary());
    // Both instances live in this process, and wait() runs the event loop in which the first one
    // receives the request.
    EXPECT_TRUE(shown.wait(5000));
}

} // namespace
} // namespace sorvel::test
