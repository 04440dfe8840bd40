// The General panel's change rules: a handler acts only on a real change
// (where the rules say so), saves "Preferences" before it tells the engine,
// and does nothing before start-up is complete.

#include "ShellTestSupport.h"

#include "shell/ConfigurationFile.h"
#include "shell/GeneralView.h"
#include "support/LogCapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace sorvel::test {
namespace {

// SetUp fills the harness but does not start the application, so a test can still alter devices,
// stored data or the status item. Each test then starts it with launch(), or with make() to stop
// before start-up is complete.
class GeneralPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "Alpha" alone has output channels, so it is the one playback choice. The "Twin" pair
        // shares a name and sits side by side, so it gets numbers while the UIDs still tell the
        // two apart.
        harness.audio.devices = {
            {"hw:alpha", "Alpha", {2}, {2}},
            {"hw:beta", "Beta", {2, 8}, {}},
            {"hw:twin1", "Twin", {4}, {}},
            {"hw:twin2", "Twin", {6}, {}},
        };
        harness.networkInterfaces = {{"eth0", platform::NetworkInterfaceType::Ethernet, "Ethernet"},
                                     {"wlan0", platform::NetworkInterfaceType::IEEE80211, "Wi-Fi"}};
        // Fields not set here keep their defaults, such as port 20102. Tests that need another
        // record replace or remove this one before launch, because the panel is filled from it at
        // start-up.
        Preferences stored;
        stored.setAudioInputDevice("hw:alpha");
        stored.setAudioOutputDevice("hw:alpha");
        stored.setOurName("Studio");
        harness.defaults.setData(platform::archiveRecord(stored), "Preferences");
    }

    // These accessors dereference harness pointers, so they may be used only once the harness has
    // made the objects. The engine comes later than the delegate: it is still null after make()
    // and applicationDidFinishLaunching().
    AppDelegate& app() { return *harness.delegate; }
    GeneralView& view() { return *harness.delegate->mainInterface().generalView; }
    FakeEngine& engine() { return *harness.engine; }

    // Qt emits activated for a user's choice, not for setCurrentIndex, so the signal is sent by
    // hand. It is sent even when the index stays the same, which lets tests choose the current
    // value again. The text must match an item: findText gives -1 otherwise, and that clears the
    // selection.
    static void choose(QComboBox* combo, const QString& text)
    {
        combo->setCurrentIndex(combo->findText(text));
        emit combo->activated(combo->currentIndex());
    }
    // setText neither runs the field's validator nor emits editingFinished. This way text that
    // could not be typed, such as "9000 udp", still reaches the handler.
    static void type(QLineEdit* field, const QString& text)
    {
        field->setText(text);
        emit field->editingFinished();
    }
    // Acts like a user's click: it flips the box and emits its signals, and a disabled box ignores
    // it.
    static void click(QCheckBox* box)
    {
        box->click();
    }

    // GoogleTest builds a new fixture for each test, so stored data and recorded calls do not
    // carry over.
    ShellHarness harness;
};

