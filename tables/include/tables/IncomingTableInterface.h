#pragma once

// The Incoming tab's widgets, as the window's resources would give them, and
// their connection to the IncomingTableController:
//
// - sourcesView: the sources table "incomingAudioTable" with the buttons
//   "addSourceButton" and "deleteSourceButton" below it;
// - channelView: the channel list "inputChannelTable" (the matrix rows' titles);
// - matrixView: the caption "verticalLabel" (turned by 90 degrees) beside the
//   routing matrix "channelMatrixTable";
// - sliderBox: the matrix's slider box "sliderBox" with its slider
//   "mixSlider", shown over the window that holds the matrix.
//
// Ownership: the views have no parent when made; whoever places them in a
// window hands them over to it, and deleteUnplaced() deletes those never
// placed. The slider box belongs to the matrix view until it is first shown.
//
// Thread safety: main thread only.

#include "platform/Clock.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace sorvel {

class IncomingTableController;
class MatrixTableView;
class RoundedSliderView;
class ZRSTableView;

struct IncomingTableInterface {
    // `clock` drives the channel meters and must outlive the widgets.
    static IncomingTableInterface load(const platform::Clock& clock = platform::MonotonicClock::shared());

    // Sets the controller's outlets and connects the buttons.
    void connectTo(IncomingTableController& controller) const;
    void deleteUnplaced();

    QPointer<QWidget> sourcesView;
    QPointer<QWidget> channelView;
    QPointer<QWidget> matrixView;

    QPointer<ZRSTableView> incomingAudioTable;
    QPointer<QPushButton> addSourceButton;
    QPointer<QPushButton> deleteSourceButton;
    QPointer<ZRSTableView> inputChannelTable;
    QPointer<QLabel> verticalLabel;
    QPointer<MatrixTableView> channelMatrixTable;
    QPointer<RoundedSliderView> sliderBox;
};

} // namespace sorvel
