// pal-screenshot FILE.png: saves the whole X screen as a PNG. A WebDriver screenshot
// shows only the page; this one shows the program's own windows and dialogs too.
#include <gdk/gdk.h>

#include <cstdio>

#include "framework/gobject_ptr.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pal-screenshot FILE.png\n");
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    pal::framework::GObjectPtr<GdkPixbuf> shot(
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
    if (!shot) {
        std::fprintf(stderr, "cannot read the screen\n");
        return 1;
    }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(shot.get(), argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "cannot save %s: %s\n", argv[1], error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return 1;
    }
    return 0;
}
