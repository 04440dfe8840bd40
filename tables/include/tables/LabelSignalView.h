#pragma once

// A channel cell: an activity image, the channel's number and label, and a
// level meter that the owner feeds (the Incoming channel list).
//
// Thread safety: a widget of the main thread.

#include "tables/TableCellView.h"

#include "platform/Clock.h"

namespace sorvel {

class ZRSVUMeter;

class LabelSignalView : public TableCellView {
    Q_OBJECT

public:
    // `clock` drives the meter's hold period and must outlive the cell.
    explicit LabelSignalView(QWidget* parent = nullptr,
                             const platform::Clock& clock = platform::MonotonicClock::shared());

    ZRSVUMeter* signalMeter() const { return signalMeterReference; }
    void setSignalMeter(ZRSVUMeter* meter) { signalMeterReference = meter; }

private:
    QPointer<ZRSVUMeter> signalMeterReference;
};

} // namespace sorvel
