#pragma once
// Paste hook: after a file was put on the clipboard, the next Alt + left click over a
// file manager or the desktop pastes it there. X11 form: a passive grab of Alt+Button1
// on the root window, turned into Ctrl+V (XTest) into the window under the pointer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace pal::interop {

// After a file was put on the clipboard: for 15 s, an Alt + left click over a
// file-manager or desktop window becomes Ctrl+V into that window. Does nothing while
// already armed. Called on the user-interface thread.
void arm_paste_hook();

// Process-wide state of the hook. `thread_id` is the kernel id of the most recent hook
// thread (never cleared); `hook` is non-null while the current arming's grab (its own
// connection to the X server) is installed, and only identifies it. Relaxed loads and
// stores only.
struct PasteHookState {
    std::atomic<bool> armed{false};
    std::atomic<std::uint64_t> thread_id{0};
    std::atomic<void*> hook{nullptr};
};
PasteHookState& paste_hook_state();

// One arming: shared by its hook thread and by whoever ends it, so a late end meets an
// object that is still there and reaches no other arming.
struct PasteHookArming;

// Bodies of the hook thread and of its timeout thread. The grab cannot be installed
// without an X11 session (no DISPLAY, or a Wayland session, whose programs an X grab
// never sees) or when another client holds Alt+Button1 on the root window: then
// kHookInstallFailed goes to standard error and nothing else happens. A timeout ends
// whichever arming is current when it expires, which may be a later one.
void paste_hook_thread(std::shared_ptr<PasteHookArming> arming);
void paste_hook_timeout();

// How long an arming lasts: 15 s; tests shorten it.
std::chrono::milliseconds paste_hook_timeout_duration();
void set_paste_hook_timeout_for_tests(std::chrono::milliseconds limit);

// WM_CLASS names (instance or class part, whole and case-sensitive) of the file
// managers and desktops that accept the paste.
std::span<const std::string_view> paste_target_classes();
bool is_paste_target_class(std::string_view wm_class_part);

// The line written to standard error when the grab cannot be installed.
inline constexpr std::string_view kHookInstallFailed = "[HOOK] Failed to install hook.\n";

}  // namespace pal::interop
