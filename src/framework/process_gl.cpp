#include "framework/process_gl.hpp"

#include <cstdlib>

namespace pal::framework {

namespace {

// GDK's switch for its GL contexts, and the GL vendor library's list of EGL drivers:
// an empty list gives WebKit no EGL display in this process.
struct Refusal {
    const char* name;
    const char* value;
    bool set_by_us;
};

Refusal refusals[] = {
    {"GDK_GL", "disable", false},
    {"__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", false},
};

}  // namespace

void refuse_gl_in_this_process() {
    for (Refusal& r : refusals) {
        if (std::getenv(r.name)) continue;
        r.set_by_us = ::setenv(r.name, r.value, 0) == 0;
    }
}

// Other threads run by now. glibc's unsetenv only moves later entries of the
// environment down in place (nothing is freed), so a concurrent getenv stays safe.
void allow_gl_in_child_processes() {
    for (Refusal& r : refusals) {
        if (!r.set_by_us) continue;
        ::unsetenv(r.name);
        r.set_by_us = false;
    }
}

}  // namespace pal::framework
