/*
 * Each deleter gives back one reference or one allocation when its unique_ptr goes out of scope,
 * so early returns leak nothing.
 */
#pragma once
// Owning pointers for GLib/GObject handles.
#include <glib-object.h>

#include <memory>

namespace pal::framework {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace pal::framework
