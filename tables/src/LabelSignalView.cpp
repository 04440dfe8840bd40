#include "tables/LabelSignalView.h"

#include "tables/ZRSVUMeter.h"

#include <QHBoxLayout>

namespace sorvel {

LabelSignalView::LabelSignalView(QWidget* parent, const platform::Clock& clock) : TableCellView(parent)
{
    addImageView();
    QLabel* text = addTextField();
    text->setMinimumWidth(text->fontMetrics().horizontalAdvance(QStringLiteral("64 - MMMMMMMMMM")));
    auto* meter = new ZRSVUMeter(this, clock);
    meter->setFixedHeight(8);
    cellLayout()->addWidget(meter, 1, Qt::AlignVCenter);
    setSignalMeter(meter);
}

} // namespace sorvel
