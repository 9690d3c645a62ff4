#!/usr/bin/env python3
"""The SFTP browser in the real window against the real back end: a LOCAL folder
listed, navigated, edited and changed on disk, and files and folder trees dropped from
another program (a real XDND drop) uploaded to a real OpenSSH server through the
upload queue, and a server's error texts shown whole."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import KEY_ENTER, MODAL_SHOWN, PageTest, main, wait_until  # noqa: E402
from sshdrig import ServerFolders  # noqa: E402

ROWS = """
const list = SftpUI.getActiveList();
return Array.from(list.querySelectorAll('li')).map(li => [
  (li.querySelector('.sftp-name') || li).textContent, (li.querySelector('.sftp-size') || {}).textContent || '']);
"""
LISTED = "SftpUI.getActiveList() && !SftpUI.getActiveList().textContent.includes('Loading...')"
STATUS = "document.getElementById('sftp-status-msg').textContent"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Every entry under `root` as {relative path: file bytes, or None for a folder}."""
    out = {}
    for here, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(here, d), root)] = None
        for name in files:
            out[os.path.relpath(os.path.join(here, name), root)] = read(os.path.join(here, name))
    return out


def kinds(entries):
    return {path: "folder" if data is None else "file" for path, data in entries.items()}


def dialog_titled(title):
    return MODAL_SHOWN + " && document.getElementById('modal-title').textContent === %r" % title


def row(path_end):
    """The list row whose path ends in "/" + `path_end` (a "\\" in it kept as it is)."""
    return ".sftp-list li[data-path$='/%s']" % path_end.replace("\\", "\\\\")


CTRL, F2 = "\ue009", "\ue032"


