/*
 * Paints cells whose text is word-wrapped and centred vertically. paint lets the style draw the
 * item without its text, then measures the text and draws it in the rectangle that
 * titleRectForBounds gives.
 */
#include "shell/ZRMVCenteredTextCell.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

namespace sorvel {

QRect ZRMVCenteredTextCell::titleRectForBounds(const QRect& bounds, const QRect& titleRect, int textHeight)
{
    QRect rect = titleRect;
    // Text 16 high in a cell at y 100 and 40 high gets top 112. Text too tall for titleRect keeps
    // that rectangle and so starts at its top.
    if (textHeight < titleRect.height()) {
        rect.setHeight(textHeight);
        rect.moveTop(bounds.y() + (bounds.height() - textHeight) / 2);
    }
    return rect;
}

void ZRMVCenteredTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    const QString text = item.text;
    // Emptied so that the style draws the rest of the item but not a second copy of the text.
    item.text.clear();
    const QStyle* style = item.widget ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

    const QRect base = style->subElementRect(QStyle::SE_ItemViewItemText, &item, item.widget);
    const QRect measured = item.fontMetrics.boundingRect(base, int(Qt::TextWordWrap), text);
    const QRect target = titleRectForBounds(item.rect, base, measured.height());
    const bool highlighted = item.state.testFlag(QStyle::State_Selected);
    painter->save();
    painter->setPen(highlighted ? QColor(Qt::white) : item.palette.color(QPalette::Text));
    painter->setFont(item.font);
    // Lines past the cell's bottom are clipped.
    painter->setClipRect(item.rect);
    painter->drawText(target, int(item.displayAlignment & Qt::AlignHorizontal_Mask) | Qt::TextWordWrap, text);
    painter->restore();
}

} // namespace sorvel
