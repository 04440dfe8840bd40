/*
 * Turns one line edit's signals into paired begin and end reports to its table's model. The
 * `editing` flag allows one begin per edit and an end only after it.
 */
#include "TextEditReporter.h"

#include "tables/TableTextEditingDelegate.h"

#include <QLineEdit>

namespace sorvel {

TextEditReporter::TextEditReporter(QLineEdit& field) : field(field)
{
    // textEdited is not emitted by setText, so filling the field from the model begins no edit.
    edited = QObject::connect(&field, &QLineEdit::textEdited, &field, [this] {
        if (editing)
            return;
        editing = true;
        if (auto* delegate = TableTextEditingDelegate::enclosing(&this->field))
            delegate->control_textShouldBeginEditing(&this->field);
    });
    finished = QObject::connect(&field, &QLineEdit::editingFinished, &field, [this] { endEditing(); });
}

TextEditReporter::~TextEditReporter()
{
    // The field outlives its reporter by its base destructors.
    QObject::disconnect(edited);
    QObject::disconnect(finished);
}

void TextEditReporter::focusGained()
{
    if (auto* delegate = TableTextEditingDelegate::enclosing(&field))
        delegate->editorStarted();
}

void TextEditReporter::endEditing()
{
    if (!editing)
        return;
    // Cleared before the call, so an endEditing that arrives during it does not report the end
    // twice.
    editing = false;
    if (auto* delegate = TableTextEditingDelegate::enclosing(&field))
        delegate->control_textShouldEndEditing(&field);
}

} // namespace sorvel
