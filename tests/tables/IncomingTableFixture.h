#pragma once

// A wired Incoming controller on a temporary store, shown in a window with
// its three views, its models under QAbstractItemModelTester, alerts and
// notifications recorded.

#include "tables/ChannelListModel.h"
#include "tables/IncomingTableController.h"
#include "tables/IncomingTableInterface.h"
#include "tables/MatrixTableModel.h"
#include "tables/MatrixTableView.h"
#include "tables/RoundedSliderView.h"
#include "tables/TableCell.h"
#include "tables/ZRSTableView.h"

#include "support/FakeClock.h"

#include "TableFakes.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QTest>

namespace sorvel::test {

class IncomingTableFixture : public ::testing::Test {
protected:
    using SourceList = IncomingTableController::SourceList;
    using RemoteList = IncomingTableController::RemoteList;

    ~IncomingTableFixture() override
    {
        testers.clear();
        controller.reset();
    }

    static std::shared_ptr<IncomingSource> makeSource(const std::string& stream, bool enabled = false)
    {
        auto source = std::make_shared<IncomingSource>();
        source->setStreamName(stream);
        source->setIsEnabled(enabled);
        return source;
    }

    void store(const SourceList& sources)
    {
        store_.defaults.setData(platform::archiveRecords<IncomingSource>(sources), IncomingTableController::kSourcesKey);
    }

    // Makes, connects and wires the controller with `remotes`, and shows it.
    void start(RemoteList remotes = {})
    {
        controller = std::make_unique<IncomingTableController>(store_.defaults, alerts, clock);
        auto* layout = new QHBoxLayout(&window);
        QWidget* panes[3];
        for (int pane = 0; pane < 3; ++pane) {
            panes[pane] = new QWidget(&window);
            layout->addWidget(panes[pane], pane == 0 ? 3 : pane + 1);
        }
        ui = IncomingTableInterface::load(panes[0], panes[1], panes[2], clock);
        ui.connectTo(*controller);
        controller->initializeController_withDelegate_withRemoteList(ui.incomingAudioTable, &changes, remotes);
        testers.push_back(std::make_unique<QAbstractItemModelTester>(
            controller.get(), QAbstractItemModelTester::FailureReportingMode::Fatal));
        testers.push_back(std::make_unique<QAbstractItemModelTester>(
            controller->matrixModel(), QAbstractItemModelTester::FailureReportingMode::Fatal));
        window.resize(1400, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        changes.calls.clear();
    }

    // "Sources" as stored now; none when absent.
    std::optional<SourceList> stored() const
    {
        const auto archive = store_.defaults.dataForKey(IncomingTableController::kSourcesKey);
        if (!archive)
            return std::nullopt;
        return platform::unarchiveRecords<IncomingSource>(*archive);
    }
    std::vector<std::string> storedNames() const
    {
        std::vector<std::string> names;
        for (const auto& source : stored().value_or(SourceList()))
            names.push_back(source->streamName().value_or("<none>"));
        return names;
    }

    IncomingSource& source(int row) const { return *controller->incomingSources().at(static_cast<size_t>(row)); }
    int columnOf(const char* identifier) const { return ui.incomingAudioTable->columnWithIdentifier(identifier); }
    void select(int row) { ui.incomingAudioTable->selectRow(row); }

    QCheckBox* checkBox(int row, const char* identifier) const
    {
        QWidget* cell = ui.incomingAudioTable->existingCell(row, columnOf(identifier));
        return cell ? cell->findChild<QCheckBox*>(QString(identifier) + "CheckBox") : nullptr;
    }
    QComboBox* comboBox(int row, const char* identifier) const
    {
        QWidget* cell = ui.incomingAudioTable->existingCell(row, columnOf(identifier));
        return cell ? cell->findChild<QComboBox*>(QString(identifier) + "ComboBox") : nullptr;
    }
    // Chooses `text` in a combo box cell as the user does.
    void choose(int row, const char* identifier, const QString& text)
    {
        QComboBox* box = comboBox(row, identifier);
        ASSERT_NE(box, nullptr);
        const int item = box->findText(text);
        ASSERT_GE(item, 0) << text.toStdString();
        box->setCurrentIndex(item);
        emit box->activated(item);
    }
    void click(int row, const char* identifier)
    {
        QCheckBox* box = checkBox(row, identifier);
        ASSERT_NE(box, nullptr);
        box->click();
    }

    // The level a matrix cell shows (none when it is disabled).
    QVariant shownLevel(int row, int column) const
    {
        return controller->matrixModel()->index(row, column).data(MatrixTableModel::LevelRole);
    }
    MatrixTableView& matrix() const { return *ui.channelMatrixTable; }

    TemporaryDefaults store_;
    FakeClock clock;
    FakeTableAlerts alerts;
    RecordingTableChanges changes;
    QWidget window;
    IncomingTableInterface ui;
    std::unique_ptr<IncomingTableController> controller;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
};

} // namespace sorvel::test
