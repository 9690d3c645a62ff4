#!/usr/bin/env python3
"""The window's own alert, confirm and prompt, outside WebDriver (which keeps WebKit's
dialogs for its alert commands): titled with the program's name, answered through
real X input, each returning to the page what WebKit's dialog would."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import Rig, wait_until  # noqa: E402
from pagerig import artifact_dir  # noqa: E402

FIXTURE = sys.argv[1]
SCREENSHOT = os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), "pal-screenshot")


class ScriptDialogs(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(FIXTURE)
        # Xvfb runs no window manager to draw titles; with GNOME's setting the dialog
        # draws its own title bar, which the screenshot then shows.
        config = os.path.join(self.rig.dir, "config")
        os.makedirs(os.path.join(config, "gtk-3.0"))
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-dialogs-use-header=true\n")
        self.rig.env["XDG_CONFIG_HOME"] = config

    def tearDown(self):
        self.rig.close()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.rig.env, check=True, timeout=30)

    def answer(self, main, *keys, screenshot=None):
        """Waits for the dialog (a second window titled like the program), then answers it."""
        dialog = wait_until(lambda: [w for w in self.rig.windows() if w != main], 20, what="a script dialog")[0]
        if screenshot:
            subprocess.run([SCREENSHOT, os.path.join(artifact_dir(), screenshot)], env=self.rig.env, check=True)
        self.xdotool("windowfocus", "--sync", str(dialog))
        for k in keys:
            self.xdotool(*k)
        wait_until(lambda: dialog not in self.rig.windows(), 10, what="the dialog to close")

    def test_dialogs_carry_the_name_and_answer_as_webkits_do(self):
        proc = self.rig.launch()  # without --automation
        self.rig.wait_loaded(proc)
        (main,) = wait_until(self.rig.windows, 20, what="the window")
        width, height = self.rig.geometry(main)
        self.xdotool("mousemove", "--window", str(main), str(width - 100), str(height - 60), "click", "1")
        enter, escape = ("key", "Return"), ("key", "Escape")
        self.answer(main, enter)                                   # confirm: OK is the default
        self.answer(main, escape)                                  # confirm: Cancel
        self.answer(main, enter, screenshot="script-dialog-prompt.png")  # prompt: its default text
        self.answer(main, escape)                                  # prompt: cancelled
        self.answer(main, ("type", "--delay", "15", "typed text"), enter)
        self.answer(main, enter)                                   # alert
        expected = "Fixture report: " + json.dumps([True, False, "the default", None, "typed text"],
                                                   separators=(",", ":"))
        wait_until(lambda: expected in Rig.log(proc), 20, what=expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
