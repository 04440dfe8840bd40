// Small services of the shell: the login item as an XDG autostart entry, the
// Qt main queue, the centred table cell's text rectangle and the update notice.

#include "ShellTestSupport.h"

#include "platform/Dispatch.h"
#include "platform/Version.h"
#include "shell/PackageManagerUpdater.h"
#include "shell/LoginItems.h"
#include "shell/QtMainQueue.h"
#include "shell/ZRMVCenteredTextCell.h"

#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sorvel::test {
namespace {

TEST(LoginItemsTest, AutostartEntryIsAddedOnceAndRemoved)
{
    TempDir directory;
    // The second path holds a space and double quotes, characters that need escaping in a desktop
    // entry's command. The entry must still be recognised as this program's when it is read back.
    for (const std::string program : {"/usr/bin/sorvel-window", "/opt/Sorvel Station/bin/sorvel \"beta\""}) {
        XdgAutostartLoginItems items(directory.file("autostart"), program);
        EXPECT_FALSE(items.isLaunchAtStartup()) << program;
        // One call does both jobs: it adds the entry when there is none and removes it when there
        // is, so two calls end where they began.
        items.toggleLaunchAtStartup();
        EXPECT_TRUE(items.isLaunchAtStartup()) << program;
        EXPECT_TRUE(std::filesystem::exists(items.entryPath()));
        items.toggleLaunchAtStartup();
        EXPECT_FALSE(items.isLaunchAtStartup()) << program;
        EXPECT_FALSE(std::filesystem::exists(items.entryPath()));
    }
}

TEST(LoginItemsTest, EntryOfAnotherProgramIsNotOurs)
{
    TempDir directory;
    XdgAutostartLoginItems other(directory.file("autostart"), "/usr/local/bin/sorvel-window");
    other.toggleLaunchAtStartup();
    // Both objects use the same folder and differ only in the program path, so that path decides
    // whose entry it is.
    XdgAutostartLoginItems ours(directory.file("autostart"), "/usr/bin/sorvel-window");
    EXPECT_FALSE(ours.isLaunchAtStartup());
    // For this object the item counts as off, so the toggle writes its own entry over the other
    // one instead of deleting it. There is one entry afterwards, and the first program no longer
    // finds itself in it.
    ours.toggleLaunchAtStartup();   // takes the entry over
    EXPECT_TRUE(ours.isLaunchAtStartup());
    EXPECT_FALSE(other.isLaunchAtStartup());

    XdgAutostartLoginItems nowhere("", "/usr/bin/sorvel-window");
    nowhere.toggleLaunchAtStartup();
    EXPECT_FALSE(nowhere.isLaunchAtStartup());
}

TEST(LoginItemsTest, AutostartFolderFollowsTheXdgConfigHome)
{
    // The environment belongs to the whole process, so both values are kept and put back for the
    // tests that run later.
    const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    struct Case {
        const char* configHome;   // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/sorvel-config", "/tmp/sorvel-config/autostart"},
        {nullptr, "/home/station/.config/autostart"},
        {"", "/home/station/.config/autostart"},
        {"relative/config", "/home/station/.config/autostart"},   // not absolute: ignored
    };
    // Fixes the home folder so that the fallback path, .config/autostart below it, is the same on
    // every machine.
    qputenv("HOME", "/home/station");
    for (const Case& c : cases) {
        if (c.configHome)
            qputenv("XDG_CONFIG_HOME", c.configHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(XdgAutostartLoginItems::forCurrentUser().entryPath(), std::string(c.expected) + "/sorvel.desktop")
            << (c.configHome ? c.configHome : "(unset)");
    }
    qputenv("HOME", savedHome);
    // qgetenv() gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so the earlier state comes back exactly.
    if (savedConfigHome.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfigHome);
}

TEST(QtMainQueueTest, TasksFromOtherThreadsRunOnTheMainThreadInOrder)
{
    QtMainQueue queue;
    // Installs a pointer to a local object for the whole process. It must be taken out again
    // before the queue goes out of scope.
    platform::MainQueue::install(&queue);
    EXPECT_TRUE(platform::MainQueue::isMainThread());

    std::vector<int> order;
    // Written by the worker and read by the main thread, hence atomic.
    std::atomic<bool> offMain{false};
    // The tasks capture i by value, because the loop has ended by the time they run. They share
    // order by reference without a lock, since all of them run on the main thread.
    std::thread worker([&] {
        offMain = !platform::MainQueue::isMainThread();
        for (int i = 0; i < 5; ++i)
            platform::MainQueue::runOnUiThread([&order, i] {
                EXPECT_EQ(QThread::currentThread(), qApp->thread());
                order.push_back(i);
            });
    });
    // The main thread is blocked here and runs no events, so the five tasks can only be waiting.
    // If posting from the worker waited for its task to finish, this join would never return.
    worker.join();
    EXPECT_TRUE(offMain);
    // Runs the event loop, which is what finally carries out the waiting tasks.
    QTRY_COMPARE(order.size(), size_t(5));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    bool ranAtOnce = false;
    platform::MainQueue::runOnUiThread([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce) << "on the main thread the hop runs the task before returning";
    // Without this the installed pointer would outlive the queue it points to.
    platform::MainQueue::install(nullptr);
}

TEST(CenteredTextCellTest, ShortTextIsCentredAndTallTextKeepsTheBaseRectangle)
{
    const QRect bounds(0, 100, 200, 40);
    const QRect base(4, 100, 192, 40);
    // The free height is 40 - 16 = 24, half of it goes above the text, so the top moves from 100
    // to 112. Left edge and width come from the base rectangle.
    EXPECT_EQ(ZRMVCenteredTextCell::titleRectForBounds(bounds, base, 16), QRect(4, 112, 192, 16));
    EXPECT_EQ(ZRMVCenteredTextCell::titleRectForBounds(bounds, base, 40), base);
    // Centring a height of 90 in 40 would start the text 25 above the bounds, so the base
    // rectangle is used unchanged.
    EXPECT_EQ(ZRMVCenteredTextCell::titleRectForBounds(bounds, base, 90), base);
}

TEST(PackageManagerUpdaterTest, NoticeInformsOnTheMainWindowGivenAfterConstruction)
{
    MessageBoxAlertPresenter alerts;
    // As the program makes it: before the window exists.
    PackageManagerUpdater updater(alerts);
    KeyboardHandlerWindow window;
    window.show();
    // The updater is built first and learns its window only here, so it must look the window up
    // when the notice is shown.
    updater.setWindow(&window);
    updater.checkForUpdatesByUser();

    QMessageBox* box = nullptr;
    // findChild() sees only objects below the window, so finding the box there proves who owns it.
    // The assertion also keeps the lines below from using a null box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = window.findChild<QMessageBox*>()) && box->isVisible(); }, 5000))
        << "the notice belongs to the main window";
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Check for Software Updates...");
    EXPECT_TRUE(box->informativeText().contains(QString::fromStdString(platform::shortVersionString())))
        << box->informativeText().toStdString();
    ASSERT_EQ(box->buttons().size(), 1);
    box->buttons().front()->click();
    // Waits until the box is really gone and not just hidden, so closed notices do not pile up
    // below the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.findChild<QMessageBox*>(); }, 5000));
}

} // namespace
} // namespace sorvel::test
