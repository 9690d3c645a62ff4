"""The installed program: `cmake --install` into a temporary prefix, the Debian package
CPack builds, the installed window's identity, and the installed executable run by a
normal user from a folder that user cannot write.

    test_packaging.py BUILD_DIR CLASS     (InstallTree, InstalledWindow, InstalledAsUser, DebPackage)
"""
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
from guirig import Display, wait_until  # noqa: E402

APP_ID = "com.palisandrix.app"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
INSTALLED = {
    "bin/palisandrix",
    "share/applications/%s.desktop" % APP_ID,
    "share/metainfo/%s.metainfo.xml" % APP_ID,
    "share/doc/palisandrix/copyright",
} | {"share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES}
TEST_USER = "palitest"
SKIP = 77

BUILD_DIR = None


def install(prefix):
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)


def files_below(root):
    out = set()
    for folder, _dirs, files in os.walk(root):
        out |= {os.path.relpath(os.path.join(folder, f), root) for f in files}
    return out


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k] = v
    return keys


def read_png(path):
    """(width, height, colour type, RGBA rows as bytes or None): pixels only for 8-bit RGBA."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG file"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _c, _f, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        return width, height, colour, None
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, colour, b"".join(rows)


class X:
    """xdotool and xprop on one display."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True).stdout

    def windows(self, title="Palisandrix"):
        ids = [int(x) for x in self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title).split()]
        return [w for w in ids if self.run("xdotool", "getwindowname", str(w)).rstrip("\n") == title]

    def focus(self):
        out = self.run("xdotool", "getwindowfocus").strip()
        return int(out) if out.isdigit() else None

    def wm_class(self, window):
        # WM_CLASS(STRING) = "instance", "class"
        value = self.run("xprop", "-id", str(window), "WM_CLASS").split("=", 1)[1]
        return [part.strip().strip('"') for part in value.split(",")]

    def icon(self, window):
        """The first picture of _NET_WM_ICON: (width, height, RGBA bytes)."""
        # xprop stops at 500,000 bytes of a property unless told otherwise.
        value = self.run("xprop", "-len", "4000000", "-id", str(window), "-notype", "32c",
                         "_NET_WM_ICON").split("=", 1)[1]
        numbers = [int(n) for n in value.replace(",", " ").split()]
        w, h = numbers[0], numbers[1]
        argb = numbers[2:2 + w * h]
        return w, h, b"".join(bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24)) for p in argb)


def log_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def wait_loaded(proc, log, timeout=90):
    deadline = time.monotonic() + timeout
    while "Page loaded" not in log_of(log):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("page not loaded (exit code %s); log:\n%s" % (proc.poll(), log_of(log)))
        time.sleep(0.05)


def launch(binary, env, log_path):
    with open(log_path, "wb") as log:
        return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=log)


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="palinst-")
        install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_installs_exactly_the_program_its_entry_icons_and_metainfo(self):
        self.assertEqual(files_below(self.prefix), INSTALLED)
        self.assertTrue(os.access(self.path("bin/palisandrix"), os.X_OK))

    def test_desktop_entry_is_valid_and_launches_the_program(self):
        entry = self.path("share/applications/%s.desktop" % APP_ID)
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        keys = desktop_entry(entry)
        for k, v in {"Type": "Application", "Name": "Palisandrix", "Exec": "palisandrix", "Icon": APP_ID,
                     "Terminal": "false", "StartupNotify": "true"}.items():
            self.assertEqual(keys.get(k), v, k)
        self.assertIn("TerminalEmulator", keys["Categories"].split(";"))
        self.assertTrue(keys.get("Comment"))

    def test_metainfo_is_valid_and_names_the_entry_and_release(self):
        meta = self.path("share/metainfo/%s.metainfo.xml" % APP_ID)
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", meta], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(meta, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, text)
        self.assertIn('<release version="0.1.0"', text)

    def test_icons_have_the_size_their_folder_names(self):
        for size in ICON_SIZES:
            w, h, colour, _ = read_png(self.path("share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID)))
            self.assertEqual((w, h, colour), (size, size, 6), size)  # 6: RGBA


class InstalledWindow(unittest.TestCase):
    """The installed program's window against its installed entry and icon."""

    def test_wm_class_is_the_entry_s_startup_class_and_the_icon_is_the_theme_icon(self):
        prefix = tempfile.mkdtemp(prefix="palwin-")
        display = Display()
        proc = None
        try:
            install(prefix)
            env = dict(os.environ, DISPLAY=display.name, NO_AT_BRIDGE="1", PALISANDRIX_LOG="info")
            env.pop("WAYLAND_DISPLAY", None)
            if os.geteuid() == 0:
                env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"  # WebKit refuses root otherwise
            log = os.path.join(prefix, "stderr.log")
            proc = launch(os.path.join(prefix, "bin/palisandrix"), env, log)
            x = X(display.name)
            window = wait_until(lambda: x.windows() or (proc.poll() is not None and log_of(log) + "\n(ended)"),
                                60, what="the window")
            self.assertIsInstance(window, list, window)
            keys = desktop_entry(os.path.join(prefix, "share/applications/%s.desktop" % APP_ID))
            self.assertEqual(x.wm_class(window[0]), [keys["StartupWMClass"], keys["StartupWMClass"]])
            self.assertEqual(keys["StartupWMClass"], APP_ID)  # the GApplication id

            w, h, pixels = x.icon(window[0])
            pw, ph, _, png = read_png(os.path.join(prefix, "share/icons/hicolor/256x256/apps/%s.png" % APP_ID))
            self.assertEqual((w, h), (pw, ph))
            self.assertTrue(pixels == png, "the window's icon differs from the installed 256x256 icon")
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait(10)
            display.close()
            shutil.rmtree(prefix, ignore_errors=True)


class InstalledAsUser(unittest.TestCase):
    """A normal user runs the program from a folder it cannot write: the data goes to
    $XDG_DATA_HOME/palisandrix, nothing lands next to the executable, and a second
    launch hands over to the running window."""

    def test_data_folder_and_second_launch(self):
        user = pwd.getpwnam(TEST_USER)
        prefix = tempfile.mkdtemp(prefix="palusr-")
        home = tempfile.mkdtemp(prefix="palhome-")
        display = Display()
        try:
            install(prefix)
            os.chmod(prefix, 0o755)
            os.chown(home, user.pw_uid, user.pw_gid)
            data_home = os.path.join(home, "data")
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "USER": TEST_USER, "LOGNAME": TEST_USER,
                   "XDG_DATA_HOME": data_home, "DISPLAY": display.name}
            r = subprocess.run(["runuser", "-u", TEST_USER, "--", "env", "-i", *("%s=%s" % kv for kv in env.items()),
                                "dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--as-user",
                                os.path.join(prefix, "bin/palisandrix"), home],
                               capture_output=True, text=True, timeout=200)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            self.assertEqual(os.listdir(os.path.join(prefix, "bin")), ["palisandrix"])
            data = os.path.join(data_home, "palisandrix")
            self.assertIn("palisandrix.key", os.listdir(data))
            st = os.stat(data)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (user.pw_uid, 0o700))
        finally:
            display.close()
            shutil.rmtree(prefix, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)


