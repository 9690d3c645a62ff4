// Writes the window icon as theme icons: OUTDIR/<n>x<n>/apps/NAME.png for each size
// given, scaled from the picture the program draws, so the two never differ.
//
//   pal-icon-png OUTDIR NAME SIZE...
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/packaged_context.hpp"

namespace {

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTDIR NAME SIZE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const std::string name = argv[2];
    pal::framework::WindowIcon icon = pal::framework::draw_window_icon();
    constexpr int n = pal::framework::WindowIcon::kSize;
    Pixbuf full(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4, nullptr,
                                         nullptr));
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        long size = std::strtol(argv[i], &end, 10);
        if (*end != '\0' || size < 1 || size > n) {
            std::fprintf(stderr, "pal-icon-png: size %s is not between 1 and %d\n", argv[i], n);
            return 2;
        }
        auto folder = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            std::fprintf(stderr, "pal-icon-png: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
            return 1;
        }
        // The full size is the window's pixels as they are; smaller ones are filtered down.
        Pixbuf scaled(size == n ? GDK_PIXBUF(g_object_ref(full.get()))
                                : gdk_pixbuf_scale_simple(full.get(), int(size), int(size), GDK_INTERP_HYPER));
        auto file = folder / (name + ".png");
        GError* error = nullptr;
        if (!scaled || !gdk_pixbuf_save(scaled.get(), file.c_str(), "png", &error, nullptr)) {
            std::fprintf(stderr, "pal-icon-png: cannot write %s: %s\n", file.c_str(),
                         error ? error->message : "out of memory");
            if (error) g_error_free(error);
            return 1;
        }
    }
    return 0;
}
