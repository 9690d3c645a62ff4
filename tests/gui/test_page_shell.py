#!/usr/bin/env python3
"""The page's frame in the real window against the real back end: start-up, tab
switching and the shelf, the reload keys, the close protocol, the dialogs' queue and
escaping, and the terminals' clipboard controls."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import KEY_CONTROL, KEY_F5, MODAL_SHOWN, PageTest, main, wait_until  # noqa: E402

HOSTILE = "<img src=x onerror=alert(1)>"
class Frame(PageTest):
    def test_unlocked_start_builds_the_frame_once(self):
        page = self.start()
        self.assertFalse(page.displayed("lock-screen"))
        self.assertEqual(page.js("return [...document.querySelectorAll('#tab-bar .tab')].map(t => t.textContent);"),
                         ["Serial", "SSH", "SFTP", "?"])
        ids = ["modal-overlay", "progress-modal", "about-modal", "connection-wizard-modal", "sync-wizard-modal",
               "checkpoint-wizard-modal", "sftp-ctx-menu"]
        count = "return arguments[0].map(id => [document.querySelectorAll('#' + id).length, " \
                "document.getElementById(id).style.display]);"
        self.assertEqual(page.js(count, ids), [[1, "none"]] * 7)
        page.js("Templates.inject();")
        self.assertEqual(page.js(count, ids), [[1, "none"]] * 7)
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('bottom-shelf')).height;"), "180px")
        page.screenshot("page-startup.png")

    def test_tabs_leave_exactly_one_active_tab_and_view(self):
        page = self.start()
        active = "return [[...document.querySelectorAll('.tab.active')].map(t => t.textContent), " \
                 "[...document.querySelectorAll('.view-panel.active')].map(v => v.id)];"
        self.assertEqual(page.js(active), [["Serial"], ["view-serial"]])
        for css, label, view in (("[data-target=view-ssh]", "SSH", "view-ssh"),
                                 ("[data-target=view-sftp]", "SFTP", "view-sftp"),
                                 ("[data-target=view-sftp]", "SFTP", "view-sftp"),
                                 ("[data-target=view-serial]", "Serial", "view-serial")):
            page.click(css=css)
            self.assertEqual(page.js(active), [[label], [view]])
        page.click("btn-about")  # opens the about box, switches nothing
        self.assertEqual(page.js(active), [["Serial"], ["view-serial"]])
        self.assertTrue(page.displayed("about-modal"))

    def test_shelf_folds_and_unfolds_with_a_resize_after_each(self):
        page = self.start()
        page.js("window.__resizes = 0; window.addEventListener('resize', () => window.__resizes++);")
        page.click(css="#shelf-header .shelf-title")
        page.wait("getComputedStyle(document.getElementById('bottom-shelf')).height === '28px'", what="folded")
        page.wait("window.__resizes === 1", what="resize after folding")
        self.assertEqual(page.js("return AppState.shelf.open;"), False)
        page.click("shelf-header")
        page.wait("getComputedStyle(document.getElementById('bottom-shelf')).height === '180px'", what="unfolded")
        page.wait("window.__resizes === 2", what="resize after unfolding")
        # A click in the tools area does not fold.
        page.js("const b = document.createElement('button'); b.id = 'tool-x'; b.textContent = 'x';"
                "document.querySelector('#shelf-header .shelf-tools').appendChild(b);")
        page.click("tool-x")
        self.assertEqual(page.js("return AppState.shelf.open;"), True)

    def test_reload_keys_never_reload_the_page(self):
        page = self.start()
        page.click("btn-about")
        page.click("btn-sec-change")
        page.type("sec-new-pass", "typed text")
        page.js("window.__marker = 42;")
        page.keys(KEY_F5)
        page.keys(KEY_CONTROL + "r")
        page.keys(KEY_CONTROL + "R")
        self.assertEqual(page.js("return window.__marker;"), 42)
        self.assertEqual(page.value("sec-new-pass"), "typed text")
        # In the SFTP view the keys re-list instead.
        page.click("btn-about-close")
        page.click(css="[data-target=view-sftp]")
        page.js("window.__relists = []; window.refreshSftp = (a, b) => window.__relists.push([a === undefined, b]);")
        page.keys(KEY_F5)
        page.keys(KEY_CONTROL + "r")
        self.assertEqual(page.js("return [window.__marker, window.__relists];"), [42, [[True, False], [True, False]]])

    def test_close_with_nothing_unsaved_exits_0(self):
        self.start()
        self.send_close()
        self.assertEqual(self.exit_code(), 0)

    def test_close_question_is_asked_once_and_cancel_keeps_the_window(self):
        page = self.start()
        page.js("window.SftpEditor = { isDirty: true };")
        self.send_close()
        page.wait(MODAL_SHOWN, what="close question")
        self.assertEqual(page.text("modal-title"), "Unsaved Changes")
        self.assertEqual(page.text("modal-body"), "You have unsaved changes in the SFTP editor.\n\nExit anyway?")
        self.send_close()  # a second request while the question is open is ignored
        page.click("modal-btn-cancel")
        page.js_async("setTimeout(arguments[0], 300);")
        self.assertFalse(page.displayed("modal-overlay"), "a second close question followed")
        page.js("window.SftpEditor.isDirty = false;")
        self.send_close()
        self.assertEqual(self.exit_code(), 0)


# A terminal widget with the shared clipboard controls, as the terminal views make one.
TERMINAL = """
const done = arguments[0];
const box = document.createElement('div');
box.id = 'clip-term';
box.style.cssText = 'position:fixed;left:20px;top:60px;width:600px;height:200px;z-index:7000';
document.body.appendChild(box);
const term = new Terminal({fontSize: 16});
const fit = new FitAddon.FitAddon();
term.loadAddon(fit);
term.open(box);
fit.fit();
window.__typed = '';
term.onData(d => { window.__typed += d; });
Utils.enableClipboardControls(term);
window.__term = term;
term.write('hello clipboard world', () => done(true));
"""


class Clipboard(PageTest):
    def xclip(self, *args, data=None):
        return subprocess.run(["xclip", "-selection", "clipboard", *args], env=self.rig.env, input=data,
                              capture_output=True, timeout=10)

    def test_selection_copies_and_right_click_pastes(self):
        page = self.start()
        page.js_async(TERMINAL)
        x, y, cw, ch = page.js("const s = document.querySelector('#clip-term .xterm-screen').getBoundingClientRect();"
                               "return [s.left, s.top, s.width / __term.cols, s.height / __term.rows];")
        page.drag(int(x + 1), int(y + ch / 2), int(x + cw * 15 - 2), int(y + ch / 2))
        wait_until(lambda: self.xclip("-o").stdout == b"hello clipboard", what="the selection on the clipboard")
        # And, as in X11 terminals, on the primary selection that a middle click pastes.
        wait_until(lambda: subprocess.run(["xclip", "-selection", "primary", "-o"], env=self.rig.env,
                                          capture_output=True, timeout=10).stdout == b"hello clipboard",
                   what="the selection as the primary selection")
        # WebKit reads text/plain from the clipboard, which every desktop program offers.
        subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-t", "text/plain;charset=utf-8"],
                         env=self.rig.env, stdin=subprocess.PIPE).communicate(b"pasted text")
        page.js("window.__menus = 0; document.addEventListener('contextmenu', e => {"
                " if (!e.defaultPrevented) window.__menus++; });")
        page.right_click_at(int(x + 50), int(y + 50))
        page.wait("window.__typed === 'pasted text'", what="the paste as typed input")
        self.assertEqual(page.js("return window.__menus;"), 0)


class Dialogs(PageTest):
    def test_two_dialogs_at_once_both_settle_in_order(self):
        page = self.start()
        page.js("""window.__answers = [];
            Modal.confirm('first **question**', 'One').then(v => __answers.push(['confirm', v]));
            Modal.alert('second', 'Two').then(v => __answers.push(['alert', v === undefined]));
            Modal.confirm('third').then(v => __answers.push(['confirm', v]));""")
        self.assertEqual(page.text("modal-title"), "One")
        self.assertEqual(page.js("return document.getElementById('modal-body').innerHTML;"),
                         "first <strong>question</strong>")
        page.click("modal-btn-ok")
        page.wait("document.getElementById('modal-title').textContent === 'Two'", what="second dialog")
        self.assertFalse(page.displayed("modal-btn-cancel"))
        self.assertEqual(page.text("modal-btn-ok"), "Close")
        page.click_at(5, 5)  # the dimmed background closes an alert
        page.wait("document.getElementById('modal-title').textContent === 'Confirmation'", what="third dialog")
        self.assertTrue(page.displayed("modal-btn-cancel"))
        self.assertEqual(page.text("modal-btn-ok"), "OK")
        page.click("modal-body")  # inside the box: stays open
        self.assertTrue(page.displayed("modal-overlay"))
        page.click("modal-btn-cancel")
        page.wait("window.__answers.length === 3", what="every answer")
        self.assertEqual(page.js("return __answers;"), [["confirm", True], ["alert", True], ["confirm", False]])
        self.assertFalse(page.displayed("modal-overlay"))

    def test_outside_texts_show_literally(self):
        page = self.start()
        self.assertEqual(page.invoke("save_ssh_host", {"name": HOSTILE, "host": "10.9.8.7", "user": "ops",
                                                       "pass": "pw-123456", "port": 22}), {"ok": None})
        name = page.invoke("get_app_config")["ok"]["hosts"]
        (name,) = [h["name"] for h in name.values()]
        page.js("window.alert = () => { window.__alerted = true; };"
                "Modal.confirm('Delete **' + arguments[0] + '**?\\n\"q\" & \\'s\\'', 'Delete ' + arguments[0]);", name)
        self.assertEqual(page.text("modal-body"), "Delete " + HOSTILE + "?\n\"q\" & 's'")
        self.assertEqual(page.text("modal-title"), "Delete " + HOSTILE)
        self.assertEqual(page.js("return document.querySelectorAll('#modal-overlay img').length;"), 0)
        self.assertEqual(page.js("return document.querySelector('#modal-body strong').textContent;"), HOSTILE)
        page.click("modal-btn-ok")
        self.assertIsNone(page.js("return window.__alerted || null;"))

    def test_format_table(self):
        page = self.start()
        cases = [
            ("", ""),
            (None, ""),
            ("a **b** c **d**", "a <strong>b</strong> c <strong>d</strong>"),
            ("**a\nb**", "**a<br>b**"),
            ("x ** y", "x ** y"),
            ("<b>&\"'", "&lt;b&gt;&amp;&quot;&#039;"),
            ("one\r\ntwo", "one\r<br>two"),
        ]
        got = page.js("return arguments[0].map(c => Modal._format(c));", [c[0] for c in cases])
        self.assertEqual(got, [c[1] for c in cases])


if __name__ == "__main__":
    main()