def as_user(binary, home):
    """Run as the test account, in its own D-Bus session: two launches of `binary`."""
    assert not os.access(os.path.dirname(binary), os.W_OK), "the executable's folder is writable"
    env = dict(os.environ, NO_AT_BRIDGE="1", PALISANDRIX_LOG="info")
    x = X(env["DISPLAY"])
    first = launch(binary, env, os.path.join(home, "first.log"))
    try:
        wait_loaded(first, os.path.join(home, "first.log"))
        windows = x.windows()
        assert len(windows) == 1, windows
        root = x.run("xwininfo", "-root").split("Window id:")[1].split()[0]
        x.run("xdotool", "windowfocus", "--sync", str(int(root, 16)))
        assert x.focus() != windows[0], "the focus did not move away"

        second = launch(binary, env, os.path.join(home, "second.log"))
        code = second.wait(30)
        second_log = log_of(os.path.join(home, "second.log"))
        assert code == 0 and "already running" in second_log and "CRITICAL" not in second_log, (code, second_log)
        wait_until(lambda: x.focus() == windows[0], 10, what="the focus back on the window")
        assert first.poll() is None and x.windows() == windows, log_of(os.path.join(home, "first.log"))
    finally:
        first.terminate()
        try:
            first.wait(15)
        except subprocess.TimeoutExpired:
            first.kill()
            first.wait(10)


class DebPackage(unittest.TestCase):
    """CPack's .deb: its Depends computed from the executable's libraries, its files."""

    def test_depends_and_files(self):
        out = tempfile.mkdtemp(prefix="paldeb-")
        try:
            r = subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
            deb = os.path.join(out, "palisandrix_0.1.0_%s.deb" % arch)
            self.assertTrue(os.path.exists(deb), os.listdir(out))

            control = subprocess.run(["dpkg-deb", "-I", deb, "control"], capture_output=True, text=True,
                                     check=True).stdout
            fields = dict(line.split(": ", 1) for line in control.splitlines() if line and not line[0].isspace())
            self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                             ("palisandrix", "0.1.0", arch))
            depends = [d.strip().split()[0] for d in fields["Depends"].replace("|", ",").split(",")]
            for lib in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsoup-3.0-0", "libssh-4", "libssl3",
                        "libargon2-1", "libzstd1", "libudev1", "libbrotli1", "libxcb1", "libc6"):
                self.assertIn(lib, depends)
            build_only = [d for d in depends if d.endswith("-dev") or d in ("gcc", "g++", "cmake", "nodejs", "npm")]
            self.assertEqual(build_only, [], fields["Depends"])

            listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
            files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines() if line.startswith("-")}
            self.assertEqual(files, INSTALLED)
        finally:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1] == "--as-user":
        as_user(sys.argv[2], sys.argv[3])
        sys.exit(0)
    BUILD_DIR = sys.argv[1]
    if sys.argv[2] == "InstalledAsUser":
        # ctest shows the test as skipped (SKIP_RETURN_CODE) with this line.
        reason = None
        if os.geteuid() != 0:
            reason = "needs root to start the program as the test account %r" % TEST_USER
        else:
            try:
                pwd.getpwnam(TEST_USER)
            except KeyError:
                reason = "no test account %r (scripts/test.sh makes it)" % TEST_USER
        if reason:
            print("SKIPPED: " + reason)
            sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], sys.argv[2]], verbosity=2)
