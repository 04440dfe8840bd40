/*
 * Paints its whole area in one flat colour, which paintEvent takes from fillColor, so a change
 * there changes the widget.
 */
#include "tables/SendMatrixBackground.h"

#include <QPainter>

namespace sorvel {

SendMatrixBackground::SendMatrixBackground(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sendMatrixBackground"));
}

QColor SendMatrixBackground::fillColor()
{
    return QColor(Qt::lightGray);
}

void SendMatrixBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), fillColor());
}

} // namespace sorvel
