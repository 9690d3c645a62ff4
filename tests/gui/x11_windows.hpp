#pragma once
// Finding the program's window in the X tree, for the small X test tools.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

// Appends every mapped window below `w` (itself included) titled `title`.
inline void find_windows(Display* dpy, Window w, const std::string& title, std::vector<Window>& out) {
    XTextProperty prop;
    if (XGetWMName(dpy, w, &prop) && prop.value) {
        bool same = title == reinterpret_cast<char*>(prop.value);
        XFree(prop.value);
        XWindowAttributes attrs;
        if (same && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) out.push_back(w);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) find_windows(dpy, children[i], title, out);
    if (children) XFree(children);
}
