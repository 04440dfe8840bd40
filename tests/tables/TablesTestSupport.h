#pragma once

// Shared pieces of the table tests: the QApplication main (offscreen, so no
// display is needed) and helpers to find widgets by object name. Included
// once per test executable.

#include "tables/AlertSheetPresenter.h"
#include "tables/TableChangeProtocol.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace sorvel::test {

// The one descendant of `root` of type T named `name`; fails the test when
// there is none.
template <class T>
T* child(const QObject* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << "no " << name.toStdString();
    return found;
}

// Keeps every sheet shown; a test answers the latest one.
class RecordingAlertSheets final : public AlertSheetPresenter {
public:
    struct Shown {
        QWidget* window;
        AlertSheet alert;
        std::function<void(int)> completion;
    };
    std::vector<Shown> shown;

    void beginSheet(QWidget* window, const AlertSheet& alert, std::function<void(int)> completion) override
    {
        shown.push_back({window, alert, std::move(completion)});
    }
    // Answers the latest sheet with `button` (0 first).
    void answer(int button)
    {
        ASSERT_FALSE(shown.empty());
        auto completion = std::move(shown.back().completion);
        completion(button);
    }
};

// Records what the table controllers tell the application delegate.
class RecordingTableChange final : public TableChangeProtocol {
public:
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<Remote>> remoteArguments;

    void incomingConfigHasChanged(const std::shared_ptr<IncomingSource>& source) override
    {
        calls.push_back(source ? "incomingConfigHasChanged(source)" : "incomingConfigHasChanged");
    }
    void outgoingConfigHasChanged(const std::shared_ptr<OutgoingDestination>& destination) override
    {
        calls.push_back(destination ? "outgoingConfigHasChanged(destination)" : "outgoingConfigHasChanged");
    }
    void remotesHaveChanged(const std::shared_ptr<Remote>& remote) override
    {
        calls.push_back("remotesHaveChanged");
        remoteArguments.push_back(remote);
    }
    void labelsHaveChanged() override { calls.push_back("labelsHaveChanged"); }
    void incomingGuidSelected(const std::optional<std::string>& guid) override
    {
        calls.push_back("incomingGuidSelected(" + guid.value_or("none") + ")");
    }
    void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>&, float*) override
    {
        calls.push_back("getMaxSignalsForSource");
    }
};

} // namespace sorvel::test
