#pragma once

// The base of the table cells that are widgets: an optional image view and an
// optional text field laid out left to right, as a plain table cell shows
// them; subclasses add the control their column needs.
//
// The referenced subviews are children of the cell, owned through the widget
// tree, never by the references: a reference goes empty when its widget is
// deleted.
//
// Thread safety: a widget of the main thread.

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;

namespace sorvel {

class TableCellView : public QWidget {
    Q_OBJECT

public:
    explicit TableCellView(QWidget* parent = nullptr);

    QLabel* imageView() const { return imageViewReference; }
    void setImageView(QLabel* view) { imageViewReference = view; }
    QLabel* textField() const { return textFieldReference; }
    void setTextField(QLabel* field) { textFieldReference = field; }

    // Shows the named table image in `view` (an empty name clears it) and
    // keeps the name in the view's "imageName" property. Nothing without a view.
    static void setImageNamed(QLabel* view, const QString& name);

protected:
    QHBoxLayout* cellLayout() const;
    // Adds a new image view (16 x 16) or text field to the layout and
    // references it; the text field may be a given label of the cell.
    QLabel* addImageView(const char* objectName = "imageView");
    QLabel* addTextField(QLabel* field = nullptr);

private:
    QPointer<QLabel> imageViewReference;
    QPointer<QLabel> textFieldReference;
};

} // namespace sorvel
