#!/usr/bin/python3
"""The configuration commands end to end through palisandrix-driver (the program's
start-up, store and dispatcher without a window), across restarts of the process."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver_client import Driver  # noqa: E402

DRIVER = sys.argv[1] if len(sys.argv) > 1 else None
SECRETS = ["drv-master-1", "drv-master-2", "hostpw-xyz"]


class DriverCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="paldrv-")
        self.logs = []

    def tearDown(self):
        all_logs = "".join(self.logs)
        for secret in SECRETS:
            self.assertNotIn(secret, all_logs)
        self.dir.cleanup()

    def run_driver(self):
        return Driver(DRIVER, self.dir.name)

    def finish(self, d):
        log = d.close()
        self.logs.append(log)
        return log

    def test_password_lifecycle_across_restarts(self):
        d = self.run_driver()
        self.assertFalse(d.ok("get_lock_status"))
        self.assertFalse(d.ok("get_security_status"))
        self.assertIsNone(d.ok("save_ssh_host", name="box", host="127.0.0.1", user="me",
                               **{"pass": "hostpw-xyz"}, port=2200))
        self.assertEqual(d.err("set_master_password", newPass="abc"), "Password too short")
        self.assertIsNone(d.ok("set_master_password", newPass="drv-master-1"))
        self.assertTrue(d.ok("get_security_status"))
        self.assertFalse(d.ok("get_lock_status"))
        log = self.finish(d)
        self.assertIn("Saving SSH Host: box (me@127.0.0.1:2200)", log)
        self.assertIn("Master Password Set: Encrypted", log)

        d = self.run_driver()
        self.assertTrue(d.ok("get_lock_status"))
        self.assertEqual(d.err("get_app_config"), "LOCKED")
        self.assertEqual(d.ok("get_inventory_tree"), [])
        self.assertEqual(d.err("save_serial_device", instanceId="x", friendlyName="y"),
                         "Cannot update while locked")
        self.assertEqual(d.err("set_master_password", newPass=None), "Application is locked")
        self.assertEqual(d.err("unlock_app", password="drv-master-2"), "Invalid Password")
        self.assertTrue(d.ok("get_lock_status"))
        self.assertTrue(d.ok("unlock_app", password="drv-master-1"))
        self.assertFalse(d.ok("get_lock_status"))
        hosts = d.ok("get_app_config")["hosts"]
        self.assertEqual([h["name"] for h in hosts.values()], ["box"])
        tree = d.ok("get_inventory_tree")
        self.assertEqual([(n["id"], n["label"], n["kind"]) for n in tree],
                         [("root_ssh", "SSH Hosts", "folder"), ("root_serial", "Serial Profiles", "folder")])
        self.assertEqual([(c["label"], c["kind"], c["children"]) for c in tree[0]["children"]],
                         [("box", "ssh", [])])
        self.assertEqual(tree[0]["children"][0]["id"], next(iter(hosts)))
        # Change: only with the current password.
        self.assertEqual(d.err("set_master_password", newPass="drv-master-2"), "Invalid Password")
        self.assertEqual(d.err("set_master_password", oldPass="drv-master-2", newPass="drv-master-2"),
                         "Invalid Password")
        self.assertIsNone(d.ok("set_master_password", oldPass="drv-master-1", newPass="drv-master-2"))
        log = self.finish(d)
        self.assertIn("App Locked. Waiting for password.", log)

        d = self.run_driver()
        self.assertEqual(d.err("unlock_app", password="drv-master-1"), "Invalid Password")
        self.assertTrue(d.ok("unlock_app", password="drv-master-2"))
        host_id = next(iter(d.ok("get_app_config")["hosts"]))
        self.assertIsNone(d.ok("delete_ssh_host", id=host_id.upper()))
        self.assertEqual(d.ok("get_app_config")["hosts"], {})
        # Remove: also only with the current password.
        self.assertEqual(d.err("set_master_password", newPass=None), "Invalid Password")
        self.assertIsNone(d.ok("set_master_password", oldPass="drv-master-2", newPass=None))
        self.assertFalse(d.ok("get_security_status"))
        self.finish(d)

        d = self.run_driver()
        self.assertFalse(d.ok("get_lock_status"))
        self.assertEqual(d.ok("get_app_config")["hosts"], {})
        self.finish(d)

    def test_unusable_key_file_starts_locked(self):
        with open(os.path.join(self.dir.name, "palisandrix.key"), "w") as f:
            f.write('{"Plain":[1,2,3]}')
        d = self.run_driver()
        self.assertTrue(d.ok("get_lock_status"))
        self.assertEqual(d.err("unlock_app", password=""), "Corrupted key length")
        self.assertEqual(d.err("delete_ssh_host", id="nope"), "Invalid UUID")
        self.assertEqual(d.err("delete_ssh_host", id="6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"),
                         "Cannot update while locked")
        log = self.finish(d)
        self.assertIn("ERROR palisandrix::config::store] Critical Key Error: Corrupted key length", log)

    def test_damaged_inventory_is_kept_aside(self):
        d = self.run_driver()
        self.assertIsNone(d.ok("save_serial_device", instanceId="dev", friendlyName="Dev", color="red"))
        self.finish(d)
        inventory = os.path.join(self.dir.name, "inventory.dat")
        with open(inventory, "r+b") as f:
            data = bytearray(f.read())
            data[20] ^= 0xFF
            f.seek(0)
            f.write(data)
        d = self.run_driver()
        self.assertFalse(d.ok("get_lock_status"))
        self.assertEqual(d.ok("get_app_config")["serial_instances"], {})
        self.assertIsNone(d.ok("save_serial_device", instanceId="dev2", friendlyName="Other"))
        log = self.finish(d)
        self.assertIn("Failed to decrypt inventory: Invalid key or corrupted inventory file. Using default.", log)
        aside = [n for n in os.listdir(self.dir.name) if n.startswith("inventory.dat.unreadable-")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(self.dir.name, aside[0]), "rb") as f:
            self.assertEqual(f.read(), bytes(data))


if __name__ == "__main__":
    if not DRIVER:
        sys.exit("usage: test_driver_commands.py PALISANDRIX_DRIVER")
    unittest.main(argv=[sys.argv[0], "-v"])
