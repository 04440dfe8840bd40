/*
 * Asks for an X11 window to be left out of the taskbar or put back, and reads that state, through
 * the EWMH _NET_WM_STATE property. Both public functions first gather connection, window id and
 * atoms in an X11Window and give up if one is missing, as on a platform other than X11.
 * setSkipTaskbar then sends a request for a mapped window but edits the property directly for an
 * unmapped one. skipsTaskbar reads the property, so after a request it may show the old state
 * until the window manager has acted.
 */
#include "shell/TaskbarHint.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace sorvel::TaskbarHint {

namespace {

// EWMH's _NET_WM_STATE client message actions and source indication.
constexpr uint32_t kNetWmStateRemove = 0;
constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kSourceApplication = 1;
// The most atoms read from a _NET_WM_STATE property.
constexpr uint32_t kMaxStateAtoms = 64;

// xcb hands out replies allocated with malloc, so they are released with free rather than delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

xcb_connection_t* x11Connection()
{
    const auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

// The 0 lets the server create an atom that does not exist yet, so XCB_ATOM_NONE here means that
// the request failed.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The X11 side of one window: its connection, id and the two atoms.
struct X11Window {
    xcb_connection_t* connection = nullptr;
    xcb_window_t id = XCB_WINDOW_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t skipTaskbar = XCB_ATOM_NONE;

    bool valid() const
    {
        return connection && id != XCB_WINDOW_NONE && state != XCB_ATOM_NONE && skipTaskbar != XCB_ATOM_NONE;
    }
};

X11Window x11Window(QWindow* window)
{
    X11Window result;
    // Only a window that has its native window: winId() would create one.
    if (!window || !window->handle())
        return result;
    result.connection = x11Connection();
    if (!result.connection)
        return result;
    result.id = static_cast<xcb_window_t>(window->winId());
    result.state = internAtom(result.connection, "_NET_WM_STATE");
    result.skipTaskbar = internAtom(result.connection, "_NET_WM_STATE_SKIP_TASKBAR");
    return result;
}

// No value means the request failed; an absent property, or one of another type, gives an empty
// list instead.
std::optional<std::vector<xcb_atom_t>> stateAtoms(const X11Window& window)
{
    const ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        window.connection,
        xcb_get_property(window.connection, 0, window.id, window.state, XCB_ATOM_ATOM, 0, kMaxStateAtoms), nullptr));
    if (!reply)
        return std::nullopt;
    std::vector<xcb_atom_t> atoms;
    if (reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes: 12 bytes are 3 atoms.
        const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_atom_t));
        atoms.assign(values, values + std::max(count, 0));
    }
    return atoms;
}

// A mapped window with an unmapped ancestor (unviewable) counts as mapped too.
bool isMapped(const X11Window& window)
{
    const ReplyPtr<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        window.connection, xcb_get_window_attributes(window.connection, window.id), nullptr));
    return reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
}

xcb_window_t rootOf(const X11Window& window)
{
    const ReplyPtr<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(window.connection, xcb_get_geometry(window.connection, window.id), nullptr));
    return reply ? reply->root : xcb_window_t{XCB_WINDOW_NONE};
}

} // namespace

// True means the change was handed to xcb, not that a window manager has honoured it.
bool setSkipTaskbar(QWindow* window, bool skip)
{
    const X11Window target = x11Window(window);
    if (!target.valid())
        return false;

    if (isMapped(target)) {
        // The window manager owns the state of a mapped window: it is asked.
        const xcb_window_t root = rootOf(target);
        if (root == XCB_WINDOW_NONE)
            return false;
        xcb_client_message_event_t message;
        // Clears the fields not set below too, since all 32 bytes of the event are sent.
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = target.id;
        message.type = target.state;
        message.data.data32[0] = skip ? kNetWmStateAdd : kNetWmStateRemove;
        message.data.data32[1] = target.skipTaskbar;
        // No second state is changed by this message.
        message.data.data32[2] = 0;
        message.data.data32[3] = kSourceApplication;
        // EWMH has such requests sent to the root window with the substructure masks, which is
        // where the window manager listens.
        xcb_send_event(target.connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        // Not mapped: the property is the window's own, read when it is
        // mapped. Other states in it (set by Qt or others) are kept.
        std::vector<xcb_atom_t> atoms = stateAtoms(target).value_or(std::vector<xcb_atom_t>{});
        // Removing before adding keeps the atom from appearing twice: a list of A and skipTaskbar
        // keeps both when skip is true and becomes just A when it is false.
        atoms.erase(std::remove(atoms.begin(), atoms.end(), target.skipTaskbar), atoms.end());
        if (skip)
            atoms.push_back(target.skipTaskbar);
        if (atoms.empty())
            xcb_delete_property(target.connection, target.id, target.state);
        else
            xcb_change_property(target.connection, XCB_PROP_MODE_REPLACE, target.id, target.state, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(atoms.size()), atoms.data());
    }
    // xcb only queues requests; without the flush the change could wait until something else sends
    // the buffer.
    xcb_flush(target.connection);
    return true;
}

std::optional<bool> skipsTaskbar(QWindow* window)
{
    const X11Window target = x11Window(window);
    if (!target.valid())
        return std::nullopt;
    const auto atoms = stateAtoms(target);
    if (!atoms)
        return std::nullopt;
    return std::find(atoms->begin(), atoms->end(), target.skipTaskbar) != atoms->end();
}

} // namespace sorvel::TaskbarHint