// The fake engine keeps, with each call, the preferences stored at that moment. Looking at that
// copy instead of the final record is what reveals the order of saving and telling.
TEST_F(GeneralPanelTest, EachHandlerSavesBeforeItTellsTheEngine)
{
    harness.launch();
    struct Case {
        const char* what;
        std::function<void(GeneralView&)> change;
        std::string engineCall;
        // Runs twice per case: on the record as it was stored at the engine call, and on the
        // delegate's live preferences.
        std::function<bool(const Preferences&)> storedAtCall;
    };
    // The cases share one launch and run in order, so each must differ from the state the earlier
    // ones left. The name " Studio" differs from the stored "Studio" by its leading space alone,
    // so it also shows that the name is saved untrimmed.
    const std::vector<Case> cases = {
        {"capture device", [](GeneralView& v) { choose(v.audioInputDevice, "Beta"); }, "audioConfigHasChanged",
         [](const Preferences& p) { return p.audioInputDevice() == "hw:beta"; }},
        {"playback rate", [](GeneralView& v) { choose(v.playbackSampleRate, "44.1 kHz"); }, "audioConfigHasChanged",
         [](const Preferences& p) { return p.playbackSampleRateString() == "44.1 kHz"; }},
        {"capture rate", [](GeneralView& v) { choose(v.captureSampleRate, "44.1 kHz"); }, "audioConfigHasChanged",
         [](const Preferences& p) { return p.captureSampleRateInt() == 44100; }},
        {"interface", [](GeneralView& v) { choose(v.networkInterfaces, "Wi-Fi"); }, "mainConfigHasChanged(false)",
         [](const Preferences& p) { return p.interface() == "wlan0"; }},
        {"name", [](GeneralView& v) { type(v.ourName, " Studio"); }, "mainConfigHasChanged(true)",
         [](const Preferences& p) { return p.ourName() == " Studio"; }},
        {"port", [](GeneralView& v) { type(v.udpPort, "8000"); }, "mainConfigHasChanged(false)",
         [](const Preferences& p) { return p.udpPort() == 8000; }},
        {"atomic clock", [](GeneralView& v) { click(v.atomicClock); }, "atomicClockHasChanged(true)",
         [](const Preferences& p) { return p.atomicClock(); }},
        {"exclusive access", [](GeneralView& v) { click(v.exclusiveAccess); }, "audioConfigHasChanged",
         [](const Preferences& p) { return p.exclusiveAccess(); }},
        {"bit rate", [](GeneralView& v) { choose(v.encoderBitRate, "64 kbps"); }, "encoderBitRateHasChanged(64)",
         [](const Preferences& p) { return p.encoderBitRate() == 64; }},
    };
    for (const Case& c : cases) {
        // Drops the previous case's calls, so that the list compared below holds this change alone
        // and a second, unwanted call would fail the test.
        engine().clear();
        c.change(view());
        ASSERT_EQ(engine().names(), std::vector<std::string>{c.engineCall}) << c.what;
        // Must stop the test when no record was stored, because the next line dereferences it.
        ASSERT_TRUE(engine().calls[0].stored) << c.what;
        EXPECT_TRUE(c.storedAtCall(*engine().calls[0].stored)) << c.what << ": saved after the engine call";
        EXPECT_TRUE(c.storedAtCall(app().userPreference())) << c.what;
    }
}

// These handlers compare the choice with the current preference and return early when they match.
// Without that, reopening a list and picking the same item would disturb the engine.
TEST_F(GeneralPanelTest, ChoosingTheCurrentValueChangesNothing)
{
    harness.launch();
    const auto before = harness.defaults.dataForKey("Preferences");
    choose(view().audioInputDevice, "Alpha");
    choose(view().audioOutputDevice, "Alpha");
    choose(view().playbackSampleRate, "48 kHz");
    choose(view().captureSampleRate, "48 kHz");
    choose(view().networkInterfaces, "Any");
    type(view().ourName, "Studio");
    EXPECT_TRUE(engine().calls.empty());
    EXPECT_EQ(harness.defaults.dataForKey("Preferences"), before);
    // A pending backup is a side effect of saving, so it must stay off as well.
    EXPECT_FALSE(app().halvekBackupNeeded());
}

// A refused name must leave no trace: the preference, the stored bytes and the engine stay
// untouched, and the field goes back to "Studio".
TEST_F(GeneralPanelTest, ANameLongerThanAStoredNameIsRefused)
{
    harness.launch();
    const auto before = harness.defaults.dataForKey("Preferences");
    LogCapture log;
    // The limit counts bytes. 'n' takes one byte in UTF-8, so one character over the limit is one
    // byte over: 513 in the expected log line. That number is written out, so changing
    // kMaxNameBytes means changing the text too.
    type(view().ourName, QString(ConfigurationFile::kMaxNameBytes + 1, 'n'));
    EXPECT_EQ(log.count("Text refused: ourName of 513 bytes"), 1u);
    EXPECT_EQ(app().userPreference().ourName(), "Studio");
    EXPECT_EQ(view().ourName->text(), QStringLiteral("Studio")) << "the field shows the stored name again";
    EXPECT_EQ(harness.defaults.dataForKey("Preferences"), before);
    EXPECT_TRUE(engine().calls.empty());
}

