#!/usr/bin/env python3
"""The shipped program end to end: its own page in the real window calls the back end
through the bridge. Covers the configuration commands across a restart with a master
password, a local shell streaming "ssh-data", serial listing, and SSH argument and
lookup errors, exactly as the page would see them."""
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import Rig, WebDriver  # noqa: E402

PRODUCT = sys.argv[4]


# Collects the text of every "ssh-data" event of one session into window.__out.
LISTEN = """
const id = arguments[0];
window.__out = "";
listen("ssh-data", e => {
  if (e.payload.id === id) window.__out += new TextDecoder().decode(new Uint8Array(e.payload.data));
});
"""


class ProductCommands(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(PRODUCT)
        self.rig.env["SHELL"] = "/bin/sh"
        self.wd = None

    def tearDown(self):
        if self.wd:
            self.wd.close()
        self.rig.close()

    def start(self):
        if self.wd:
            self.wd.close()
        self.wd = WebDriver(self.rig)
        self.wd.wait_js("document.readyState === 'complete'", what="page load")

    def invoke(self, name, args=None):
        return self.wd.invoke(name, args or {})

    def test_configuration_survives_a_restart_behind_a_master_password(self):
        self.start()
        self.assertEqual(self.invoke("get_lock_status"), {"ok": False})
        self.assertEqual(self.invoke("get_security_status"), {"ok": False})
        self.assertEqual(self.invoke("save_ssh_host", {"name": "lab", "host": "10.1.2.3", "user": "ops",
                                                       "pass": "s3cret-pw", "port": 2222}), {"ok": None})
        hosts = self.invoke("get_app_config")["ok"]["hosts"]
        (host,) = hosts.values()
        self.assertEqual((host["name"], host["hostname"], host["port"], host["group"]), ("lab", "10.1.2.3", 2222, "Saved"))
        for name in ("palisandrix.key", "inventory.dat"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.rig.dir, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        with open(os.path.join(self.rig.dir, "inventory.dat"), "rb") as f:
            self.assertNotIn(b"s3cret-pw", f.read())
        self.assertEqual(self.invoke("set_master_password", {"newPass": "abc"}), {"err": "Password too short"})
        self.assertEqual(self.invoke("set_master_password", {"newPass": "correct horse"}), {"ok": None})

        self.start()  # a restart starts locked
        self.assertEqual(self.invoke("get_lock_status"), {"ok": True})
        self.assertEqual(self.invoke("get_app_config"), {"err": "LOCKED"})
        self.assertEqual(self.invoke("unlock_app", {"password": "wrong"}), {"err": "Invalid Password"})
        self.assertEqual(self.invoke("unlock_app", {"password": "correct horse"}), {"ok": True})
        hosts = self.invoke("get_app_config")["ok"]["hosts"]
        self.assertEqual([h["name"] for h in hosts.values()], ["lab"])
        logs = ""
        for name in os.listdir(self.rig.dir):
            if name.endswith(".log"):  # the program's standard error lands in these
                with open(os.path.join(self.rig.dir, name), errors="replace") as f:
                    logs += f.read()
        for secret in ("s3cret-pw", "correct horse"):
            self.assertNotIn(secret, logs)

    def test_local_shell_and_terminal_commands(self):
        self.start()
        sid = "sess_loc000001"
        self.wd.execute(LISTEN, sid)
        self.assertEqual(self.invoke("spawn_local_pty", {"sessionId": sid, "rows": 24, "cols": 80}), {"ok": None})
        self.assertEqual(self.invoke("send_local_pty_data", {"sessionId": sid, "data": "echo $((6*7))\n"}),
                         {"ok": None})
        self.wd.wait_js("window.__out.includes('42')", what="shell output")
        self.assertIsInstance(self.invoke("list_serial_devices")["ok"], list)
        # SSH errors as the page sees them.
        self.assertEqual(self.invoke("connect_ssh", {"sessionId": "sess_x", "hostId": "nope"}),
                         {"err": "Invalid Host ID"})
        self.assertEqual(self.invoke("connect_ssh", {"sessionId": "sess_x",
                                                     "hostId": "00000000-0000-4000-8000-000000000001"}),
                         {"err": "Host config not found"})
        self.assertEqual(self.invoke("send_ssh_data", {"sessionId": "sess_x", "data": "x"}),
                         {"err": "Session not found"})
        self.assertEqual(self.invoke("resize_ssh_session", {"sessionId": "sess_x", "rows": -1, "cols": 2}),
                         {"err": "invalid args `rows` for command `resize_ssh_session`: "
                                 "invalid value: integer `-1`, expected u32"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
