#pragma once

// What the tests of the Incoming and Outgoing controllers share: a controller
// on a temporary store, wired and shown in a window with its views, its models
// under QAbstractItemModelTester, alerts and notifications recorded, and the
// cells of its records table found by column identifier.

#include "tables/TableCell.h"
#include "tables/ZRSTableView.h"

#include "platform/KeyedArchive.h"

#include "support/FakeClock.h"

#include "TableFakes.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace sorvel::test {

template <class Controller, class Interface>
class RecordTableFixture : public ::testing::Test {
protected:
    using RemoteList = typename Controller::RemoteList;

    ~RecordTableFixture() override
    {
        testers.clear();
        controller.reset();
    }

    // Lays the window out as panes side by side, with these stretch factors.
    std::vector<QWidget*> panes(std::initializer_list<int> stretches)
    {
        auto* layout = new QHBoxLayout(&window);
        std::vector<QWidget*> made;
        for (const int stretch : stretches) {
            made.push_back(new QWidget(&window));
            layout->addWidget(made.back(), stretch);
        }
        return made;
    }

    // Connects the loaded interface, wires the controller on `table` with
    // `remotes`, puts `models` under the tester and shows the window; the
    // notifications of the wiring are forgotten.
    void wireAndShow(ZRSTableView* table, const RemoteList& remotes, std::initializer_list<QAbstractItemModel*> models,
                     QSize size)
    {
        recordTable = table;
        ui.connectTo(*controller);
        controller->initializeController_withDelegate_withRemoteList(table, &changes, remotes);
        for (QAbstractItemModel* model : models)
            testers.push_back(std::make_unique<QAbstractItemModelTester>(
                model, QAbstractItemModelTester::FailureReportingMode::Fatal));
        window.resize(size);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        changes.calls.clear();
    }

    // The records stored under `key` now; none when absent.
    template <class Record>
    std::optional<std::vector<std::shared_ptr<Record>>> storedRecords(const char* key) const
    {
        const auto archive = store_.defaults.dataForKey(key);
        if (!archive)
            return std::nullopt;
        return platform::unarchiveRecords<Record>(*archive);
    }

    int columnOf(const char* identifier) const { return recordTable->columnWithIdentifier(identifier); }
    void select(int row) { recordTable->selectRow(row); }

    QCheckBox* checkBox(int row, const char* identifier) const
    {
        QWidget* cell = recordTable->existingCell(row, columnOf(identifier));
        return cell ? cell->findChild<QCheckBox*>(QString(identifier) + "CheckBox") : nullptr;
    }
    QComboBox* comboBox(int row, const char* identifier) const
    {
        QWidget* cell = recordTable->existingCell(row, columnOf(identifier));
        return cell ? cell->findChild<QComboBox*>(QString(identifier) + "ComboBox") : nullptr;
    }
    // Clicks a check box cell as the user does.
    void click(int row, const char* identifier)
    {
        QCheckBox* box = checkBox(row, identifier);
        ASSERT_NE(box, nullptr);
        box->click();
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

    TemporaryDefaults store_;
    FakeClock clock;
    FakeTableAlerts alerts;
    RecordingTableChanges changes;
    QWidget window;
    Interface ui;
    std::unique_ptr<Controller> controller;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;

private:
    ZRSTableView* recordTable = nullptr;
};

} // namespace sorvel::test
