#include "interop/x11_grab.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

// XCB rather than Xlib: Xlib's error handler is one per process and shared with GDK's
// own connection, while a refused grab (BadAccess) or a window that vanishes during the
// walk (BadWindow) must be seen per request here, and must never end the process.

namespace pal::interop {

namespace {

constexpr int kMaxWindowsExamined = 8;
constexpr std::uint32_t kWmClassBytes = 256;

// Key symbols (X11 keysymdef).
constexpr xcb_keysym_t kSymControlL = 0xffe3, kSymAltL = 0xffe9, kSymNumLock = 0xff7f, kSymV = 0x0076;

bool wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

// Keycodes and modifier masks of this server's keyboard.
bool read_keyboard(Grab& grab, std::uint16_t& num_lock_mask) {
    xcb_connection_t* c = grab.conn.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_keycode_t min = setup->min_keycode, max = setup->max_keycode;
    auto map = reply(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min, max - min + 1), nullptr));
    auto mods = reply(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!map || !mods) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    auto keycode_of = [&](xcb_keysym_t sym) -> xcb_keycode_t {
        for (int k = 0; k <= max - min; ++k)
            for (int i = 0; i < per; ++i)
                if (syms[k * per + i] == sym) return static_cast<xcb_keycode_t>(min + k);
        return 0;
    };
    grab.control = keycode_of(kSymControlL);
    grab.v = keycode_of(kSymV);
    grab.alt_fallback = keycode_of(kSymAltL);
    const xcb_keycode_t num_lock = keycode_of(kSymNumLock);

    const xcb_keycode_t* mod_keys = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per_mod = mods->keycodes_per_modifier;
    num_lock_mask = 0;
    for (int m = 0; m < 8; ++m)
        for (int i = 0; i < per_mod; ++i) {
            xcb_keycode_t k = mod_keys[m * per_mod + i];
            if (k == 0) continue;
            if (m == 3) grab.mod1_keys.push_back(k);  // Mod1, where Alt lives
            if (k == num_lock && num_lock) num_lock_mask = static_cast<std::uint16_t>(1u << m);
        }
    return grab.control && grab.v;
}

// The deepest mapped window under the pointer, descending from the root.
xcb_window_t window_under_pointer(xcb_connection_t* c, xcb_window_t root) {
    xcb_window_t w = root;
    for (int depth = 0; depth < 256; ++depth) {
        auto p = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, w), nullptr));
        if (!p || !p->same_screen || p->child == XCB_NONE) break;
        w = p->child;
    }
    return w;
}

// WM_CLASS names (instance or class part, whole and case-sensitive) of the file
// managers and desktops that accept the paste.
std::span<const std::string_view> paste_target_classes() {
    // File managers, and the desktop windows of the desktops that draw icons.
    // Both parts of WM_CLASS appear, since programs spell them differently.
    static constexpr auto kClasses = std::to_array<std::string_view>({
        "org.gnome.Nautilus", "Nautilus", "nautilus", "desktop_window",  // Nautilus and Caja desktops
        "Nemo", "nemo", "Nemo-desktop", "nemo-desktop",                  // Cinnamon
        "Thunar", "thunar", "Xfdesktop", "xfdesktop",                    // Xfce
        "Caja", "caja",                                                  // MATE
        "Pcmanfm", "pcmanfm", "Pcmanfm-qt", "pcmanfm-qt",                // LXDE, LXQt (their desktops too)
        "dolphin", "org.kde.dolphin", "plasmashell",                     // KDE
        "Spacefm", "spacefm", "io.elementary.files", "Io.elementary.files",
    });
    return kClasses;
}

bool is_paste_target_class(std::string_view wm_class_part) {
    auto classes = paste_target_classes();
    return std::find(classes.begin(), classes.end(), wm_class_part) != classes.end();
}

