/*
 * Creates, fills and reads back the widgets of table cells, choosing them by the kind the model
 * gives under KindRole. Values go from the model through setEditorData into the widget; a user's
 * change goes through commitData and setModelData back to the model. Text kinds get a line edit
 * for the time of an edit, while the widget kinds are kept open by the table view. For those,
 * initStyleOption empties the painted cell so that nothing shows twice.
 */
#include "tables/TableCellDelegate.h"

#include "tables/CheckBoxCellView.h"
#include "tables/ComboBoxCellView.h"
#include "tables/LabelSignalView.h"
#include "tables/TableCell.h"
#include "tables/TwoImageCellView.h"
#include "tables/ZRSSecureTextField.h"
#include "tables/ZRSTextField.h"
#include "tables/ZRSVUMeter.h"


namespace sorvel {

namespace {

using TableCell::Kind;

Kind kindOf(const QModelIndex& index)
{
    // A model that gives no KindRole yields an invalid variant, whose toInt() is 0, so the cell
    // takes the kind numbered 0.
    return static_cast<Kind>(index.data(TableCell::KindRole).toInt());
}

QString identifierOf(const QModelIndex& index)
{
    // The identifier belongs to the column's header, so widgets in different rows of one column
    // get the same object name.
    return index.model()->headerData(index.column(), Qt::Horizontal, TableCell::IdentifierRole).toString();
}

QString imageName(const QModelIndex& index, int role)
{
    return index.data(role).toString();
}

} // namespace

TableCellDelegate::TableCellDelegate(QObject* parent, const platform::Clock& clock)
    : QStyledItemDelegate(parent), clock(clock)
{
}

QWidget* TableCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                         const QModelIndex& index) const
{
    const QString identifier = identifierOf(index);
    switch (kindOf(index)) {
    case Kind::Text: {
        auto* field = new ZRSTextField(parent);
        // Both text kinds share this suffix: the identifier "name" gives "nameTextField".
        field->setObjectName(identifier + QStringLiteral("TextField"));
        field->setFrame(false);
        return field;
    }
    case Kind::SecureText: {
        auto* field = new ZRSSecureTextField(parent);
        field->setObjectName(identifier + QStringLiteral("TextField"));
        field->setFrame(false);
        return field;
    }
    case Kind::CheckBox: {
        auto* cell = new CheckBoxCellView(parent);
        cell->button()->setObjectName(identifier + QStringLiteral("CheckBox"));
        // A click, not a programmatic change, is the user's edit.
        connect(cell->button(), &QCheckBox::clicked, this, [this, cell] {
            // createEditor is const but the signal is not, hence the cast. The view answers
            // commitData by calling setModelData and leaves the cell open, as closeEditor is not
            // emitted.
            emit const_cast<TableCellDelegate*>(this)->commitData(cell);
        });
        cell->setObjectName(identifier + QStringLiteral("Cell"));
        return cell;
    }
    case Kind::ComboBox: {
        auto* cell = new ComboBoxCellView(parent);
        cell->comboBox()->setObjectName(identifier + QStringLiteral("ComboBox"));
        // activated comes from a user's choice alone, so refilling the box in setEditorData writes
        // nothing back to the model.
        connect(cell->comboBox(), &QComboBox::activated, this, [this, cell] {
            emit const_cast<TableCellDelegate*>(this)->commitData(cell);
        });
        cell->setObjectName(identifier + QStringLiteral("Cell"));
        return cell;
    }
    case Kind::TwoImage: {
        auto* cell = new TwoImageCellView(parent);
        cell->setObjectName(identifier + QStringLiteral("Cell"));
        return cell;
    }
    case Kind::LabelSignal: {
        auto* cell = new LabelSignalView(parent, clock);
        cell->setObjectName(identifier + QStringLiteral("Cell"));
        return cell;
    }
    case Kind::Plain:
        break;
    }
    // Without an editor the view opens nothing, and a plain cell stays painted text.
    return nullptr;
}

// Ends a begun edit before the base class disposes of the widget, while the field still has its
// parents and its table can be found through them.
void TableCellDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    // Hidden-text fields are text fields too.
    if (auto* field = qobject_cast<ZRSTextField*>(editor))
        field->endEditing();
    QStyledItemDelegate::destroyEditor(editor, index);
}

void TableCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    // Persistent widgets open whatever the item's flags say, so a read-only item must be disabled
    // here.
    const bool editable = index.flags().testFlag(Qt::ItemIsEditable);
    if (auto* cell = qobject_cast<CheckBoxCellView*>(editor)) {
        if (QCheckBox* box = cell->button()) {
            // setChecked does not emit clicked, so showing the model's state is not taken for an
            // edit.
            box->setChecked(index.data(Qt::CheckStateRole).toInt() == Qt::Checked);
            box->setEnabled(editable);
        }
    } else if (auto* cell = qobject_cast<ComboBoxCellView*>(editor)) {
        if (QComboBox* box = cell->comboBox()) {
            // Clearing and refilling moves the current index several times; listeners must not see
            // those steps.
            const QSignalBlocker blocker(box);
            const QStringList choices = index.data(TableCell::ChoicesRole).toStringList();
            box->clear();
            box->addItems(choices);
            // indexOf gives -1 for a value outside the choices, which leaves nothing selected and
            // lets the placeholder below show.
            box->setCurrentIndex(choices.indexOf(index.data(Qt::EditRole).toString()));
            // What the box shows when its value is none of the choices ("Unknown").
            box->setPlaceholderText(index.data(Qt::DisplayRole).toString());
            box->setEnabled(editable);
        }
    } else if (auto* cell = qobject_cast<TwoImageCellView*>(editor)) {
        TableCellView::setImageNamed(cell->imageView(), imageName(index, TableCell::ImageNameRole));
        TableCellView::setImageNamed(cell->secondImage(), imageName(index, TableCell::SecondImageNameRole));
        if (cell->textField())
            cell->textField()->setText(index.data(Qt::DisplayRole).toString());
        // The cell covers the table's own tool tip: it shows the model's.
        cell->setToolTip(index.data(Qt::ToolTipRole).toString());
    } else if (auto* cell = qobject_cast<LabelSignalView*>(editor)) {
        TableCellView::setImageNamed(cell->imageView(), imageName(index, TableCell::ImageNameRole));
        if (cell->textField())
            cell->textField()->setText(index.data(Qt::DisplayRole).toString());
        if (cell->signalMeter())
            cell->signalMeter()->setVisible(index.data(TableCell::MeterVisibleRole).toBool());
    } else if (auto* field = qobject_cast<QLineEdit*>(editor)) {
        // Both text kinds end here and get the edit role's text; in a secure field the echo mode
        // hides it.
        field->setText(index.data(Qt::EditRole).toString());
    }
}

// The image and signal cells have no branch because they only display: nothing of theirs is
// written back.
void TableCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (auto* cell = qobject_cast<CheckBoxCellView*>(editor)) {
        if (cell->button())
            model->setData(index, cell->button()->isChecked() ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    } else if (auto* cell = qobject_cast<ComboBoxCellView*>(editor)) {
        // The text is written, not the position, so the model need not know the order of the
        // choices.
        if (cell->comboBox())
            model->setData(index, cell->comboBox()->currentText(), Qt::EditRole);
    } else if (auto* field = qobject_cast<QLineEdit*>(editor)) {
        model->setData(index, field->text(), Qt::EditRole);
    }
}

void TableCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex&) const
{
    // Takes the whole cell, where the base class would give an editor only the text area.
    editor->setGeometry(option.rect);
}

void TableCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const Kind kind = kindOf(index);
    if (kind == Kind::SecureText) {
        // Only the painted text is masked; the model's value stays as it is.
        option->text = TableCell::hiddenText(option->text);
    } else if (TableCell::isWidgetKind(kind)) {
        // The cell widget shows the content; only the background and the
        // selection are painted under it.
        option->text.clear();
        option->icon = QIcon();
        // The flags go too, since the style lays out and draws the check box and the icon by them,
        // even with an empty text.
        option->features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration
                              | QStyleOptionViewItem::HasCheckIndicator);
    }
}

} // namespace sorvel
