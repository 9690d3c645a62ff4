"""What the window offers the back end besides events: the native save dialog (the
worker waits while the GTK thread runs it) and a file put on the clipboard."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import FixtureWindowTest, wait_until  # noqa: E402

FIXTURE = sys.argv[1]


class HostServices(FixtureWindowTest):
    BINARY = FIXTURE

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.rig.env, capture_output=True, text=True, timeout=30)

    def save_dialog(self, name, answer):
        """Opens the dialog from the page, lets `answer(window)` work it, returns the reply."""
        result = {}
        call = threading.Thread(target=lambda: result.setdefault(
            "v", self.wd.invoke("test_save_dialog", {"name": name}, timeout=60)))
        call.start()
        dialog = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Save File$").stdout.split(),
                            20, what="save dialog")[0]
        # The page stays responsive while the worker waits for the dialog.
        self.assertEqual(self.wd.invoke("test_echo", {"text": "busy?", "count": 1}),
                         {"ok": {"text": "busy?", "count": 1, "note": None}})
        self.xdotool("windowfocus", "--sync", dialog)
        answer(dialog)
        call.join(30)
        self.assertFalse(call.is_alive())
        return result["v"]

    def test_save_dialog_answers_the_chosen_path(self):
        target = os.path.join(self.rig.dir, "chosen.txt")

        def choose(dialog):
            self.xdotool("key", "--window", dialog, "ctrl+a")
            self.xdotool("type", "--delay", "15", target)
            self.xdotool("key", "Return")

        self.assertEqual(self.save_dialog("report.txt", choose), {"ok": target})

    def test_save_dialog_cancelled_answers_null(self):
        self.assertEqual(self.save_dialog("report.txt", lambda d: self.xdotool("key", "Escape")), {"ok": None})

    def test_file_on_the_clipboard_as_a_file_drop(self):
        path = os.path.join(self.rig.dir, "some file.txt")
        with open(path, "w") as f:
            f.write("content")
        self.assertEqual(self.wd.invoke("test_clipboard", {"path": path}), {"ok": None})
        uri = "file://" + path.replace(" ", "%20")

        def paste(target):
            return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=self.rig.env,
                                  capture_output=True, timeout=10).stdout

        self.assertEqual(paste("x-special/gnome-copied-files"), ("copy\n" + uri).encode())
        self.assertEqual(paste("text/uri-list"), (uri + "\r\n").encode())
        self.assertEqual(paste("UTF8_STRING"), path.encode())

    def test_a_missing_file_is_not_put_on_the_clipboard(self):
        path = os.path.join(self.rig.dir, "gone.txt")
        self.assertEqual(self.wd.invoke("test_clipboard", {"path": path}),
                         {"err": "Failed to resolve %s: No such file or directory" % path})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
