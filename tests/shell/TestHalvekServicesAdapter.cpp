// The Halvek services in the running shell: the application delegate with the
// adapter over the real clients, which talk to a scripted web service on
// 127.0.0.1. Shows the page in the main window, the saved change that marks a
// backup pending, the settings combo boxes, the quit that waits for an upload,
// the restore from the online backup and the port check from the status menu.

#include "shell/ShellTestSupport.h"

#include "servicepages/ServicePagesTestSupport.h"

#include "engine/SharedTextList.h"
#include "platform/HttpsClient.h"
#include "platform/Text.h"
#include "servicepages/HalvekPage.h"
#include "servicepages/HalvekServiceResults.h"
#include "servicepages/HalvekView.h"
#include "services/ZRMHalvekBackupToCloud.h"
#include "shell/ConfigurationFile.h"
#include "shell/HalvekServicesAdapter.h"
#include "shell/MainInterface.h"
#include "support/ScriptedHttpServer.h"
#include "support/WebServiceFixture.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <condition_variable>
#include <mutex>

namespace sorvel::test {
namespace {

// Stored under "halvekBackupKey" in SetUp and repeated in the targets serveBackups compares, so
// both sides change together when this value does.
constexpr const char* kAccountKey = "account-key-1";
constexpr const char* kSigningKey = "adapter-signing-18";

// The signature covers the exact bytes of the body, so a body must be complete before it comes
// here: anything added afterwards would no longer match the header. The key is the one SetUp
// stores under "halvekSigningKey".
ScriptedHttpResponse signedJson(const std::string& body)
{
    const platform::Bytes bytes(body.begin(), body.end());
    return ScriptedHttpResponse::make(
        200, "application/json", body,
        {{"X-Tavro-Signature", hmacForKeyAndData(kSigningKey, bytes)}});
}

// SetUp only fills the defaults and installs the factory; nothing is launched there. That leaves
// each test room to store preferences or change a default first and then call launch(), which is
// when the page and the adapter come into being.
class HalvekServicesAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.defaults.setString(server.baseUrl(), "halvekServiceBaseURL");
        harness.defaults.setString(kAccountKey, "halvekBackupKey");
        harness.defaults.setString(kSigningKey, "halvekSigningKey");
        // The factory keeps a plain pointer before it hands ownership to the caller, so the tests
        // can reach the concrete adapter. The pointer is null until a launch has run the factory,
        // and it is usable only while the owner of the returned object lives.
        harness.makeServices = [this](AppDelegate& app) -> std::unique_ptr<HalvekServices> {
            auto made = std::make_unique<HalvekServicesAdapter>(app, harness.alerts, harness.defaults, https);
            adapter = made.get();
            return made;
        };
    }

    // The pending flag is cleared after the launch, whatever the launch did to it, so a test that
    // later finds it set knows that its own change set it.
    AppDelegate& launch()
    {
        AppDelegate& app = harness.launch();
        app.setHalvekBackupNeeded(false);
        return app;
    }

    // Replaces the whole stored record, so it is called before launch(). The input device is set
    // ahead of the caller's change: each stored record names "hw:mine" unless the change overrides
    // it, and the restore test depends on that name.
    void storePreferences(const std::function<void(Preferences&)>& change)
    {
        Preferences record(true);
        record.setAudioInputDevice("hw:mine");
        change(record);
        harness.defaults.setData(platform::archiveRecord(record), "Preferences");
    }

    // Needs a launched delegate. The lookup matches both the widget type and the object name. A
    // missing control is reported with its name, as a non-fatal failure, because a fatal assertion
    // cannot be used in a function that returns a value.
    template <class Widget>
    Widget* pageControl(const char* objectName)
    {
        auto* widget = harness.delegate->mainInterface().halvekView->findChild<Widget*>(objectName);
        EXPECT_NE(widget, nullptr) << objectName;
        return widget;
    }

    // Needs at least one alert to have been shown. The answer moves on with every new alert, so it
    // is asked for again after each step.
    const Alert& lastAlert() const { return harness.alerts.shown.back(); }

