#!/usr/bin/env python3
"""The SFTP browser in the real window against the real back end: a LOCAL folder
listed, navigated, edited and changed on disk, and desktop files uploaded to a real
OpenSSH server through the upload queue."""
import hashlib
import os
import pwd
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import KEY_ENTER, PageTest, main, wait_until  # noqa: E402
from sshdrig import Sshd  # noqa: E402

ROWS = """
const list = SftpUI.getActiveList();
return Array.from(list.querySelectorAll('li')).map(li => [
  (li.querySelector('.sftp-name') || li).textContent, (li.querySelector('.sftp-size') || {}).textContent || '']);
"""
LISTED = "SftpUI.getActiveList() && !SftpUI.getActiveList().textContent.includes('Loading...')"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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
        page = self.open_panel(big)
        self.assertEqual(page.js("return SftpUI.getActiveList().children.length;"), 3001)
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


class UploadQueueTest(PageTest):
    @classmethod
    def setUpClass(cls):
        cls.sshd = Sshd()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()

    def test_dropped_files_and_a_folder_tree_land_on_the_server(self):
        account = pwd.getpwnam(Sshd.USER)
        remote = tempfile.mkdtemp(prefix="pzup-", dir=account.pw_dir)
        os.chown(remote, account.pw_uid, account.pw_gid)
        local = tempfile.mkdtemp(prefix="pzup-local-")
        try:
            files = []
            for i in range(25):
                p = os.path.join(local, "f%02d.bin" % i)
                with open(p, "wb") as f:
                    f.write(os.urandom(1000 + i))
                files.append({"localPath": p, "name": "f%02d.bin" % i, "uploadRelPath": ""})
            for rel in ("proj/a.txt", "proj/src/b.c"):
                p = os.path.join(local, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as f:
                    f.write(rel)
                files.append({"localPath": p, "name": os.path.basename(rel),
                              "uploadRelPath": os.path.dirname(rel)})

            page = self.start()
            r = page.invoke("save_ssh_host", {"name": "up", "host": "127.0.0.1", "user": Sshd.USER,
                                              "pass": Sshd.PASSWORD, "port": self.sshd.port, "color": None})
            self.assertIn("ok", r, r)
            host_id = next(h["id"] for h in page.invoke("get_app_config")["ok"]["hosts"].values())
            page.click(css=".tab[data-target='view-sftp']")
            page.js("SftpTabManager.create('up', arguments[0], arguments[1]);", host_id, remote)
            page.wait(LISTED, timeout=30)
            x, y = page.centre(".sftp-list")
            page.js("SftpDrag.onFilesDropped({x: arguments[0], y: arguments[1], files: arguments[2]});", x, y, files)
            page.wait("document.getElementById('progress-title').textContent === 'Upload Complete'", timeout=120)
            for f in files:
                dst = os.path.join(remote, f["uploadRelPath"], f["name"])
                self.assertEqual(digest(f["localPath"]), digest(dst), dst)
            leftovers = [n for _, _, names in os.walk(remote) for n in names if n.endswith((".part", ".bak"))]
            self.assertEqual(leftovers, [])
        finally:
            shutil.rmtree(remote, ignore_errors=True)
            shutil.rmtree(local, ignore_errors=True)


if __name__ == "__main__":
    main()
