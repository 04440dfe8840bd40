#pragma once

// Whether a window has an entry in the desktop's taskbar, as a hint to the
// window manager that leaves the window where it is (changing the window's
// type instead would re-create the native window, which hides it and may
// move it). On X11 this is the EWMH state _NET_WM_STATE_SKIP_TASKBAR: written
// into the window's _NET_WM_STATE property while the window is not mapped
// (the window manager reads it when it maps the window), asked of the window
// manager by a client message to the root window once it is. Other window
// systems (Wayland, offscreen) offer no such hint: nothing is done there.
//
// Called on: the main thread.

#include <optional>

class QWindow;

namespace sorvel::TaskbarHint {

// Asks for `window` to be left out of the taskbar (skip) or listed again.
// Returns false when the window system has no such hint or the window has no
// native window yet.
bool setSkipTaskbar(QWindow* window, bool skip);

// The skip state the window carries in its _NET_WM_STATE; none where the
// window system has no such hint or the window has no native window.
std::optional<bool> skipsTaskbar(QWindow* window);

} // namespace sorvel::TaskbarHint
