/*
 * Draws small status and tab icons in code and puts them on labels and actions by name. Both
 * show() functions look the name up through imageNamed(), which paints a new icon at each call,
 * and then store the name in a dynamic property of the widget or action, so the image on display
 * can be told without comparing pixels. A null target is ignored.
 */
#include "servicepages/ServiceImages.h"

#include <QAction>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace sorvel::ServiceImages {

namespace {

constexpr int kIndicatorSize = 16;

// A filled dot; an outlined ring when `filled` is false (nothing to report).
QPixmap drawDot(const QColor& color, bool filled)
{
    QPixmap pixmap(kIndicatorSize, kIndicatorSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color.darker(130), 1.5));
    painter.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
    // The inset of 2 leaves a 12 by 12 circle in the 16 pixel square, so the 1.5 wide pen,
    // reaching 0.75 beyond the circle, is not cut off at the edge.
    painter.drawEllipse(QRectF(2, 2, kIndicatorSize - 4, kIndicatorSize - 4));
    return pixmap;
}

// A shield: the station watched over by the online services.
QPixmap drawShield()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 2.5));
    QPainterPath shield;
    shield.moveTo(16, 3);
    shield.lineTo(28, 8);
    shield.cubicTo(28, 20, 22, 26, 16, 29);
    shield.cubicTo(10, 26, 4, 20, 4, 8);
    shield.closeSubpath();
    painter.drawPath(shield);
    painter.drawLine(QPointF(11, 16), QPointF(15, 20));
    painter.drawLine(QPointF(15, 20), QPointF(22, 11));
    return pixmap;
}

} // namespace

QIcon imageNamed(const QString& name)
{
    if (name == QLatin1String("statusInProgress"))
        return QIcon(drawDot(QColor(235, 170, 20), true));
    if (name == QLatin1String("statusConnected"))
        return QIcon(drawDot(QColor(40, 170, 60), true));
    if (name == QLatin1String("statusError"))
        return QIcon(drawDot(QColor(210, 40, 40), true));
    if (name == QLatin1String("statusNone"))
        return QIcon(drawDot(QColor(150, 150, 150), false));
    if (name == QLatin1String("halvek_tab"))
        return QIcon(drawShield());
    // An unknown name gives a null icon. show() then blanks the label or action, yet still records
    // the name it was given.
    return {};
}

void show(QLabel* indicator, const QString& name)
{
    if (!indicator)
        return;
    indicator->setPixmap(imageNamed(name).pixmap(kIndicatorSize, kIndicatorSize));
    indicator->setProperty(kImageNameProperty, name);
}

void show(QAction* item, const QString& name)
{
    if (!item)
        return;
    item->setIcon(imageNamed(name));
    item->setProperty(kImageNameProperty, name);
}

} // namespace sorvel::ServiceImages
