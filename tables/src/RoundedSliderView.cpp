/*
 * Draws a rounded box around a horizontal stepped slider and can fade the whole box out. fadeOut
 * puts an opacity effect on the widget and animates it from 1 to 0; stopFading removes both,
 * whether the fade ran to its end or the widget was hidden midway. The caller's callback runs only
 * when the fade reaches its end.
 */
#include "tables/RoundedSliderView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSlider>

namespace sorvel {

RoundedSliderView::RoundedSliderView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sliderBox"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    levelSlider = new QSlider(Qt::Horizontal, this);
    levelSlider->setObjectName(QStringLiteral("mixSlider"));
    levelSlider->setRange(0, kSteps);
    levelSlider->setSingleStep(1);
    levelSlider->setPageStep(1);
    levelSlider->setTracking(true);
    levelSlider->setTickPosition(QSlider::TicksBelow);
    levelSlider->setTickInterval(1);
    layout->addWidget(levelSlider);
    resize(180, 40);
}

void RoundedSliderView::fadeOut(std::function<void()> faded)
{
    // A call made while hidden or already fading does nothing, and its callback is dropped.
    if (isHidden() || isFading())
        return;
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(1.0);
    setGraphicsEffect(effect);
    fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, [this, faded = std::move(faded)] {
        // Clearing first lets the callback hide the widget with no fade left to interrupt.
        stopFading();
        if (faded)
            faded();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RoundedSliderView::stopFading()
{
    if (fade) {
        // Disconnecting before the stop keeps an interrupted fade from reaching the finished
        // handler and its callback.
        fade->disconnect(this);
        fade->stop();
    }
    // The animation deletes itself once stopped, so the pointer must not be kept.
    fade = nullptr;
    // Drawn without the effect again: opaque, and no longer through a pixmap.
    setGraphicsEffect(nullptr);
}

void RoundedSliderView::hideEvent(QHideEvent* event)
{
    stopFading();
    QWidget::hideEvent(event);
}

void RoundedSliderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, QColor(Qt::lightGray));
}

} // namespace sorvel
