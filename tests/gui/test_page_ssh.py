#!/usr/bin/env python3
"""The terminal view in the real window against the real back end: a local shell
(output, input, its size following the widget), SSH sessions on a real OpenSSH
server (quick connect, the paste question, connect errors, metrics, End), a flood
of output that must not freeze the page, and floods that reach the widget byte for
byte."""
import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import KEY_ENTER, PageTest, main, wait_until  # noqa: E402
from sshdrig import Sshd  # noqa: E402

# Text of the active session's widget, lines joined by line feeds (trailing blanks cut).
SCREEN = """
const s = AppState.ssh.sessions[AppState.ssh.activeSessionId];
if (!s) return '';
const b = s.term.buffer.active, out = [];
for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
return out.join('\\n');
"""
# Keeps a copy of every byte array the session's widget is given, in order, and counts
# the writes that begin inside a UTF-8 character.
RECORD_WRITES = """
const s = AppState.ssh.sessions[arguments[0]];
const R = window.__written = {pieces: [], midChar: 0};
const write = s.term.write.bind(s.term);
s.term.write = function (data, callback) {
  if (data instanceof Uint8Array) {
    R.pieces.push(data.slice());
    if (data.length > 0 && (data[0] & 0xc0) === 0x80) R.midChar++;
  }
  return write(data, callback);
};
"""
# Length and SHA-256 of what the widget was given from the first line arguments[0] to
# the end of the line arguments[1] after it.
WRITTEN_DIGEST = """
const done = arguments[arguments.length - 1];
const enc = new TextEncoder(), R = window.__written;
const all = new Uint8Array(R.pieces.reduce((n, p) => n + p.length, 0));
R.pieces.reduce((at, p) => { all.set(p, at); return at + p.length; }, 0);
function find(text, from) {
  const m = enc.encode(text);
  next: for (let i = from; i + m.length <= all.length; i++) {
    for (let k = 0; k < m.length; k++) if (all[i + k] !== m[k]) continue next;
    return i + m.length;
  }
  return -1;
}
const start = find(arguments[0], 0) - enc.encode(arguments[0]).length, end = find(arguments[1], start);
if (start < 0 || end < 0) { done(null); return; }
const body = all.subarray(start, end);
crypto.subtle.digest('SHA-256', body).then(h => done({
  length: body.length, midChar: R.midChar,
  sha256: Array.from(new Uint8Array(h), b => b.toString(16).padStart(2, '0')).join('')}));
"""
ACTIVE_DIMS = "const s = AppState.ssh.sessions[AppState.ssh.activeSessionId]; return [s.term.rows, s.term.cols];"


def screen_has(page, text):
    return text in page.js(SCREEN)


class TerminalTest(PageTest):
    def restart(self):
        """Starts the program again on the same folder (the rig ends the old one first)."""
        return self.start()

    def wait_screen(self, page, text, timeout=20.0):
        wait_until(lambda: screen_has(page, text), timeout, what=repr(text) + " on the terminal")

    def type_line(self, page, text):
        """Types into the focused widget, each key pressed and let go in turn."""
        page.js("AppState.ssh.sessions[AppState.ssh.activeSessionId].term.focus();")
        acts = []
        for k in text + KEY_ENTER:
            acts += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        page.wd.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": acts}]})
        page.wd.cmd("DELETE", "/actions")

    def open_local(self, page):
        page.click(css='.connection-card[data-id="local_static"] .btn-term')
        page.wait("AppState.ssh.activeSessionId !== null", what="a local session")
        self.wait_screen(page, "--- Local Terminal ---")
        # The shell is up once it answers.
        page.js_async("setTimeout(arguments[0], 300);")
        return page.js("return AppState.ssh.activeSessionId;")

    def stty_size(self, page, tag):
        self.type_line(page, "echo %s $(stty size)" % tag)
        marker = tag + " "
        found = []

        def seen():
            for line in page.js(SCREEN).split("\n"):
                if line.startswith(marker) and "stty" not in line:
                    found.append([int(x) for x in line[len(marker):].split()])
                    return True
            return False
        wait_until(seen, 10, what="stty size " + tag)
        return found[-1]


