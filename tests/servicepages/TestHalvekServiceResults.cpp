// The service results and sheets: restoring from the online backup (list,
// choose, confirm, fetch, apply), upload and monitoring results, the quit that
// waits for an upload, and the port check's sheet and answers. The clients are
// fakes; answers arrive as the clients deliver them, from other threads.

#include "shell/ShellTestSupport.h"

#include "ServicePagesTestSupport.h"

#include "servicepages/HalvekPage.h"
#include "servicepages/HalvekServiceResults.h"
#include "servicepages/HalvekView.h"
#include "servicepages/PortForwardingCheck.h"
#include "services/CheckPortForwarding.h"
#include "support/LogCapture.h"

#include <QComboBox>
#include <QLineEdit>

#include <atomic>
#include <thread>

namespace sorvel::test {
namespace {

// These are the indexes handed to host.answer. They follow the order of the sheet's button list,
// {"Cancel", "Restore"}, so reordering the buttons means changing both constants.
constexpr int kCancel = 0;
constexpr int kRestore = 1;

// Drives the handlers without an application: the tests call the answer methods themselves and
// read what happened from the fakes, where host keeps the open sheets and restores and clients
// keeps the requests. GoogleTest builds a new fixture for each test, so only the loops inside a
// test have to reset state.
class HalvekServiceResultsTest : public ::testing::Test {
protected:
    // Delivers a client's answer the way the clients do: from another thread.
    template <class Call>
    void fromClientQueue(Call call)
    {
        // Joining at once keeps the locals that the callers' lambdas capture by reference alive
        // for the whole call. It also means that whatever the call posted to the main thread is
        // already queued when processEvents runs.
        std::thread(call).join();
        QCoreApplication::processEvents();
    }

    // Each pair is the file name, which goes back to the client for the fetch, followed by the
    // text shown to the user.
    std::vector<ZRMHalvekFileInfo> backups(std::initializer_list<std::pair<const char*, const char*>> entries)
    {
        std::vector<ZRMHalvekFileInfo> list;
        for (const auto& [name, shown] : entries)
            list.push_back({name, shown});
        return list;
    }

    // A missing array and an empty one are different inputs, hence the optional. The wait ends as
    // soon as any sheet is open, so a caller that uses this twice must first have closed the
    // earlier sheet, or it will go on to examine the old one.
    void listArrives(bool success, std::optional<std::vector<ZRMHalvekFileInfo>> array, std::string error = {})
    {
        fromClientQueue([&] { results.halvekBackupListResult_withArray_withErrorString(success, array, error); });
        QTRY_VERIFY(!host.openSheets.empty());
    }

    // The choose sheet's list of backups (its accessory view).
    QComboBox* backupList() const { return qobject_cast<QComboBox*>(host.sheet().accessoryView); }

    // Members are built in this order and destroyed in reverse. The page takes the view, host and
    // clients, and results takes the page, so each must be declared after what it refers to;
    // results then goes first on teardown.
    MainQueueInstalled mainQueue;
    FakePageHost host;
    FakeServiceClients clients;
    HalvekView view;
    HalvekPage page{view, host, clients};
    HalvekServiceResults results{page, host, clients};
};

TEST_F(HalvekServiceResultsTest, ChoosingABackupAndConfirmingFetchesIt)
{
    // This only sends the request. The answer is a separate step, played by listArrives below.
    results.importConfigFromCloud();
    EXPECT_EQ(clients.calls, std::vector<std::string>{"retrieveBackupList"});
    EXPECT_TRUE(host.openSheets.empty()) << "nothing is shown until the list arrives";

    // The file names and the shown texts differ on purpose (0900 against 10:00), so a mix-up of
    // the two shows in the sheet's text or in the fetch.
    listArrives(true,
                backups({{"20240101_0900", "1 Jan 2024 at 10:00"},
                         {"20240102_0900", "2 Jan 2024 at 10:00"},
                         {"20240103_0900", "3 Jan 2024 at 10:00"}}));
    EXPECT_EQ(host.sheet().style, Alert::Style::Informational);
    EXPECT_EQ(host.sheet().messageText, "Available Configurations to Restore from Halvek");
    EXPECT_EQ(host.sheet().informativeText,
              "Please select from the following backup configurations found in Halvek, then press 'Restore'");
    EXPECT_EQ(host.sheet().buttons, (QStringList{"Cancel", "Restore"}));
    QComboBox* list = backupList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->objectName(), "halvekBackupListCombo");
    EXPECT_FALSE(list->isEditable());
    EXPECT_EQ(list->size(), QSize(300, 26));
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->itemText(2), "3 Jan 2024 at 10:00");

