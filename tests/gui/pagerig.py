"""Rig for tests of the real page: the shipped program in a temporary program folder
(its data folder), started with --automation by WebKitWebDriver and driven over the
W3C protocol, with the real back end behind the bridge.

    from pagerig import PageTest          # in tests/gui/test_page_*.py
    class MyTest(PageTest):
        def test_x(self):
            page = self.start()           # waits for the page's start-up
            page.click("btn-about")
            page.wait("document.getElementById('about-modal').style.display === 'flex'")

The product path is sys.argv[4] (the arguments that tests/gui/CMakeLists.txt passes
every window test); PageTest reads it, or PAGE_BINARY when set. Restarting with
start() again keeps the same program folder, so the inventory and key file persist.
"""
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import TITLE, Rig, WebDriver, WebDriverError, wait_until  # noqa: E402,F401

# W3C key codes for send_keys.
KEY_ENTER = "\ue007"
KEY_F5 = "\ue035"
KEY_CONTROL = "\ue009"
KEY_SHIFT = "\ue008"

# The program's exit code lands in this file of the program folder.
# The driver ends the wrapper when a session closes; the wrapper passes that on, so no
# instance outlives its session (a second launch would only wake the first one).
_WRAPPER = """#!/bin/sh
d=$(dirname "$0")
date +%s%N > "$d/exec-ns"
"$d/palisandrix" "$@" &
child=$!
echo $child > "$d/program.pid"
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
while :; do
  wait $child
  rc=$?
  kill -0 $child 2>/dev/null || break
done
echo $rc > "$d/exit-code"
"""

LOCK_HIDDEN = "getComputedStyle(document.getElementById('lock-screen')).display === 'none'"
MODAL_SHOWN = "document.getElementById('modal-overlay').style.display === 'flex'"

# Wraps the bridge's command function to count the calls of one command in window.__calls.
COUNT_CALLS = """
const name = arguments[0];
const real = window.invoke;
window.__calls = 0;
window.invoke = function (cmd, args) {
  if (cmd === name) window.__calls++;
  return real(cmd, args);
};
"""

# True once the start-up sequence has run to its end.
READY = "window.AppState && window.AppState.started === true"


def artifact_dir():
    """Where screenshots go: $PAL_ARTIFACTS, else ./artifacts (ctest runs in build/tests/gui)."""
    d = os.environ.get("PAL_ARTIFACTS") or os.path.join(os.getcwd(), "artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


class Page:
    """One WebDriver session over the program's page."""

    def __init__(self, rig, binary):
        self.rig = rig
        self.wd = WebDriver(rig, binary=binary)

    # -- scripts and waiting --
    def js(self, script, *args):
        """Runs `script` (a function body; `return` gives the value) in the page."""
        return self.wd.execute(script, *args)

    def js_async(self, script, *args, timeout=60):
        """Like js(); the last argument is a `done` callback that gives the value."""
        return self.wd.execute_async(script, *args, timeout=timeout)

    def wait(self, expr, timeout=20.0, what=None):
        """Waits until the JavaScript expression is truthy; returns its value."""
        return self.wd.wait_js(expr, timeout=timeout, what=what)

    def invoke(self, name, args=None, timeout=60):
        """A back-end command called from the page: {"ok": answer} or {"err": text}."""
        return self.wd.invoke(name, args or {}, timeout=timeout)

    # -- elements --
    def find(self, css):
        return self.wd.find(css)

    def by_id(self, element_id):
        return self.wd.find("#" + element_id)

    def click(self, element_id=None, css=None):
        # A list the page draws again (the shelf after start-up) can replace the element
        # between finding and clicking it; a user's click would land on the new one.
        for attempt in range(3):
            try:
                self.wd.click(self.find(css) if css else self.by_id(element_id))
                return
            except WebDriverError as e:
                if "stale element" not in str(e) or attempt == 2:
                    raise
                time.sleep(0.2)

    def type(self, element_id, text, css=None):
        """Types into an element as the keyboard would (W3C key codes allowed)."""
        el = self.find(css) if css else self.by_id(element_id)
        self.wd.cmd("POST", "/element/%s/value" % el, {"text": text})

    def clear(self, element_id):
        self.wd.cmd("POST", "/element/%s/clear" % self.by_id(element_id), {})

    def text(self, element_id):
        """The rendered text of an element (what a person reads)."""
        return self.wd.cmd("GET", "/element/%s/text" % self.by_id(element_id))

    def value(self, element_id):
        return self.js("return document.getElementById(arguments[0]).value;", element_id)

    def displayed(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;",
                       element_id)

    def keys(self, text):
        """Key presses sent to whatever has the focus (W3C actions, so modifiers work)."""
        down = [{"type": "keyDown", "value": k} for k in text]
        up = [{"type": "keyUp", "value": k} for k in reversed(text)]
        self.wd.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": down + up}]})
        self.wd.cmd("DELETE", "/actions")

    def centre(self, css):
        return self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", css)

    def _pointer(self, x, y, click):
        steps = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y}]
        if click:
            steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.wd.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})

    def drag(self, x0, y0, x1, y1):
        """A real left-button drag between two viewport points (a text selection, say)."""
        steps = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x0, "y": y0},
                 {"type": "pointerDown", "button": 0},
                 {"type": "pointerMove", "duration": 200, "origin": "viewport", "x": x1, "y": y1},
                 {"type": "pointerUp", "button": 0}]
        self.wd.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})

    def right_click_at(self, x, y):
        steps = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                 {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]
        self.wd.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})

    def hover(self, element_id=None, css=None):
        """Moves the real pointer to the centre of an element."""
        self._pointer(*self.centre(css or "#" + element_id), click=False)

    def click_at(self, x, y):
        """A real click at a point of the viewport (say, a dialog's dimmed background)."""
        self._pointer(x, y, click=True)

    # -- native dialogs (window.alert and friends) --
    def alert_text(self, timeout=10.0):
        def get():
            try:
                return self.wd.cmd("GET", "/alert/text")
            except WebDriverError:
                return None
        return wait_until(get, timeout, what="a native dialog")

    def accept_alert(self):
        self.wd.cmd("POST", "/alert/accept", {})

    # -- window --
    def screenshot(self, name):
        """Saves a PNG of the window as the X server shows it (an artefact); returns its path.
        WebDriver's own screenshot never answers while the view draws without GPU
        compositing, and the X image is what the user sees."""
        # Let the latest changes paint first.
        self.js_async("const done = arguments[0];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));")
        rect = self.wd.cmd("GET", "/window/rect")
        path = os.path.join(artifact_dir(), name)
        tool = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("PAL_SEND_CLOSE") or sys.argv[2])),
                            "pal-screenshot")
        subprocess.run([tool, path] + [str(int(rect[k])) for k in ("x", "y", "width", "height")],
                       env=dict(os.environ, DISPLAY=self.rig.display.name), check=True)
        return path

    def set_window_size(self, width, height):
        self.wd.cmd("POST", "/window/rect", {"width": width, "height": height})

    def close(self):
        self.wd.close()