class LocalBrowserTest(PageTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="pzsftp-")
        os.makedirs(os.path.join(self.dir, "B"))
        os.makedirs(os.path.join(self.dir, "a"))
        for name, size in ((".hidden", 3), ("<b>x<i>.txt", 1536), ("e", 0)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"x" * size)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def open_panel(self, path):
        page = self.start()
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('This Computer', 'LOCAL', arguments[0]);", path)
        page.wait(LISTED)
        return page

    def test_listing_navigation_and_error_state(self):
        page = self.open_panel(self.dir)
        rows = page.js(ROWS)
        names = [r[0] for r in rows]
        self.assertEqual(names, ["\U0001F4C1 ..", "\U0001F4C1 B", "\U0001F4C1 a", "\U0001F4C4 .hidden",
                                 "\U0001F4C4 <b>x<i>.txt", "\U0001F4C4 e"])
        self.assertEqual(rows[4][1], "1.5K")
        self.assertEqual(rows[5][1], "0B")
        self.assertFalse(page.js("return !!document.querySelector('.sftp-list b, .sftp-list i');"))
        page.screenshot("sftp-local-listing.png")

        page.click(css=".sftp-list li[data-path$='/B']")
        page.wait("SftpTabManager.getActive().path.endsWith('/B') && " + LISTED)
        self.assertIn("(Empty - Drop files here)", page.js("return SftpUI.getActiveList().textContent;"))
        page.js("SftpUI.getActiveList().focus();")
        page.keys("\ue003")  # Backspace: up to the parent
        page.wait("SftpTabManager.getActive().path === arguments[0] || SftpTabManager.getActive().path === '%s'" % self.dir)

        # A listing error shows in the editor's status line until the next listing
        # that succeeds, which puts back what the editor had shown.
        page.click(css=".sftp-list li[data-path$='/e']")
        page.wait(STATUS + " === 'Ready'")
        page.js("refreshSftp(arguments[0]);", os.path.join(self.dir, "nope"))
        page.wait("SftpUI.getActiveList().textContent.includes('Error: ')")
        self.assertIn("(Go Up)", page.js("return SftpUI.getActiveList().textContent;"))
        self.assertTrue(page.js("return " + STATUS + ".startsWith('Error: ');"))
        page.js("refreshSftp(arguments[0]);", self.dir)
        page.wait(LISTED + " && " + STATUS + " === 'Ready'", what="the status after a good listing")

    def test_copy_to_system_flashes_the_row_only_on_alt_click(self):
        page = self.open_panel(self.dir)
        row = ".sftp-list li[data-path$='/e']"
        page.js("""
            window.flashes = []; window.copies = 0;
            const real = window.invoke;
            window.invoke = function (cmd, args) {
              const p = real(cmd, args);
              if (cmd === 'sftp_to_clipboard') p.then(() => window.copies++, () => window.copies++);
              return p;
            };
            new MutationObserver(ms => ms.forEach(m => { if (m.target.style.background) window.flashes.push(m.target.style.background); }))
              .observe(SftpUI.getActiveList(), {attributes: true, attributeFilter: ['style'], subtree: true});""")
        # The list's own contextmenu handler opens the menu on the row.
        page.js("const li = document.querySelector(arguments[0]), r = li.getBoundingClientRect();"
                "li.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                " clientX: r.left + 20, clientY: r.top + 5}));", row)
        page.wait("getComputedStyle(document.getElementById('sftp-ctx-menu')).display === 'block'", what="the menu")
        page.click(css="#sftp-ctx-menu .ctx-item[data-action='sys_copy']")
        page.wait("window.copies === 1", what="the copy from the menu")
        page.js_async("setTimeout(arguments[0], 700);")
        self.assertEqual(page.js("return window.flashes;"), [])

        x, y = page.centre(row)
        page.wd.cmd("POST", "/actions", {"actions": [
            {"type": "key", "id": "kb", "actions": [{"type": "keyDown", "value": "\ue00a"}, {"type": "pause", "duration": 0},
                                                   {"type": "pause", "duration": 0}, {"type": "keyUp", "value": "\ue00a"}]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                {"type": "pause", "duration": 0}]}]})
        page.wd.cmd("DELETE", "/actions")
        page.wait("window.copies === 2", what="the copy by Alt+click")
        page.wait("window.flashes.length >= 2", what="the row's flash")

    def test_rows_far_down_a_long_listing_take_clicks_and_keys(self):
        # Only rows near the visible part of a long listing are drawn in full; the
        # rest must still take clicks and keys once they scroll into view.
        big = os.path.join(self.dir, "big")
        os.makedirs(big)
        for i in range(3000):
            open(os.path.join(big, "f%04d" % i), "w").close()
        odd = 'q"&\r<x>'  # drawn rows build their parts from the row's data: the name comes through as it is
        open(os.path.join(big, odd), "w").close()
        page = self.open_panel(big)
        self.assertEqual(page.js("return SftpUI.getActiveList().children.length;"), 3002)
        self.assertGreater(page.js("return SftpUI.getActiveList().querySelectorAll('.sftp-offscreen').length;"), 2800)

        far = ".sftp-list li[data-path$='/f2990']"
        page.click(css=far)  # scrolled into view by the driver, then clicked
        page.wait("SftpUI.lastFocusedPath === %r" % (big + "/f2990"))
        page.keys("\ue015")  # Arrow down
        page.wait("SftpUI.lastFocusedPath === %r && SftpUI.selection.has(%r)" % (big + "/f2991", big + "/f2991"))
        # innerText is the rendered text: an empty box has none.
        self.assertIn("f2991", page.js("return SftpUI.getActiveList().querySelector(\"li[data-path$='/f2991']\").innerText;"))
        self.assertEqual(page.js("return SftpUI.getSelectedItems().map(i => i.name);"), ["f2991"])

        page.js_async("const done = arguments[0]; const list = SftpUI.getActiveList(); list.scrollTop = 0;"
                      "requestAnimationFrame(() => setTimeout(done, 0));")
        self.assertTrue(page.js("const list = SftpUI.getActiveList();"
                                "return !list.children[1].classList.contains('sftp-offscreen') &&"
                                " list.querySelector(\"li[data-path$='/f2991']\").classList.contains('sftp-offscreen') &&"
                                " list.querySelector(\"li[data-path$='/f2991']\").classList.contains('selected');"))
        # F2 on the selected row, now far out of view, renames it in view.
        page.js("SftpUI.getActiveList().focus();")
        page.keys("\ue032")  # F2
        page.wait("!!SftpUI.getActiveList().querySelector(\"li[data-path$='/f2991'] .rename-input\")")
        page.keys("\ue00c")  # Escape
        page.wait("!SftpUI.getActiveList().querySelector('.rename-input')")

        last = page.js_async("const done = arguments[0]; const list = SftpUI.getActiveList();"
                             "list.scrollTop = list.scrollHeight; requestAnimationFrame(() => setTimeout(() => {"
                             " const li = list.lastElementChild; done([li.title, li.getAttribute('data-path'),"
                             " li.querySelector('.sftp-name').textContent]); }, 0));")
        self.assertEqual(last, [odd, os.path.join(big, odd), "\U0001F4C4 " + odd])

    def test_editor_keeps_bom_and_crlf_and_ops_change_the_disk(self):
        path = os.path.join(self.dir, "win.txt")
        with open(path, "wb") as f:
            f.write(b"\xef\xbb\xbfone\r\ntwo\r\n")
        page = self.open_panel(self.dir)
        page.click(css=".sftp-list li[data-path$='/win.txt']")
        page.wait("document.getElementById('sftp-status-msg').textContent === 'Ready'")
        page.type("sftp-textarea", "three")
        page.wait("SftpEditor.isDirty === true")
        page.keys("\ue009s")  # Ctrl+S
        page.wait("document.getElementById('sftp-status-msg').textContent === 'Saved successfully'")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\xef\xbb\xbfone\r\ntwo\r\nthree")

        # New folder through the phantom row.
        page.js("SftpUI.getActiveList().focus(); SftpOps.createEntry(true);")
        page.wait("!!document.querySelector('.phantom-input')")
        page.type(None, "made" + KEY_ENTER, css=".phantom-input")
        wait_until(lambda: os.path.isdir(os.path.join(self.dir, "made")), 10, what="the new folder")

        # Delete asks first; Cancel keeps the file, OK removes it.
        page.wait(LISTED + " && !!document.querySelector(\".sftp-list li[data-path$='/e']\")")
        page.js("SftpOps.deleteEntry(arguments[0], false);", os.path.join(self.dir, "e"))
        page.wait("document.getElementById('modal-overlay').style.display === 'flex'")
        self.assertIn("e", page.text("modal-body"))
        page.click("modal-btn-cancel")
        time.sleep(0.5)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "e")))
        page.js("SftpOps.deleteEntry(arguments[0], false);", os.path.join(self.dir, "e"))
        page.wait("document.getElementById('modal-overlay').style.display === 'flex'")
        page.click("modal-btn-ok")
        wait_until(lambda: not os.path.exists(os.path.join(self.dir, "e")), 10, what="the deleted file")

    def test_a_name_that_is_not_utf8_opens_and_deletes_from_its_row(self):
        raw = os.path.join(os.fsencode(self.dir), b"bad\xff.txt")
        with open(raw, "wb") as f:
            f.write(b"inside")
        shown = "bad\ufffd\U000E017F.txt"  # U+FFFD shown, the byte in the tag after it
        page = self.open_panel(self.dir)
        self.assertIn("\U0001F4C4 " + shown, [r[0] for r in page.js(ROWS)])
        row = ".sftp-list li[data-path$='/%s']" % shown
        page.click(css=row)
        page.wait("document.getElementById('sftp-status-msg').textContent === 'Ready'", what="the file opened")
        self.assertEqual(page.js("return document.getElementById('sftp-textarea').value;"), "inside")
        page.screenshot("sftp-name-not-utf8.png")

        page.hover(css=row)
        page.click(css=row + " .del-btn")
        page.wait(dialog_titled("Delete"), what="the delete question")
        page.click("modal-btn-ok")
        wait_until(lambda: not os.path.exists(raw), 10, what="the file removed")

    def test_a_local_folder_goes_only_after_the_recursive_question(self):
        folder = os.path.join(self.dir, "tree")
        write(os.path.join(folder, "x.txt"), "x")
        write(os.path.join(folder, "sub", "y.txt"), "y")
        before = tree(folder)
        page = self.open_panel(self.dir)

        def delete_answering(answer):
            row = ".sftp-list li[data-path$='/tree']"
            page.hover(css=row)
            page.click(css=row + " .del-btn")
            page.wait(dialog_titled("Delete"), what="the delete question")
            page.click("modal-btn-ok")
            page.wait(dialog_titled("Recursive Delete Required"), what="the recursive question")
            self.assertIn('Failed to delete folder "%s".' % folder, page.text("modal-body"))
            self.assertIn("It may not be empty. Delete recursively?", page.text("modal-body"))
            page.click(answer)

        delete_answering("modal-btn-cancel")
        time.sleep(1.0)
        self.assertEqual(tree(folder), before)
        delete_answering("modal-btn-ok")
        wait_until(lambda: not os.path.exists(folder), 10, what="the folder removed with its contents")