    // The service lists two backups and sends `dictionary` as the second.
    void serveBackups(const ConfigurationDictionary& dictionary)
    {
        // The dictionary is captured by copy because the handler answers requests long after this
        // function has returned.
        server.setHandler([this, dictionary](const RecordedHttpRequest& request) {
            if (request.target == std::string("/halvek_restore_list.php?key=") + kAccountKey)
                return signedJson(R"({"payload":["20240101_0900","20240102_0900"]})");
            if (request.target
                == std::string("/halvek_restore_file.php?key=") + kAccountKey + "&file_name=20240102_0900")
                return signedJson(R"({"payload":{"content":")"
                                  + platform::base64Encode(ConfigurationFile::archive(dictionary)) + "\"}}");
            // The first backup's file ends up here too, so a restore that asks for the wrong entry
            // gets a 404 and cannot pass as a success.
            return ScriptedHttpResponse::make(404, "text/plain", "");
        });
    }

    // Chooses the second backup from the menu and confirms the restore.
    void restoreSecondBackup(AppDelegate& app)
    {
        app.restoreConfigFromCloudMenu()->trigger();
        // The list has to come from the server first, so this sheet is waited for while events are
        // processed.
        QTRY_COMPARE(harness.alerts.openSheets.size(), size_t(1));
        EXPECT_EQ(lastAlert().messageText, "Available Configurations to Restore from Halvek");
        EXPECT_EQ(lastAlert().style, Alert::Style::Informational);
        auto* list = qobject_cast<QComboBox*>(lastAlert().accessoryView);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 2);
        // Row 1 is "20240102_0900", the one file serveBackups can deliver.
        list->setCurrentIndex(1);
        harness.alerts.endSheet(1);
        // The count is one again, not two: ending the first sheet removed it and opened the
        // confirmation in its place. This happens within endSheet, so no wait is needed.
        ASSERT_EQ(harness.alerts.openSheets.size(), 1u);
        EXPECT_EQ(lastAlert().messageText, "About to Restore Previous Configuration From Halvek");
        harness.alerts.endSheet(1);
    }

    // Members are destroyed in reverse order, so the main queue and the server are still there
    // while the client and the harness are taken down.
    MainQueueInstalled mainQueue;
    ScriptedHttpServer server;
    std::shared_ptr<platform::HttpsClient> https = platform::HttpsClient::create(WebServiceFixture::options(10.0));
    // Declared last: the delegate and the services go first.
    ShellHarness harness;
    HalvekServicesAdapter* adapter = nullptr;
};

TEST_F(HalvekServicesAdapterTest, PageSitsInTheHalvekViewAndShowsTheStoredSettings)
{
    storePreferences([](Preferences& record) {
        record.setEnableMonitoring(true);
        record.setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"ops@example.com"}));
    });
    AppDelegate& app = launch();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->view()->parentWidget(), app.mainInterface().halvekView);
    auto* emails = pageControl<QComboBox>("halvekEmailCombo");
    ASSERT_EQ(emails->count(), 1);
    EXPECT_EQ(emails->itemText(0), "ops@example.com");
    EXPECT_TRUE(pageControl<QPushButton>("halvekTestButton")->isEnabled());
    EXPECT_EQ(imageShown(app.mainInterface().toolbarHalvek), "halvek_tab");
}

TEST_F(HalvekServicesAdapterTest, HalvekToolbarImageLeavesEveryToolbarItemInView)
{
    AppDelegate& app = launch();
    QToolBar* toolbar = app.mainInterface().toolbar;
    // Pins the premise: if the application opened on a wider view, the check below would prove
    // less.
    ASSERT_EQ(app.currentViewTag(), MainInterface::General);   // the narrowest view
    // Lets the pending layout and show events run, so that visibility reflects the final toolbar
    // width.
    QCoreApplication::processEvents();
    // QToolBar moves items that do not fit behind its extension button and hides their widgets, so
    // an image that is too wide shows up here as an invisible item.
    for (QAction* item : app.mainInterface().toolbarItems)
        EXPECT_TRUE(toolbar->widgetForAction(item)->isVisible()) << item->objectName().toStdString();
}

