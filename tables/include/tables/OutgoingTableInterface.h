#pragma once

// The Outgoing tab's widgets, as the window's resources would give them, and
// their connection to the OutgoingTableController:
//
// - destinationsView: the destinations table "outgoingAudioTable" with the
//   buttons "addDestinationButton" and "deleteDestinationButton" below it;
// - channelView: the send-channel list "channelOutputTable".
//
// Ownership: the views have no parent when made; whoever places them in a
// window hands them over to it, and deleteUnplaced() deletes those never
// placed.
//
// Thread safety: main thread only.

#include "platform/Clock.h"

#include <QPointer>
#include <QPushButton>

namespace sorvel {

class LabelTableView;
class OutgoingTableController;
class ZRSTableView;

struct OutgoingTableInterface {
    // `clock` drives the channel meters and must outlive the widgets.
    static OutgoingTableInterface load(const platform::Clock& clock = platform::MonotonicClock::shared());

    // Sets the controller's outlets and connects the buttons.
    void connectTo(OutgoingTableController& controller) const;
    void deleteUnplaced();

    QPointer<QWidget> destinationsView;
    QPointer<QWidget> channelView;

    QPointer<ZRSTableView> outgoingAudioTable;
    QPointer<QPushButton> addDestinationButton;
    QPointer<QPushButton> deleteDestinationButton;
    QPointer<LabelTableView> channelOutputTable;
};

} // namespace sorvel
