/*
 * Finds the controller of a text field by climbing its parents to the nearest item view and
 * casting that view's model; callers must expect null.
 */
#include "tables/TableTextEditingDelegate.h"

#include <QAbstractItemView>

namespace sorvel {

TableTextEditingDelegate* TableTextEditingDelegate::enclosing(const QWidget* widget)
{
    for (const QWidget* view = widget ? widget->parentWidget() : nullptr; view; view = view->parentWidget()) {
        if (const auto* table = qobject_cast<const QAbstractItemView*>(view))
            return dynamic_cast<TableTextEditingDelegate*>(table->model());
    }
    return nullptr;
}

} // namespace sorvel