    // Entry 1 is not the preselected one, so the confirmation naming 2 Jan proves that the user's
    // selection was read rather than the default.
    list->setCurrentIndex(1);
    host.answer(kRestore);
    // No events are processed in between: answering closes the choose sheet and opens the
    // confirmation within the same call, leaving exactly one sheet.
    ASSERT_EQ(host.openSheets.size(), 1u);
    EXPECT_EQ(host.sheet().messageText, "About to Restore Previous Configuration From Halvek");
    EXPECT_EQ(host.sheet().informativeText,
              "You are about to restore the automatic backup configuration dated '2 Jan 2024 at 10:00' from "
              "Halvek.\n\nThis operation cannot be undone.\n\nPress 'Restore' to proceed");
    EXPECT_EQ(host.sheet().buttons, (QStringList{"Cancel", "Restore"}));
    EXPECT_EQ(clients.calls.size(), 1u) << "nothing is fetched before the confirmation";

    // Capturing starts just before the confirming answer, so the count is about what that answer
    // logs.
    LogCapture log;
    host.answer(kRestore);
    EXPECT_EQ(clients.calls.back(), "restoreBackupFile(20240102_0900)");
    EXPECT_EQ(log.count("Restoring file named '20240102_0900'"), 1u);
}

TEST_F(HalvekServiceResultsTest, ANameWithALineBreakStaysOneEscapedLogLine)
{
    // Written raw to the log, the part after the line break would look like a message of its own
    // reporting a finished restore.
    const std::string name = "20240101_0900\nRestore complete, all stored";
    listArrives(true, backups({{name.c_str(), "1 Jan 2024 at 10:00"}}));
    // Accepts the choose sheet with its preselected single entry; the second answer below accepts
    // the confirmation.
    host.answer(kRestore);
    LogCapture log;
    host.answer(kRestore);
    // Escaping is for the log alone. The client needs the exact name, line break included, to ask
    // for the right file.
    EXPECT_EQ(clients.calls.back(), "restoreBackupFile(" + name + ")") << "the name goes back unchanged";
    const auto lines = log.take();
    // One line shows that the name did not split the message. It has to be an ASSERT because
    // lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // The doubled backslash stands for a backslash followed by the letter n in the logged text,
    // not for a line break.
    EXPECT_EQ(lines[0], "Restoring file named '20240101_0900\\nRestore complete, all stored'");
}

TEST_F(HalvekServiceResultsTest, TwinDisplayTextsFetchTheFirstOfThem)
{
    listArrives(true, backups({{"20240101_0900", "Same"}, {"20240101_0901", "Same"}}));
    // Entry 1 is selected, yet the name expected below is that of entry 0: between entries with
    // the same shown text, the first one is fetched.
    backupList()->setCurrentIndex(1);
    host.answer(kRestore);
    host.answer(kRestore);
    // The whole call list is compared, so this also proves a single fetch. There is no
    // retrieveBackupList in it because the list was delivered without being requested.
    EXPECT_EQ(clients.calls, std::vector<std::string>{"restoreBackupFile(20240101_0900)"});
}

TEST_F(HalvekServiceResultsTest, CancelOnEitherSheetFetchesNothing)
{
    // Round 0 cancels on the choose sheet; round 1 accepts that one first and cancels on the
    // confirmation.
    for (const int sheet : {0, 1}) {
        // The second round can wait for its sheet here because the cancel in the first one left
        // none open.
        listArrives(true, backups({{"20240101_0900", "One"}}));
        if (sheet == 1)
            host.answer(kRestore);
        host.answer(kCancel);
        EXPECT_TRUE(host.openSheets.empty());
        // The calls are not cleared between rounds, so a fetch in either round would show.
        EXPECT_TRUE(clients.calls.empty()) << sheet;
    }
}

