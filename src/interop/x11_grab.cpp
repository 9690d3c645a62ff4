#include "interop/paste_hook.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/fd.hpp"
#include "util/log.hpp"

// XCB rather than Xlib: Xlib's error handler is one per process and shared with GDK's
// own connection, while a refused grab (BadAccess) or a window that vanishes during the
// walk (BadWindow) must be seen per request here, and must never end the process.

namespace pal::interop {

namespace {

constexpr const char* kLogTarget = "palisandrix::interop::paste_hook";
constexpr int kMaxWindowsExamined = 8;
constexpr std::uint32_t kWmClassBytes = 256;

// Key symbols (X11 keysymdef).
constexpr xcb_keysym_t kSymControlL = 0xffe3, kSymAltL = 0xffe9, kSymNumLock = 0xff7f, kSymV = 0x0076;

std::atomic<std::int64_t> g_timeout_ms{15'000};

PasteHookState g_state;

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

// Guards which arming is current together with the armed flag and the hook field, so
// that one arming's end never clears a newer one's state. The newest arming, until its
// thread is done; never destroyed, since detached hook and timer threads may still end
// an arming while the static destructors run at exit (the mutex has none).
std::mutex g_arming_mutex;
std::shared_ptr<PasteHookArming>& g_current = *new std::shared_ptr<PasteHookArming>;

// Held by a hook thread while its grab exists: a new arming grabs only after the
// previous one's ungrab, which is already on its way whenever a new arming can start.
std::mutex g_grab_mutex;

bool wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

// The installed hook: a connection of its own with the passive grabs on the root window.
struct Hook {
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

// Keycodes and modifier masks of this server's keyboard.
bool read_keyboard(Hook& hook, std::uint16_t& num_lock_mask) {
    xcb_connection_t* c = hook.conn.get();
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
    hook.control = keycode_of(kSymControlL);
    hook.v = keycode_of(kSymV);
    hook.alt_fallback = keycode_of(kSymAltL);
    const xcb_keycode_t num_lock = keycode_of(kSymNumLock);

    const xcb_keycode_t* mod_keys = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per_mod = mods->keycodes_per_modifier;
    num_lock_mask = 0;
    for (int m = 0; m < 8; ++m)
        for (int i = 0; i < per_mod; ++i) {
            xcb_keycode_t k = mod_keys[m * per_mod + i];
            if (k == 0) continue;
            if (m == 3) hook.mod1_keys.push_back(k);  // Mod1, where Alt lives
            if (k == num_lock && num_lock) num_lock_mask = static_cast<std::uint16_t>(1u << m);
        }
    return hook.control && hook.v;
}

// Opens the display and grabs Alt+Button1 on its root window (also with Caps Lock and
// Num Lock on, which the server counts as modifiers). nullopt: cannot be installed.
std::optional<Hook> install_hook() {
    if (wayland_session()) return std::nullopt;
    Hook hook;
    int screen_number = 0;
    hook.conn.reset(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(hook.conn.get())) return std::nullopt;
    xcb_connection_t* c = hook.conn.get();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    hook.root = it.data->root;

    std::uint16_t num_lock = 0;
    if (!read_keyboard(hook, num_lock)) return std::nullopt;
    for (std::uint16_t extra :
         {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), num_lock, std::uint16_t(XCB_MOD_MASK_LOCK | num_lock)}) {
        std::uint16_t mods = XCB_MOD_MASK_1 | extra;
        if (std::find(hook.modifier_sets.begin(), hook.modifier_sets.end(), mods) == hook.modifier_sets.end())
            hook.modifier_sets.push_back(mods);
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t mods : hook.modifier_sets)
        cookies.push_back(xcb_grab_button_checked(
            c, 0, hook.root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_1, mods));
    bool refused = false;
    for (xcb_void_cookie_t cookie : cookies)
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            refused = true;
            std::free(error);
        }
    if (refused) {
        // Another client (often the window manager) owns Alt+click on the root window.
        hook.ungrab();
        return std::nullopt;
    }
    return hook;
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
std::vector<xcb_keycode_t> held_alt_keys(const Hook& hook) {
    xcb_connection_t* c = hook.conn.get();
    std::vector<xcb_keycode_t> held;
    if (auto keys = reply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)))
        for (xcb_keycode_t k : hook.mod1_keys)
            if (keys->keys[k / 8] & (1u << (k % 8))) held.push_back(k);
    if (held.empty() && hook.alt_fallback) held.push_back(hook.alt_fallback);
    return held;
}

void fake_key(const Hook& hook, std::uint8_t type, xcb_keycode_t key) {
    xcb_test_fake_input(hook.conn.get(), type, key, XCB_CURRENT_TIME, hook.root, 0, 0, 0);
}

// A press of Button1 with Alt that our grab caught; the pointer is frozen until we
// either replay the click or take it. true: the click became a paste.
bool paste_hook_mouse_proc(const Hook& hook, const xcb_button_press_event_t& press) {
    xcb_connection_t* c = hook.conn.get();
    bool match = false;
    xcb_window_t under = XCB_NONE;
    if (press.detail == XCB_BUTTON_INDEX_1 && (press.state & XCB_MOD_MASK_1)) {
        under = window_under_pointer(c, hook.root);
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
    const std::vector<xcb_keycode_t> alts = held_alt_keys(hook);
    for (xcb_keycode_t k : alts) fake_key(hook, XCB_KEY_RELEASE, k);
    fake_key(hook, XCB_KEY_PRESS, hook.control);
    fake_key(hook, XCB_KEY_PRESS, hook.v);
    fake_key(hook, XCB_KEY_RELEASE, hook.v);
    fake_key(hook, XCB_KEY_RELEASE, hook.control);
    for (xcb_keycode_t k : alts) fake_key(hook, XCB_KEY_PRESS, k);
    xcb_flush(c);
    return true;
}

}  // namespace

struct PasteHookArming {
    // The hook thread's stand-in for a thread message queue: any write ends the arming.
    UniqueFd quit{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void post_quit() const {
        std::uint64_t one = 1;
        if (quit) (void)!::write(quit.get(), &one, sizeof one);
    }
};

namespace {

bool is_current_and_armed(const PasteHookArming& arming) {
    std::lock_guard lock(g_arming_mutex);
    return g_current.get() == &arming && g_state.armed.load(std::memory_order_relaxed);
}

// This arming's own end (a paste): the flag drops only while it is still the current one.
void disarm(const PasteHookArming& arming) {
    std::lock_guard lock(g_arming_mutex);
    if (g_current.get() == &arming) g_state.armed.store(false, std::memory_order_relaxed);
}

// The hook thread's clean-up once its own grab (if any) is gone.
void finish(const PasteHookArming& arming) {
    std::lock_guard lock(g_arming_mutex);
    if (g_current.get() != &arming) return;  // a newer arming owns the state now
    g_state.hook.store(nullptr, std::memory_order_relaxed);
    g_state.armed.store(false, std::memory_order_relaxed);
    g_current.reset();
}

}  // namespace

PasteHookState& paste_hook_state() { return g_state; }

std::chrono::milliseconds paste_hook_timeout_duration() {
    return std::chrono::milliseconds(g_timeout_ms.load(std::memory_order_relaxed));
}

void set_paste_hook_timeout_for_tests(std::chrono::milliseconds limit) {
    g_timeout_ms.store(limit.count(), std::memory_order_relaxed);
}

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

void arm_paste_hook() {
    std::shared_ptr<PasteHookArming> arming;
    {
        std::lock_guard lock(g_arming_mutex);
        if (g_state.armed.load(std::memory_order_relaxed)) return;
        arming = std::make_shared<PasteHookArming>();
        g_current = arming;
        g_state.armed.store(true, std::memory_order_relaxed);
    }
    try {
        std::thread(paste_hook_thread, arming).detach();
    } catch (const std::system_error& e) {
        finish(*arming);
        log::error(kLogTarget, "Failed to start the paste hook: {}", e.what());
    }
}

void paste_hook_thread(std::shared_ptr<PasteHookArming> arming) {
    g_state.thread_id.store(static_cast<std::uint64_t>(::gettid()), std::memory_order_relaxed);
    std::unique_lock grab_turn(g_grab_mutex);
    std::optional<Hook> hook;
    if (arming->quit) hook = install_hook();
    if (!hook) {
        std::fputs(std::string(kHookInstallFailed).c_str(), stderr);
        finish(*arming);
        return;
    }
    {
        std::lock_guard lock(g_arming_mutex);
        if (g_current == arming) g_state.hook.store(arming.get(), std::memory_order_relaxed);
    }
    // From here on the grab never outlives this thread, however it ends.
    struct Cleanup {
        const Hook& hook;
        const PasteHookArming& arming;
        ~Cleanup() {
            hook.ungrab();
            finish(arming);
        }
    } cleanup{*hook, *arming};
    try {
        std::thread(paste_hook_timeout).detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, "Failed to start the paste hook's timer: {}", e.what());
        return;
    }

    xcb_connection_t* c = hook->conn.get();
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{arming->quit.get(), POLLIN, 0}};
    while (true) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            auto event = reply(raw);
            if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) continue;
            auto* press = reinterpret_cast<xcb_button_press_event_t*>(event.get());
            if (!is_current_and_armed(*arming)) {
                // Disarmed while the click was on its way: it is not ours to take.
                xcb_allow_events(c, XCB_ALLOW_REPLAY_POINTER, press->time);
                xcb_flush(c);
                continue;
            }
            if (paste_hook_mouse_proc(*hook, *press)) {
                disarm(*arming);
                return;  // one paste ends this arming
            }
        }
        if (xcb_connection_has_error(c)) return;  // the display went away
        if (!is_current_and_armed(*arming)) return;
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;  // ended by a timeout
    }
}

void paste_hook_timeout() {
    std::this_thread::sleep_for(paste_hook_timeout_duration());
    // Acts on whichever arming is current now.
    std::lock_guard lock(g_arming_mutex);
    if (!g_state.armed.load(std::memory_order_relaxed)) return;
    g_state.armed.store(false, std::memory_order_relaxed);
    if (g_current) g_current->post_quit();
}

}  // namespace pal::interop
