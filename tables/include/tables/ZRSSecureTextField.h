#pragma once

// ZRSTextField for hidden text (passwords): the same edit reports, the text
// shown as bullets.
//
// Thread safety: a widget of the main thread.

#include "tables/ZRSTextField.h"

namespace sorvel {

class ZRSSecureTextField : public ZRSTextField {
    Q_OBJECT

public:
    explicit ZRSSecureTextField(QWidget* parent = nullptr);
};

} // namespace sorvel
