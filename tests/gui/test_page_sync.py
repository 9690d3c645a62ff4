#!/usr/bin/env python3
"""The sync wizard and the checkpoint wizard in the real window, against the real back
end and a real OpenSSH server: plans drawn from real dry runs, executed on disk, stale
analyses dropped, and a checkpoint dialog that never claims a watcher runs."""
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import PageTest, main, wait_until  # noqa: E402
from sshdrig import ServerFolders  # noqa: E402

ROWS = """
return Array.from(document.querySelectorAll('#sync-list tr')).map(
  r => Array.from(r.children).map(c => c.textContent));
"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SyncWizardTest(ServerFolders, PageTest):
    PREFIX = "pzsync"

    def open_wizard(self):
        page = self.start()
        self.host_id = self.save_host(page, "sync target")
        page.js("SyncWizard.open();")
        page.wait("document.getElementById('sync-wizard-modal').style.display === 'flex'")
        page.wait("document.querySelectorAll('#sync-remote-host option').length === 2")
        return page

    def fill(self, page, local, remote=None, mode="mirror"):
        page.js("document.getElementById('sync-local-path').value = arguments[0];"
                "document.getElementById('sync-remote-path').value = arguments[1];"
                "document.getElementById('sync-remote-host').value = arguments[2];"
                "document.getElementById('sync-mode').value = arguments[3];",
                local, remote or self.remote, self.host_id, mode)

    def analyze(self, page):
        page.click("sync-btn-analyze")
        return page.wait("(t => t !== 'Analyzing...' && t)(document.getElementById('sync-summary-text').textContent)",
                         timeout=60, what="the analysis")

    def execute(self, page, answers):
        """Clicks Execute and answers the native confirmations in turn; returns their texts."""
        page.js("setTimeout(() => document.getElementById('sync-btn-execute').click(), 0);")
        texts = []
        for accept in answers:
            texts.append(page.alert_text())
            page.wd.cmd("POST", "/alert/accept" if accept else "/alert/dismiss", {})
            time.sleep(0.2)
        return texts

    def test_mirror_upload_with_default_excludes_then_in_sync(self):
        with open(os.path.join(self.local, "a.txt"), "wb") as f:
            f.write(os.urandom(1536))
        os.makedirs(os.path.join(self.local, "node_modules"))
        with open(os.path.join(self.local, "node_modules", "x"), "w") as f:
            f.write("skip me")
        page = self.open_wizard()
        self.assertEqual(page.value("sync-excludes"), "node_modules, .git, .DS_Store, target, .vscode")
        self.fill(page, self.local)
        self.assertEqual(self.analyze(page), "Pending: 1 Uploads, 0 Downloads, 0 Deletions")
        self.assertEqual(page.text("sync-total-size"), "Traffic: \u21911.5K \u21930B")
        rows = page.js(ROWS)
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][1:], ["Upload", "a.txt", "New"])
        self.assertEqual(page.text("sync-btn-execute"), "Execute 1 Changes")
        page.screenshot("sync-wizard-plan.png")

        texts = self.execute(page, [True])
        self.assertEqual(texts[0], "Are you sure you want to apply 1 changes?")
        page.wait("document.getElementById('sync-list').textContent.includes('Sync Complete!')", timeout=60)
        self.assertEqual(digest(os.path.join(self.local, "a.txt")), digest(os.path.join(self.remote, "a.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.remote, "node_modules")))
        self.assertEqual(self.analyze(page), "Synced")
        self.assertIn("Everything is in sync.", page.text("sync-list"))
        self.assertFalse(page.displayed("sync-btn-execute"))

    def test_missing_local_folder_and_mirror_deletion_named_in_the_question(self):
        page = self.open_wizard()
        self.fill(page, os.path.join(self.local, "missing"))
        self.assertEqual(self.analyze(page), "Error")
        self.assertIn("Analysis Failed", page.text("sync-list"))
        self.assertIn("The local directory does not exist.", page.text("sync-list"))

        self.remote_file("extra.bin", b"remote only")
        self.fill(page, self.local)
        self.assertEqual(self.analyze(page), "Pending: 0 Uploads, 0 Downloads, 1 Deletions")
        self.assertEqual(page.js(ROWS)[0][1:3], ["Delete", "extra.bin"])
        # Cancel at the second question (a plan that only deletes) leaves the file.
        texts = self.execute(page, [True, False])
        self.assertIn("1 remote deletion", texts[0])
        self.assertIn("only deletes", texts[1])
        self.assertTrue(os.path.exists(os.path.join(self.remote, "extra.bin")))
        self.execute(page, [True, True])
        page.wait("document.getElementById('sync-list').textContent.includes('Sync Complete!')", timeout=60)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "extra.bin")))

    def test_only_the_newest_analysis_is_shown_and_executed(self):
        for name in ("A", "B"):
            os.makedirs(os.path.join(self.local, name))
            with open(os.path.join(self.local, name, name.lower() + ".txt"), "w") as f:
                f.write(name * 10)
        page = self.open_wizard()
        # The first dry run's answer is held back by 3 s, so it arrives after the second.
        page.js("""
            const real = window.invoke; let first = true;
            window.invoke = function (name, args) {
              const p = real(name, args);
              if (name === 'sftp_sync_dry_run' && first) {
                first = false;
                return p.then(v => new Promise(r => setTimeout(() => r(v), 3000)));
              }
              return p;
            };""")
        self.fill(page, os.path.join(self.local, "A"))
        page.js("SyncWizard.analyze();")
        self.assertTrue(page.js("return document.getElementById('sync-btn-analyze').disabled;"))
        self.fill(page, os.path.join(self.local, "B"))
        page.js("SyncWizard.analyze();")
        page.wait("document.getElementById('sync-summary-text').textContent.startsWith('Pending')", timeout=60)
        time.sleep(4)  # the held-back answer for A has arrived by now
        self.assertEqual([r[2] for r in page.js(ROWS)], ["b.txt"])
        self.assertEqual(page.js("return SyncWizard.currentPlan.localPath;"), os.path.join(self.local, "B"))
        self.assertFalse(page.js("return document.getElementById('sync-btn-analyze').disabled;"))
        self.execute(page, [True])
        page.wait("document.getElementById('sync-list').textContent.includes('Sync Complete!')", timeout=60)
        self.assertEqual(sorted(os.listdir(self.remote)), ["b.txt"])


class CheckpointWizardTest(PageTest):
    def test_browse_normalises_and_start_never_claims_a_watcher(self):
        page = self.start()
        page.js("CheckpointWizard.open();")
        page.wait("document.getElementById('checkpoint-wizard-modal').style.display === 'flex'")
        # No text of the dialog promises backups.
        self.assertEqual(page.text("cp-btn-start"), "Keep Settings")
        self.assertNotIn("saved to", page.js("return document.querySelector('.cp-note').textContent;"))
        page.js("setTimeout(() => document.getElementById('cp-browse-btn').click(), 0);")
        self.assertEqual(page.alert_text(), "Enter absolute path to folder:")
        page.wd.cmd("POST", "/alert/text", {"text": "C:\\Work\\Site"})
        page.accept_alert()
        page.wait("document.getElementById('cp-path').value === 'C:/Work/Site'")

        page.js("setTimeout(() => document.getElementById('cp-btn-start').click(), 0);")
        text = page.alert_text()
        page.accept_alert()
        self.assertIn("not available", text)
        self.assertNotIn("Started", text)
        self.assertTrue(page.displayed("cp-btn-start"))
        self.assertFalse(page.displayed("cp-btn-stop"))
        self.assertTrue(page.displayed("checkpoint-wizard-modal"))

        page.js("document.getElementById('cp-path').value = '   ';"
                "setTimeout(() => document.getElementById('cp-btn-start').click(), 0);")
        self.assertEqual(page.alert_text(), "Path is required.")
        page.accept_alert()
        page.screenshot("checkpoint-wizard.png")


if __name__ == "__main__":
    main()
