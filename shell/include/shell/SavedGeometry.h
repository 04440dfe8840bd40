#pragma once

// The main window's remembered geometry in the user defaults: the window size
// last dragged while each table view (Remotes 1, Incoming 2, Outgoing 3) was
// shown, the divider ratios of the three split views, and the version of these
// entries ("savedVersion", 1 = current).
//
// A saved size of 0 in either dimension means none; a ratio of 0 or less
// means none (the split view's default ratio is used).
//
// Thread safety: as UserDefaults; the shell uses it on the main thread.

#include "platform/UserDefaults.h"

#include <QSize>
#include <QString>

#include <optional>

namespace sorvel::SavedGeometry {

inline constexpr const char* kSavedVersionKey = "savedVersion";
inline constexpr int kCurrentVersion = 1;
inline constexpr const char* kOutgoingSplitView = "outgoingSplitView";
inline constexpr const char* kIncomingSplitView = "incomingSplitView";
inline constexpr const char* kIncomingSplitMatrixView = "incomingSplitMatrixView";

// The saved window size of the view with `tag`; (0, 0) for views that save none.
QSize savedSize(const platform::UserDefaults& defaults, int tag);
// Stores the size for tags 1, 2 and 3; returns false (storing nothing) for others.
bool storeSize(platform::UserDefaults& defaults, int tag, QSize size);

// The ratio to restore a split view with: the stored one when above 0, else
// the view's default. nullopt for an unknown identifier.
std::optional<double> ratioToRestore(const platform::UserDefaults& defaults, const QString& splitIdentifier);
// Stores left / (left + right) for a known split view whose widths sum above
// 0; returns the stored ratio.
std::optional<double> storeRatio(platform::UserDefaults& defaults, const QString& splitIdentifier, int leftWidth,
                                 int rightWidth);

// Whether the stored entries are of an older version (the sizes and ratios
// must then be reset).
bool needsMigration(const platform::UserDefaults& defaults);
// Marks the entries as current.
void storeCurrentVersion(platform::UserDefaults& defaults);
// Stores 0 under the six size keys and the three ratio keys.
void resetSizesAndRatios(platform::UserDefaults& defaults);

} // namespace sorvel::SavedGeometry
