// The paste hook's arming life cycle: which arming is current, its hook thread (the
// grab and its events) and its timer.
#include "interop/paste_hook.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "interop/paste_hook_seams.hpp"
#include "interop/x11_grab.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace pal::interop {

namespace {

constexpr const char* kLogTarget = "palisandrix::interop::paste_hook";

// The line written to standard error when the grab cannot be installed.
constexpr std::string_view kHookInstallFailed = "[HOOK] Failed to install hook.\n";

std::atomic<std::int64_t> g_timeout_ms{15'000};

PasteHookState g_state;

// One arming: shared by its hook thread and by whoever ends it, so a late end meets an
// object that is still there and reaches no other arming.
struct PasteHookArming {
    // The hook thread's stand-in for a thread message queue: any write ends the arming.
    UniqueFd quit{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void post_quit() const {
        std::uint64_t one = 1;
        if (quit) (void)!::write(quit.get(), &one, sizeof one);
    }
};

// Guards which arming is current together with the armed flag and the hook field, so
// that one arming's end never clears a newer one's state. The newest arming, until its
// thread is done; never destroyed, since detached hook and timer threads may still end
// an arming while the static destructors run at exit (the mutex has none).
std::mutex g_arming_mutex;
std::shared_ptr<PasteHookArming>& g_current = *new std::shared_ptr<PasteHookArming>;

// Held by a hook thread while its grab exists: a new arming grabs only after the
// previous one's ungrab, which is already on its way whenever a new arming can start.
std::mutex g_grab_mutex;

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
void clear_arming(const PasteHookArming& arming) {
    std::lock_guard lock(g_arming_mutex);
    if (g_current.get() != &arming) return;  // a newer arming owns the state now
    g_state.hook.store(nullptr, std::memory_order_relaxed);
    g_state.armed.store(false, std::memory_order_relaxed);
    g_current.reset();
}

// The timer thread's body, started by each arming's hook thread once its grab is in
// place; the arming it ends may be a later one.
void arming_timer() {
    std::this_thread::sleep_for(paste_hook_timeout_duration());
    // Acts on whichever arming is current now.
    std::lock_guard lock(g_arming_mutex);
    if (!g_state.armed.load(std::memory_order_relaxed)) return;
    g_state.armed.store(false, std::memory_order_relaxed);
    if (g_current) g_current->post_quit();
}

// The hook thread's body. The grab cannot be installed without an X11 session (no
// DISPLAY, or a Wayland session, whose programs an X grab never sees) or when another
// client holds Alt+Button1 on the root window: then kHookInstallFailed goes to standard
// error and nothing else happens.
void paste_hook_thread(std::shared_ptr<PasteHookArming> arming) {
    g_state.thread_id.store(static_cast<std::uint64_t>(::gettid()), std::memory_order_relaxed);
    std::unique_lock grab_turn(g_grab_mutex);
    std::optional<Grab> grab;
    if (arming->quit) grab = install_grab();
    if (!grab) {
        std::fputs(std::string(kHookInstallFailed).c_str(), stderr);
        clear_arming(*arming);
        return;
    }
    {
        std::lock_guard lock(g_arming_mutex);
        if (g_current == arming) g_state.hook.store(arming.get(), std::memory_order_relaxed);
    }
    // From here on the grab never outlives this thread, however it ends.
    struct Cleanup {
        const Grab& grab;
        const PasteHookArming& arming;
        ~Cleanup() {
            grab.ungrab();
            clear_arming(arming);
        }
    } cleanup{*grab, *arming};
    try {
        std::thread(arming_timer).detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, "Failed to start the paste hook's timer: {}", e.what());
        return;
    }

    xcb_connection_t* c = grab->conn.get();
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
            if (paste_or_replay_click(*grab, *press)) {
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

}  // namespace

PasteHookState& paste_hook_state() { return g_state; }

std::chrono::milliseconds paste_hook_timeout_duration() {
    return std::chrono::milliseconds(g_timeout_ms.load(std::memory_order_relaxed));
}

void set_paste_hook_timeout_for_tests(std::chrono::milliseconds limit) {
    g_timeout_ms.store(limit.count(), std::memory_order_relaxed);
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
        clear_arming(*arming);
        log::error(kLogTarget, "Failed to start the paste hook: {}", e.what());
    }
}

}  // namespace pal::interop
