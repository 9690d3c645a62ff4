// pal-screenshot FILE.png [X Y WIDTH HEIGHT]: saves the X screen, or that part of it, as
// a PNG. A WebDriver screenshot shows only the page (and never answers while the view
// draws without GPU compositing); this one is what the X server shows, dialogs included.
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/gobject_ptr.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: pal-screenshot FILE.png [X Y WIDTH HEIGHT]\n");
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int screen_w = gdk_window_get_width(root), screen_h = gdk_window_get_height(root);
    int x = 0, y = 0, w = screen_w, h = screen_h;
    if (argc == 6) {
        x = std::clamp(std::atoi(argv[2]), 0, screen_w - 1);
        y = std::clamp(std::atoi(argv[3]), 0, screen_h - 1);
        w = std::clamp(std::atoi(argv[4]), 1, screen_w - x);
        h = std::clamp(std::atoi(argv[5]), 1, screen_h - y);
    }
    pal::framework::GObjectPtr<GdkPixbuf> shot(gdk_pixbuf_get_from_window(root, x, y, w, h));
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
