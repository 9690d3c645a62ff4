#!/usr/bin/env python3
"""The lock screen and the security settings in the real window against the real back
end, across restarts in one data folder; and the about box's keyboard map."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import COUNT_CALLS, KEY_ENTER, LOCK_HIDDEN, MODAL_SHOWN, PageTest, main  # noqa: E402


class LockAndSecurity(PageTest):
    def open_security(self, page):
        page.click("btn-about")
        page.wait("document.getElementById('sec-status-text').textContent !== 'Checking...'", what="status")

    def test_locked_start_wrong_then_right_password(self):
        page = self.start()
        self.assertEqual(page.invoke("save_ssh_host", {"name": "lab", "host": "10.9.8.7", "user": "ops",
                                                       "pass": "pw-123456", "port": 22}), {"ok": None})
        self.assertEqual(page.invoke("set_master_password", {"newPass": "correct horse"}), {"ok": None})

        page = self.start()
        self.assertTrue(page.displayed("lock-screen"))
        self.assertEqual(page.js("return document.querySelector('#lock-screen .lock-title').textContent;"),
                         "Palisandrix Locked")
        self.assertEqual(page.js("return document.activeElement.id;"), "unlock-pass")
        self.assertEqual(page.js("return document.querySelectorAll('.view-panel.active').length;"), 1)
        page.screenshot("page-locked.png")

        page.js(COUNT_CALLS, "unlock_app")
        # A stand-in for the shelf's store records each inventory load after the unlock.
        page.js("window.__loads = []; window.ConnStore = { load: async () => window.__loads.push("
                "Object.values((await invoke('get_app_config')).hosts).map(h => h.name)) };")
        page.type("unlock-pass", KEY_ENTER)  # empty: no call, no message
        self.assertEqual((page.text("unlock-msg"), page.js("return __calls;")), ("", 0))
        page.type("unlock-pass", "wrong" + KEY_ENTER)
        page.wait("document.getElementById('unlock-msg').textContent !== ''", what="unlock message")
        self.assertEqual(page.text("unlock-msg"), "Invalid Password")
        self.assertEqual(page.js("const f = document.getElementById('unlock-pass');"
                                 "return [f.selectionStart, f.selectionEnd, f.disabled];"), [0, 5, False])
        # Typing replaces the selected text; repeated presses during the derivation unlock once.
        page.type("unlock-pass", "correct horse")
        page.js("unlockApp(); unlockApp(); document.getElementById('btn-unlock').click();")
        self.assertTrue(page.js("return document.getElementById('unlock-pass').disabled;"))
        page.wait(LOCK_HIDDEN, what="unlocked")
        self.assertEqual(page.js("return __calls;"), 2)  # the wrong one and the right one
        page.wait("window.__loads.length > 0", what="the inventory load")
        self.assertEqual(page.js("return window.__loads;"), [["lab"]])
        self.assertEqual((page.value("unlock-pass"), page.text("unlock-msg")), ("", ""))
        self.assertEqual(page.invoke("get_lock_status"), {"ok": False})
        self.assertNotIn("correct horse", self.program_log())

    def test_other_refusals_and_a_failed_lock_check_show_their_text(self):
        page = self.start()
        page.js("""const real = window.invoke;
            window.__fail = 'Invalid key or corrupted inventory file';
            window.invoke = (cmd, args) => window.__fail && (cmd === 'get_lock_status' || cmd === 'unlock_app')
              ? Promise.reject(window.__fail) : real(cmd, args);
            checkLockStatus();""")
        page.wait("document.getElementById('unlock-msg').textContent !== ''", what="lock check error")
        self.assertTrue(page.displayed("lock-screen"))
        self.assertTrue(page.displayed("btn-lock-retry"))
        self.assertIn("Invalid key or corrupted inventory file", page.text("unlock-msg"))
        page.js("window.__fail = null;")
        page.click("btn-lock-retry")
        page.wait(LOCK_HIDDEN, what="lock screen gone after retry")
        # An unlock refused for another reason than the password says so.
        page.js("window.__fail = 'Invalid key or corrupted inventory file';"
                "document.getElementById('lock-screen').style.display = 'flex';"
                "document.querySelector('#lock-screen .lock-row').classList.remove('hidden');"
                "document.getElementById('unlock-pass').value = 'x'; unlockApp();")
        page.wait("document.getElementById('unlock-msg').textContent === 'Invalid key or corrupted inventory file'",
                  what="the back end's own text")

    def test_set_password_restart_locked_remove_restart_unlocked(self):
        page = self.start()
        self.open_security(page)
        self.assertEqual(page.text("sec-status-text"), "Plain")
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('sec-status-text')).color;"),
                         "rgb(241, 250, 140)")
        self.assertEqual(page.text("btn-sec-change"), "Set Master Password")
        self.assertFalse(page.displayed("sec-old-pass"))
        page.click("btn-sec-change")
        self.assertFalse(page.displayed("btn-sec-remove"))
        page.js(COUNT_CALLS, "set_master_password")
        page.click("btn-sec-save")  # both empty: nothing
        page.type("sec-new-pass", "abcd")
        page.type("sec-confirm-pass", "abce")
        page.click("btn-sec-save")
        self.assertEqual(page.alert_text(), "Passwords do not match")
        page.accept_alert()
        self.assertEqual(page.js("return __calls;"), 0)
        page.clear("sec-new-pass")
        page.clear("sec-confirm-pass")
        page.type("sec-new-pass", "ab")
        page.type("sec-confirm-pass", "ab")
        page.click("btn-sec-save")
        page.wait("document.getElementById('sec-msg').textContent !== ''", what="refusal")
        self.assertEqual(page.text("sec-msg"), "Password too short")
        self.assertEqual((page.value("sec-new-pass"), page.value("sec-confirm-pass")), ("", ""))
        self.assertTrue(page.displayed("sec-form"))
        page.type("sec-new-pass", "tr0ub4dor")
        page.type("sec-confirm-pass", "tr0ub4dor")
        page.click("btn-sec-save")
        self.assertEqual(page.alert_text(), "Password Set")
        page.accept_alert()
        page.wait("document.getElementById('sec-status-text').textContent === 'Encrypted'", what="Encrypted")
        self.assertFalse(page.displayed("sec-form"))
        self.assertEqual(page.text("btn-sec-change"), "Change Password")
        page.screenshot("page-about.png")

        page = self.start()
        self.assertTrue(page.displayed("lock-screen"))
        page.type("unlock-pass", "tr0ub4dor" + KEY_ENTER)
        page.wait(LOCK_HIDDEN, what="unlocked")
        self.open_security(page)
        page.click("btn-sec-change")
        self.assertEqual(page.js("return document.activeElement.id;"), "sec-old-pass")
        page.type("sec-old-pass", "not it")
        page.click("btn-sec-remove")
        page.wait(MODAL_SHOWN, what="remove question")
        page.click("modal-btn-ok")
        page.wait("document.getElementById('sec-msg').textContent !== ''", what="refusal")
        self.assertEqual(page.text("sec-msg"), "Invalid Password")
        self.assertEqual(page.text("sec-status-text"), "Encrypted")
        page.type("sec-old-pass", "tr0ub4dor")
        page.click("btn-sec-remove")
        page.wait(MODAL_SHOWN, what="remove question")
        page.click("modal-btn-ok")
        self.assertEqual(page.alert_text(), "Password Removed")
        page.accept_alert()
        page.wait("document.getElementById('sec-status-text').textContent === 'Plain'", what="Plain")
        # Closing the box clears whatever was typed.
        page.click("btn-sec-change")
        page.type("sec-new-pass", "half typed")
        page.click("btn-about-close")
        self.assertEqual(page.value("sec-new-pass"), "")

        page = self.start()
        self.assertFalse(page.displayed("lock-screen"))
        self.assertNotIn("tr0ub4dor", self.program_log())

    def test_keyboard_map_lights_a_shortcut_and_its_companions(self):
        page = self.start()
        page.click("btn-about")
        page.wait("document.querySelectorAll('#kb-svg-container .kb-group').length > 0", what="keyboard map")
        self.assertEqual(page.js("return document.querySelectorAll('#kb-svg-container .kb-group').length;"), 82)
        lit = "return [...document.querySelectorAll('.key-active, .mod-active')].map(r => " \
              "r.parentNode.getAttribute('data-id') + ':' + (r.classList.contains('key-active') ? 'g' : 'b')).sort();"
        page.hover(css="#rect-key-n")
        self.assertEqual(page.js(lit), ["key-ctrl:b", "key-ctrl:b", "key-n:g", "key-shift:b"])
        self.assertEqual(page.text("kb-tooltip"), "(Ctrl+Shift+N) New Folder\nCreates a new directory in the current location.")
        page.hover(css="[data-id=key-shift] rect")
        self.assertEqual(page.js(lit), ["key-ctrl:g", "key-ctrl:g", "key-j:g", "key-n:g", "key-shift:b"])
        page.hover(css="[data-id=k-Esc] rect")
        self.assertEqual(page.js(lit), [])
        self.assertEqual(page.text("kb-tooltip"), "Interactive Map\nHover over highlighted keys to see available shortcuts.")


if __name__ == "__main__":
    main()