TEST_F(HalvekServicesAdapterTest, ChangeOnThePageIsStoredAndMarksTheBackupPending)
{
    storePreferences([](Preferences& record) { record.setEnableMonitoring(true); });
    AppDelegate& app = launch();
    auto* indicator = pageControl<QLabel>("halvekOnlineBackupIndicator");
    EXPECT_EQ(imageShown(indicator), "statusConnected");

    // Moves the clock away from the launch time, so the save time checked below can only come from
    // this edit and not from a save during the launch.
    harness.clock.advance(42);
    auto* phones = pageControl<QComboBox>("halvekPhoneNumbersCombo");
    phones->setEditText("+44 20 7946 0958");
    // Setting the edit text alone does not commit it; Return does, as it would for a user.
    QTest::keyClick(phones->lineEdit(), Qt::Key_Return);

    const auto stored = harness.storedPreferences();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->phoneArray()->texts(), std::vector<std::string>{"+44 20 7946 0958"});
    EXPECT_TRUE(app.halvekBackupNeeded());
    EXPECT_EQ(app.lastConfigurationSave(), harness.clock.now());
    EXPECT_EQ(imageShown(indicator), "statusInProgress");
}

TEST_F(HalvekServicesAdapterTest, PageComboBoxesFollowTheSettingsRules)
{
    storePreferences([](Preferences& record) {
        record.setEnableMonitoring(true);
        record.setHalvekSubjectError("Error subject");
        record.setHalvekContentError("Error content");
    });
    launch();
    auto* textType = pageControl<QComboBox>("halvekTextTypeCombo");
    textType->setCurrentIndex(1);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the signal
    // is sent by hand here and in the steps below.
    emit textType->activated(1);
    EXPECT_EQ(pageControl<QLineEdit>("halvekSubjectLineEdit")->text(), "Error subject");
    EXPECT_EQ(pageControl<QLineEdit>("halvekContentLineEdit")->text(), "Error content");
    EXPECT_EQ(harness.storedPreferences()->halvekTextType(), 1);

    auto* repeat = pageControl<QComboBox>("halvekRepeatCombo");
    auto* repeatTimes = pageControl<QComboBox>("halvekRepeatTimesCombo");
    EXPECT_FALSE(repeatTimes->isEnabled()) << "no repeat in a new configuration";
    // The row is looked up by its text, and the stored value is then 15, the number shown, not the
    // row's index.
    repeat->setCurrentIndex(repeat->findText("15"));
    emit repeat->activated(repeat->currentIndex());
    EXPECT_TRUE(repeatTimes->isEnabled());
    EXPECT_EQ(harness.storedPreferences()->halvekRepeat(), 15);
    repeat->setCurrentIndex(0);
    emit repeat->activated(0);
    EXPECT_FALSE(repeatTimes->isEnabled());
    EXPECT_EQ(harness.storedPreferences()->halvekRepeat(), 0);
}

TEST_F(HalvekServicesAdapterTest, QuitWithAPendingBackupEndsWithTheUploadsResult)
{
    // Both rounds use one application: the first launches it, the second finds the delegate and
    // goes on with it, so a quit after a successful one is covered as well.
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        std::mutex mutex;
        std::condition_variable released;
        bool answer = false;
        // Holds the reply back until the test sets the flag, which makes the time between the
        // start of the upload and its result observable. The handler refers to this round's
        // locals, so it must be replaced before they go out of scope.
        server.setHandler([&](const RecordedHttpRequest&) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return answer; });
            return ScriptedHttpResponse::make(status, "text/plain", status == 200 ? "OK" : "Failed");
        });
        // The server keeps counting across rounds. With one request already counted, the wait
        // below is for the second, so an earlier upload cannot satisfy it.
        const size_t requestsBefore = server.requestCount();
        ShellHarness& h = harness;
        h.terminations = 0;
        AppDelegate& app = h.delegate ? *h.delegate : launch();
        app.saveConfig(false);   // a change is pending
        // Drops the calls recorded so far, so that the comparison after the quit sees only what
        // the quit asked of the engine.
        h.engine->clear();

        h.alerts.modalAnswers = {1};   // "OK"
        app.killOurself();
        ASSERT_TRUE(server.waitForRequests(requestsBefore + 1));
        const RecordedHttpRequest upload = server.requests().back();
        EXPECT_EQ(upload.method, "POST");
        EXPECT_EQ(upload.target, "/halvek_backup.php");
        EXPECT_TRUE(app.quitAfterHalvekBackup());
        EXPECT_FALSE(app.halvekBackupNeeded()) << "cleared when the upload starts";
        QCoreApplication::processEvents();
        EXPECT_EQ(h.terminations, 0) << "the quit waits for the upload";

        {
            // The flag changes under the mutex the handler waits with, so the wake-up cannot fall
            // between its check and its wait.
            std::lock_guard lock(mutex);
            answer = true;
        }
        released.notify_all();
        QTRY_COMPARE(h.terminations, 1);
        EXPECT_EQ(h.engine->names(), std::vector<std::string>{"shutdownAudioHandler"});
        EXPECT_TRUE(app.shouldTerminate());
        // Starting the upload cleared the flag in both rounds: after 200 it stays false, after 500
        // it is set again.
        EXPECT_EQ(app.halvekBackupNeeded(), status != 200) << "a failed upload stays pending";
        EXPECT_EQ(imageShown(pageControl<QLabel>("halvekOnlineBackupIndicator")),
                  status == 200 ? "statusConnected" : "statusError");
        // Removes the handler while the mutex, the condition and the flag it refers to still
        // exist.
        server.setHandler({});
    }
}

