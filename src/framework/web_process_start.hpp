#pragma once
// WebKit's web and network processes link the same libwebkit2gtk as we do, and pay the
// same symbol lookups at exec for its speech voice (see src/framework/CMakeLists.txt).
// Preloaded, the voice heads their global scope, as our own link order does for us.

namespace pal::framework {

// First thing in main, while the process has one thread (it sets a variable of the
// environment): LD_PRELOAD gets the voice, after any preloads of the user's. It does
// nothing to this process, which has long been loaded.
void preload_for_web_processes();

// Once the first load has started WebKit's processes (both are spawned by then), so
// that nothing started later inherits it: LD_PRELOAD is as at launch again.
void end_web_process_preload();

}  // namespace pal::framework
