#pragma once

// The widgets of the Remotes tab: the remotes table ("remoteTable") with the
// buttons that add ("addRemoteButton") and delete ("deleteRemoteButton") a
// row beneath it. load() builds them into the tab's view; connectTo() hands
// the buttons to the controller, which the shell wires with
// initializeController_withDelegate.
//
// Ownership: the widgets belong to the view they are built into.
// Thread safety: main thread only.

#include "platform/Clock.h"

class QPushButton;
class QWidget;

namespace sorvel {

class RemoteTableController;
class ZRSTableView;

struct RemoteTableInterface {
    // `view` must have no layout yet; `clock` must outlive the widgets.
    static RemoteTableInterface load(QWidget* view, const platform::Clock& clock = platform::MonotonicClock::shared());
    void connectTo(RemoteTableController& controller) const;

    ZRSTableView* remoteTable = nullptr;
    QPushButton* addRemoteButton = nullptr;
    QPushButton* deleteRemoteButton = nullptr;
};

} // namespace sorvel