class LocalShell(TerminalTest):
    def test_local_shell_runs_and_follows_the_widget_size(self):
        page = self.start()
        self.open_local(page)
        self.type_line(page, "echo pz_$((6*7))")
        self.wait_screen(page, "pz_42")
        # WebKit's processes start with a preload and malloc tunables added; the shell
        # gets the launch's own.
        self.type_line(page, 'echo "pre[$LD_PRELOAD] tun[$GLIBC_TUNABLES]"')
        self.wait_screen(page, "pre[%s] tun[%s]" % (os.environ.get("LD_PRELOAD", ""),
                                                    os.environ.get("GLIBC_TUNABLES", "")))
        self.assertEqual(self.stty_size(page, "sz1"), page.js(ACTIVE_DIMS))

        cols_before = page.js(ACTIVE_DIMS)[1]
        page.set_window_size(800, 600)
        wait_until(lambda: page.js(ACTIVE_DIMS)[1] < cols_before, 10, what="the widget to shrink")
        page.js_async("setTimeout(arguments[0], 300);")
        self.assertEqual(self.stty_size(page, "sz2"), page.js(ACTIVE_DIMS))

        rows_before = page.js(ACTIVE_DIMS)[0]
        page.click(css="#shelf-header .shelf-title")  # fold: more rows
        wait_until(lambda: page.js(ACTIVE_DIMS)[0] > rows_before, 10, what="the widget to grow")
        page.js_async("setTimeout(arguments[0], 300);")
        self.assertEqual(self.stty_size(page, "sz3"), page.js(ACTIVE_DIMS))
        page.screenshot("page-ssh-local.png")

    def test_multi_line_paste_asks_first(self):
        page = self.start()
        self.open_local(page)
        d = tempfile.mkdtemp(prefix="palpaste-")
        one, two = os.path.join(d, "one"), os.path.join(d, "two")
        paste = "touch %s\ntouch %s\n" % (one, two)
        page.js("AppState.ssh.sessions[AppState.ssh.activeSessionId].term.paste(arguments[0]);", paste)
        page.wait("document.getElementById('modal-overlay').style.display === 'flex'", what="paste question")
        self.assertEqual(page.text("modal-title"), "Paste Safety")
        self.assertIn("Input contains 2 lines.", page.text("modal-body"))
        page.screenshot("page-ssh-paste.png")
        page.click("modal-btn-cancel")
        page.js_async("setTimeout(arguments[0], 700);")
        self.assertFalse(os.path.exists(one) or os.path.exists(two))

        page.js("AppState.ssh.sessions[AppState.ssh.activeSessionId].term.paste(arguments[0]);", paste)
        page.wait("document.getElementById('modal-overlay').style.display === 'flex'", what="paste question")
        page.click("modal-btn-ok")
        wait_until(lambda: os.path.exists(one) and os.path.exists(two), 10, what="both pasted lines to run")
        # A single line with its line break goes without a question.
        page.js("AppState.ssh.sessions[AppState.ssh.activeSessionId].term.paste('echo single_$((1+1))\\n');")
        self.wait_screen(page, "single_2")
        self.assertFalse(page.displayed("modal-overlay"))

    def test_keyboard_is_back_in_the_terminal_after_the_paste_question(self):
        page = self.start()
        self.open_local(page)
        window = str(self.rig.windows()[0])

        def xdo(*args):
            subprocess.run(["xdotool", *args], env=self.rig.env, check=True, timeout=10)

        def centre(script):
            return [str(v) for v in page.js("const r = (" + script + ").getBoundingClientRect();"
                                            "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")]
        term = centre("AppState.ssh.sessions[AppState.ssh.activeSessionId].term.element")
        d = tempfile.mkdtemp(prefix="palpastekeys-")
        # Real X input throughout: WebDriver's pointer actions would break its keyboard state.
        for answer in ("click", "enter"):
            with self.subTest(answer=answer):
                one, two = os.path.join(d, answer + "1"), os.path.join(d, answer + "2")
                subprocess.Popen(["xclip", "-selection", "clipboard"], env=self.rig.env,
                                 stdin=subprocess.PIPE).communicate(("touch %s\ntouch %s" % (one, two)).encode())
                xdo("mousemove", "--window", window, *term, "click", "3")
                page.wait("document.getElementById('modal-overlay').style.display === 'flex'", what="paste question")
                if answer == "click":
                    xdo("mousemove", "--window", window, *centre("document.getElementById('modal-btn-ok')"), "click", "1")
                else:
                    xdo("key", "Return")
                self.wait_screen(page, "touch " + two)
                # The key that answered the question did not reach the shell.
                page.js_async("setTimeout(arguments[0], 700);")
                self.assertFalse(os.path.exists(two))
                self.assertTrue(page.js("return document.activeElement === AppState.ssh.sessions["
                                        "AppState.ssh.activeSessionId].term.textarea;"))
                xdo("key", "Return")
                wait_until(lambda: os.path.exists(one) and os.path.exists(two), 10, what="the pasted lines to run")

    def test_right_click_pastes_text_that_xclip_offers(self):
        page = self.start()
        self.open_local(page)
        marker = os.path.join(tempfile.mkdtemp(prefix="palxclip-"), "pasted")
        # xclip's default target is UTF8_STRING: nothing the web view's own read takes.
        subprocess.Popen(["xclip", "-selection", "clipboard"], env=self.rig.env,
                         stdin=subprocess.PIPE).communicate(("touch " + marker).encode())
        targets = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], env=self.rig.env,
                                 capture_output=True, text=True, timeout=10).stdout.split()
        self.assertIn("UTF8_STRING", targets)
        self.assertNotIn("text/plain;charset=utf-8", targets)
        x, y = page.js("const s = AppState.ssh.sessions[AppState.ssh.activeSessionId]; s.term.focus();"
                       "const r = s.term.element.getBoundingClientRect();"
                       "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        # Real X input: WebDriver's pointer actions would leave its keyboard state broken.
        window = str(self.rig.windows()[0])
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "3"],
                       env=self.rig.env, check=True)
        self.wait_screen(page, "touch " + marker)
        subprocess.run(["xdotool", "key", "Return"], env=self.rig.env, check=True)
        wait_until(lambda: os.path.exists(marker), 10, what="the pasted command to run")

    def test_middle_click_pastes_the_primary_selection(self):
        page = self.start()
        self.open_local(page)
        d = tempfile.mkdtemp(prefix="palprimary-")
        marker, wrong = os.path.join(d, "from-primary"), os.path.join(d, "from-clipboard")

        def xclip(selection, text, *target):
            subprocess.Popen(["xclip", "-selection", selection, *target], env=self.rig.env,
                             stdin=subprocess.PIPE).communicate(text.encode())

        # The clipboard holds other text, in the form the web view's own paste takes.
        xclip("clipboard", "touch " + wrong, "-t", "text/plain;charset=utf-8")
        xclip("primary", "touch " + marker)
        x, y = page.js("const s = AppState.ssh.sessions[AppState.ssh.activeSessionId]; s.term.focus();"
                       "const r = s.term.element.getBoundingClientRect();"
                       "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        window = str(self.rig.windows()[0])

        def middle_click():
            # Real X input: WebDriver's pointer actions would leave its keyboard state broken.
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "2"],
                           env=self.rig.env, check=True, timeout=10)
        middle_click()
        self.wait_screen(page, "touch " + marker)
        subprocess.run(["xdotool", "key", "Return"], env=self.rig.env, check=True, timeout=10)
        wait_until(lambda: os.path.exists(marker), 10, what="the pasted command to run")
        self.assertFalse(os.path.exists(wrong))
        self.assertNotIn("touch " + wrong, page.js(SCREEN))

        # Several lines: the same question as any paste.
        xclip("primary", "echo one\necho two")
        middle_click()
        page.wait("document.getElementById('modal-overlay').style.display === 'flex'", what="paste question")
        self.assertIn("Input contains 2 lines.", page.text("modal-body"))
        page.click("modal-btn-cancel")


