#pragma once

// The sort rules of a table whose column headers the user clicks, kept the
// way the tables' controllers read them: the clicked column's rule first, in
// the direction its header now shows, then the rules of earlier clicks in
// their previous order. Only columns given a sort key sort; a click on any
// other header leaves the rules and the header's indicator as they were.
// A column's first click sorts ascending, each further click reverses it.
//
// After every change `changed` runs (the controller sorts its list, saves
// it without notifying and reloads the table).
//
// Thread safety: a QObject of the main thread.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QHeaderView;
class QTableView;

namespace sorvel {

struct SortRule {
    QString key;
    bool ascending = true;
};

class TableSortRules : public QObject {
    Q_OBJECT

public:
    // `keysByIdentifier`: the sort key of each sortable column, by the
    // column's identifier (TableCell::IdentifierRole of the header).
    TableSortRules(QTableView* table, std::map<QString, QString> keysByIdentifier, std::function<void()> changed,
                   QObject* parent = nullptr);

    const std::vector<SortRule>& sortDescriptors() const { return rules; }

private:
    void sortIndicatorChanged(int section, Qt::SortOrder order);

    QHeaderView* header;
    std::map<QString, QString> keys;
    std::function<void()> changed;
    std::vector<SortRule> rules;
    int shownSection = -1;
    Qt::SortOrder shownOrder = Qt::AscendingOrder;
};

} // namespace sorvel
