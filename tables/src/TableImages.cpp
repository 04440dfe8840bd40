/*
 * Draws the tables' status images in code and hands them out as icons by name. The first request
 * for a name paints its pixmap, and a static hash keeps the icon for later ones. The drawing
 * routines share one transparent square.
 */
#include "tables/TableImages.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace sorvel::TableImages {

namespace {

// Twice the 16 pixels of a cell's image, so the icon is scaled down there.
constexpr int kSide = 32;

QPixmap blank()
{
    QPixmap pixmap(kSide, kSide);
    // A new pixmap's content is undefined, so it must be cleared before anything is painted on it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap drawDot(const QColor& fill)
{
    QPixmap pixmap = blank();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(fill.darker(130), 2));
    painter.setBrush(fill);
    // The pen straddles the edge: 5 to 27 with a width of 2 covers 4 to 28, inside the 32 pixels.
    painter.drawEllipse(QRectF(5, 5, 22, 22));
    return pixmap;
}

QPixmap drawRing()
{
    QPixmap pixmap = blank();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(150, 150, 150), 3));
    painter.setBrush(Qt::NoBrush);
    // With a pen of 3 this covers 4.5 to 27.5, nearly the dot's outer size.
    painter.drawEllipse(QRectF(6, 6, 20, 20));
    return pixmap;
}

// A red dot crossed in white: a link that is refused.
QPixmap drawErrorDot()
{
    QPixmap pixmap = drawDot(QColor(205, 45, 40));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    // Both strokes cross at 16, the dot's centre (5 + 22 / 2).
    painter.drawLine(QPointF(11.5, 11.5), QPointF(20.5, 20.5));
    painter.drawLine(QPointF(20.5, 11.5), QPointF(11.5, 20.5));
    return pixmap;
}

QPixmap drawShield(const QColor& fill)
{
    QPixmap pixmap = blank();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(16, 3);
    shield.lineTo(28, 8);
    // The two curves mirror each other about x = 16 (28 and 4, 23 and 9) and meet in the lower
    // tip; a change to one needs the same in the other.
    shield.cubicTo(28, 19, 23, 26, 16, 30);
    shield.cubicTo(9, 26, 4, 19, 4, 8);
    shield.closeSubpath();
    painter.setPen(QPen(fill.darker(140), 2));
    painter.setBrush(fill);
    painter.drawPath(shield);
    return pixmap;
}

} // namespace

QIcon imageNamed(const QString& name)
{
    // The hash has no lock and pixmaps belong to the GUI thread, so call this from there only.
    static QHash<QString, QIcon> drawn;
    if (const auto found = drawn.constFind(name); found != drawn.constEnd())
        return *found;
    QPixmap pixmap;
    if (name == QLatin1String("audioAbsent"))
        pixmap = drawRing();
    else if (name == QLatin1String("audioPresent"))
        pixmap = drawDot(QColor(52, 178, 80));
    else if (name == QLatin1String("audioMismatch"))
        pixmap = drawDot(QColor(235, 160, 30));
    else if (name == QLatin1String("audioError"))
        pixmap = drawErrorDot();
    else if (name == QLatin1String("halvekStatusGreen"))
        pixmap = drawShield(QColor(52, 178, 80));
    else if (name == QLatin1String("halvekStatusRed"))
        pixmap = drawShield(QColor(205, 45, 40));
    else
        return {};
    const QIcon icon(pixmap);
    // An unknown name has returned a null icon before this point and is not stored.
    drawn.insert(name, icon);
    return icon;
}

} // namespace sorvel::TableImages