class RemoteEditorTest(ServerFolders, PageTest):
    PREFIX = "pzedit"

    # (loaded bytes, [(find, replace) edits of the text area], saved bytes)
    ENDINGS = [
        (b"a\r\nb\nc\r\nd\n", [], b"a\r\nb\nc\r\nd\n"),
        (b"a\r\nb\nc\r\nd\n", [("c", "C")], b"a\r\nb\nC\r\nd\n"),
        (b"a\r\nb\nc\r\nd\n", [("b\n", "")], b"a\r\nc\r\nd\n"),
        # A line split in two, and two joined: the break that stays keeps its ending.
        (b"a\r\nbc\nd\r\n", [("bc", "b\nc")], b"a\r\nb\nc\nd\r\n"),
        (b"a\r\nb\nc\r\nd", [("b\nc", "bc")], b"a\r\nbc\r\nd"),
        # New lines take the ending of the line before them; lone CR stays.
        (b"a\r\nb\n", [("a\n", "a\nnew\n")], b"a\r\nnew\r\nb\n"),
        (b"x\ry\nz", [("z", "z\nw")], b"x\ry\nz\nw"),
        # Pure files as before: every line with the file's ending.
        (b"one\r\ntwo\r\n", [("two\n", "two\nthree\n")], b"one\r\ntwo\r\nthree\r\n"),
        (b"one\ntwo", [("two", "two\nthree")], b"one\ntwo\nthree"),
        (b"one\rtwo", [("two", "two\nthree")], b"one\rtwo\rthree"),
        # A CR before an empty line whose ending is LF would read as one CRLF break:
        # that empty line takes the CR, so no two lines become one.
        (b"a\rb\nc", [("b", "")], b"a\r\rc"),
        (b"a\rb\n\nc", [("b", "")], b"a\r\r\rc"),
        (b"a\rb\r\n\nc", [("b\n", "")], b"a\r\rc"),
        (b"a\rb\r\nc", [("b", "")], b"a\r\r\nc"),
    ]

    def test_a_mixed_file_keeps_each_untouched_lines_ending(self):
        page = self.start()
        host_id = self.save_host(page, "ed")

        got = page.js("""
            const out = [];
            for (const [loaded, edits] of arguments[0]) {
              const s = SftpLineEndings.split(loaded);
              let t = s.text;
              for (const [a, b] of edits) t = t.replace(a, b);
              out.push(SftpLineEndings.join(s.text, s.endings, t));
            }
            return out;""", [[c[0].decode(), [list(e) for e in c[1]]] for c in self.ENDINGS])
        self.assertEqual([g.encode() for g in got], [c[2] for c in self.ENDINGS])

        # Edits far apart in a large mixed file keep every line between them; a rewrite
        # of it all asks before saving guessed endings.
        big = "".join("line%d%s" % (i, "\r\n" if i % 3 == 0 else "\n") for i in range(20000))
        kept, rewrite = page.js("""
            const s = SftpLineEndings.split(arguments[0]);
            const lines = s.text.split('\\n');
            lines[5] = 'X'; lines[10000] = 'Y'; lines.splice(15000, 0, 'Z');
            const rewritten = s.text.split('\\n').map(l => l + '!').join('\\n');
            return [SftpLineEndings.join(s.text, s.endings, lines.join('\\n')),
                    SftpLineEndings.join(s.text, s.endings, rewritten)];""", big)
        want = big.split("\n")
        want = [l + "\n" for l in want[:-1]]
        want[5] = "X" + want[5][len("line5"):]
        want[10000] = "Y" + want[10000][len("line10000"):]
        want.insert(15000, "Z" + want[14999][len("line14999"):])
        self.assertEqual(kept, "".join(want))
        self.assertIsNone(rewrite)

        # One line changed in the real editor, saved to the real server.
        mixed = b"one\r\ntwo\nthree\rfour\r\nfive\n"
        self.remote_file("mixed.txt", mixed)
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('ed', arguments[0], arguments[1]);", host_id, self.remote)
        page.wait(LISTED + " && !!document.querySelector(\".sftp-list li[data-path$='/mixed.txt']\")", timeout=30)
        page.click(css=".sftp-list li[data-path$='/mixed.txt']")
        page.wait("document.getElementById('sftp-status-msg').textContent === 'Ready'", timeout=30)
        self.assertEqual(page.value("sftp-textarea"), "one\ntwo\nthree\nfour\nfive\n")
        page.js("const ta = document.getElementById('sftp-textarea'); ta.focus();"
                "ta.setSelectionRange(ta.value.indexOf('two') + 3, ta.value.indexOf('two') + 3);")
        page.type("sftp-textarea", "!")
        page.wait("SftpEditor.isDirty === true")
        page.keys("\ue009s")  # Ctrl+S
        page.wait("document.getElementById('sftp-status-msg').textContent === 'Saved successfully'", timeout=30)
        self.assertEqual(read(os.path.join(self.remote, "mixed.txt")), b"one\r\ntwo!\nthree\rfour\r\nfive\n")
        # The next save compares with what is on the server now.
        page.js("const ta = document.getElementById('sftp-textarea'); ta.focus(); ta.setSelectionRange(0, 0);"
                "document.execCommand('insertText', false, 'zero\\n');")
        page.wait("SftpEditor.isDirty === true")
        page.keys("\ue009s")
        page.wait("SftpEditor.isDirty === false && " + STATUS + " === 'Saved successfully'", timeout=30)
        self.assertEqual(read(os.path.join(self.remote, "mixed.txt")), b"zero\r\none\r\ntwo!\nthree\rfour\r\nfive\n")

    def open_remote(self, page, host_id, folder):
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('ed', arguments[0], arguments[1]);", host_id, folder)
        page.wait(LISTED + " && SftpUI.getActiveList().querySelectorAll('li[data-path]').length > 1", timeout=30)

    def open_file(self, page, path_end):
        page.click(css=row(path_end))
        page.wait(STATUS + " === 'Ready'", timeout=30, what="the file open")

    def save(self, page):
        page.wait("SftpEditor.isDirty === true")
        page.js("document.getElementById('sftp-textarea').focus();")
        page.keys(CTRL + "s")
        page.wait("SftpEditor.isDirty === false && " + STATUS + " === 'Saved successfully'", timeout=30)

    def test_a_line_emptied_after_a_bare_cr_stays_a_line_of_its_own(self):
        page = self.start()
        host_id = self.save_host(page, "ed")
        self.remote_file("cr.txt", b"a\rb\nc")
        path = os.path.join(self.remote, "cr.txt")
        self.open_remote(page, host_id, self.remote)
        self.open_file(page, "cr.txt")
        page.js("const ta = document.getElementById('sftp-textarea'); ta.focus(); ta.setSelectionRange(2, 3);"
                "document.execCommand('delete');")
        page.wait("SftpEditor.isDirty === true")
        self.assertEqual(page.value("sftp-textarea"), "a\n\nc")
        self.save(page)
        self.assertEqual(read(path).decode().splitlines(), ["a", "", "c"])
        # The endings kept for the next save line up with the text.
        page.js("const ta = document.getElementById('sftp-textarea'); ta.focus(); ta.setSelectionRange(4, 4);"
                "document.execCommand('insertText', false, '!');")
        self.save(page)
        self.assertEqual(read(path), b"a\r\rc!")
        page.keys(CTRL + "r")  # loaded again: still three lines
        page.wait(STATUS + " === 'Ready'", timeout=30)
        self.assertEqual(page.value("sftp-textarea"), "a\n\nc!")

    def test_the_editor_follows_its_file_through_rename_move_and_delete(self):
        self.remote_file("d/f.txt", b"one\n")
        self.remote_file("e/keep", b"")
        page = self.start()
        host_id = self.save_host(page, "ed")
        self.open_remote(page, host_id, os.path.join(self.remote, "d"))
        self.open_file(page, "f.txt")

        # Renamed by F2 in the list, then saved: the text goes to the new name.
        page.js("SftpUI.getActiveList().focus();")
        page.keys(F2)
        page.wait("!!document.querySelector('.rename-input')")
        page.keys("g" + KEY_ENTER)  # the name's stem is selected
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("g.txt"), timeout=30, what="the renamed row")
        new = os.path.join(self.remote, "d", "g.txt")
        self.assertEqual(page.js("return document.getElementById('sftp-filename').textContent;"), new)
        page.type("sftp-textarea", "two")
        self.save(page)
        self.assertEqual(tree(self.remote), {"d": None, "d/g.txt": b"one\ntwo", "e": None, "e/keep": b""})

        # The folder above it cut and pasted into another: the editor moves along.
        page.js("refreshSftp(arguments[0]);", self.remote)
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("d"), timeout=30)
        page.js("const li = document.querySelector(arguments[0]), r = li.getBoundingClientRect();"
                "li.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                " clientX: r.left + 20, clientY: r.top + 5}));", row("d"))
        page.wait("getComputedStyle(document.getElementById('sftp-ctx-menu')).display === 'block'", what="the menu")
        page.click(css="#sftp-ctx-menu .ctx-item[data-action='cut']")
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("e"), timeout=30)  # drawn again, cut marked
        page.click(css=row("e"))
        page.wait("SftpTabManager.getActive().path.endsWith('/e') && " + LISTED, timeout=30)
        page.js("SftpUI.getActiveList().focus();")
        page.keys(CTRL + "v")
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("e/d"), timeout=30, what="the moved folder")
        moved = os.path.join(self.remote, "e", "d", "g.txt")
        self.assertEqual(page.js("return document.getElementById('sftp-filename').textContent;"), moved)
        page.type("sftp-textarea", "!")
        self.save(page)
        self.assertEqual(tree(self.remote), {"e": None, "e/keep": b"", "e/d": None, "e/d/g.txt": b"one\ntwo!"})

        # Deleted from the list: a save asks before it makes the file again.
        page.click(css=row("e/d"))
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("d/g.txt"), timeout=30)
        page.hover(css=row("d/g.txt"))
        page.click(css=row("d/g.txt") + " .del-btn")
        page.wait(dialog_titled("Delete"), what="the delete question")
        page.click("modal-btn-ok")
        wait_until(lambda: not os.path.exists(moved), 10, what="the file deleted")
        page.wait(STATUS + " === 'Deleted'", what="the editor told")
        page.type("sftp-textarea", "?")
        page.keys(CTRL + "s")
        page.wait(dialog_titled("Save"), what="the question before the save")
        self.assertIn('"%s" was deleted. Save the text as a new file?' % moved, page.text("modal-body"))
        page.click("modal-btn-cancel")
        page.wait("!(" + MODAL_SHOWN + ")")
        self.assertTrue(page.js("return SftpEditor.isDirty;"))
        self.assertFalse(os.path.exists(moved))
        page.js("document.getElementById('sftp-textarea').focus();")
        page.keys(CTRL + "s")
        page.wait(dialog_titled("Save"), what="the question again")
        page.click("modal-btn-ok")
        page.wait("SftpEditor.isDirty === false && " + STATUS + " === 'Saved successfully'", timeout=30)
        self.assertEqual(read(moved), b"one\ntwo!?")


    def test_the_private_temp_folder_goes_at_exit_and_a_crashed_runs_at_the_next_start(self):
        tmp = os.path.join(self.local, "tmp")
        outside = os.path.join(self.local, "outside")
        write(os.path.join(outside, "keep.txt"), "keep")
        stale = os.path.join(tmp, "palisandrix-Stale1")
        write(os.path.join(stale, "left.txt"), "left")
        os.symlink(outside, os.path.join(stale, "to-outside"))
        os.chmod(stale, 0o700)
        an_hour_ago = time.time() - 3600
        os.utime(stale, (an_hour_ago, an_hour_ago))
        os.symlink(outside, os.path.join(tmp, "palisandrix-Link01"))  # a link: never followed
        os.makedirs(os.path.join(tmp, "palisandrix-Open01"), mode=0o755)  # not made by us
        os.chmod(os.path.join(tmp, "palisandrix-Open01"), 0o755)
        os.makedirs(os.path.join(tmp, "palisandrix-other"), mode=0o700)  # not our name pattern
        self.rig.env["TMPDIR"] = tmp

        page = self.start()
        wait_until(lambda: not os.path.exists(stale), 20, what="the crashed run's folder removed")
        self.assertEqual(sorted(os.listdir(tmp)), ["palisandrix-Link01", "palisandrix-Open01", "palisandrix-other"])
        self.assertEqual(tree(outside), {"keep.txt": b"keep"})

        # A save to the server goes through a temporary file in our own folder.
        host_id = self.save_host(page, "tmp")
        r = page.invoke("sftp_write_file", {"hostId": host_id, "path": os.path.join(self.remote, "t.txt"),
                                            "content": "x"})
        self.assertIn("ok", r, r)
        ours = [n for n in os.listdir(tmp) if n not in ("palisandrix-Link01", "palisandrix-Open01", "palisandrix-other")]
        self.assertEqual(len(ours), 1, ours)
        # Closed as a user closes it: the window's close button, nothing unsaved.
        self.send_close()
        self.assertEqual(self.exit_code(), 0)
        wait_until(lambda: not os.path.exists(os.path.join(tmp, ours[0])), 10, what="our folder removed at exit")
        self.assertTrue(os.path.islink(os.path.join(tmp, "palisandrix-Link01")))
        self.assertEqual(tree(outside), {"keep.txt": b"keep"})