TEST_F(HalvekServicesAdapterTest, RestoreFromTheOnlineBackupAppliesTheChosenConfiguration)
{
    storePreferences([](Preferences& record) { record.setOurName("Before"); });
    Preferences restored(true);
    restored.setOurName("Restored");
    // Differs from the "hw:mine" that storePreferences wrote, so the check below can tell a kept
    // device from a restored one.
    restored.setAudioInputDevice("hw:elsewhere");
    restored.setEmailArray(std::make_shared<SharedTextList>(std::vector<std::string>{"restored@example.com"}));
    const ConfigurationDictionary dictionary = {
        {"Preferences", platform::archiveRecord(restored)},
        {"Sources", {1}},
        {"Destinations", {2}},
        {"ChannelDescriptions", {3}},
        {"Remotes", {4}},
    };
    serveBackups(dictionary);
    AppDelegate& app = launch();
    restoreSecondBackup(app);

    // The checks after this one do not wait, so they also require the rest of the configuration to
    // be in place once the remotes have been imported.
    QTRY_VERIFY(harness.tables.imported.count("Remotes") == 1);
    EXPECT_EQ(harness.tables.imported["Remotes"], platform::Bytes{4});
    EXPECT_EQ(harness.tables.imported["ChannelDescriptions"], platform::Bytes{3});
    EXPECT_EQ(app.userPreference().ourName(), "Restored");
    EXPECT_EQ(app.userPreference().audioInputDevice(), "hw:mine") << "the station keeps its devices";
    EXPECT_EQ(harness.engine->names().back(), "mainConfigWasRestored");
    EXPECT_EQ(lastAlert().messageText, "Configuration Restore from Halvek Complete");
    EXPECT_EQ(pageControl<QComboBox>("halvekEmailCombo")->itemText(0), "restored@example.com");
    EXPECT_EQ(adapter->results().halvekGetOurMachineName(), "Restored");
    // One request for the list and one for the chosen file.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(HalvekServicesAdapterTest, RefusedOnlineBackupShowsOneAlertTheRefusal)
{
    storePreferences([](Preferences& record) { record.setOurName("Before"); });
    // A well-formed archive of the wrong kind: it holds a preferences record where remotes belong,
    // so the refusal has to come from checking the content.
    serveBackups({{"Remotes", platform::archiveRecord(Preferences())}});   // not a list of remotes
    AppDelegate& app = launch();
    restoreSecondBackup(app);
    // Taken after the confirmation was answered, so the list and confirmation sheets are already
    // counted and only alerts from the result add to it.
    const size_t shownBefore = harness.alerts.shown.size();

    QTRY_VERIFY(harness.alerts.shown.size() > shownBefore);
    QTest::qWait(50);   // anything else the result would show
    ASSERT_EQ(harness.alerts.shown.size(), shownBefore + 1);
    EXPECT_EQ(lastAlert().messageText, "The configuration was not restored");
    // A refusal must leave nothing half applied: no table was imported and the old name is still
    // in use.
    EXPECT_TRUE(harness.tables.imported.empty());
    EXPECT_EQ(app.userPreference().ourName(), "Before");
}

TEST_F(HalvekServicesAdapterTest, PortCheckFromTheStatusMenuShowsTheVerdict)
{
    server.respondWith(ScriptedHttpResponse::make(200, "application/json", R"({"status":0})"));
    AppDelegate& app = launch();
    QAction* item = app.checkPortForwardingMenu();
    item->trigger();
    ASSERT_EQ(harness.alerts.openSheets.size(), 1u);
    EXPECT_EQ(lastAlert().messageText, "Check Port Forwarding Status");
    auto* field = qobject_cast<QLineEdit*>(lastAlert().accessoryView);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "20102");
    EXPECT_EQ(field->parentWidget(), app.window()) << "the window holds the field until a presenter takes it";
    // A port other than the one offered, so the request target below shows that the edited text is
    // used.
    field->setText("30123");
    harness.alerts.endSheet(1);

    // The item is disabled while the check runs and enabled again with the verdict, so the
    // disabled state has to be seen before the second alert is waited for.
    QTRY_VERIFY(!item->isEnabled());
    QTRY_COMPARE(harness.alerts.shown.size(), size_t(2));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(server.requests().back().target, "/port_open_checker.php?port=30123&type=UDP");
    EXPECT_EQ(lastAlert().messageText, "Port Forwarding Test Results");
    EXPECT_EQ(lastAlert().informativeText, "Congratulations!\n\nYour UDP port is forwarded correctly!");
    EXPECT_EQ(lastAlert().style, Alert::Style::Informational);
}