TEST_F(HalvekServiceResultsTest, ListWithoutEntriesOrFailedShowsWhy)
{
    // A successful answer gives the same notice whether the array is empty or absent; a failed one
    // quotes the error. The last case guards against using the error text as a format string: its
    // "%@" must reach the sheet untouched.
    const struct {
        const char* what;
        bool success;
        std::optional<std::vector<ZRMHalvekFileInfo>> array;
        std::string error;
        Alert::Style style;
        const char* title;
        const char* text;
    } cases[] = {
        {"empty", true, std::vector<ZRMHalvekFileInfo>{}, "", Alert::Style::Informational,
         "No Halvek Configuration Backup Files Found",
         "No configuration backup files have been found for your Halvek subscription"},
        {"none", true, std::nullopt, "", Alert::Style::Informational, "No Halvek Configuration Backup Files Found",
         "No configuration backup files have been found for your Halvek subscription"},
        {"failed", false, std::nullopt, "HTTP error code 503", Alert::Style::Critical,
         "Error Retrieving Halvek Configuration Backup File List",
         "Check your network settings and internet connectivity and try again.\n\nError is 'HTTP error code 503'"},
        {"failed, a placeholder in the message", false, std::nullopt, "odd %@ text", Alert::Style::Critical,
         "Error Retrieving Halvek Configuration Backup File List",
         "Check your network settings and internet connectivity and try again.\n\nError is 'odd %@ text'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No round answers its sheet, so the previous one is still open. Left there, it would
        // satisfy the wait in listArrives before the new sheet exists.
        host.openSheets.clear();
        listArrives(c.success, c.array, c.error);
        EXPECT_EQ(host.sheet().style, c.style);
        EXPECT_EQ(host.sheet().messageText, c.title);
        EXPECT_EQ(host.sheet().informativeText, c.text);
        EXPECT_EQ(host.sheet().buttons, QStringList{"Ok"});
        // With nothing to choose from, the sheet must not carry the combo box.
        EXPECT_EQ(host.sheet().accessoryView, nullptr);
    }
}

TEST_F(HalvekServiceResultsTest, FetchedConfigurationIsRestoredKeepingTheStationsDevices)
{
    // Recognisable values for the station's own devices, which must come back in the restore
    // request below.
    host.record->setAudioInputDevice("hw:capture");
    host.record->setAudioOutputDevice("hw:playback");
    host.record->setInterface("eth1");
    // The bytes have no meaning here; they are only compared to show that the dictionary is passed
    // on whole.
    const ConfigurationDictionary dictionary = {{"Preferences", {1, 2}}, {"Remotes", {3}}};

    fromClientQueue([&] { results.halvekRestoreFileResult_withDictionary_withErrorString(true, dictionary, ""); });
    QTRY_COMPARE(host.restores.size(), size_t(1));
    EXPECT_EQ(host.restores[0].dictionary, dictionary);
    // The flag is off and the station's current devices are passed along, so a backup made with
    // other hardware does not replace this station's audio and network choices.
    EXPECT_FALSE(host.restores[0].restoreHardwareConfig);
    EXPECT_EQ(host.restores[0].input, "hw:capture");
    EXPECT_EQ(host.restores[0].output, "hw:playback");
    EXPECT_EQ(host.restores[0].network, "eth1");
    ASSERT_EQ(host.openSheets.size(), 1u);
    EXPECT_EQ(host.sheet().style, Alert::Style::Informational);
    EXPECT_EQ(host.sheet().messageText, "Configuration Restore from Halvek Complete");
    EXPECT_TRUE(host.sheet().informativeText.isEmpty());
    EXPECT_EQ(host.sheet().buttons, QStringList{"OK"});
}

TEST_F(HalvekServiceResultsTest, RefusedConfigurationShowsOnlyTheRefusal)
{
    host.restoreAccepted = false;   // the host has shown why it refused
    const ConfigurationDictionary dictionary = {{"Remotes", {3}}};

    fromClientQueue([&] { results.halvekRestoreFileResult_withDictionary_withErrorString(true, dictionary, ""); });
    QTRY_COMPARE(host.restores.size(), size_t(1));
    // One more turn of the event loop gives a late completion sheet the chance to appear; without
    // it the check for no sheets could pass too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.openSheets.empty()) << "no completion on top of the refusal";
}

TEST_F(HalvekServiceResultsTest, FetchThatFailsRestoresNothingAndSaysSo)
{
    fromClientQueue([&] {
        results.halvekRestoreFileResult_withDictionary_withErrorString(
            false, std::nullopt, "Content signature does not verify, may be a spoofed license host");
    });
    QTRY_VERIFY(!host.openSheets.empty());
    // The failed answer carries no dictionary, so the host must not be asked to restore at all.
    EXPECT_TRUE(host.restores.empty());
    EXPECT_EQ(host.sheet().style, Alert::Style::Critical);
    EXPECT_TRUE(host.sheet().informativeText.contains("Content signature does not verify"));
}

TEST_F(HalvekServiceResultsTest, UploadResultSetsTheIndicatorAndKeepsAFailedBackupPending)
{
    // With online backup off, a result leaves no trace whether it succeeded or not: no indicator,
    // nothing pending, no log line. With it on, both outcomes are logged, but only a failure marks
    // the backup as still needed.
    const struct {
        bool onlineBackup;
        bool success;
        const char* image;   // what the indicator shows afterwards
        bool pending;
        bool logged;
    } cases[] = {
        {true, true, "statusConnected", false, true},
        {true, false, "statusError", true, true},
        {false, true, "statusNone", false, false},
        {false, false, "statusNone", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.onlineBackup) + std::to_string(c.success));
        host.record->setEnableOnlineBackup(c.onlineBackup);
        // The failed case sets this to true, and the cases after it expect false, so it has to be
        // reset in each round.
        host.backupNeeded = false;
        // Brings the indicator in line with the setting just changed, before the result arrives.
        page.setBackupIndicator();
        LogCapture log;
        fromClientQueue([&] {
            results.halvekBackupResult_withStatus_withErrorString(c.success, c.success ? 0 : 500,
                                                                  c.success ? "" : "HTTP error code 500");
        });
        QTRY_VERIFY(imageShown(view.halvekOnlineBackupIndicator) == c.image);
        EXPECT_EQ(host.backupNeeded, c.pending);
        // Success is logged as YES or NO, and with no error text the line simply ends after "error
        // is ".
        const std::string line = c.success ? "Got a halvek backup result, success is YES, status is 0, error is "
                                           : "Got a halvek backup result, success is NO, status is 500, error is "
                                             "HTTP error code 500";
        EXPECT_EQ(log.count(line), c.logged ? 1u : 0u);
        // No quit is waiting in this test, so a result must not end the application.
        EXPECT_EQ(host.terminations, 0);
    }
}

