/*
 * Turns linear peak levels into a horizontal bar with a marker that holds the recent maximum. A
 * new level becomes a bar count; if that count differs from the last one drawn, or the hold period
 * has run out, the marker is updated and the whole meter is rendered into an off-screen image.
 * Painting just copies that image, so repaints between levels cost no drawing work.
 */
#include "tables/ZRSVUMeter.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace sorvel {

ZRSVUMeter::ZRSVUMeter(QWidget* parent, const platform::Clock& clock)
    : QWidget(parent),
      clock(clock),
      background(QColor::fromRgbF(0.88235f, 0.88235f, 0.88235f, 1.0f)),
      bar(QColor::fromRgbF(0.20392157f, 0.69803922f, 0.69411765f, 1.0f)),
      max(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f))
{
    setObjectName(QStringLiteral("signalMeter"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(kMinimumWidth);
}

QSize ZRSVUMeter::sizeHint() const
{
    return {120, 10};
}

// One bar stands for one decibel below full scale, except at the bottom, where -80 to -61 dB share
// a single bar. A peak of 0.5 is about -6.02 dB, rounds to -6 and gives kBarCount - 6.
int ZRSVUMeter::barsForLevel(float linearPeak)
{
    // Silence, negative peaks and NaN show nothing (log10 of them is no level).
    if (!(linearPeak > 0.0f))
        return 0;
    const float decibels = 20.0f * std::log10(linearPeak);
    if (decibels > 0.0f)
        return kBarCount;
    const float rounded = std::round(decibels);   // halves away from zero
    if (rounded >= 0.0f)
        return kBarCount;
    if (rounded < -80.0f)
        return 0;
    if (rounded <= -61.0f)
        return 1;
    return kBarCount + static_cast<int>(rounded);
}

void ZRSVUMeter::newLevel(float linearPeak)
{
    const int bars = barsForLevel(linearPeak);
    const double now = clock.now();
    // An unchanged count is skipped only while the hold runs; once it has expired a redraw is
    // needed, so that the marker can fall to the current level.
    if (bars == lastBarsDrawnCount && now - lastMaxTimeSeconds < kPeakHoldSeconds)
        return;
    drawVU_time(bars, now);
    lastBarsDrawnCount = bars;
}

void ZRSVUMeter::drawVU_time(int bars, double timeSeconds)
{
    bars = std::clamp(bars, 0, kBarCount);
    // A higher peak inside a running period raises the marker but does not
    // restart the period, so the marker never outlives 0.75 s after the
    // period began.
    if (timeSeconds - lastMaxTimeSeconds < kPeakHoldSeconds) {
        lastMaxBarCount = std::max(lastMaxBarCount, bars);
    } else {
        lastMaxBarCount = bars;
        lastMaxTimeSeconds = timeSeconds;
    }
    renderImage(bars);
}

void ZRSVUMeter::renderImage(int bars)
{
    const QSize size = this->size();
    if (size.isEmpty()) {
        meterImage = QImage();
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // The image is sized in device pixels, while the ratio set on it lets the drawing below use
    // widget coordinates.
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    const QRectF bounds(0, 0, size.width(), size.height());
    QPainterPath clip;
    clip.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
    painter.setClipPath(clip);
    painter.fillRect(bounds, background);

    if (bars >= kBarCount) {
        painter.fillRect(bounds, bar);
    } else if (bars > 0) {
        const float fraction = static_cast<float>(bars) / static_cast<float>(kBarCount);
        painter.fillRect(QRectF(0, 0, bounds.width() * fraction, bounds.height()), bar);
    }

    if (lastMaxBarCount > 0 && lastMaxBarCount < kBarCount) {
        const float fraction = static_cast<float>(lastMaxBarCount) / static_cast<float>(kBarCount);
        // The marker is one unit wide and ends where its bar ends. Without the lower limit of 1, a
        // low count in a narrow widget would push it past the left edge.
        const qreal rightEdge = std::max<qreal>(bounds.width() * fraction, 1.0);
        painter.fillRect(QRectF(rightEdge - 1.0, 0, 1.0, bounds.height()), max);
    }
    painter.end();

    meterImage = std::move(image);
    update();
}

void ZRSVUMeter::paintEvent(QPaintEvent*)
{
    if (meterImage.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), meterImage);
}

void ZRSVUMeter::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Redraw what was last shown at the new size; the hold period is untouched.
    if (lastBarsDrawnCount >= 0)
        renderImage(lastBarsDrawnCount);
}

} // namespace sorvel
