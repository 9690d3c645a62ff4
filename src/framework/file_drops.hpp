#pragma once
// Drops of files from other programs. WebKitGTK keeps dropped files from the page
// (its fix for CVE-2025-13947), so the window reads their paths itself, walks dropped
// folders on a worker thread and emits "files-dropped" (see interop/drop_walk.hpp).
// The web view still handles every drop as before, so the page sees its DOM events,
// and drags that start inside the page are left to the page alone.
#include <webkit2/webkit2.h>

#include "host_port/host.hpp"
#include "util/worker_pool.hpp"

namespace pal::framework {

// GTK thread, once per view; `host` and `pool` outlive the view.
void watch_file_drops(WebKitWebView* view, Host& host, WorkerPool& pool);

}  // namespace pal::framework
