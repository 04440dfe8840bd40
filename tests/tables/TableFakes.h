/*
 * The two fakes stand in for the interfaces a table controller calls out to: they store what
 * arrives and leave the reaction to the test. A sheet's completion runs only when the test answers
 * it, so a test can look at the state in between. Input goes the other way: the mouse helpers all
 * end in sendMouse, which delivers the event before returning, so its direct effects can be
 * checked on the next line.
 */
#pragma once

// Fakes for the table controllers' tests: alerts answered from the test, a
// recording application delegate, a store in a temporary folder, remote
// records and mouse events on table cells.

#include "tables/AlertSheetPresenter.h"
#include "tables/TableChangeProtocol.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"

#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include "support/TempDir.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::test {

// Keeps every sheet open until the test answers it.
class FakeTableAlerts final : public AlertSheetPresenter {
public:
    // Every sheet begun so far, answered or not; `open` holds just the completions still waiting,
    // oldest first.
    std::vector<AlertSheet> shown;
    std::deque<std::function<void(int)>> open;

    void beginSheet(QWidget*, const AlertSheet& alert, std::function<void(int)> completion) override
    {
        shown.push_back(alert);
        open.push_back(std::move(completion));
    }
    // Ends the oldest open sheet with `button`.
    void answer(int button)
    {
        // A failed assertion leaves only this function; the calling test carries on.
        ASSERT_FALSE(open.empty()) << "no open sheet";
        // Taken off the queue before it runs, so a completion that begins or answers another sheet
        // finds this one already gone.
        auto completion = std::move(open.front());
        open.pop_front();
        completion(button);
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> result;
        for (const auto& alert : shown)
            result.push_back(alert.messageText.toStdString());
        return result;
    }
};

// Records the controllers' notifications in order, e.g. "incoming(record)",
// "incoming(none)", "outgoing(none)", "labels", "selected(<guid>)".
class RecordingTableChanges final : public TableChangeProtocol {
public:
    std::vector<std::string> calls;
    // The argument of the latest notification of its kind, null when that one came without a
    // record.
    std::shared_ptr<IncomingSource> lastSource;
    std::shared_ptr<OutgoingDestination> lastDestination;
    std::vector<float> peaksToDeliver;
    int peakReads = 0;

    void incomingConfigHasChanged(const std::shared_ptr<IncomingSource>& source) override
    {
        lastSource = source;
        calls.push_back(source ? "incoming(record)" : "incoming(none)");
    }
    void outgoingConfigHasChanged(const std::shared_ptr<OutgoingDestination>& destination) override
    {
        lastDestination = destination;
        calls.push_back(destination ? "outgoing(record)" : "outgoing(none)");
    }
    void remotesHaveChanged(const std::shared_ptr<Remote>&) override { calls.push_back("remotes"); }
    void labelsHaveChanged() override { calls.push_back("labels"); }
    void incomingGuidSelected(const std::optional<std::string>& guid) override
    {
        calls.push_back("selected(" + guid.value_or("none") + ")");
    }
    void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>&, float* peaks) override
    {
        // Counts every request, even when there are no peaks to deliver.
        ++peakReads;
        // Writes at most 64 values and leaves the rest of the caller's array untouched: with three
        // peaks set, only peaks[0] to peaks[2] change.
        for (size_t i = 0; i < peaksToDeliver.size() && i < 64; ++i)
            peaks[i] = peaksToDeliver[i];
    }
    // The calls other than selection reports, and forgets them all.
    std::vector<std::string> takeChanges()
    {
        // Calls "selected(a)", "labels", "incoming(none)" give back "labels", "incoming(none)".
        // The selection report is dropped for good, since the whole list is cleared.
        std::vector<std::string> result;
        for (auto& call : calls)
            if (call.rfind("selected(", 0) != 0)
                result.push_back(call);
        calls.clear();
        return result;
    }
};

// A user-defaults store of its own in a temporary folder.
struct TemporaryDefaults {
    // Must stay declared before `defaults`, whose path it supplies; it is also destroyed after it,
    // so the folder outlasts the store.
    TempDir folder;
    platform::UserDefaults defaults{folder.file("defaults.plist")};
};

inline std::shared_ptr<Remote> makeRemote(const std::string& stream)
{
    auto remote = std::make_shared<Remote>();
    remote->setRemoteStream(stream);
    return remote;
}

inline std::vector<std::shared_ptr<Remote>> makeRemotes(std::initializer_list<const char*> streams)
{
    std::vector<std::shared_ptr<Remote>> remotes;
    for (const char* stream : streams)
        remotes.push_back(makeRemote(stream));
    return remotes;
}

// Mouse events on a table's cells, as the window system delivers them to the
// viewport.
inline QPoint cellCentre(const QAbstractItemView& view, int row, int column)
{
    // visualRect is in viewport coordinates, the same ones sendMouse expects.
    return view.visualRect(view.model()->index(row, column)).center();
}

// `button` is the one that caused the event, `buttons` those held down once it has happened. The
// three helpers below differ mainly in this pair.
inline void sendMouse(QAbstractItemView& view, QEvent::Type type, QPoint point, Qt::MouseButton button,
                      Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* viewport = view.viewport();
    QMouseEvent event(type, QPointF(point), QPointF(viewport->mapToGlobal(point)), button, buttons, modifiers);
    QApplication::sendEvent(viewport, &event);
}

inline void pressAt(QAbstractItemView& view, QPoint point, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    Qt::MouseButton button = Qt::LeftButton)
{
    sendMouse(view, QEvent::MouseButtonPress, point, button, button, modifiers);
}

// A move has no causing button but reports the left one as held, which makes it a drag. Call it
// between pressAt and releaseAt.
inline void dragTo(QAbstractItemView& view, QPoint point)
{
    sendMouse(view, QEvent::MouseMove, point, Qt::NoButton, Qt::LeftButton);
}

inline void releaseAt(QAbstractItemView& view, QPoint point, Qt::MouseButton button = Qt::LeftButton)
{
    sendMouse(view, QEvent::MouseButtonRelease, point, button, Qt::NoButton);
}

inline void clickCell(QAbstractItemView& view, int row, int column, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Worked out once, so the release lands on the same spot even if the press scrolls or changes
    // the table. The modifiers go with the press only.
    const QPoint point = cellCentre(view, row, column);
    pressAt(view, point, modifiers);
    releaseAt(view, point);
}

} // namespace sorvel::test
