#pragma once

// ZRSVUMeter: the horizontal level meter beside every incoming channel and
// every capture channel. 60 bars of one decibel each (-60 dBFS to 0 dBFS),
// with a grey marker holding the highest bar count drawn within a period of
// 0.75 s.
//
// It is an image view: newLevel() turns a linear peak into bars and redraws
// the meter's image only when the bar count changed or the hold period ran
// out, so a meter fed twenty times a second with a steady level redraws about
// every 0.75 s.
//
// Thread safety: a widget of the main thread. Times are monotonic seconds of
// the injected clock.

#include "platform/Clock.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdint>

namespace sorvel {

class ZRSVUMeter : public QWidget {
    Q_OBJECT

public:
    static constexpr int kBarCount = 60;
    static constexpr double kPeakHoldSeconds = 0.75;
    static constexpr qreal kCornerRadius = 3.0;
    // The narrowest a meter is laid out: one pixel per bar.
    static constexpr int kMinimumWidth = kBarCount;

    // `clock` must outlive the meter.
    explicit ZRSVUMeter(QWidget* parent = nullptr,
                        const platform::Clock& clock = platform::MonotonicClock::shared());

    // Bars (0..60) for a linear peak where 1.0 is full scale: one bar per
    // decibel above -60 dBFS, one bar for -80..-61 dB so that a faint signal
    // still shows, none below -80 dB, for silence or for a negative peak.
    static int barsForLevel(float linearPeak);

    // Feeds a peak; draws when the bar count changed or the hold period ran out.
    void newLevel(float linearPeak);
    // Draws `bars` (0..60) at `timeSeconds` and updates the held peak. Called
    // only by newLevel().
    void drawVU_time(int bars, double timeSeconds);

    double lastMaxTime() const { return lastMaxTimeSeconds; }
    int32_t lastBarsDrawn() const { return lastBarsDrawnCount; }
    int32_t lastMaxBar() const { return lastMaxBarCount; }

    QColor backgroundColor() const { return background; }
    QColor barColor() const { return bar; }
    QColor maxColor() const { return max; }

    // The meter's current image (null before the first drawing).
    const QImage& image() const { return meterImage; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Paints `bars` and the held marker into a new image of the meter's size.
    void renderImage(int bars);

    const platform::Clock& clock;
    double lastMaxTimeSeconds = 0;
    int32_t lastBarsDrawnCount = -1;
    int32_t lastMaxBarCount = 0;
    QColor background;
    QColor bar;
    QColor max;
    QImage meterImage;
};

} // namespace sorvel