bool window_accepts_paste(xcb_connection_t* c, xcb_window_t w) {
    auto prop = reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kWmClassBytes / 4), nullptr));
    if (!prop || prop->format != 8) return false;
    std::string_view value(static_cast<const char*>(xcb_get_property_value(prop.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(prop.get())));
    // "instance\0class\0": either part may name the program.
    while (!value.empty()) {
        std::size_t end = value.find('\0');
        std::string_view part = value.substr(0, end);
        if (!part.empty() && is_paste_target_class(part)) return true;
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return false;
}

xcb_window_t parent_of(xcb_connection_t* c, xcb_window_t w) {
    auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    return tree ? tree->parent : XCB_NONE;
}

// The Alt keys held now, so the one the user holds is the one lifted for the paste.
std::vector<xcb_keycode_t> held_alt_keys(const Grab& grab) {
    xcb_connection_t* c = grab.conn.get();
    std::vector<xcb_keycode_t> held;
    if (auto keys = reply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)))
        for (xcb_keycode_t k : grab.mod1_keys)
            if (keys->keys[k / 8] & (1u << (k % 8))) held.push_back(k);
    if (held.empty() && grab.alt_fallback) held.push_back(grab.alt_fallback);
    return held;
}

void fake_key(const Grab& grab, std::uint8_t type, xcb_keycode_t key) {
    xcb_test_fake_input(grab.conn.get(), type, key, XCB_CURRENT_TIME, grab.root, 0, 0, 0);
}

}  // namespace

std::optional<Grab> install_grab() {
    if (wayland_session()) return std::nullopt;
    Grab grab;
    int screen_number = 0;
    grab.conn.reset(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(grab.conn.get())) return std::nullopt;
    xcb_connection_t* c = grab.conn.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    grab.root = it.data->root;

    std::uint16_t num_lock = 0;
    if (!read_keyboard(grab, num_lock)) return std::nullopt;
    for (std::uint16_t extra :
         {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), num_lock, std::uint16_t(XCB_MOD_MASK_LOCK | num_lock)}) {
        std::uint16_t mods = XCB_MOD_MASK_1 | extra;
        if (std::find(grab.modifier_sets.begin(), grab.modifier_sets.end(), mods) == grab.modifier_sets.end())
            grab.modifier_sets.push_back(mods);
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t mods : grab.modifier_sets)
        cookies.push_back(xcb_grab_button_checked(
            c, 0, grab.root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_1, mods));
    bool refused = false;
    for (xcb_void_cookie_t cookie : cookies)
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            refused = true;
            std::free(error);
        }
    if (refused) {
        // Another client (often the window manager) owns Alt+click on the root window.
        grab.ungrab();
        return std::nullopt;
    }
    return grab;
}

bool paste_or_replay_click(const Grab& grab, const xcb_button_press_event_t& press) {
    xcb_connection_t* c = grab.conn.get();
    bool match = false;
    xcb_window_t under = XCB_NONE;
    if (press.detail == XCB_BUTTON_INDEX_1 && (press.state & XCB_MOD_MASK_1)) {
        under = window_under_pointer(c, grab.root);
        xcb_window_t w = under;
        for (int i = 0; i < kMaxWindowsExamined && w != XCB_NONE && !match; ++i) {
            match = window_accepts_paste(c, w);
            if (!match) w = parent_of(c, w);
        }
    }
    if (!match) {
        xcb_allow_events(c, XCB_ALLOW_REPLAY_POINTER, press.time);
        xcb_flush(c);
        return false;
    }
    xcb_allow_events(c, XCB_ALLOW_ASYNC_POINTER, press.time);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, under, XCB_CURRENT_TIME);
    const std::vector<xcb_keycode_t> alts = held_alt_keys(grab);
    for (xcb_keycode_t k : alts) fake_key(grab, XCB_KEY_RELEASE, k);
    fake_key(grab, XCB_KEY_PRESS, grab.control);
    fake_key(grab, XCB_KEY_PRESS, grab.v);
    fake_key(grab, XCB_KEY_RELEASE, grab.v);
    fake_key(grab, XCB_KEY_RELEASE, grab.control);
    for (xcb_keycode_t k : alts) fake_key(grab, XCB_KEY_PRESS, k);
    xcb_flush(c);
    return true;
}

}  // namespace pal::interop
