#include "tables/ComboBoxCellView.h"

#include <QHBoxLayout>
#include <QWheelEvent>

namespace sorvel {

namespace {

// A wheel notch over a closed box would pick the next item and commit it, so
// a user scrolling the table would change a setting by accident. The box
// passes the wheel on to the table instead; its open list still scrolls.
class CellComboBox final : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

} // namespace

ComboBoxCellView::ComboBoxCellView(QWidget* parent) : TableCellView(parent)
{
    auto* box = new CellComboBox(this);
    box->setObjectName(QStringLiteral("comboBox"));
    // Nor does the wheel give the box the keyboard focus.
    box->setFocusPolicy(Qt::StrongFocus);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cellLayout()->addWidget(box, 1);
    setComboBox(box);
}

} // namespace sorvel