// Unlike the device, rate, interface and name handlers, these do not compare with the old value:
// entering 8000 twice gives two engine calls, and so does choosing 64 kbps twice.
TEST_F(GeneralPanelTest, SwitchesAndThePortActEveryTime)
{
    harness.launch();
    type(view().udpPort, "8000");
    type(view().udpPort, "8000");
    choose(view().encoderBitRate, "64 kbps");
    choose(view().encoderBitRate, "64 kbps");
    EXPECT_EQ(engine().names(),
              (std::vector<std::string>{"mainConfigHasChanged(false)", "mainConfigHasChanged(false)",
                                        "encoderBitRateHasChanged(64)", "encoderBitRateHasChanged(64)"}));
}

TEST_F(GeneralPanelTest, PortTextBecomesAValidPort)
{
    harness.launch();
    // Text with no number, or with one outside 1 to 65535, becomes the default 20102. Leading
    // digits count and the rest is dropped, so "9000 udp" gives 9000. The edges are covered on
    // both sides: 65535 is kept and 65536 is not.
    const std::vector<std::pair<QString, int32_t>> cases = {
        {"0", 20102},  {"65536", 20102}, {"-5", 20102},      {"", 20102},
        {"8000", 8000}, {"20102", 20102}, {"9000 udp", 9000}, {"65535", 65535},
    };
    for (const auto& [text, expected] : cases) {
        type(view().udpPort, text);
        EXPECT_EQ(harness.storedPreferences()->udpPort(), expected) << "text \"" << text.toStdString() << "\"";
    }
    // Typing the default port and leaving the field empty store the same number, so refilling the
    // panel can show both as empty.
    type(view().udpPort, "20102");
    app().fillPrefInformation();
    EXPECT_EQ(view().udpPort->text(), QString()) << "the default port shows as an empty field";
}

TEST_F(GeneralPanelTest, BitRateItemWithoutANumberIsAutomatic)
{
    harness.launch();
    // A numbered rate goes first, so that the 0 stored afterwards must come from choosing
    // "Automatic" and not from the initial value.
    choose(view().encoderBitRate, "128 kbps");
    choose(view().encoderBitRate, "Automatic");
    EXPECT_EQ(engine().names().back(), "encoderBitRateHasChanged(0)");
    EXPECT_EQ(harness.storedPreferences()->encoderBitRate(), 0);
}

TEST_F(GeneralPanelTest, NothingActsBeforeStartUpCompletes)
{
    // make() is used instead of launch(), which would also run the deferred steps and complete
    // start-up.
    harness.make();
    app().applicationDidFinishLaunching();   // the deferred steps have not run
    ASSERT_FALSE(app().initComplete());
    choose(view().captureSampleRate, "44.1 kHz");
    type(view().ourName, "Other");
    type(view().udpPort, "9000");
    click(view().atomicClock);
    click(view().jitterConceal);   // reaches no engine and is lost
    // A direct save is held back too, not just the handlers: the record below still has the old
    // name and port.
    app().saveConfig(false);
    EXPECT_FALSE(harness.defaults.dataForKey("Preferences")->empty());
    EXPECT_EQ(harness.storedPreferences()->ourName(), "Studio");
    EXPECT_EQ(harness.storedPreferences()->udpPort(), 20102);
    EXPECT_EQ(harness.engine, nullptr);
    // The box itself still flips, since only the action behind it is held back.
    EXPECT_TRUE(view().jitterConceal->isChecked());
}

TEST_F(GeneralPanelTest, FirstLaunchWritesPreferencesWithTheFirstChange)
{
    // Removes the record SetUp stored. This has to come before launch, which reads it.
    harness.defaults.removeObjectForKey("Preferences");
    AppDelegate& delegate = harness.launch();
    // Launching alone must not write a record; the defaults are shown from memory until the user
    // changes something.
    EXPECT_FALSE(harness.defaults.containsKey("Preferences"));
    EXPECT_EQ(view().captureSampleRate->currentText(), "48 kHz");
    // With no device stored, nothing is selected: the combo shows its placeholder and the label
    // falls back to a general caption.
    EXPECT_EQ(view().audioInputDevice->currentIndex(), -1);
    EXPECT_EQ(view().audioInputDevice->placeholderText(), "Please Select");
    EXPECT_EQ(view().audioInputDeviceLabel->text(), "Capture Device (Local)");
    EXPECT_EQ(view().networkInterfaces->currentText(), "Any");
    type(view().ourName, "New");
    ASSERT_TRUE(harness.defaults.containsKey("Preferences"));
    EXPECT_EQ(delegate.userPreference().ourName(), "New");
}

