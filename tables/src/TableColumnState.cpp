/*
 * Keeps a header's column widths and order in the user defaults. A resize or move starts a timer,
 * and save() writes the whole header state when it runs out; restore() reads it back.
 */
#include "tables/TableColumnState.h"

#include <QHeaderView>
#include <QTimer>

namespace sorvel {

TableColumnState::TableColumnState(QHeaderView& header, platform::UserDefaults& defaults,
                                   const QString& autosaveName)
    : QObject(&header), header(header), defaults(defaults), key(defaultsKey(autosaveName)), saveTimer(new QTimer(this))
{
    saveTimer->setSingleShot(true);
    saveTimer->setInterval(kSaveDelayMilliseconds);
    connect(saveTimer, &QTimer::timeout, this, &TableColumnState::save);
    // Starting a running timer begins its delay again, so a drag with many resize signals ends in
    // one write.
    const auto changed = [this] {
        if (!restoring)
            saveTimer->start();
    };
    connect(&header, &QHeaderView::sectionResized, this, changed);
    connect(&header, &QHeaderView::sectionMoved, this, changed);
}

std::string TableColumnState::defaultsKey(const QString& autosaveName)
{
    return "TableColumns " + autosaveName.toStdString();
}

bool TableColumnState::restore()
{
    const auto stored = defaults.dataForKey(key);
    if (!stored)
        return false;
    // restoreState makes the header emit the same signals as a user's drag; the flag stops them
    // from scheduling a save.
    restoring = true;
    const QByteArray state(reinterpret_cast<const char*>(stored->data()), qsizetype(stored->size()));
    const bool restored = header.restoreState(state);
    restoring = false;
    return restored;
}

void TableColumnState::save()
{
    // A direct call also cancels the pending write.
    saveTimer->stop();
    const QByteArray state = header.saveState();
    defaults.setData(platform::Bytes(state.begin(), state.end()), key);
}

} // namespace sorvel
