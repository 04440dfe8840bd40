#pragma once

// The named images of the tables, drawn on first use:
// "audioAbsent" (no audio or no link: a hollow grey ring), "audioPresent"
// (audio or a link from the expected address: a green dot), "audioMismatch"
// (sample-rate mismatch, or a link from another address: an amber dot),
// "audioError" (a link the peer's probes show to be refused: a crossed red dot),
// "halvekStatusGreen" and "halvekStatusRed" (encryption on or off: a green or
// red shield). An unknown name gives a null icon.
//
// Thread safety: main thread only (pixmaps).

#include <QIcon>
#include <QString>

namespace sorvel::TableImages {

QIcon imageNamed(const QString& name);

} // namespace sorvel::TableImages
