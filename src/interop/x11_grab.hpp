#pragma once
// The X11 side of the paste hook: a passive grab of Alt+Button1 on the root window, on
// a connection of its own, and a caught click turned into Ctrl+V (XTest) into the
// window under the pointer.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace pal::interop {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The installed grab: a connection of its own with the passive grabs on the root window.
struct Grab {
    XcbConnection conn;
    xcb_window_t root = XCB_NONE;
    std::vector<std::uint16_t> modifier_sets;
    xcb_keycode_t control = 0, v = 0, alt_fallback = 0;
    std::vector<xcb_keycode_t> mod1_keys;

    void ungrab() const {
        for (std::uint16_t mods : modifier_sets) xcb_ungrab_button(conn.get(), XCB_BUTTON_INDEX_1, root, mods);
        xcb_ungrab_pointer(conn.get(), XCB_CURRENT_TIME);
        // A round trip, so the server has done all of it before the connection closes.
        free(xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
    }
};

// Opens the display and grabs Alt+Button1 on its root window (also with Caps Lock and
// Num Lock on, which the server counts as modifiers). nullopt: cannot be installed
// (no X11 session, or another client holds Alt+Button1 on the root window).
std::optional<Grab> install_grab();

// A press of Button1 with Alt that the grab caught; the pointer is frozen until we
// either replay the click or take it. Over a file manager or a desktop the click is
// taken and becomes Ctrl+V there (true); anywhere else it is replayed (false).
bool paste_or_replay_click(const Grab& grab, const xcb_button_press_event_t& press);

}  // namespace pal::interop
