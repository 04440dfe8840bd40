/*
 * Base of the cells that show images and text in one row. The constructor installs the layout, and
 * each add method appends to it, so the order of the calls is the order from left to right.
 */
#include "tables/TableCellView.h"

#include "tables/TableImages.h"

#include <QHBoxLayout>

namespace sorvel {

namespace {
constexpr int kImageSide = 16;
}

TableCellView::TableCellView(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(4);
}

QHBoxLayout* TableCellView::cellLayout() const
{
    // The cast holds as long as the layout from the constructor is not replaced.
    return static_cast<QHBoxLayout*>(layout());
}

QLabel* TableCellView::addImageView(const char* objectName)
{
    auto* view = new QLabel(this);
    view->setObjectName(QString::fromLatin1(objectName));
    view->setFixedSize(kImageSide, kImageSide);
    cellLayout()->addWidget(view);
    // Only the first image becomes the cell's main one; a caller must keep the returned pointer to
    // reach the others.
    if (!imageViewReference)
        setImageView(view);
    return view;
}

QLabel* TableCellView::addTextField(QLabel* field)
{
    if (!field)
        field = new QLabel(this);
    field->setObjectName(QStringLiteral("textField"));
    field->setTextInteractionFlags(Qt::NoTextInteraction);
    cellLayout()->addWidget(field);
    setTextField(field);
    return field;
}

void TableCellView::setImageNamed(QLabel* view, const QString& name)
{
    if (!view)
        return;
    // A pixmap does not carry its name, so the property keeps it readable from the label.
    view->setProperty("imageName", name);
    if (name.isEmpty())
        view->clear();
    else
        view->setPixmap(TableImages::imageNamed(name).pixmap(view->size()));
}

} // namespace sorvel
