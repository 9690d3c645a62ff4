#!/usr/bin/env python3
"""The keys a desktop user reaches for, in the real window against the real back end:
Ctrl+C, Ctrl+X and Ctrl+V in the SFTP list change the disk as the menu's items do, and
Escape closes the in-page dialog (as Cancel) and the about box, never a wizard."""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import KEY_CONTROL, MODAL_SHOWN, PageTest, main, wait_until  # noqa: E402

KEY_ESCAPE = "\ue00c"
LISTED = "SftpUI.getActiveList() && !SftpUI.getActiveList().textContent.includes('Loading...')"


class Keys(PageTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="pzkeys-")
        self.dst = os.path.join(self.dir, "dst")
        os.makedirs(self.dst)
        for name in ("copied.txt", "moved.txt"):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("content of " + name)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def listed_at(self, page, path):
        page.wait("SftpTabManager.getActive().path === %s && %s" % (json.dumps(path), LISTED),
                  what="the listing of " + path)

    def click_row(self, page, path):
        css = ".sftp-list li[data-path=%s]" % json.dumps(path)
        page.wait("!!document.querySelector(%s)" % json.dumps(css), what="the row of " + path)
        page.click(css=css)

    def test_clipboard_keys_in_the_sftp_list(self):
        page = self.start()
        page.click(css=".tab[data-target='view-sftp']")
        page.js("SftpTabManager.create('This Computer', 'LOCAL', arguments[0]);", self.dir)
        # key, file, whether the source stays
        for key, name, source_stays in (("c", "copied.txt", True), ("x", "moved.txt", False)):
            with self.subTest(key="Ctrl+" + key.upper()):
                page.js("refreshSftp(arguments[0]);", self.dir)
                self.listed_at(page, self.dir)
                src = os.path.join(self.dir, name)
                self.click_row(page, src)  # selects the file (and shows it in the editor)
                page.keys(KEY_CONTROL + key)
                self.click_row(page, self.dst)  # into the other folder
                self.listed_at(page, self.dst)
                page.keys(KEY_CONTROL + "v")
                target = os.path.join(self.dst, name)
                wait_until(lambda: os.path.exists(target), 10, what=target)
                with open(target) as f:
                    self.assertEqual(f.read(), "content of " + name)
                if not source_stays:
                    wait_until(lambda: not os.path.exists(src), 10, what="the cut file to leave")
                self.assertEqual(os.path.exists(src), source_stays)

    def test_escape_closes_dialogs_but_never_a_wizard(self):
        page = self.start()
        page.js("window.ask = (kind) => Modal[kind]('question?').then(v => window.__answer = v === undefined ? 'closed' : v);")
        wizard_open = "document.getElementById('connection-wizard-modal').style.display === 'flex'"

        def half_typed_wizard():
            page.js("ConnWizard.show();")
            page.type("wiz-host", "half")

        # what is open, then what must hold after Escape
        cases = [
            ("confirmation", lambda: page.js("ask('confirm');"), "!(%s) && __answer === false" % MODAL_SHOWN),
            ("alert", lambda: page.js("ask('alert');"), "!(%s) && __answer === 'closed'" % MODAL_SHOWN),
            ("about box", lambda: page.click("btn-about"),
             "document.getElementById('about-modal').style.display === 'none'"),
            ("half-typed wizard", half_typed_wizard,
             wizard_open + " && document.getElementById('wiz-host').value === 'half'"),
            ("confirmation over the wizard", lambda: page.js("ask('confirm');"),
             "!(%s) && __answer === false && %s" % (MODAL_SHOWN, wizard_open)),
        ]
        for name, setup, after in cases:
            with self.subTest(name):
                page.js("window.__answer = 'open';")
                setup()
                page.keys(KEY_ESCAPE)
                page.js_async("setTimeout(arguments[0], 300);")
                self.assertTrue(page.js("return " + after + ";"), name)


if __name__ == "__main__":
    main()
