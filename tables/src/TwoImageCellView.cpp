/*
 * Lines up two images and a text; the closing stretch keeps them left.
 */
#include "tables/TwoImageCellView.h"

#include <QHBoxLayout>

namespace sorvel {

TwoImageCellView::TwoImageCellView(QWidget* parent) : TableCellView(parent)
{
    addImageView();
    setSecondImage(addImageView("secondImage"));
    addTextField();
    cellLayout()->addStretch(1);
}

} // namespace sorvel
