#pragma once
// What the paste hook's tests look at and adjust; the program itself needs only
// paste_hook.hpp.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pal::interop {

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

// How long an arming lasts: 15 s; tests shorten it.
std::chrono::milliseconds paste_hook_timeout_duration();
void set_paste_hook_timeout_for_tests(std::chrono::milliseconds limit);

}  // namespace pal::interop
