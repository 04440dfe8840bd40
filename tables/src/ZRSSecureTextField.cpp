#include "tables/ZRSSecureTextField.h"

#include "TextEditReporter.h"

namespace sorvel {

ZRSSecureTextField::ZRSSecureTextField(QWidget* parent)
    : QLineEdit(parent), reporter(std::make_unique<TextEditReporter>(*this))
{
    setEchoMode(QLineEdit::Password);
}

ZRSSecureTextField::~ZRSSecureTextField() = default;

void ZRSSecureTextField::endEditing()
{
    reporter->endEditing();
}

void ZRSSecureTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    reporter->focusGained();
}

} // namespace sorvel