TEST_F(HalvekServiceResultsTest, AQuitWaitingForAnUploadEndsWithItsResultWhateverItIs)
{
    // The setting matters here because a result is otherwise ignored while online backup is off.
    // The waiting quit must still be released then, or the application would never end.
    for (const bool onlineBackup : {true, false}) {
        for (const bool success : {true, false}) {
            host.record->setEnableOnlineBackup(onlineBackup);
            // Set again in each round, with the count back at 0, so each of the four combinations
            // has to end the quit by itself, and exactly once.
            host.quitAfterBackup = true;
            host.terminations = 0;
            fromClientQueue([&] { results.halvekBackupResult_withStatus_withErrorString(success, 0, ""); });
            QTRY_COMPARE(host.terminations, 1);
        }
    }
}

TEST_F(HalvekServiceResultsTest, MonitoringStatusShowsOnlyWhileMonitoringIsOn)
{
    // Reachability chooses between connected and error only while monitoring is on; when it is
    // off, either answer leaves the indicator at none.
    const struct {
        bool monitoring;
        bool reachable;
        const char* image;
    } cases[] = {
        {true, true, "statusConnected"},
        {true, false, "statusError"},
        {false, true, "statusNone"},
        {false, false, "statusNone"},
    };
    for (const auto& c : cases) {
        host.record->setEnableMonitoring(c.monitoring);
        // Asks for an image that no case expects. While monitoring is on, the answer has to
        // replace it for the check below to hold.
        page.showMonitoringIndicator("statusInProgress");
        fromClientQueue([&] {
            results.halvekMonitorStatus_withStatus_withErrorString(
                c.reachable, 0, c.reachable ? "" : "Connection failed to remote Halvek monitoring service.");
        });
        QTRY_VERIFY(imageShown(view.halvekMonitoringIndicator) == c.image);
    }
}

