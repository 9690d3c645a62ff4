#include "framework/web_process_start.hpp"

#include <cstdlib>
#include <string>

namespace pal::framework {

namespace {

bool set_by_us = false;
const char* launch_value = nullptr;  // the environment's own string, left untouched

}  // namespace

void preload_for_web_processes() {
#ifdef PAL_WEBKIT_CHILD_PRELOAD
    launch_value = std::getenv("LD_PRELOAD");
    std::string value = launch_value && *launch_value ? std::string(launch_value) + ":" + PAL_WEBKIT_CHILD_PRELOAD
                                                      : std::string(PAL_WEBKIT_CHILD_PRELOAD);
    set_by_us = ::setenv("LD_PRELOAD", value.c_str(), 1) == 0;
#endif
}

// Other threads run by now: unsetenv only moves later entries down in place, and
// setenv of a variable that exists swaps one pointer, so a concurrent getenv stays safe.
void end_web_process_preload() {
    if (!set_by_us) return;
    set_by_us = false;
    if (launch_value) ::setenv("LD_PRELOAD", launch_value, 1);
    else ::unsetenv("LD_PRELOAD");
}

}  // namespace pal::framework
