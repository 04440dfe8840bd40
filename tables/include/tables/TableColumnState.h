#pragma once

// Keeps a table's column widths and order in the user defaults under its
// autosave name ("remoteTable", "incomingAudioTable", ...), as data under the
// key "TableColumns <name>". A change is stored half a second after the last
// resize or move, so a drag writes once; restore() re-reads the stored state
// (the window-size reset calls it). A stored state that does not fit the
// table's columns is ignored.
//
// Thread safety: main thread only.

#include "platform/UserDefaults.h"

#include <QObject>
#include <QString>

class QHeaderView;
class QTimer;

namespace sorvel {

class TableColumnState : public QObject {
    Q_OBJECT

public:
    static constexpr int kSaveDelayMilliseconds = 500;

    // `header` and `defaults` must outlive this object; it is a child of `header`.
    TableColumnState(QHeaderView& header, platform::UserDefaults& defaults, const QString& autosaveName);

    static std::string defaultsKey(const QString& autosaveName);

    // Applies the stored state; false when none is stored or it does not fit.
    bool restore();
    // Stores the current state now.
    void save();

private:
    QHeaderView& header;
    platform::UserDefaults& defaults;
    const std::string key;
    QTimer* saveTimer;
    bool restoring = false;
};

} // namespace sorvel