class SshServerTest(TerminalTest):
    """Terminal tests with the suite's OpenSSH server, one for the class."""
    @classmethod
    def setUpClass(cls):
        cls.sshd = Sshd()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()

    def quick_connect(self, page, port=None, password=None):
        page.click("shelf-add-btn")
        page.type("wiz-host", "127.0.0.1")
        page.clear("wiz-port")
        page.type("wiz-port", str(port or self.sshd.port))
        page.type("wiz-user", Sshd.USER)
        page.type("wiz-pass", password or Sshd.PASSWORD)
        page.click("wiz-btn-connect")
        page.wait("AppState.ssh.activeSessionId !== null", what="an SSH session")
        return page.js("return AppState.ssh.activeSessionId;")

    def card_status(self, page, sid):
        return page.js("const c = document.querySelector('.connection-card[data-id=\"' + arguments[0] + '\"]');"
                       "return c ? c.querySelector('.conn-status').textContent : null;", sid)


class SshSessions(SshServerTest):
    def test_quick_connect_metrics_and_end(self):
        page = self.start()
        sid = self.quick_connect(page)
        self.assertFalse(page.displayed("connection-wizard-modal"))
        self.assertEqual(page.value("wiz-pass"), "")  # the password does not stay in the form
        self.wait_screen(page, "Authenticated.")
        self.assertEqual(self.card_status(page, sid), "Connected")
        self.assertEqual(page.js("return document.querySelector('.connection-card[data-id=\"' + arguments[0] +"
                                 "'\"] .conn-name').textContent;", sid), Sshd.USER + "@127.0.0.1")
        wait_until(lambda: __import__("re").match(r"CPU: \d+%", page.text("met-cpu")), 15, what="CPU figures")
        self.type_line(page, "echo ssh_$((5*5))")
        self.wait_screen(page, "ssh_25")
        self.assertEqual(self.stty_size(page, "sz"), page.js(ACTIVE_DIMS))
        page.js("document.getElementById('met-ram').dispatchEvent(new MouseEvent('mouseenter'));")
        page.wait("document.getElementById('metrics-tooltip').style.display === 'block'", what="tooltip")
        lines = page.js("return [...document.getElementById('metrics-tooltip').children].map(e => e.textContent);")
        self.assertEqual(lines[0], "RAM Details")
        self.assertRegex("|".join(lines[1:]), r"^Used: [\d.]+ GB\|Free: [\d.]+ GB\|Total: [\d.]+ GB$")
        page.screenshot("page-ssh-quick.png")

        page.click(css='.connection-card[data-id="%s"] .btn-end' % sid)
        page.wait("document.getElementById('ssh-status-text').textContent === 'SSH Idle'", what="SSH Idle")
        self.assertFalse(page.displayed("ssh-metrics-container"))
        self.assertIsNone(self.card_status(page, sid))
        self.assertEqual(page.invoke("send_ssh_data", {"sessionId": sid, "data": "x"}), {"err": "Session not found"})

        page = self.restart()  # nothing was saved
        self.assertEqual(page.invoke("get_app_config")["ok"]["hosts"], {})

    def test_refused_connect_shows_the_error(self):
        page = self.start()
        from guirig import free_port
        sid = self.quick_connect(page, port=free_port())
        self.wait_screen(page, "Connection Error: ")
        wait_until(lambda: self.card_status(page, sid) == "Error", 5, what="card Error")
        self.assertEqual(page.js("return document.querySelector('.connection-card[data-id=\"' + arguments[0] +"
                                 "'\"] .conn-status').style.color;", sid), "rgb(255, 85, 85)")

    def test_session_closed_while_connecting_is_disconnected(self):
        page = self.start()
        page.js("window.__id = null; SshSession.create('late', 'quick_connect', arguments[0]);"
                "window.__id = AppState.ssh.activeSessionId; SshSession.close(window.__id);",
                {"host": "127.0.0.1", "user": Sshd.USER, "pass": Sshd.PASSWORD, "port": self.sshd.port})
        sid = page.js("return window.__id;")
        self.assertEqual(page.js("return Object.keys(AppState.ssh.sessions).length;"), 0)
        # The connect answers later; its shell must then be gone from the back end.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.5)
            if page.invoke("send_ssh_data", {"sessionId": sid, "data": ""}) == {"err": "Session not found"} \
                    and time.monotonic() > deadline - 7:
                break
        self.assertEqual(page.invoke("send_ssh_data", {"sessionId": sid, "data": ""}), {"err": "Session not found"})
        self.assertEqual(page.js("return document.querySelectorAll('.terminal-instance').length;"), 0)

    def test_flood_keeps_the_page_answering(self):
        page = self.start()
        self.quick_connect(page)
        self.wait_screen(page, "Authenticated.")
        self.type_line(page, "seq 1 2500000")  # about 20 MB
        self.wait_screen(page, "\n2500000\n", timeout=120)
        t0 = time.monotonic()
        self.type_line(page, "echo after_$((2+3))")
        self.wait_screen(page, "after_5", timeout=10)
        self.assertLess(time.monotonic() - t0, 1.5, "the page was slow to answer after the flood")

    def test_floods_reach_the_widget_byte_for_byte(self):
        # Nearly every byte belongs to a multi-byte character, so pieces of the stream
        # split characters all the time.
        lines = ["%06d %s" % (i, "\u00e9\u20ac\U0001F600\u4e2d" * (1 + i % 5)) for i in range(100000)]
        text = "FLOOD_BEGIN\n" + "\n".join(lines) + "\nFLOOD_DONE\n"
        folder = tempfile.mkdtemp(prefix="palflood-")
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "flood.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o644)
        sent = text.replace("\n", "\r\n").encode("utf-8")  # the terminal's output processing
        self.assertGreater(len(sent), 4000000)

        page = self.start()
        # A hidden window draws no frames: output must not wait for them for ever. (Two
        # SSH sessions in a row would find "Authenticated." on the first one's screen.)
        page.js("window.__frame = window.requestAnimationFrame;")
        for source, frames in (("ssh", False), ("local", True), ("ssh", True)):
            with self.subTest(source=source, frames=frames):
                if source == "ssh":
                    sid = self.quick_connect(page)
                    self.wait_screen(page, "Authenticated.")
                else:
                    sid = self.open_local(page)
                page.js("window.requestAnimationFrame = arguments[0] ? window.__frame : function () { return 0; };",
                        frames)
                page.js(RECORD_WRITES, sid)
                page.js("AppState.ssh.sessions[arguments[0]].term.input(arguments[1], true);", sid,
                        "cat %s\r" % path)
                self.wait_screen(page, "\nFLOOD_DONE\n", timeout=120)
                got = page.js_async(WRITTEN_DIGEST, "FLOOD_BEGIN\r\n", "FLOOD_DONE\r\n")
                self.assertEqual(got["length"], len(sent))
                self.assertEqual(got["sha256"], hashlib.sha256(sent).hexdigest())
                self.assertGreater(got["midChar"], 0, "no write began inside a character")
                # The widget put the split characters together again.
                screen = page.js(SCREEN)
                self.assertNotIn("\ufffd", screen)
                self.assertIn("\n".join(lines[-20:]) + "\nFLOOD_DONE\n", screen)


if __name__ == "__main__":
    main()
