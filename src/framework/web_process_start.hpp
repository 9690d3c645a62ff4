#pragma once
// The environment WebKit's web and network processes start with. They link the same
// libwebkit2gtk as we do and pay the same symbol lookups at exec for its speech voice
// (see src/framework/CMakeLists.txt): preloaded, the voice heads their global scope, as
// our own link order does for us. And their glibc malloc gets a fixed trim threshold
// (see web_process_start.cpp).

namespace pal::framework {

// First thing in main, while the process has one thread (it sets variables of the
// environment): LD_PRELOAD gets the voice, after any preloads of the user's, and
// GLIBC_TUNABLES the trim threshold unless the user set tunables of their own. Neither
// changes this process, which has long been loaded.
void set_web_process_environment();

// Once the first load has started WebKit's processes (both are spawned by then), so
// that nothing started later inherits them: both variables are as at launch again.
void end_web_process_environment();

}  // namespace pal::framework