// Both twins have the same device name, so the name cannot tell which was picked. The item's
// position does: "Twin 2" is the fourth item and maps to the UID "hw:twin2".
TEST_F(GeneralPanelTest, TwinNamesAreNumberedAndChosenByPosition)
{
    harness.launch();
    QComboBox* combo = view().audioInputDevice;
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    EXPECT_EQ(items, (QStringList{"Alpha", "Beta", "Twin 1", "Twin 2"}));
    EXPECT_EQ(view().audioInputDeviceLabel->text(), "Alpha (Local)");

    choose(combo, "Twin 2");
    EXPECT_EQ(harness.storedPreferences()->audioInputDevice(), "hw:twin2");
    EXPECT_EQ(view().audioInputDeviceLabel->text(), "Twin 2 (Local)");
    // Moving between twins must count as a change although their plain names are equal, so the
    // comparison cannot rest on the name.
    choose(combo, "Twin 1");
    EXPECT_EQ(harness.storedPreferences()->audioInputDevice(), "hw:twin1");
}

TEST_F(GeneralPanelTest, StoredDeviceMissingShowsPleaseSelectAndKeepsTheRecord)
{
    // Replaces the whole record from SetUp, so the input device and the name are back at their
    // defaults here.
    Preferences stored;
    stored.setAudioOutputDevice("hw:unplugged");
    stored.setInterface("eth9");
    harness.defaults.setData(platform::archiveRecord(stored), "Preferences");
    AppDelegate& delegate = harness.launch();
    EXPECT_EQ(view().audioOutputDevice->currentIndex(), -1);
    EXPECT_EQ(view().audioOutputDeviceLabel->text(), "Playback Device (Local)");
    EXPECT_EQ(view().networkInterfaces->currentText(), "Any");
    // Showing a fallback is not a choice by the user. The stored UID and interface must survive,
    // or unplugging a device for one launch would lose the setting.
    EXPECT_EQ(delegate.userPreference().audioOutputDevice(), "hw:unplugged");
    EXPECT_EQ(delegate.userPreference().interface(), "eth9");
}

TEST_F(GeneralPanelTest, DeviceRowsKeepTheirCaptionBesideTheChosenDevice)
{
    harness.launch();
    const auto* form = qobject_cast<QFormLayout*>(view().layout());
    ASSERT_NE(form, nullptr);
    struct Row {
        QComboBox* combo;
        QLabel* label;
        QString caption;
        QString deviceLabel;
    };
    for (const Row& row : {Row{view().audioInputDevice, view().audioInputDeviceLabel, "Capture", "Alpha (Local)"},
                           Row{view().audioOutputDevice, view().audioOutputDeviceLabel, "Playback", "Alpha (Local)"}}) {
        // The combo shares a container widget with its device label, and that container is the
        // form's field. The caption must therefore be looked up through the combo's parent; asking
        // for the combo itself would find nothing.
        const auto* caption = qobject_cast<QLabel*>(form->labelForField(row.combo->parentWidget()));
        ASSERT_NE(caption, nullptr) << row.caption.toStdString();
        EXPECT_EQ(caption->text(), row.caption);
        EXPECT_EQ(row.label->text(), row.deviceLabel) << row.caption.toStdString();
        // isVisibleTo asks whether the label would show if the view did, so the check does not
        // depend on the window being on screen.
        EXPECT_TRUE(row.label->isVisibleTo(&view())) << row.caption.toStdString();
        EXPECT_EQ(row.label->parentWidget(), row.combo->parentWidget()) << "the label stays with its row";
    }
}

