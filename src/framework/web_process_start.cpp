#include "framework/web_process_start.hpp"

#include <cstdlib>
#include <string>

#include "framework/env_override.hpp"

namespace pal::framework {

namespace {

EnvOverride preload("LD_PRELOAD");
EnvOverride tunables("GLIBC_TUNABLES");

// glibc's malloc gives the free memory at the top of its heap back to the system only
// past a threshold that grows with the largest blocks freed (up to 64 MiB), and WebKit
// trims it only when its memory monitor releases memory. Fixed at 64 KiB (which also
// fixes the size from which blocks get mappings of their own at 128 KiB), the idle web
// process holds ~1.5 MiB less; a flood and a scrolled listing run as fast.
constexpr const char* kWebProcessTunables = "glibc.malloc.trim_threshold=65536";

}  // namespace

void set_web_process_environment() {
#ifdef PAL_WEBKIT_CHILD_PRELOAD
    const char* user_preload = std::getenv(preload.name());
    preload.set(user_preload && *user_preload ? (std::string(user_preload) + ":" + PAL_WEBKIT_CHILD_PRELOAD).c_str()
                                              : PAL_WEBKIT_CHILD_PRELOAD);
#endif
    // A user's own tunables may name the same settings: theirs stay as they are.
    if (!std::getenv(tunables.name())) tunables.set(kWebProcessTunables);
}

void end_web_process_environment() {
    preload.restore();
    tunables.restore();
}

}  // namespace pal::framework
