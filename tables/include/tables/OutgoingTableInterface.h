#pragma once

// The widgets of the Outgoing tab, built into the two panes the main window
// gives them, and their connection to the OutgoingTableController:
//
// - destinations pane: the destinations table "outgoingAudioTable" with the
//   buttons "addDestinationButton" and "deleteDestinationButton" below it;
// - channel pane: the send-channel list "channelOutputTable".
//
// Ownership: the widgets belong to the panes they are built into.
// Thread safety: main thread only.

#include "tables/LabelTableView.h"
#include "tables/ZRSTableView.h"

#include "platform/Clock.h"

#include <QPointer>
#include <QPushButton>

namespace sorvel {

class OutgoingTableController;

struct OutgoingTableInterface {
    // Adds to a pane's box layout, or gives a pane without one a vertical
    // layout. `clock` drives the channel meters and must outlive the widgets.
    static OutgoingTableInterface load(QWidget* destinationsPane, QWidget* channelPane,
                                       const platform::Clock& clock = platform::MonotonicClock::shared());

    // Sets the controller's outlets and connects the buttons; once.
    void connectTo(OutgoingTableController& controller) const;

    QPointer<ZRSTableView> outgoingAudioTable;
    QPointer<QPushButton> addDestinationButton;
    QPointer<QPushButton> deleteDestinationButton;
    QPointer<LabelTableView> channelOutputTable;
};

} // namespace sorvel
