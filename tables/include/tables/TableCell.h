#pragma once

// How a table model tells its view what each cell is. Every column has an
// identifier ("remote", "enabled", ...), given as header data under
// IdentifierRole; the view makes each cell from it (TableCellDelegate): the
// model answers KindRole for every index with the Kind of its column.
//
// Check boxes, combo boxes, image cells and meter cells are cell widgets kept
// over their cells for as long as the row exists (ZRSTableView opens them);
// text cells are painted by the view and edited in a ZRSTextField or
// ZRSSecureTextField made when editing starts.

#include <QChar>
#include <QString>
#include <Qt>

namespace sorvel::TableCell {

enum Role : int {
    // Header data (horizontal): the column identifier, a QString.
    IdentifierRole = Qt::UserRole + 100,
    // Data: the cell Kind of the index's column, an int.
    KindRole,
    // Data: the name of the cell's main image (TableImages); empty for none.
    ImageNameRole,
    // Data: the name of a TwoImageCellView's second image; empty for none.
    SecondImageNameRole,
    // Data: the items of a ComboBoxCellView, a QStringList (the current one is EditRole).
    ChoicesRole,
    // Data: whether a LabelSignalView shows its meter, a bool.
    MeterVisibleRole,
};

enum class Kind : int {
    Text,          // painted; edited in a ZRSTextField
    SecureText,    // DisplayRole hiddenText(EditRole), painted so; edited in a ZRSSecureTextField
    CheckBox,      // CheckBoxCellView; its state is Qt::CheckStateRole
    ComboBox,      // ComboBoxCellView; EditRole is the chosen text, DisplayRole what shows when it is no choice
    TwoImage,      // TwoImageCellView: ImageNameRole, SecondImageNameRole, DisplayRole
    LabelSignal,   // LabelSignalView: ImageNameRole, DisplayRole, MeterVisibleRole
    Plain,         // painted, never edited
};

// A SecureText cell's shown text: one bullet per character. The model gives
// no more than this as the display text, so that neither the painted cell nor
// what reads the display text (accessibility, the view's type-to-find) sees the
// text itself.
inline QString hiddenText(const QString& text)
{
    return QString(text.size(), QChar(0x2022));
}

// Whether cells of this kind are widgets kept over the cell.
inline bool isWidgetKind(Kind kind)
{
    return kind == Kind::CheckBox || kind == Kind::ComboBox || kind == Kind::TwoImage || kind == Kind::LabelSignal;
}

} // namespace sorvel::TableCell
