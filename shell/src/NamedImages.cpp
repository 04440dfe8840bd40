#include "shell/NamedImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace sorvel::NamedImages {

namespace {

// A wave over a rounded square: the station sending sound.
QPixmap drawStatusIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 3));
    QPainterPath wave;
    wave.moveTo(3, 16);
    wave.cubicTo(9, 2, 11, 2, 16, 16);
    wave.cubicTo(21, 30, 23, 30, 29, 16);
    painter.drawPath(wave);
    return pixmap;
}

// Lines of text; red when new lines arrived while the log was not looked at.
QPixmap drawLogIcon(const QColor& color)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    for (int y = 8; y <= 24; y += 8)
        painter.drawLine(6, y, y == 24 ? 18 : 26, y);
    return pixmap;
}

} // namespace

QIcon imageNamed(const QString& name)
{
    if (name == QLatin1String("statusIcon"))
        return QIcon(drawStatusIcon());
    if (name == QLatin1String("logNormal"))
        return QIcon(drawLogIcon(QColor(60, 60, 60)));
    if (name == QLatin1String("logRed"))
        return QIcon(drawLogIcon(QColor(200, 30, 30)));
    return {};
}

} // namespace sorvel::NamedImages
