#include "framework/web_process_start.hpp"

#include <cstdlib>
#include <string>

namespace pal::framework {

namespace {

// A variable set for WebKit's processes alone, and its value at launch.
struct ChildVariable {
    const char* name;
    bool set_by_us = false;
    const char* launch_value = nullptr;  // the environment's own string, left untouched
};

ChildVariable preload{"LD_PRELOAD"};
ChildVariable tunables{"GLIBC_TUNABLES"};

// glibc's malloc gives the free memory at the top of its heap back to the system only
// past a threshold that grows with the largest blocks freed (up to 64 MiB), and WebKit
// trims it only when its memory monitor releases memory. Fixed at 64 KiB (which also
// fixes the size from which blocks get mappings of their own at 128 KiB), the idle web
// process holds ~1.5 MiB less; a flood and a scrolled listing run as fast.
constexpr const char* kWebProcessTunables = "glibc.malloc.trim_threshold=65536";

void set_for_web_processes(ChildVariable& v, const std::string& value) {
    v.launch_value = std::getenv(v.name);
    v.set_by_us = ::setenv(v.name, value.c_str(), 1) == 0;
}

// Other threads run by now: unsetenv only moves later entries down in place, and
// setenv of a variable that exists swaps one pointer, so a concurrent getenv stays safe.
void restore_launch_value(ChildVariable& v) {
    if (!v.set_by_us) return;
    v.set_by_us = false;
    if (v.launch_value) ::setenv(v.name, v.launch_value, 1);
    else ::unsetenv(v.name);
}

}  // namespace

void set_web_process_environment() {
#ifdef PAL_WEBKIT_CHILD_PRELOAD
    const char* user_preload = std::getenv(preload.name);
    set_for_web_processes(preload, user_preload && *user_preload
                                       ? std::string(user_preload) + ":" + PAL_WEBKIT_CHILD_PRELOAD
                                       : std::string(PAL_WEBKIT_CHILD_PRELOAD));
#endif
    // A user's own tunables may name the same settings: theirs stay as they are.
    if (!std::getenv(tunables.name)) set_for_web_processes(tunables, kWebProcessTunables);
}

void end_web_process_environment() {
    restore_launch_value(preload);
    restore_launch_value(tunables);
}

}  // namespace pal::framework
