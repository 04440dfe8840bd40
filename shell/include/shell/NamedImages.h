#pragma once

// The application's named images ("statusIcon", "logNormal", "logRed"),
// drawn on first use. An unknown name gives an empty icon.
//
// Thread safety: main thread only (pixmaps).

#include <QIcon>
#include <QString>

namespace sorvel::NamedImages {

QIcon imageNamed(const QString& name);

} // namespace sorvel::NamedImages
