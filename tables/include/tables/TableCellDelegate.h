#pragma once

// Makes, fills and reads the cells of a table from their kind (TableCell.h):
// the cell widgets that a ZRSTableView keeps over check-box, combo-box,
// image and meter cells, and the text fields in which text cells are edited.
// A user's click or choice in a cell widget goes to the model at once
// (setData); a text edit goes there when it is committed.
//
// Object names, for tests and style sheets: cell widgets "<identifier>Cell",
// their check box "<identifier>CheckBox" and combo box "<identifier>ComboBox",
// text fields "<identifier>TextField".
//
// Thread safety: main thread only.

#include "platform/Clock.h"

#include <QStyledItemDelegate>

namespace sorvel {

class TableCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // `clock` drives the meters of meter cells and must outlive the delegate.
    explicit TableCellDelegate(QObject* parent = nullptr,
                               const platform::Clock& clock = platform::MonotonicClock::shared());

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    const platform::Clock& clock;
};

} // namespace sorvel