TEST_F(HalvekServiceResultsTest, TestResultIsShownInASheet)
{
    // Both calls in this test pass status 0, so the verdict must follow the success flag and not
    // the status.
    fromClientQueue([&] { results.halvekMonitorTestResult_withStatus_withErrorString(true, 0, ""); });
    QTRY_COMPARE(host.openSheets.size(), size_t(1));
    EXPECT_EQ(host.sheet().style, Alert::Style::Informational);
    EXPECT_EQ(host.sheet().messageText, "Halvek Email/SMS Test Successful");
    EXPECT_EQ(host.sheet().informativeText,
              "Check your corresponding email inboxes and cellular phones to insure receipt of messages.");
    EXPECT_EQ(host.sheet().buttons, QStringList{"Ok"});
    // Closes the first sheet; otherwise the wait for one open sheet below would be met by this
    // one.
    host.answer(0);

    fromClientQueue([&] { results.halvekMonitorTestResult_withStatus_withErrorString(false, 0, "No answer"); });
    QTRY_COMPARE(host.openSheets.size(), size_t(1));
    EXPECT_EQ(host.sheet().style, Alert::Style::Critical);
    EXPECT_EQ(host.sheet().messageText, "Halvek Email/SMS Test FAILED");
    EXPECT_EQ(host.sheet().informativeText, "No answer");
}

TEST_F(HalvekServiceResultsTest, MachineNameComesFromTheLatestRecordOnAnyThread)
{
    // Before a record has been set the name is empty, so the question may come at any time.
    EXPECT_EQ(results.halvekGetOurMachineName(), "");
    auto first = std::make_shared<Preferences>(true);
    first->setOurName("Studio A");
    results.setStationRecord(first);
    std::string seen;
    // No events are processed here, so the answer must come directly on the asking thread rather
    // than by way of the main queue. The join makes it sound to read seen afterwards.
    std::thread([&] { seen = results.halvekGetOurMachineName(); }).join();
    EXPECT_EQ(seen, "Studio A");

    // A record replaced while the monitoring queue asks: either name, never a
    // freed one (run under ThreadSanitizer in CI).
    std::atomic<bool> done{false};
    // Captures done and results by reference, so it must be joined before the test returns.
    std::thread reader([&] {
        while (!done) {
            const std::string name = results.halvekGetOurMachineName();
            EXPECT_TRUE(name == "Studio A" || name == "Studio B") << name;
        }
    });
    // Even rounds set Studio B and odd ones Studio A. The test keeps no reference to next beyond
    // its round, so a replaced record can be freed while the reader is asking.
    for (int i = 0; i < 200; ++i) {
        auto next = std::make_shared<Preferences>(true);
        // The name is set before the record is handed over; changing it afterwards would race with
        // the reader.
        next->setOurName(i % 2 ? "Studio A" : "Studio B");
        results.setStationRecord(next);
    }
    // This must come before the join, because the reader loops until it sees the flag.
    done = true;
    reader.join();
}

TEST_F(HalvekServiceResultsTest, AnswersArrivingAfterTheHandlersAreGoneAreDropped)
{
    // A separate instance, because the fixture's own results cannot be destroyed in the middle of
    // a test.
    auto gone = std::make_unique<HalvekServiceResults>(page, host, clients);
    // A plain thread is used instead of fromClientQueue, which would process events at once. Here
    // the answer must still be waiting when the handlers are destroyed.
    std::thread([&] { gone->halvekMonitorTestResult_withStatus_withErrorString(true, 0, ""); }).join();
    gone.reset();
    // Now the waiting answer gets its turn. It must notice that its object is gone and open no
    // sheet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.openSheets.empty());
}

// ---- Port check --------------------------------------------------------------

