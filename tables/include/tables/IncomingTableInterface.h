#pragma once

// The widgets of the Incoming tab, built into the three panes the main
// window gives them, and their connection to the IncomingTableController:
//
// - sources pane: the sources table "incomingAudioTable" with the buttons
//   "addSourceButton" and "deleteSourceButton" below it;
// - channel pane: the channel list "inputChannelTable" (the matrix rows'
//   titles);
// - matrix pane: on a light-grey ground ("sendMatrixBackground"), the
//   caption "verticalLabel" (turned by 90 degrees) beside the routing matrix
//   "channelMatrixTable"; and the slider box "sliderBox"
//   with its slider "mixSlider", which moves to the window holding the matrix
//   when it is first shown.
//
// Ownership: the widgets belong to the panes they are built into.
// Thread safety: main thread only.

#include "tables/MatrixTableView.h"
#include "tables/RoundedSliderView.h"
#include "tables/SendMatrixBackground.h"
#include "tables/ZRSTableView.h"

#include "platform/Clock.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace sorvel {

class IncomingTableController;

struct IncomingTableInterface {
    // Adds to a pane's box layout, or gives a pane without one a vertical
    // layout. `clock` drives the channel meters and must outlive the widgets.
    static IncomingTableInterface load(QWidget* sourcesPane, QWidget* channelPane, QWidget* matrixPane,
                                       const platform::Clock& clock = platform::MonotonicClock::shared());

    // Sets the controller's outlets and connects the buttons; once.
    void connectTo(IncomingTableController& controller) const;

    QPointer<ZRSTableView> incomingAudioTable;
    QPointer<QPushButton> addSourceButton;
    QPointer<QPushButton> deleteSourceButton;
    QPointer<ZRSTableView> inputChannelTable;
    QPointer<SendMatrixBackground> matrixBackground;
    QPointer<QLabel> verticalLabel;
    QPointer<MatrixTableView> channelMatrixTable;
    QPointer<RoundedSliderView> sliderBox;
};

} // namespace sorvel
