#pragma once

// What a table's controller learns from the text fields of its table
// (ZRSTextField, ZRSSecureTextField): that a field gained the keyboard focus
// (an edit may start), that the user began typing, and that the edit ended.
// The Remotes table holds back its live status redraws with it. A table
// whose controller does not adopt this interface hears nothing.
//
// The controller of a table is its model: the table's data source and
// delegate in one.
//
// Called on: the main thread.

class QWidget;

namespace sorvel {

class TableTextEditingDelegate {
public:
    virtual ~TableTextEditingDelegate() = default;

    // A text field of the table gained the focus.
    virtual void editorStarted() = 0;
    // The user changed the text of `control` for the first time in this edit.
    virtual void control_textShouldBeginEditing(QWidget* control) = 0;
    // The edit of `control` ended (committed or abandoned).
    virtual void control_textShouldEndEditing(QWidget* control) = 0;

    // The controller of the nearest table view enclosing `widget`, when it
    // adopts this interface; nullptr outside a table or otherwise.
    static TableTextEditingDelegate* enclosing(const QWidget* widget);
};

} // namespace sorvel