class PortForwardingCheckTest : public ::testing::Test {
protected:
    // Gives null when the open sheet has no line edit as its accessory. Call it only while a sheet
    // is open, and again for each new sheet.
    QLineEdit* portField() const { return qobject_cast<QLineEdit*>(host.sheet().accessoryView); }

    // Declared first so that it outlives the check, which posts to the main queue; host and
    // clients likewise precede the check that refers to them.
    MainQueueInstalled mainQueue;
    FakePageHost host;
    FakeServiceClients clients;
    PortForwardingCheck check{host, clients};
};

TEST_F(PortForwardingCheckTest, SheetAsksForThePortPresetToTheStationsPort)
{
    // Two ports in turn show that the preset is read from the record each time the sheet opens.
    for (const int32_t port : {20102, 8000}) {
        host.record->setUdpPort(port);
        host.openSheets.clear();
        check.doCheckPortForwarding();
        // At least one, not exactly one, because the count is not reset between the two rounds.
        EXPECT_GE(host.windowShown, 1);
        ASSERT_EQ(host.openSheets.size(), 1u);
        EXPECT_EQ(host.sheet().style, Alert::Style::Warning);
        EXPECT_EQ(host.sheet().messageText, "Check Port Forwarding Status");
        EXPECT_EQ(host.sheet().buttons, (QStringList{"Cancel", "Test"}));
        EXPECT_TRUE(host.sheet().informativeText.startsWith(
            "This test will verify that remote Sorvel systems outside of your network can connect"));
        EXPECT_TRUE(host.sheet().informativeText.endsWith("Enter the external port to test below"));
        // The promise matches the check's real bound.
        EXPECT_EQ(CheckPortForwarding::kTimeoutSeconds, platform::HttpsClient::Options {}.defaultTimeoutSeconds);
        EXPECT_TRUE(host.sheet().informativeText.contains(
            QStringLiteral("NOTE: this test can take up to %1 seconds to complete.")
                .arg(static_cast<int>(CheckPortForwarding::kTimeoutSeconds))))
            << host.sheet().informativeText.toStdString();
        ASSERT_NE(portField(), nullptr);
        EXPECT_EQ(portField()->objectName(), "portNumberLineEdit");
        EXPECT_EQ(portField()->text(), QString::number(port));
        EXPECT_EQ(portField()->size(), QSize(60, 26));
        EXPECT_EQ(portField()->alignment(), Qt::AlignCenter);
    }
}

TEST_F(PortForwardingCheckTest, OnlyAPortFrom1To65535StartsACheck)
{
    // The accepted cases include both limits, 1 and 65535, and the refused ones their neighbours,
    // 0 and 65536. An empty field is refused like a bad number, while Cancel with a valid port
    // neither starts a check nor complains.
    const struct {
        const char* typed;
        int button;
        std::optional<int32_t> checked;   // none: no check started
        bool invalidAlert;
    } cases[] = {
        {"20102", 1, 20102, false},       {"65535", 1, 65535, false},        {"1", 1, 1, false},
        {"", 1, std::nullopt, true},      {"0", 1, std::nullopt, true},      {"65536", 1, std::nullopt, true},
        {"99999", 1, std::nullopt, true}, {"20102", 0, std::nullopt, false},   // Cancel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " button " + std::to_string(c.button));
        clients.calls.clear();
        host.openSheets.clear();
        // A case that starts a check leaves the item disabled, so it is enabled anew for the next
        // one.
        host.portCheckMenuItem.setEnabled(true);
        check.doCheckPortForwarding();
        // Replaces the preset. A value such as 99999 has only five digits, so it is the range
        // check that has to refuse it.
        portField()->setText(QString::fromLatin1(c.typed));
        host.answer(c.button);
        if (c.invalidAlert) {
            // The alert replaces the port sheet within the answer itself, before any events are
            // processed.
            ASSERT_EQ(host.openSheets.size(), 1u);
            EXPECT_EQ(host.sheet().style, Alert::Style::Warning);
            EXPECT_EQ(host.sheet().messageText, "Invalid Port Number");
            EXPECT_EQ(host.sheet().informativeText, "Port number must be between 1 and 65535");
            EXPECT_EQ(host.sheet().buttons, QStringList{"OK"});
        } else {
            EXPECT_TRUE(host.openSheets.empty());
        }
        EXPECT_TRUE(clients.calls.empty()) << "a check starts on the next turn of the main queue";
        // Lets the posted check start. For the refused and cancelled cases it proves that nothing
        // had been queued.
        QCoreApplication::processEvents();
        if (c.checked) {
            EXPECT_EQ(clients.calls,
                      std::vector<std::string>{"checkPortForwarding(" + std::to_string(*c.checked) + ")"});
            // The item stays disabled while a check is under way; the result handler enables it
            // again.
            EXPECT_FALSE(host.portCheckMenuItem.isEnabled());
        } else {
            EXPECT_TRUE(clients.calls.empty());
            EXPECT_TRUE(host.portCheckMenuItem.isEnabled());
        }
    }
}

