#pragma once

// The text field of the tables' text cells. Gaining the keyboard focus (the
// start of an edit) answers as a plain line edit does and tells the
// controller of the enclosing table (TableTextEditingDelegate::editorStarted);
// the first change and the end of the edit are told too. Outside a table, or
// in a table whose controller does not listen, it is a plain line edit.
//
// Thread safety: a widget of the main thread.

#include <QLineEdit>

#include <memory>

namespace sorvel {

class TextEditReporter;

class ZRSTextField : public QLineEdit {
    Q_OBJECT

public:
    explicit ZRSTextField(QWidget* parent = nullptr);
    ~ZRSTextField() override;

    // Ends a begun edit (the table closes the field).
    void endEditing();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    std::unique_ptr<TextEditReporter> reporter;
};

} // namespace sorvel
