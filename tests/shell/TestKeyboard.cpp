// Keyboard handling (Ctrl+O in the main window, the application's edit
// shortcuts sent to the focused widget), the main window's taskbar switch,
// the status menu's items and the About window they open.

#include "ShellTestSupport.h"

#include "shell/KeyboardHandlerWindow.h"
#include "shell/StatusMenu.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>

namespace sorvel::test {
namespace {

// Counts calls instead of acting on them, so a test can tell one reset from none and from an
// unwanted second one.
class CountingKeyboardDelegate final : public KeyboardHandlerProtocol {
public:
    int resets = 0;
    void resetWindowSizes() override { ++resets; }
};

TEST(KeyboardTest, OnlyExactlyCtrlOResetsTheWindowSizes)
{
    KeyboardHandlerWindow window;
    CountingKeyboardDelegate delegate;
    // The window gets the address of a local object, so the delegate has to stay alive while the
    // key clicks below are delivered.
    window.setKeyboardDelegate(&delegate);
    window.show();

    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int resets;
    };
    // Only the first row expects a reset. The others each change one thing about it: a modifier
    // added, swapped or taken away, or a different letter.
    const Case cases[] = {
        {Qt::Key_O, Qt::ControlModifier, 1},
        {Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, 0},
        {Qt::Key_O, Qt::ControlModifier | Qt::AltModifier, 0},
        {Qt::Key_O, Qt::MetaModifier, 0},
        {Qt::Key_O, Qt::NoModifier, 0},
        {Qt::Key_P, Qt::ControlModifier, 0},
    };
    for (const Case& c : cases) {
        // The same delegate serves all rows. Without this the count of 1 from the Ctrl+O row would
        // still stand in the five rows that expect 0.
        delegate.resets = 0;
        QTest::keyClick(&window, c.key, c.modifiers);
        EXPECT_EQ(delegate.resets, c.resets) << "key " << c.key << " modifiers " << c.modifiers.toInt();
    }
    // Qt's keyboard modifiers have no flag for Caps Lock, so a simulated click cannot carry it.
    // The static check is asked directly instead: the combination that resets above is refused
    // once its third argument is true.
    EXPECT_FALSE(KeyboardHandlerWindow::isResetKey(Qt::Key_O, Qt::ControlModifier, true)) << "Caps Lock on";
}

TEST(KeyboardTest, EditShortcutsMapToTheirActions)
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // A null action means that the combination belongs to no edit command.
        const char* action;
    };
    // An extra modifier is never just ignored: Shift turns Ctrl+Z from undo into redo, but leaves
    // Ctrl+C with no action at all. Alt or Meta on top of Ctrl+Z also gives none.
    const Case cases[] = {
        {Qt::Key_X, Qt::ControlModifier, "cut()"},
        {Qt::Key_C, Qt::ControlModifier, "copy()"},
        {Qt::Key_V, Qt::ControlModifier, "paste()"},
        {Qt::Key_Z, Qt::ControlModifier, "undo()"},
        {Qt::Key_A, Qt::ControlModifier, "selectAll()"},
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "redo()"},
        {Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier, nullptr},
        {Qt::Key_Z, Qt::ControlModifier | Qt::MetaModifier, nullptr},
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, nullptr},
        {Qt::Key_C, Qt::NoModifier, nullptr},
    };
    for (const Case& c : cases) {
        const char* action = ZRSApplication::editActionForKey(c.key, c.modifiers);
        // EXPECT_STREQ compares the characters, not the addresses. It takes two null pointers as
        // equal and a null against a string as different, so the nullptr rows need no branch of
        // their own.
        EXPECT_STREQ(action, c.action) << "key " << c.key << " modifiers " << c.modifiers.toInt();
    }
}

TEST(KeyboardTest, ShortcutsReachTheFocusedFieldAndFallThroughWhenNobodyCan)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit("station name", &window);
    auto* other = new QWidget(&window);
    // A plain QWidget takes no focus by default. With this policy it can be the focused widget,
    // yet it has no edit slots to offer.
    other->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(field);
    layout->addWidget(other);
    window.show();
    // Makes the window active without waiting for the window manager. setFocus() gives a widget
    // the application's keyboard focus only when its window is the active one.
    QApplication::setActiveWindow(&window);

    field->setFocus();
    // Copy in a line edit takes the selection only, so without this the clipboard would not
    // receive the text.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "station name");

    // setText() also clears the undo history, which leaves the letter typed below as the only step
    // to undo.
    field->setText("abc");
    // Puts the cursor at the end without selecting, so the next key appends to the text instead of
    // replacing it.
    field->end(false);
    QTest::keyClick(field, Qt::Key_D);
    // The typed letter made "abcd". One undo takes it back to "abc", and the redo after it brings
    // "abcd" again, so both shortcuts are seen to change the text.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->text(), "abc");
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(field->text(), "abcd");

    // A widget without edit actions and no parent with them: nobody handles it.
    EXPECT_FALSE(ZRSApplication::sendAction("copy()", other));
    // The counterpart to the refusal above: the result is true when the target itself has the
    // named slot, so false really means that nobody took the action.
    EXPECT_TRUE(ZRSApplication::sendAction("selectAll()", field));
}

