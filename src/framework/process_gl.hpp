#pragma once
// GL in the window's own process. Hardware acceleration is off, so this process only
// shows what the web process painted into shared memory and needs no GL; left alone,
// GDK (GLX) and WebKit (EGL) each start Mesa here anyway, whose software driver maps
// and relocates LLVM (~20 MiB). The web process cannot start without EGL, so the
// refusal covers this process only and is lifted before the first one is spawned.

namespace pal::framework {

// First thing in main, while the process has one thread (it sets variables of the
// environment). A variable the user set stays as it is.
void refuse_gl_in_this_process();

// Before the first web process starts: it inherits the environment as it was at launch.
void allow_gl_in_child_processes();

}  // namespace pal::framework
