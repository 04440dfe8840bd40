/*
 * A line edit that passes each focus gain, and each call to end editing, to a reporter it owns and
 * builds around itself.
 */
#include "tables/ZRSTextField.h"

#include "TextEditReporter.h"

namespace sorvel {

ZRSTextField::ZRSTextField(QWidget* parent) : QLineEdit(parent), reporter(std::make_unique<TextEditReporter>(*this))
{
}

ZRSTextField::~ZRSTextField() = default;

void ZRSTextField::endEditing()
{
    reporter->endEditing();
}

void ZRSTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    reporter->focusGained();
}

} // namespace sorvel