TEST(KeyboardHandlerWindowTest, TaskbarSwitchKeepsTheWindowWhereItIs)
{
    KeyboardHandlerWindow window;
    window.resize(400, 300);
    window.move(220, 140);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Read after the window is exposed, because a window manager may place it elsewhere than
    // move() asked. The later checks compare with where it really is.
    const QPoint position = window.pos();
    // Changing a widget's window flags the ordinary way hides it and can give it a new native
    // window. The unchanged id, together with the visibility check, rules out both.
    const WId native = window.winId();
    // Goes through both directions of the switch and ends with it off, which is the state the hide
    // and show below must preserve.
    for (const bool shown : {false, true, false}) {
        window.setShownInTaskbar(shown);
        // Lets pending window events arrive first, so that a delayed move or hide would show up in
        // the checks.
        QCoreApplication::processEvents();
        EXPECT_EQ(window.isShownInTaskbar(), shown);
        EXPECT_TRUE(window.isVisible()) << shown;
        EXPECT_EQ(window.pos(), position) << shown;
        EXPECT_EQ(window.winId(), native) << "the native window is kept";
    }
    // The switch holds while the window is hidden and shown again.
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // False is the last value set in the loop, so showing the window again must not put it back in
    // the taskbar.
    EXPECT_FALSE(window.isShownInTaskbar());
    EXPECT_EQ(window.pos(), position);
}

TEST(StatusMenuTest, ItemsInOrderWithTheirGroups)
{
    const auto menu = StatusMenu::build();
    QStringList shown;
    // Turns each action into "name=text" and each separator into a dash, so one list comparison
    // covers order, grouping, object names and wording together.
    for (const QAction* action : menu->actions())
        shown << (action->isSeparator() ? QStringLiteral("-") : action->objectName() + "=" + action->text());
    EXPECT_EQ(shown, (QStringList{
                         "aboutAction=About Sorvel",
                         "showWindowAction=Settings...",
                         "-",
                         "showManualAction=Documentation",
                         "-",
                         "exportConfigAction=Save configuration",
                         "importConfigAction=Restore configuration from file",
                         "importConfigFromCloudAction=Restore configuration from Halvek",
                         "-",
                         "checkUpdatesAction=Check for Software Updates...",
                         "-",
                         "doCheckPortForwardingAction=Check Port Forwarding/External Client Access...",
                         "-",
                         "killOurselfAction=Quit Sorvel",
                     }));
    for (const QAction* action : menu->actions())
        EXPECT_TRUE(action->shortcut().isEmpty());
}

TEST(StatusMenuTest, MenuItemsDriveTheDelegate)
{
    ShellHarness harness;
    AppDelegate& app = harness.launch();
    ASSERT_NE(app.statusMenu(), nullptr);
    EXPECT_EQ(app.restoreMenu()->text(), "Restore configuration from file");
    EXPECT_EQ(app.restoreConfigFromCloudMenu()->text(), "Restore configuration from Halvek");
    EXPECT_EQ(app.checkPortForwardingMenu()->objectName(), "doCheckPortForwardingAction");

    // Without a service base URL there is nowhere to take the manual from:
    // the user is told where it lives and why it did not open.
    harness.alerts.shown.clear();
    // The lookup takes the name without the "Action" ending that the object names have. The checks
    // follow at once, so the item's work must be done by the time trigger() returns.
    StatusMenu::action(*app.statusMenu(), "showManual")->trigger();
    EXPECT_TRUE(harness.openedUrls.empty());
    ASSERT_EQ(harness.alerts.shown.size(), 1u);
    EXPECT_EQ(harness.alerts.shown[0].messageText, "Documentation");
    EXPECT_TRUE(harness.alerts.shown[0].informativeText.contains("/Manuals/Sorvel_Manual-en.pdf"));
    EXPECT_TRUE(harness.alerts.shown[0].informativeText.contains("Online services are not configured: "))
        << harness.alerts.shown[0].informativeText.toStdString();
    // Ending a sheet does not remove its record: the list still counts 1 after the next click, and
    // the third click adds its message at index 1.
    harness.alerts.endSheet(0);

    // Set after launch, on purpose late: the address must be read when the item is clicked, not
    // remembered from start-up.
    harness.defaults.setString("https://services.example.net", "halvekServiceBaseURL");
    StatusMenu::action(*app.statusMenu(), "showManual")->trigger();
    ASSERT_EQ(harness.openedUrls.size(), 1u);
    EXPECT_EQ(harness.openedUrls[0].toString(), "https://services.example.net/Manuals/Sorvel_Manual-en.pdf");
    EXPECT_EQ(harness.alerts.shown.size(), 1u) << "opened: nothing to explain";

    // Nothing installed to open it: said, with the address.
    harness.urlHandlerPresent = false;
    StatusMenu::action(*app.statusMenu(), "showManual")->trigger();
    ASSERT_EQ(harness.alerts.shown.size(), 2u);
    EXPECT_TRUE(harness.alerts.shown[1].informativeText.contains(
        "https://services.example.net/Manuals/Sorvel_Manual-en.pdf, but no program to open it is installed"));
    harness.alerts.endSheet(0);

    // Hidden first, so that the visibility checked below can only come from the menu item.
    app.window()->hide();
    StatusMenu::action(*app.statusMenu(), "showWindow")->trigger();
    EXPECT_TRUE(app.window()->isVisible());

    StatusMenu::action(*app.statusMenu(), "about")->trigger();
    ASSERT_NE(app.aboutWindowController(), nullptr);
    EXPECT_TRUE(app.aboutWindowController()->isVisible());
    // Closing only hides this window. The controller must outlive it, since the next lines still
    // use it and expect the same object on the second opening.
    app.aboutWindowController()->close();
    EXPECT_FALSE(app.aboutWindowController()->isVisible());
    const auto* first = app.aboutWindowController();
    StatusMenu::action(*app.statusMenu(), "about")->trigger();
    EXPECT_EQ(app.aboutWindowController(), first) << "the About window is made once";
    EXPECT_TRUE(app.aboutWindowController()->isVisible());
}

