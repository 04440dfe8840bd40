/*
 * Works out window sizes and frames by plain rectangle arithmetic, without touching a window.
 */
#include "shell/WindowGeometry.h"

#include <algorithm>

namespace sorvel::WindowGeometry {

// A saved size with a zero side counts as none. Each side is then raised to the natural one: saved
// 600x200 with natural 400x300 gives 600x300.
QSize sizeForView(QSize naturalSize, QSize savedSize)
{
    if (savedSize.width() == 0 || savedSize.height() == 0)
        savedSize = naturalSize;
    return {std::max(savedSize.width(), naturalSize.width()), std::max(savedSize.height(), naturalSize.height())};
}

QRect frameKeepingTop(const QRect& current, QSize size)
{
    return {current.topLeft(), size};
}

// The frame's left edge alone picks the screen, and the first match wins; without a match the
// frame comes back unchanged.
QRect holdFrameOnScreens(QRect frame, const QList<QRect>& screens)
{
    const auto screen = std::find_if(screens.begin(), screens.end(), [&](const QRect& s) {
        return s.x() <= frame.x() && frame.x() < s.x() + s.width();
    });
    if (screen == screens.end())
        return frame;
    const QRect& s = *screen;
    int x = frame.x();
    int y = frame.y();
    int w = frame.width();
    int h = frame.height();

    // A frame past the right edge is centred, not just pushed back: x 1800 and width 400 on a
    // 1920-wide screen at 0 give x 760. A wider one starts at the left edge and is cut to the
    // screen's width below.
    if (x + w > s.x() + s.width())
        x = w < s.width() ? s.x() + (s.width() - w) / 2 : s.x();
    if (y < s.y() || y + h > s.y() + s.height())
        y = h < s.height() ? s.y() + (s.height() - h) / 2 : s.y();
    if (x < s.x())
        x = s.x();
    if (x + w > s.x() + s.width())
        w = s.width();
    if (y < s.y())
        y = s.y();
    if (y + h > s.y() + s.height())
        h = s.height();
    return {x, y, w, h};
}

} // namespace sorvel::WindowGeometry