class ServerErrorTextTest(ServerFolders, PageTest):
    """Error texts from a server (through the fault wrapper) reach the page whole: the
    web view answers nothing at all for a text that is not UTF-8."""

    PREFIX = "pzerr"
    FAULTS = True

    def test_a_long_or_broken_server_message_reaches_the_page(self):
        message = "a" * 199 + "\u00e9"  # the two-byte character crosses byte 200
        self.sshd.set_faults([
            {"op": "OPENDIR", "path": "/refused", "action": "refuse", "status": 3, "message": message},
            {"op": "OPENDIR", "path": "/bytes", "action": "status_bytes", "status": 3,
             "hex": (b"caf\xc3 \xff!").hex()},
        ])
        page = self.start()
        host_id = self.save_host(page, "faults")
        cut = "Permission denied: " + "a" * 199
        cases = (("/refused", "ReadDir init failed: " + cut),
                 ("/bytes", "ReadDir init failed: Permission denied: caf\ufffd \ufffd!"))
        for rel, text in cases:
            got = page.invoke("sftp_list_files", {"hostId": host_id, "path": self.remote + rel})
            self.assertEqual(got, {"err": text})
        # A path with a NUL in it is refused, not cut short.
        got = page.invoke("sftp_list_files", {"hostId": host_id, "path": self.remote + "\u0000/refused"})
        self.assertEqual(got, {"err": "invalid args `path` for command `sftp_list_files`: "
                                      "the path contains a NUL character"})

        # The browser shows it as its listing's error.
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('faults', arguments[0], arguments[1]);", host_id, self.remote + "/refused")
        page.wait("SftpUI.getActiveList().textContent.includes('Error: ')", timeout=30)
        self.assertIn(cut, page.js("return SftpUI.getActiveList().textContent;"))


