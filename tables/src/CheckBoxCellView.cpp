/*
 * Puts a centred check box into the cell's layout and registers it as the cell's button.
 */
#include "tables/CheckBoxCellView.h"

#include <QHBoxLayout>

namespace sorvel {

CheckBoxCellView::CheckBoxCellView(QWidget* parent) : TableCellView(parent)
{
    auto* box = new QCheckBox(this);
    box->setObjectName(QStringLiteral("checkBox"));
    cellLayout()->addWidget(box, 0, Qt::AlignCenter);
    setButton(box);
}

} // namespace sorvel
