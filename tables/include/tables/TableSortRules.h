#pragma once

// The header-click side of a table's sorting: the columns given a sort key
// sort; a click on one puts its key first in the table's sort descriptors
// (withPrimaryDescriptor), in the direction its header now shows, and runs
// `changed`, which sorts the controller's list. A column's first click sorts
// ascending, each further click reverses it. A click on any other header
// leaves the descriptors and the header's indicator as they were.
//
// Thread safety: a QObject of the main thread.

#include "tables/TableSorting.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QHeaderView;
class QTableView;

namespace sorvel {

class TableSortRules : public QObject {
    Q_OBJECT

public:
    // `keysByIdentifier`: the sort key of each sortable column, by the
    // column's identifier (TableCell::IdentifierRole of the header).
    TableSortRules(QTableView* table, std::map<QString, std::string> keysByIdentifier, std::function<void()> changed,
                   QObject* parent = nullptr);

    const std::vector<SortDescriptor>& sortDescriptors() const { return descriptors; }

private:
    void sortIndicatorChanged(int section, Qt::SortOrder order);

    QHeaderView* header;
    std::map<QString, std::string> keys;
    std::function<void()> changed;
    std::vector<SortDescriptor> descriptors;
    int shownSection = -1;
    Qt::SortOrder shownOrder = Qt::AscendingOrder;
};

} // namespace sorvel
