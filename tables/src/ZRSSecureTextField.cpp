/*
 * A text field that masks its content by the password echo mode.
 */
#include "tables/ZRSSecureTextField.h"

namespace sorvel {

ZRSSecureTextField::ZRSSecureTextField(QWidget* parent) : ZRSTextField(parent)
{
    setEchoMode(QLineEdit::Password);
}

} // namespace sorvel
