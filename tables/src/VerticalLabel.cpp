/*
 * Draws a label's text upwards by swapping its size hints and turning the painter.
 */
#include "VerticalLabel.h"

#include <QPainter>

namespace sorvel {

VerticalLabel::VerticalLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QSize VerticalLabel::sizeHint() const
{
    return QLabel::sizeHint().transposed();
}

QSize VerticalLabel::minimumSizeHint() const
{
    return QLabel::minimumSizeHint().transposed();
}

void VerticalLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // From the bottom left corner, turned by -90, x runs up the widget, so the rectangle's width
    // is the height.
    painter.translate(0, height());
    painter.rotate(-90);
    painter.drawText(QRect(0, 0, height(), width()), Qt::AlignCenter, text());
}

} // namespace sorvel
