/*
 * Turns clicks on the column headers into a list of sort descriptors, the latest first. A changed
 * indicator leads from the section to the column's identifier and from there to a sort key; then
 * the list is updated and the callback runs.
 */
#include "tables/TableSortRules.h"

#include "tables/TableCell.h"

#include <QHeaderView>
#include <QSignalBlocker>
#include <QTableView>


namespace sorvel {

TableSortRules::TableSortRules(QTableView* table, std::map<QString, std::string> keysByIdentifier,
                               std::function<void()> changed, QObject* parent)
    : QObject(parent), header(table->horizontalHeader()), keys(std::move(keysByIdentifier)),
      changed(std::move(changed))
{
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    {
        const QSignalBlocker blocker(header);
        // Section -1 shows no indicator: the table starts unsorted.
        header->setSortIndicator(-1, Qt::AscendingOrder);
    }
    connect(header, &QHeaderView::sortIndicatorChanged, this, &TableSortRules::sortIndicatorChanged);
}

void TableSortRules::sortIndicatorChanged(int section, Qt::SortOrder order)
{
    QAbstractItemModel* model = header->model();
    const QString identifier =
        model ? model->headerData(section, Qt::Horizontal, TableCell::IdentifierRole).toString() : QString();
    const auto found = keys.find(identifier);
    if (found == keys.end()) {
        // The header has already moved its indicator to this column, which has no key, so the last
        // one is put back. Unblocked, that would call this slot again.
        const QSignalBlocker blocker(header);
        header->setSortIndicator(shownSection, shownOrder);
        return;
    }
    // The header flips the direction of a column it already shows; a column
    // clicked for the first time starts ascending.
    if (section != shownSection)
        order = Qt::AscendingOrder;
    if (header->sortIndicatorOrder() != order) {
        const QSignalBlocker blocker(header);
        header->setSortIndicator(section, order);
    }
    shownSection = section;
    shownOrder = order;

    // Earlier keys stay behind the new one to break ties: sorting by A and then by B gives B, A.
    descriptors = withPrimaryDescriptor(SortDescriptor{found->second, order == Qt::AscendingOrder}, descriptors);
    if (changed)
        changed();
}

} // namespace sorvel