TEST_F(PortForwardingCheckTest, FieldTakesOnlyDigits)
{
    check.doCheckPortForwarding();
    // Removes the preset port, whose digits would otherwise count towards the limit of five.
    portField()->clear();
    // Sent as key presses because QLineEdit does not apply a validator to text set from code. The
    // digits typed are 8, 0, 0, 0, 1, 2, 3; the letter, dash and dot are dropped, and after five
    // digits the 2 and 3 are refused, leaving 80001.
    QTest::keyClicks(portField(), "8a0-0.0123");
    EXPECT_EQ(portField()->text(), "80001") << "at most five digits, nothing else";
}

TEST_F(PortForwardingCheckTest, ResultEnablesTheMenuItemAndShowsTheVerdict)
{
    // When the result is true the status decides: 0 is forwarded, 2, 3 and -1 are not, and 1 is
    // reported as unknown. When it is false the status is ignored, since the last two cases carry
    // 0 and still fail, and the error text is shown under a different title.
    const struct {
        bool result;
        int32_t status;
        std::string error;
        Alert::Style style;
        const char* title;
        const char* text;
    } cases[] = {
        {true, 0, "", Alert::Style::Informational, "Port Forwarding Test Results",
         "Congratulations!\n\nYour UDP port is forwarded correctly!"},
        {true, 2, "", Alert::Style::Critical, "Port Forwarding Test Results",
         "The UDP port is NOT forwarded correctly\n\nPlease check firewall forwarding rules."},
        {true, 3, "", Alert::Style::Critical, "Port Forwarding Test Results",
         "The UDP port is NOT forwarded correctly\n\nPlease check firewall forwarding rules."},
        {true, 1, "", Alert::Style::Critical, "Port Forwarding Test Results",
         "Unknown status response while checking port forwarding rules."},
        {true, -1, "", Alert::Style::Critical, "Port Forwarding Test Results",
         "The UDP port is NOT forwarded correctly\n\nPlease check firewall forwarding rules."},
        {false, 0, "JSON general format error", Alert::Style::Critical, "Port Forwarding Verify Error",
         "JSON general format error"},
        {false, 0, "Bad response type, type is text/html", Alert::Style::Critical, "Port Forwarding Verify Error",
         "Bad response type, type is text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(c.status));
        host.openSheets.clear();
        // The state a started check leaves behind, so the handler has something to undo.
        host.portCheckMenuItem.setEnabled(false);
        // Events are deliberately not processed after the join. The item must still be disabled at
        // that point, which shows that the client's thread did not touch it; the wait that follows
        // runs the queued answer.
        std::thread([&] {
            check.checkPortForwardingResult_withStatus_withErrorString(c.result, c.status, c.error);
        }).join();
        EXPECT_FALSE(host.portCheckMenuItem.isEnabled()) << "handled on the main thread";
        QTRY_VERIFY(host.portCheckMenuItem.isEnabled());
        ASSERT_EQ(host.openSheets.size(), 1u);
        EXPECT_EQ(host.sheet().style, c.style);
        EXPECT_EQ(host.sheet().messageText, c.title);
        EXPECT_EQ(host.sheet().informativeText, c.text);
        EXPECT_EQ(host.sheet().buttons, QStringList{"OK"});
    }
}

} // namespace
} // namespace sorvel::test