class PageTest(unittest.TestCase):
    """A fresh program folder per test; start() opens (or reopens) the page in it."""
    BINARY = None

    @classmethod
    def product(cls):
        return cls.BINARY or os.environ.get("PAGE_BINARY") or sys.argv[4]

    def setUp(self):
        self.rig = Rig(self.product())
        self.rig.env["SHELL"] = "/bin/sh"
        wrapper = os.path.join(self.rig.dir, "run-palisandrix")
        with open(wrapper, "w") as f:
            f.write(_WRAPPER)
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        self.wrapper = wrapper
        self.page = None

    def tearDown(self):
        self.stop()
        self.rig.close()

    def start(self, wait_ready=True):
        """Starts the program (ending a running one) and waits for the page's start-up."""
        self.stop()
        exit_file = os.path.join(self.rig.dir, "exit-code")
        if os.path.exists(exit_file):
            os.remove(exit_file)
        self.page = Page(self.rig, self.wrapper)
        if wait_ready:
            self.page.wait(READY, timeout=60, what="page start-up")
        return self.page

    def stop(self):
        if self.page:
            self.page.close()
            self.page = None
        pid_file = os.path.join(self.rig.dir, "program.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read().strip())
            os.remove(pid_file)
            if not _wait_gone(pid, 10):
                os.kill(pid, signal.SIGKILL)
                _wait_gone(pid, 10)

    def exit_code(self, timeout=20.0):
        """The exit code of the program the current page belongs to, once it has ended."""
        path = os.path.join(self.rig.dir, "exit-code")
        wait_until(lambda: os.path.exists(path) and open(path).read().strip(), timeout, what="program exit")
        with open(path) as f:
            return int(f.read().strip())

    def program_log(self):
        """Everything the program wrote to standard error (the driver keeps it in its log)."""
        path = os.path.join(self.rig.dir, "webdriver.log")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def send_close(self):
        """Asks the window manager way to close the window (the X close message)."""
        tool = os.environ.get("PAL_SEND_CLOSE") or sys.argv[2]
        self.assertTrue(self.rig.send_close(tool), "no window to close")

    def send_drop(self, x, y, *paths):
        """Drags local files and folders from another program (an XDND source of ours)
        onto the window and drops them at the point x, y of the page (CSS pixels, the
        page unzoomed and filling the window)."""
        tool = os.environ.get("PAL_SEND_DROP") or sys.argv[3]
        # The source moves 9 pixels to the right on its way in.
        r = subprocess.run([tool, "--at", "%d,%d" % (x - 9, y), TITLE, *paths], env=self.rig.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


def main():
    """unittest.main past the five program paths every window test gets; names of
    tests to run may follow them."""
    unittest.main(argv=sys.argv[:1] + sys.argv[6:])