TEST_F(HalvekServicesAdapterTest, WithoutAConfiguredServiceTheIndicatorAndTheRestoreSaySo)
{
    // A fresh install: online backup is switched on, but there is no account.
    harness.defaults.setString("", "halvekBackupKey");
    AppDelegate& app = launch();
    auto* indicator = pageControl<QLabel>("halvekOnlineBackupIndicator");
    EXPECT_EQ(imageShown(indicator), "statusNone");
    EXPECT_TRUE(indicator->toolTip().startsWith("Online services are not configured: no account key is set"))
        << indicator->toolTip().toStdString();
    // A saved change does not make it look like a backup is on its way.
    app.setDirtyFlagForHalvek();
    QCoreApplication::processEvents();
    EXPECT_EQ(imageShown(indicator), "statusNone");

    // The restore explains instead of doing nothing, on a window it brings back.
    app.window()->showMinimized();
    // Compared after the sheet has ended, to show that the explanation was given without
    // contacting the server.
    const size_t requests = server.requests().size();
    app.restoreConfigFromCloudMenu()->trigger();
    ASSERT_EQ(harness.alerts.openSheets.size(), 1u);
    EXPECT_EQ(lastAlert().messageText, "Restore configuration from Halvek");
    EXPECT_TRUE(lastAlert().informativeText.startsWith("Online services are not configured: "));
    EXPECT_FALSE(app.window()->isMinimized());
    EXPECT_TRUE(app.window()->isVisible());
    harness.alerts.endSheet(0);
    EXPECT_EQ(server.requests().size(), requests) << "nothing was asked of the service";

    // Configured later: the indicator shows the backup state again.
    harness.defaults.setString(kAccountKey, "halvekBackupKey");
    // The same running application picks up the new key, without another launch. Marking a change
    // again is what makes the indicator reconsider its state.
    app.setDirtyFlagForHalvek();
    QCoreApplication::processEvents();
    EXPECT_EQ(imageShown(indicator), "statusInProgress");
    EXPECT_TRUE(indicator->toolTip().isEmpty());
}

TEST_F(HalvekServicesAdapterTest, ServicePageBringsAMinimisedWindowBackBeforeItsSheet)
{
    AppDelegate& app = launch();
    app.window()->showMinimized();
    // Without this check the test could pass on a platform that ignored the request to minimise.
    ASSERT_TRUE(app.window()->isMinimized());
    app.checkPortForwardingMenu()->trigger();
    ASSERT_EQ(harness.alerts.openSheets.size(), 1u);
    EXPECT_FALSE(app.window()->isMinimized());
    EXPECT_TRUE(app.window()->isVisible());
    // Enter in the port field runs the test: "Test" is the default button.
    EXPECT_EQ(lastAlert().buttons.value(lastAlert().defaultButton), "Test");
    // Ends the sheet with 0, not with the 1 that starts the check in the port test above.
    harness.alerts.endSheet(0);
}

} // namespace
} // namespace sorvel::test
