#include "tables/RoundedSliderView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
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

void RoundedSliderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, QColor(Qt::lightGray));
}

} // namespace sorvel