// The login items decide, not the stored flag. The record says true but no item exists, so
// launching corrects both the box and the preference to false.
TEST_F(GeneralPanelTest, StartAtLoginFollowsTheLoginItems)
{
    Preferences stored;
    stored.setStartAtLogin(true);   // the login items do not hold the application
    harness.defaults.setData(platform::archiveRecord(stored), "Preferences");
    AppDelegate& delegate = harness.launch();
    EXPECT_FALSE(view().startAtLogin->isChecked());
    EXPECT_FALSE(delegate.userPreference().startAtLogin());

    // Sets the item behind the panel's back while the box is still off. The handler must look at
    // the login items first, because a blind toggle would remove the item when the user asks for
    // it.
    harness.loginItems.items = 1;
    click(view().startAtLogin);   // on while already an item: no second one
    EXPECT_EQ(harness.loginItems.toggles, 0);
    click(view().startAtLogin);   // off: removed
    EXPECT_EQ(harness.loginItems.items, 0);
    // Resets the count after the real removal, so the last check sees the final click alone.
    harness.loginItems.toggles = 0;
    // Ticks the box without a click while no item exists, so that the click below turns it off
    // with nothing to remove.
    view().startAtLogin->setChecked(true);
    click(view().startAtLogin);   // off while not an item: nothing to remove
    EXPECT_EQ(harness.loginItems.toggles, 0);
    EXPECT_FALSE(harness.storedPreferences()->startAtLogin());
}

// The change goes to the window and the stored record; an engine call here would be an error.
TEST_F(GeneralPanelTest, TaskbarSwitchSavesWithoutTheEngine)
{
    AppDelegate& delegate = harness.launch();
    EXPECT_FALSE(delegate.window()->isShownInTaskbar());
    click(view().showInDock);
    EXPECT_TRUE(delegate.window()->isShownInTaskbar());
    EXPECT_TRUE(harness.storedPreferences()->showInDock());
    EXPECT_TRUE(engine().calls.empty());
}

TEST_F(GeneralPanelTest, WithoutAStatusItemTheWindowKeepsItsTaskbarEntryAndTheBoxSaysSo)
{
    // Must be set before launch, since the window's entry and the box are settled during start-up.
    harness.statusItemAvailable = false;
    AppDelegate& delegate = harness.launch();
    EXPECT_TRUE(delegate.window()->isShownInTaskbar());
    // Ticked, because the entry is there, and not to be changed, with why.
    EXPECT_TRUE(view().showInDock->isChecked());
    EXPECT_FALSE(view().showInDock->isEnabled());
    EXPECT_TRUE(view().showInDock->toolTip().contains("no tray")) << view().showInDock->toolTip().toStdString();
    // The box is disabled, so the click must change neither the tick nor the taskbar entry.
    click(view().showInDock);
    EXPECT_TRUE(view().showInDock->isChecked());
    EXPECT_TRUE(delegate.window()->isShownInTaskbar());
    EXPECT_FALSE(delegate.userPreference().showInDock()) << "the stored setting waits for a tray";
    // Refilling the panel copies preferences into the controls, and showInDock is stored as false.
    // The forced tick has to win over it while there is no tray.
    delegate.fillPrefInformation();
    EXPECT_TRUE(view().showInDock->isChecked());

    // A tray appears: the box is the user's again and shows the setting.
    harness.statusItemAvailable = true;
    // Placing the status item again looks at whether a tray is available. The box then goes back
    // to the stored false, and the window loses its taskbar entry with it.
    delegate.placeStatusMenu();
    EXPECT_TRUE(view().showInDock->isEnabled());
    EXPECT_FALSE(view().showInDock->isChecked());
    EXPECT_TRUE(view().showInDock->toolTip().isEmpty());
    EXPECT_FALSE(delegate.window()->isShownInTaskbar());
}

// Uses real key events, unlike type(), so the field's own input filter takes part.
TEST_F(GeneralPanelTest, APortOutOfRangeIsRefusedWhereItIsTyped)
{
    harness.launch();
    QLineEdit* field = view().udpPort;
    field->setFocus();
    QTest::keyClicks(field, "8000");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(harness.storedPreferences()->udpPort(), 8000);
    EXPECT_FALSE(view().udpPortStatus->isVisibleTo(&view()));

    // Selects the old text so that the new digits replace it instead of being added to 8000.
    field->selectAll();
    QTest::keyClicks(field, "70000");
    QTest::keyClick(field, Qt::Key_Return);
    // The refused port is replaced by the default, not by the 8000 stored before it.
    EXPECT_EQ(harness.storedPreferences()->udpPort(), 20102);
    EXPECT_EQ(field->text(), QString()) << "the field shows the port in use: the default";
    EXPECT_TRUE(view().udpPortStatus->isVisibleTo(&view()));
    EXPECT_EQ(view().portStatusText(),
              "Port 70000 refused: a UDP port is 1 to 65535, so the default port 20102 is used");

    // Letters are not taken at all; a good port clears the refusal.
    QTest::keyClicks(field, "9a0b0c0");
    EXPECT_EQ(field->text(), "9000");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(harness.storedPreferences()->udpPort(), 9000);
    EXPECT_FALSE(view().udpPortStatus->isVisibleTo(&view()));
}

