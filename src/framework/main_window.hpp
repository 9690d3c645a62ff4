#pragma once
// The window "main" with its web view: serves the packed page from our scheme,
// keeps the view on that scheme, and turns a close request into an event.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/bridge.hpp"
#include "framework/gtk_host.hpp"
#include "framework/packaged_context.hpp"
#include "util/worker_pool.hpp"

namespace pal::framework {

struct WindowOptions {
    bool automation = false;  // driven by WebDriver (started with --automation)
    WorkerPool* pool = nullptr;  // for the walk of dropped folders; no file drops without it
};

// Creates and shows the window; GTK thread, once.
void create_main_window(GtkApplication* app, const PackagedContext& context, Bridge& bridge, GtkHost& host,
                        const WindowOptions& options);

// The answer to one request of the page (status, type, bytes, headers).
void answer_asset_request(WebKitURISchemeRequest* request, const PackagedContext& context);

}  // namespace pal::framework
