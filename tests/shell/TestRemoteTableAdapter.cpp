// The Remotes table in the application: the Remotes view holds the table and
// its buttons, saved edits reach the shell's copy of the remotes and the
// engine, engine reports reach the table, its sheets go through the shell's
// alerts, and configuration save and restore carry its list.

#include "shell/RemoteTableAdapter.h"
#include "shell/TableAlertSheets.h"
#include "tables/CheckBoxCellView.h"
#include "tables/RemoteTableController.h"
#include "tables/ZRSTableView.h"

#include "engine/Remote.h"

#include "ShellTestSupport.h"

#include <QPushButton>

namespace sorvel::test {
namespace {

class RemoteTableInShell : public ::testing::Test {
protected:
    RemoteTableInShell()
    {
        // The order matters: make() creates the widgets, the adapter is then connected to them,
        // and only after that does the application launch with the table in place.
        shell.remoteTable = &adapter;
        AppDelegate& app = shell.make();
        adapter.setInterface(app.mainInterface().remoteTables);
        shell.launch();
    }
    // The window goes before the controller, as in the application.
    ~RemoteTableInShell() override { shell.delegate.reset(); }

    // Finds the column by its identifier, so the tests do not depend on the order of the columns.
    QModelIndex cell(int row, const char* identifier) const
    {
        ZRSTableView* table = controller.remoteTableView();
        return controller.index(row, table->columnWithIdentifier(QString::fromLatin1(identifier)));
    }
    // Works as a user would: the button adds an empty row, then the name is written through the
    // model. It counts on the new row being the last one.
    void addRemote(const QString& name)
    {
        shell.delegate->mainInterface().remoteTables.addRemoteButton->click();
        controller.setData(cell(controller.rowCount() - 1, "remote"), name);
    }
    std::vector<std::string> engineCalls() const { return shell.engine->names(); }

    // Each later member holds on to earlier ones, so this order must stay. Members are destroyed
    // from the bottom up, which would take the controller before the shell; that is why the
    // destructor drops the delegate by hand first.
    ShellHarness shell;
    TableAlertSheets sheets {shell.alerts};
    RemoteTableController controller {shell.defaults, sheets, shell.clock};
    RemoteTableAdapter adapter {controller};
};

TEST_F(RemoteTableInShell, RemotesViewShowsTheWiredTable)
{
    QWidget* view = shell.delegate->mainInterface().remoteView;
    auto* table = view->findChild<ZRSTableView*>(QStringLiteral("remoteTable"));
    ASSERT_NE(table, nullptr);
    // The table must show the fixture's controller itself, and the controller must know the same
    // table: the link is checked from both ends.
    EXPECT_EQ(table->model(), &controller);
    EXPECT_EQ(controller.remoteTableView(), table);
    EXPECT_NE(view->findChild<QPushButton*>(QStringLiteral("addRemoteButton")), nullptr);
    EXPECT_NE(view->findChild<QPushButton*>(QStringLiteral("deleteRemoteButton")), nullptr);
}

TEST_F(RemoteTableInShell, SavedEditsReachTheShellCopyAndTheEngine)
{
    addRemote(QStringLiteral("Studio"));
    // Adding and naming a row together make exactly one engine call, so the still unnamed row is
    // not announced by a call of its own.
    EXPECT_EQ(engineCalls(), std::vector<std::string>({"remotesHaveChanged"}));
    ASSERT_EQ(shell.delegate->remotes().size(), 1u);
    EXPECT_EQ(shell.delegate->remotes()[0]->remoteStream(), "Studio");
    // The shell keeps its own copy, not the table's record.
    EXPECT_NE(shell.delegate->remotes()[0], controller.remotes()[0]);
}

TEST_F(RemoteTableInShell, EngineReportsReachTheTable)
{
    addRemote(QStringLiteral("Studio"));
    shell.clock.advance(RemoteTableController::kEditorHoldSeconds);   // the new row's edit holds redraws
    shell.delegate->remoteStatus_withEnabled_withStatus_withLatency("Studio", true, 2, 3.0);
    shell.delegate->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        "Studio", true, 250000, 0, 0, 0, 0.0);
    // The number 3.0 from the status report appears with its unit, which shows that the report
    // passed through the shell and the adapter to the model.
    EXPECT_EQ(cell(0, "linklatency").data().toString(), QStringLiteral("3.0 ms"));
    EXPECT_EQ(cell(0, "txmbps").data().toString(), QStringLiteral("1.000"));
}

TEST_F(RemoteTableInShell, DuplicateQuestionIsAShellSheet)
{
    addRemote(QStringLiteral("Studio"));
    addRemote(QStringLiteral("studio"));   // named like an enabled row: disabled
    // Checks the starting point: names are compared without regard to case, so "studio" clashes
    // with "Studio" and the second row starts disabled.
    ASSERT_FALSE(controller.remotes()[1]->isEnabled());
    auto* cellView = qobject_cast<CheckBoxCellView*>(
        controller.remoteTableView()->existingCell(1, cell(1, "enabled").column()));
    ASSERT_NE(cellView, nullptr);
    // Clicks the real check box in the cell, so the question comes up by the same path as for a
    // user.
    cellView->button()->click();
    ASSERT_EQ(shell.alerts.shown.size(), 1u);
    EXPECT_EQ(shell.alerts.shown[0].style, Alert::Style::Warning);
    EXPECT_EQ(shell.alerts.shown[0].messageText, QStringLiteral("Duplicate Remote Already Enabled"));
    // Answering with 1 enables the clicked row and disables the other, so at no time after it are
    // two remotes of the same name enabled.
    shell.alerts.endSheet(1);
    EXPECT_TRUE(controller.remotes()[1]->isEnabled());
    EXPECT_FALSE(controller.remotes()[0]->isEnabled());
}

TEST_F(RemoteTableInShell, SwitchingToTheRemotesViewReloadsTheTable)
{
    addRemote(QStringLiteral("Studio"));
    shell.delegate->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        "Studio", true, 250000, 0, 0, 0, 0.0);
    shell.delegate->switchToWindow(MainInterface::Remotes);
    // The index is looked up again after the reload, as one taken before it may no longer be
    // valid. The statistics are not carried over to the new rows.
    EXPECT_EQ(cell(0, "txmbps").data().toString(), QString());   // made anew
}

TEST_F(RemoteTableInShell, ConfigurationCarriesTheList)
{
    addRemote(QStringLiteral("Studio"));
    // Taken while the list holds only Studio. Hall is added afterwards, so the restore has to
    // remove a row and not merely add the saved ones.
    const ConfigurationDictionary saved = shell.delegate->createSaveDictionary();
    addRemote(QStringLiteral("Hall"));
    shell.engine->clear();
    shell.delegate->restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
        saved, false, "", "", "");
    ASSERT_EQ(controller.rowCount(), 1);
    EXPECT_EQ(controller.remotes()[0]->remoteStream(), "Studio");
    // The shell's own copy must shrink from two to one as well, or it would disagree with the
    // table after a restore.
    EXPECT_EQ(shell.delegate->remotes().size(), 1u);
}

} // namespace
} // namespace sorvel::test
