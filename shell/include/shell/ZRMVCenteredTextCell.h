#pragma once

// A table text cell that centres its text vertically in the whole cell, and
// draws it white while the row is highlighted on a dark selection.
//
// Thread safety: a delegate; main thread only.

#include <QStyledItemDelegate>

namespace sorvel {

class ZRMVCenteredTextCell : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text rectangle within `bounds`: the base rectangle `titleRect`,
    // lowered to the text's height and centred in `bounds` when the text
    // needs less height; unchanged when it needs as much or more.
    static QRect titleRectForBounds(const QRect& bounds, const QRect& titleRect, int textHeight);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace sorvel
