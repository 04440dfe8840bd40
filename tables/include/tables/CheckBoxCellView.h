#pragma once

// A cell holding a check box, centred: the check-box columns of the three
// tables. The table's cell delegate keeps the box in step with the cell's
// Qt::CheckStateRole and hands a click to the model.
//
// Thread safety: a widget of the main thread.

#include "tables/TableCellView.h"

#include <QCheckBox>

namespace sorvel {

class CheckBoxCellView : public TableCellView {
    Q_OBJECT

public:
    explicit CheckBoxCellView(QWidget* parent = nullptr);

    QCheckBox* button() const { return buttonReference; }
    void setButton(QCheckBox* button) { buttonReference = button; }

private:
    QPointer<QCheckBox> buttonReference;
};

} // namespace sorvel
