#include "framework/file_drops.hpp"

#include <optional>
#include <string>

#include "framework/gobject_ptr.hpp"
#include "interop/drop_walk.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

constexpr const char* kLogTarget = "palisandrix::framework::drops";

// The drag over the view right now. The web view asks for the drag's data itself
// while the pointer moves; we read the uri list from those answers rather than ask
// again, so its own bookkeeping of requests is left alone.
struct DropWatch {
    Host* host = nullptr;
    WorkerPool* pool = nullptr;
    GObjectPtr<GdkDragContext> context;
    std::optional<std::string> uri_list;
    std::optional<std::pair<double, double>> dropped_at;
    bool sent = false;

    void track(GdkDragContext* c) {
        if (c == context.get()) return;
        context.reset(GDK_DRAG_CONTEXT(g_object_ref(c)));
        uri_list.reset();
        dropped_at.reset();
        sent = false;
    }
};

// A drag whose source is a widget of ours started inside the page.
bool from_outside(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

void send_when_ready(DropWatch& w) {
    if (w.sent || !w.uri_list || !w.dropped_at) return;
    w.sent = true;
    auto [x, y] = *w.dropped_at;
    w.pool->post([host = w.host, list = std::move(*w.uri_list), x, y] {
        interop::DropUris uris = interop::parse_uri_list(list);
        if (uris.paths.empty()) return;  // links or text, not files: the page's own business
        interop::DropWalk walk = interop::walk_dropped(uris.paths);
        walk.refused.insert(walk.refused.begin(), uris.refused.begin(), uris.refused.end());
        log::info(kLogTarget, "Files dropped: {} taken, {} empty folders, {} refused", walk.files.size(),
                  walk.empty_folders.size(), walk.refused.size());
        if (auto sent = host->emit("files-dropped", interop::files_dropped_payload(x, y, walk)); !sent)
            log::error(kLogTarget, "Failed to emit files-dropped: {}", sent.error().text());
    });
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    static_cast<DropWatch*>(data)->track(context);
    return FALSE;  // the web view answers the motion
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
    auto* w = static_cast<DropWatch*>(data);
    if (!from_outside(context)) return;
    GCharPtr target(gdk_atom_name(gtk_selection_data_get_target(selection)));
    if (!target || std::string_view(target.get()) != "text/uri-list") return;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    if (!bytes || length <= 0) return;
    w->track(context);
    if (!w->uri_list) w->uri_list.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    send_when_ready(*w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
    auto* w = static_cast<DropWatch*>(data);
    if (!from_outside(context)) return FALSE;
    w->track(context);
    // Widget pixels to CSS pixels of the page's viewport.
    double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
    if (zoom <= 0) zoom = 1;
    w->dropped_at.emplace(x / zoom, y / zoom);
    send_when_ready(*w);
    return FALSE;  // the web view performs the drop as well, for the page's DOM events
}

}  // namespace

void watch_file_drops(WebKitWebView* view, Host& host, WorkerPool& pool) {
    // Lives as long as the view, which lives as long as the process.
    auto* watch = new DropWatch;
    watch->host = &host;
    watch->pool = &pool;
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), watch);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), watch);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
}

}  // namespace pal::framework
