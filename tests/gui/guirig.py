"""Shared rig of the window tests and benchmarks: a private Xvfb, the program copied
into a temporary folder (its data folder), WebKitWebDriver sessions over the W3C
protocol with urllib, and a few X helpers."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

TITLE = "Palisandrix"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=20.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def children_of(pid):
    """Every process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in parents.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


class Display:
    """Xvfb on a display number it picks itself (-displayfd), so parallel tests never meet."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Rig:
    """One display, one temporary program folder, an environment for the program."""

    def __init__(self, binary):
        self.display = Display()
        self.dir = tempfile.mkdtemp(prefix="palgui-")
        self.binary = os.path.join(self.dir, "palisandrix")
        shutil.copy2(binary, self.binary)
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self.display.name
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.setdefault("PALISANDRIX_LOG", "info")
        self.env["NO_AT_BRIDGE"] = "1"
        if os.geteuid() == 0:
            # WebKit's sandbox refuses to start as root (CI only).
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.procs = []

    def launch(self, *args, env=None):
        """Starts the program; stderr goes to a file readable with log()."""
        log = open(os.path.join(self.dir, "stderr-%d.log" % len(self.procs)), "w+b")
        p = subprocess.Popen([self.binary, *args], env=env or self.env, stdout=subprocess.DEVNULL, stderr=log)
        p.log_file = log
        self.procs.append(p)
        return p

    def wait_loaded(self, proc, timeout=90):
        """Waits for the page's load; fails with the program's log when it ends or hangs."""
        deadline = time.monotonic() + timeout
        while "Page loaded" not in Rig.log(proc):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("page not loaded (exit code %s); log:\n%s" % (proc.poll(), Rig.log(proc)))
            time.sleep(0.05)

    @staticmethod
    def log(proc):
        with open(proc.log_file.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def windows(self):
        """Visible top-level windows titled like the program."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$"],
                           env=self.env, capture_output=True, text=True)
        # xdotool matches without regard to case; GTK's helper windows are named "palisandrix".
        return [int(x) for x in r.stdout.split() if self.window_name(int(x)) == TITLE]

    def window_name(self, window):
        r = subprocess.run(["xdotool", "getwindowname", str(window)], env=self.env, capture_output=True, text=True)
        return r.stdout.rstrip("\n")

    def geometry(self, window):
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                           env=self.env, capture_output=True, text=True, check=True)
        values = dict(line.split("=", 1) for line in r.stdout.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def send_close(self, tool):
        return subprocess.run([tool, TITLE], env=self.env, capture_output=True, text=True).returncode == 0

    def instances(self):
        """Pids of running copies of this rig's program, however they were started."""
        out = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == self.binary:
                        out.append(int(entry))
                except OSError:
                    pass
        return out

    def end_instances(self, timeout=15.0):
        """Waits for every copy of the program to end, killing what outlives `timeout`:
        a copy still running would take the next launch as its second instance."""
        deadline = time.monotonic() + timeout
        while self.instances() and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in self.instances():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not self.instances(), 10, what="the program to end")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
            p.log_file.close()
        self.display.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class WebDriverError(Exception):
    pass


# Runs `invoke` in the page; the result is {ok: answer} or {err: text}.
INVOKE = """
const done = arguments[arguments.length - 1];
invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));
"""


class WebDriver:
    """A WebKitWebDriver that starts the program (rig.binary unless `binary`) with --automation."""

    def __init__(self, rig, binary=None):
        self.rig = rig
        self.port = free_port()
        self.log = open(os.path.join(rig.dir, "webdriver.log"), "w+b")
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=rig.env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary or rig.binary, "args": ["--automation"]}}}}
        self.session = self._call("POST", "/session", caps, timeout=60)["sessionId"]

    def _ready(self):
        try:
            self._call("GET", "/status", timeout=2)
            return True
        except OSError:
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode("utf-8", "replace")) from None

    def cmd(self, method, path, body=None, timeout=60):
        return self._call(method, "/session/%s%s" % (self.session, path), body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """`script` gets its arguments and a `done` callback as the last one."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, name, args=None, timeout=60):
        """Calls a command from the page as the page would: {ok: answer} or {err: text}."""
        return self.execute_async(INVOKE, name, args, timeout=timeout)

    def find(self, css):
        v = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(v.values()))

    def click(self, element):
        self.cmd("POST", "/element/%s/click" % element, {})

    def url(self):
        return self.cmd("GET", "/url")

    def wait_js(self, expr, timeout=20.0, what=None, across_navigation=False):
        """With `across_navigation`, a script cut short by the page unloading counts as
        "not yet": WebDriver answers "no such frame" when the document goes away mid-call."""
        def probe():
            try:
                return self.execute("return " + expr + ";")
            except WebDriverError as e:
                if across_navigation and "no such frame" in str(e):
                    return None
                raise
        return wait_until(probe, timeout, what=what or expr)

    def close(self):
        try:
            self._call("DELETE", "/session/" + self.session, timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        self.rig.end_instances()


class FixtureWindowTest(unittest.TestCase):
    """One window over the fixture page for a whole test class; BINARY names the program."""
    BINARY = None

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.BINARY)
        try:
            cls.wd = WebDriver(cls.rig)
            cls.wd.wait_js("window.fixture && window.fixture.loaded", what="fixture page")
        except Exception:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wd.close()
        cls.rig.close()
