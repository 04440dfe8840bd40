#pragma once

// A cell holding a combo box: the choice columns of the Incoming and Outgoing
// tables. The table's cell delegate fills the box from the cell's
// TableCell::ChoicesRole, selects its EditRole text and hands a choice to the
// model. The mouse wheel over the box scrolls the table and never changes
// the choice.
//
// Thread safety: a widget of the main thread.

#include "tables/TableCellView.h"

#include <QComboBox>

namespace sorvel {

class ComboBoxCellView : public TableCellView {
    Q_OBJECT

public:
    explicit ComboBoxCellView(QWidget* parent = nullptr);

    QComboBox* comboBox() const { return comboBoxReference; }
    void setComboBox(QComboBox* comboBox) { comboBoxReference = comboBox; }

private:
    QPointer<QComboBox> comboBoxReference;
};

} // namespace sorvel
