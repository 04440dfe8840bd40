#pragma once

// Window frame rules of the main window's view switches, in the window
// system's coordinates (y grows downwards). Frames are outer window frames.
//
// Thread safety: pure functions.

#include <QList>
#include <QRect>
#include <QSize>

namespace sorvel::WindowGeometry {

// The size to show a view at: the view's natural window size, or the saved
// size when both its dimensions are set, never smaller than natural in either
// dimension.
QSize sizeForView(QSize naturalSize, QSize savedSize);

// The current frame resized to `size` with its top edge where it is.
QRect frameKeepingTop(const QRect& current, QSize size);

// Keeps a frame on the first screen whose horizontal extent holds the frame's
// left edge: a frame reaching past the screen's right edge is centred
// horizontally (or put at its left edge when wider), one reaching past the top
// or bottom is centred vertically (or put at its top when taller), and what
// still sticks out is cut off. A frame whose left edge is on no screen is
// returned unchanged.
QRect holdFrameOnScreens(QRect frame, const QList<QRect>& screens);

} // namespace sorvel::WindowGeometry
