#pragma once

// ZRSTextField for hidden text (passwords): the same edit reports, the text
// shown as bullets.
//
// Thread safety: a widget of the main thread.

#include <QLineEdit>

#include <memory>

namespace sorvel {

class TextEditReporter;

class ZRSSecureTextField : public QLineEdit {
    Q_OBJECT

public:
    explicit ZRSSecureTextField(QWidget* parent = nullptr);
    ~ZRSSecureTextField() override;

    // Ends a begun edit (the table closes the field).
    void endEditing();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    std::unique_ptr<TextEditReporter> reporter;
};

} // namespace sorvel