TEST_F(GeneralPanelTest, APortThatCannotBeBoundIsShownBesideThePort)
{
    AppDelegate& delegate = harness.launch();
    const std::string failure = "Socket cannot bind to specified port 20102, 'Address already in use'";
    // Stands in for the socket's report. The problem text reaches the label and its tooltip word
    // for word.
    delegate.udpSocketState_withPort_withProblem(20102, failure);
    EXPECT_TRUE(view().udpPortStatus->isVisibleTo(&view()));
    EXPECT_EQ(view().portStatusText().toStdString(), failure);
    EXPECT_EQ(view().udpPortStatus->toolTip().toStdString(), failure);
    // The label sits on the port's row.
    auto* form = qobject_cast<QFormLayout*>(view().layout());
    ASSERT_NE(form, nullptr);
    // Row 1 is the second row of the form, so moving the port row in the layout means changing
    // this index.
    QWidget* portRow = form->itemAt(1, QFormLayout::FieldRole)->widget();
    ASSERT_NE(portRow, nullptr);
    EXPECT_TRUE(portRow->isAncestorOf(view().udpPortStatus));
    EXPECT_TRUE(portRow->isAncestorOf(view().udpPort));

    // An empty problem for the same port means it is bound again, and the label must go away.
    delegate.udpSocketState_withPort_withProblem(20102, {});
    EXPECT_FALSE(view().udpPortStatus->isVisibleTo(&view()));
}

TEST_F(GeneralPanelTest, TabGoesThroughTheControlsInTheirLayoutOrder)
{
    AppDelegate& delegate = harness.launch();
    // Waits until the window is on screen, because moving the focus with Tab needs a shown window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate.window()));
    view().ourName->setFocus();
    QStringList order;
    // Thirteen steps for the thirteen names below. The name is noted before Tab is pressed, so the
    // list starts with the field focused above. Adding a control to the panel means changing both
    // the count and the list.
    for (int step = 0; step < 13; ++step) {
        QWidget* focused = delegate.window()->focusWidget();
        ASSERT_NE(focused, nullptr);
        order << focused->objectName();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(order, (QStringList{"ourNameLineEdit", "udpPortLineEdit", "audioInputDeviceCombo",
                                  "audioInputSampleRateCombo", "audioOutputDeviceCombo", "audioOutputSampleRateCombo",
                                  "networkInterfaceCombo", "encoderBitRateChangedCombo", "startAtLoginCheckBox",
                                  "exclusiveAccessCheckBox", "atomicClockCheckBox", "showInDockCheckBox",
                                  "jitterConcealCheckBox"}));
}

// The one switch here that goes to the engine without a save: the stored bytes must stay identical
// while enableMagic(true) is sent.
TEST_F(GeneralPanelTest, JitterConcealmentIsSentButNotStored)
{
    harness.launch();
    const auto before = harness.defaults.dataForKey("Preferences");
    click(view().jitterConceal);
    EXPECT_EQ(engine().names(), std::vector<std::string>{"enableMagic(true)"});
    EXPECT_EQ(harness.defaults.dataForKey("Preferences"), before);
}

TEST_F(GeneralPanelTest, SavingStampsAndMarksTheBackupPending)
{
    AppDelegate& delegate = harness.launch();
    // Moves the fake clock past the launch time, so a save stamp taken earlier could not pass as
    // the one from this click.
    harness.clock.advance(42);
    click(view().atomicClock);
    EXPECT_EQ(delegate.lastConfigurationSave(), harness.clock.now());
    EXPECT_TRUE(delegate.halvekBackupNeeded());
}

} // namespace
} // namespace sorvel::test
