#include "framework/process_gl.hpp"

#include <cstdlib>

#include "framework/env_override.hpp"

namespace pal::framework {

namespace {

// GDK's switch for its GL contexts, and the GL vendor library's list of EGL drivers:
// an empty list gives WebKit no EGL display in this process.
struct Refusal {
    EnvOverride variable;
    const char* value;
};

Refusal refusals[] = {
    {EnvOverride("GDK_GL"), "disable"},
    {EnvOverride("__EGL_VENDOR_LIBRARY_FILENAMES"), "/dev/null"},
};

}  // namespace

void refuse_gl_in_this_process() {
    for (Refusal& r : refusals)
        if (!std::getenv(r.variable.name())) r.variable.set(r.value);
}

void allow_gl_in_child_processes() {
    for (Refusal& r : refusals) r.variable.restore();
}

}  // namespace pal::framework