class UploadQueueTest(ServerFolders, PageTest):
    """Each test drops onto the free area of a panel showing a fresh remote folder of
    the test account, so the drop goes to the folder on show."""

    PREFIX = "pzup"

    def open_remote(self):
        page = self.start()
        host_id = self.save_host(page, "up")
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('up', arguments[0], arguments[1]);", host_id, self.remote)
        page.wait(LISTED, timeout=30)
        # Below the last row, on the list's own free area.
        self.at = page.js("""
            const r = SftpUI.getActiveList().getBoundingClientRect();
            const x = Math.round(r.left + r.width / 2), y = Math.round(r.bottom - 20);
            const node = document.elementFromPoint(x, y);
            return node && SftpUI.getActiveList().contains(node) && !node.closest('li[data-path]') ? [x, y] : null;
        """)
        self.assertTrue(self.at, "the list has no free area to drop on")
        return page

    def drop(self, *paths):
        self.send_drop(*self.at, *paths)

    def assertTree(self, expected):
        """The remote folder holds exactly `expected`: first which entries and of what
        kind, then the files' bytes."""
        actual = tree(self.remote)
        self.assertEqual(kinds(actual), kinds(expected))
        self.assertEqual(actual, expected)

    def wait_complete(self, page):
        page.wait("document.getElementById('progress-title').textContent === 'Upload Complete'", timeout=120,
                  what="the end of the upload")

    def test_dropped_files_and_a_folder_tree_land_on_the_server(self):
        expected = {"proj": None, "proj/a.txt": b"proj/a.txt", "proj/src": None, "proj/src/b.c": b"proj/src/b.c",
                    "proj/empty": None, "proj/nest": None, "proj/nest/inner": None, "bare": None}
        for i in range(25):
            expected["f%02d.bin" % i] = os.urandom(1000 + i)
        for rel, data in expected.items():
            if data is None:
                os.makedirs(os.path.join(self.local, rel), exist_ok=True)
            else:
                write(os.path.join(self.local, rel), data)
        dropped = [os.path.join(self.local, "f%02d.bin" % i) for i in range(25)] + \
            [os.path.join(self.local, "proj"), os.path.join(self.local, "bare")]

        page = self.open_remote()
        self.drop(*dropped)
        self.wait_complete(page)
        # Each file lands in its own folder of the tree, whole, and the empty folders
        # are made too; nothing else is (no folder named after a file, no temporary or
        # backup copy left).
        self.assertTree(expected)

    def test_a_name_holding_a_backslash_stays_that_name(self):
        self.remote_file("a/b.txt", b"unrelated")
        self.remote_file("sub/x", b"x")
        write(os.path.join(self.local, "a\\b.txt"), "dropped")
        page = self.open_remote()
        self.drop(os.path.join(self.local, "a\\b.txt"))
        self.wait_complete(page)
        self.assertTree({"a": None, "a/b.txt": b"unrelated", "a\\b.txt": b"dropped", "sub": None, "sub/x": b"x"})

        # Renamed by F2 to another such name, in the same folder.
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("a\\b.txt"), timeout=30)
        page.click(css=row("a\\b.txt"))
        page.js("SftpUI.getActiveList().focus();")
        page.keys(F2)
        page.wait("!!document.querySelector('.rename-input')")
        page.keys("c\\d" + KEY_ENTER)  # the name's stem is selected
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("c\\d.txt"), timeout=30, what="the renamed row")
        self.assertTree({"a": None, "a/b.txt": b"unrelated", "c\\d.txt": b"dropped", "sub": None, "sub/x": b"x"})

        # Copied and pasted into a folder: it lands there under its own name.
        page.click(css=row("c\\d.txt"))
        page.js("SftpUI.getActiveList().focus();")
        page.keys(CTRL + "c")
        page.click(css=row("sub"))
        page.wait("SftpTabManager.getActive().path.endsWith('/sub') && " + LISTED, timeout=30)
        page.js("SftpUI.getActiveList().focus();")
        page.keys(CTRL + "v")
        page.wait(LISTED + " && !!document.querySelector(%r)" % row("sub/c\\d.txt"), timeout=30, what="the pasted row")
        self.assertTree({"a": None, "a/b.txt": b"unrelated", "c\\d.txt": b"dropped", "sub": None, "sub/x": b"x",
                         "sub/c\\d.txt": b"dropped"})

    def test_a_drop_onto_names_on_show_asks_first_and_cancel_uploads_nothing(self):
        self.remote_file("same.txt", b"old")
        self.remote_file("proj/a.txt", b"old")
        self.remote_file("proj/keep.txt", b"kept")
        write(os.path.join(self.local, "same.txt"), "new")
        write(os.path.join(self.local, "proj", "a.txt"), "new")
        write(os.path.join(self.local, "proj", "src", "b.c"), "b")
        write(os.path.join(self.local, "other", "c.txt"), "c")
        dropped = [os.path.join(self.local, n) for n in ("same.txt", "proj", "other")]
        before = tree(self.remote)

        page = self.open_remote()
        self.drop(*dropped)
        page.wait(dialog_titled("Replace Files"), what="the replace question")
        body = page.text("modal-body")
        self.assertIn("These folders already exist", body)
        files_part, folders_part = body.split("These folders already exist", 1)
        self.assertIn("These files already exist in the folder and would be replaced:", files_part)
        self.assertIn("same.txt", files_part)
        self.assertIn("proj", folders_part)
        self.assertIn("files in them with the same names would be replaced", folders_part)
        self.assertNotIn("other", body)
        page.click("modal-btn-cancel")
        time.sleep(1.5)
        self.assertFalse(page.displayed("progress-modal"))
        self.assertTree(before)

        self.drop(*dropped)
        page.wait(dialog_titled("Replace Files"), what="the replace question again")
        page.click("modal-btn-ok")
        self.wait_complete(page)
        self.assertTree({
            "same.txt": b"new", "proj": None, "proj/a.txt": b"new", "proj/keep.txt": b"kept",
            "proj/src": None, "proj/src/b.c": b"b", "other": None, "other/c.txt": b"c"})


if __name__ == "__main__":
    main()