TEST(AboutWindowTest, KeepsTheSizeItsTextsNeed)
{
    AboutWindowController about;
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    const QSize laidOut = about.size();
    // Equal minimum and maximum sizes are what fixes a window's size in Qt, and both must match
    // the size reached once the texts are laid out.
    EXPECT_EQ(about.minimumSize(), laidOut);
    EXPECT_EQ(about.maximumSize(), laidOut);
    EXPECT_GE(laidOut.width(), about.versionLabel()->sizeHint().width()) << "the texts fit";
    EXPECT_FALSE(about.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(about.windowFlags().testFlag(Qt::WindowCloseButtonHint));

    // Qt clamps a resize to the minimum and maximum, so asking for twice the size leaves it as it
    // was.
    about.resize(laidOut * 2);
    EXPECT_EQ(about.size(), laidOut) << "a resize request is refused";
}

TEST(AboutWindowTest, EscapeAndCtrlWCloseIt)
{
    ShellHarness harness;
    AppDelegate& app = harness.launch();
    // The second round calls about() again on the window the first round closed, so it also needs
    // reopening to work.
    for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
        app.about();
        AboutWindowController* about = app.aboutWindowController();
        // Waits for activation, because a key sent before the window is active may not reach its
        // shortcuts.
        ASSERT_TRUE(QTest::qWaitForWindowActive(about)) << QKeySequence(keys).toString().toStdString();
        QTest::keyClick(about, keys.key(), keys.keyboardModifiers());
        EXPECT_FALSE(about->isVisible()) << QKeySequence(keys).toString().toStdString();
    }
}

TEST(ViewButtonsTest, CtrlDigitsSwitchViewsAndTheButtonsTakeTheKeyboard)
{
    ShellHarness harness;
    AppDelegate& app = harness.launch();
    // An action's shortcut normally works only in the active window, so the key clicks below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.window()));
    const MainInterface& ui = app.mainInterface();
    int number = 1;
    for (QAction* item : ui.toolbarItems) {
        const int digit = number++;
        // The digits follow the toolbar order from 1: the first item gets Ctrl+1, the second
        // Ctrl+2. Qt's digit keys are consecutive, so adding to Key_0 works up to 9.
        EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + digit)));
        QWidget* button = ui.toolbar->widgetForAction(item);
        ASSERT_NE(button, nullptr);
        // The buttons a QToolBar makes for its actions refuse focus unless told otherwise, so the
        // policy has to be set on each of them.
        EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << item->objectName().toStdString();
    }
    // Ctrl+3 shows Incoming, Ctrl+1 General again: typed into the window.
    QTest::keyClick(app.window(), Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(app.currentViewTag(), MainInterface::Incoming);
    QTest::keyClick(app.window(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(app.currentViewTag(), MainInterface::General);

    // Tab reaches a view button, and Space on it switches.
    QWidget* remotes = ui.toolbar->widgetForAction(ui.toolbarItems[1]);
    // Stands in for the user pressing Tab. The view is General at this point, so the change to
    // Remotes can only come from the Space key.
    remotes->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(remotes->hasFocus());
    QTest::keyClick(remotes, Qt::Key_Space);
    EXPECT_EQ(app.currentViewTag(), MainInterface::Remotes);
}

} // namespace
} // namespace sorvel::test
