#pragma once
// Paste hook: after a file was put on the clipboard, the next Alt + left click over a
// file manager or the desktop pastes it there. X11 form: a passive grab of Alt+Button1
// on the root window, turned into Ctrl+V (XTest) into the window under the pointer.

namespace pal::interop {

// After a file was put on the clipboard: for 15 s, an Alt + left click over a
// file-manager or desktop window becomes Ctrl+V into that window. Does nothing while
// already armed. Called on the user-interface thread. Without an X11 session (no
// DISPLAY, or a Wayland session) or while another client holds Alt+Button1 on the root
// window, "[HOOK] Failed to install hook." goes to standard error and nothing else
// happens.
void arm_paste_hook();

}  // namespace pal::interop
