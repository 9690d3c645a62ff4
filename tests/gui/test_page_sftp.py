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

        page.js("refreshSftp(arguments[0]);", os.path.join(self.dir, "nope"))
        page.wait("SftpUI.getActiveList().textContent.includes('Error: ')")
        self.assertIn("(Go Up)", page.js("return SftpUI.getActiveList().textContent;"))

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
        expected = {"proj": None, "proj/a.txt": b"proj/a.txt", "proj/src": None, "proj/src/b.c": b"proj/src/b.c"}
        for i in range(25):
            expected["f%02d.bin" % i] = os.urandom(1000 + i)
        for rel, data in expected.items():
            if data is not None:
                write(os.path.join(self.local, rel), data)
        dropped = [os.path.join(self.local, "f%02d.bin" % i) for i in range(25)] + [os.path.join(self.local, "proj")]

        page = self.open_remote()
        self.drop(*dropped)
        self.wait_complete(page)
        # Each file lands in its own folder of the tree, whole; nothing else is made
        # (no folder named after a file, no temporary or backup copy left).
        self.assertTree(expected)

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
