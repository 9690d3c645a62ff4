// pal-send-drop [--at X,Y] TITLE FILE...: drags the FILEs (paths, or URIs when they
// contain "://") onto the mapped top-level window titled TITLE over the XDND protocol,
// as a file manager would, and drops them. The hand comes in at the window's middle, or
// at X,Y pixels of the window, and moves 9 pixels to the right before it lets go.
// Exit code 0 when the window accepted and finished the drop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "x11_windows.hpp"

namespace {

std::string uri_for(const std::string& path) {
    std::string uri = "file://";
    // Unsigned, since std::isalnum is undefined for negative values and %02X would print a
    // sign-extended byte with too many digits.
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-_.~", c)) {
            uri += static_cast<char>(c);
        } else {
            // Exactly "%", two hex digits and the terminator.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            uri += buf;
        }
    }
    return uri;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::pair<int, int>> at;
    if (argc > 2 && std::strcmp(argv[1], "--at") == 0) {
        int ax, ay;
        if (std::sscanf(argv[2], "%d,%d", &ax, &ay) != 2) return 2;
        at.emplace(ax, ay);
        // Shifting past the option leaves TITLE at argv[1] and the first FILE at argv[2] in both
        // forms of the call.
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: pal-send-drop [--at X,Y] TITLE FILE...\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 2;
    Window root = DefaultRootWindow(dpy);
    std::vector<Window> found;
    find_windows(dpy, root, argv[1], found);
    // find_windows adds a window before its children, so the first match is the outermost one on
    // its branch of the tree.
    Window target = found.empty() ? 0 : found.front();
    if (!target) {
        std::fprintf(stderr, "no window titled %s\n", argv[1]);
        return 1;
    }
    std::string data;
    for (int i = 2; i < argc; ++i) {
        std::string item = argv[i];
        // text/uri-list ends every line, the last included, with CR LF. An item that is already a
        // URI goes in as given, without a second round of escaping.
        data += (item.find("://") == std::string::npos ? uri_for(item) : item) + "\r\n";
    }
    Atom aware = XInternAtom(dpy, "XdndAware", False), enter = XInternAtom(dpy, "XdndEnter", False),
         position = XInternAtom(dpy, "XdndPosition", False), status = XInternAtom(dpy, "XdndStatus", False),
         drop = XInternAtom(dpy, "XdndDrop", False), finished = XInternAtom(dpy, "XdndFinished", False),
         leave = XInternAtom(dpy, "XdndLeave", False), selection = XInternAtom(dpy, "XdndSelection", False),
         copy = XInternAtom(dpy, "XdndActionCopy", False), uri_list = XInternAtom(dpy, "text/uri-list", False),
         stamp_prop = XInternAtom(dpy, "PAL_STAMP", False);

    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* value = nullptr;
    // A window without the property still yields Success, with a count of 0, so both have to be
    // tested.
    if (XGetWindowProperty(dpy, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &rest, &value) !=
            Success ||
        count == 0) {
        std::fprintf(stderr, "window is not a drop target\n");
        return 1;
    }
    // Xlib hands out 32-bit property items as longs, hence the cast. The drag speaks the lower of
    // both versions: a target at 4 gets 4, one at 6 gets 5.
    long version = std::min<long>(5, *reinterpret_cast<long*>(value));
    XFree(value);

    // Never mapped: it exists to own the selection and to be the address for the target's answers.
    Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    // Has to come before the property change below, or no PropertyNotify would arrive and the wait
    // for it would never end.
    XSelectInput(dpy, source, PropertyChangeMask);
    // A real server time stamp, which selection owners must use.
    XChangeProperty(dpy, source, stamp_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    do XNextEvent(dpy, &ev);
    while (ev.type != PropertyNotify);
    Time now = ev.xproperty.time;
    // Claimed before XdndEnter goes out, so that a target asking for the data at once already
    // finds its owner.
    XSetSelectionOwner(dpy, selection, source, now);

    int x, y;
    Window child;
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, target, &attrs);
    auto [start_x, start_y] = at.value_or(std::pair{attrs.width / 2, attrs.height / 2});
    // XDND positions are in root coordinates, while the start point is relative to the target.
    XTranslateCoordinates(dpy, target, root, start_x, start_y, &x, &y, &child);

    auto send = [&](Atom message, long l1, long l2, long l3, long l4) {
        XEvent m;
        std::memset(&m, 0, sizeof m);
        m.xclient.type = ClientMessage;
        m.xclient.window = target;
        m.xclient.message_type = message;
        m.xclient.format = 32;
        // Each XDND message from the source names the source window first; the target sends its
        // status and finish there.
        m.xclient.data.l[0] = static_cast<long>(source);
        m.xclient.data.l[1] = l1;
        m.xclient.data.l[2] = l2;
        m.xclient.data.l[3] = l3;
        m.xclient.data.l[4] = l4;
        XSendEvent(dpy, target, False, NoEventMask, &m);
        XFlush(dpy);
    };
    // The version sits in the top byte, 5 becoming 0x05000000. The lowest bit stays 0, which means
    // that the types are all in the message itself, here a single one.
    send(enter, version << 24, static_cast<long>(uri_list), 0, 0);

    bool accepted = false, finished_drop = false;
    // Serves the data and notes the answers until `until`.
    auto pump = [&](std::chrono::steady_clock::time_point until) {
        while (std::chrono::steady_clock::now() < until && !finished_drop) {
            // XNextEvent blocks on an empty queue and would overrun the deadline, so the loop
            // sleeps 5 ms and looks again.
            if (!XPending(dpy)) {
                struct timespec ts{0, 5'000'000};
                nanosleep(&ts, nullptr);
                continue;
            }
            XNextEvent(dpy, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == status) {
                // Bit 0 is the target's yes or no. Each status replaces the one before, so the
                // last answer received decides between drop and leave.
                accepted = ev.xclient.data.l[1] & 1;
            } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
                finished_drop = true;
            } else if (ev.type == SelectionRequest) {
                XSelectionRequestEvent& req = ev.xselectionrequest;
                XEvent reply;
                std::memset(&reply, 0, sizeof reply);
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                // None tells the requestor that the conversion failed; it stays that way for any
                // type other than the URI list.
                reply.xselection.property = None;
            if (req.target == uri_list) {
                    // The data must be in the requestor's property before the notify is sent,
                    // since the notify is its signal to read.
                    XChangeProperty(dpy, req.requestor, req.property, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size()));
                    reply.xselection.property = req.property;
                }
                XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
                XFlush(dpy);
            }
        }
    };
    // A hand moves a little before letting go; the page answers each move asynchronously.
    for (int i = 0; i < 10; ++i) {
        // Root x goes in the upper 16 bits and y in the lower: from x = 300, y = 200 the last move
        // sends (309 << 16) | 200.
        send(position, 0, ((x + i) << 16) | y, static_cast<long>(now), static_cast<long>(copy));
        pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    if (accepted) {
        send(drop, 0, static_cast<long>(now), 0, 0);
        // The target may fetch the data only now, so requests must still be served after the drop.
        // XdndFinished ends the wait early.
        pump(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    } else {
        send(leave, 0, 0, 0, 0);
    }
    // Closing destroys the source window and gives up the selection, so it has to wait until the
    // target is done.
    XCloseDisplay(dpy);
    std::printf("%s\n", accepted ? (finished_drop ? "dropped" : "no finish") : "refused");
    return accepted && finished_drop ? 0 : 1;
}
