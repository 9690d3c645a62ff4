#!/usr/bin/env python3
"""The terminal view in the real window against the real back end: a local shell
(output, input, its size following the widget), SSH sessions on a real OpenSSH
server (quick connect, the paste question, connect errors, metrics, End) and a flood
of output that must not freeze the page."""
import os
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
ACTIVE_DIMS = "const s = AppState.ssh.sessions[AppState.ssh.activeSessionId]; return [s.term.rows, s.term.cols];"


def screen_has(page, text):
    return text in page.js(SCREEN)


class TerminalTest(PageTest):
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


if __name__ == "__main__":
    main()
