#include "tables/ComboBoxCellView.h"

#include <QHBoxLayout>

namespace sorvel {

ComboBoxCellView::ComboBoxCellView(QWidget* parent) : TableCellView(parent)
{
    auto* box = new QComboBox(this);
    box->setObjectName(QStringLiteral("comboBox"));
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cellLayout()->addWidget(box, 1);
    setComboBox(box);
}

} // namespace sorvel
