#!/usr/bin/python3
"""Hostile requests through palisandrix-driver: each line of the table gets its answer,
the process lives on, and after a restart the inventory is what the good requests left."""
import json
import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver_client import Driver  # noqa: E402

DRIVER = sys.argv[1] if len(sys.argv) > 1 else None
DEEP = 50000
LIMIT = 256  # levels of arrays and objects a line may nest, the top-level object included


def nested(levels):
    return "[" * levels + "]" * levels


def host_record(hid, hostname="127.0.0.1", username="me"):
    return {"id": hid, "name": "h", "group": "Saved", "hostname": hostname, "port": 22,
            "username": username, "password": None, "key_path": None, "enable_monitoring": True,
            "color": None}


def app_config(hosts):
    return {"hosts": hosts, "serial_profiles": {}, "blocked_devices": [], "serial_instances": {}}


K1 = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"
K2 = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"
CFG = "invalid args `config` for command `save_app_config`: "


def cases():
    """(request line, answer id, answer error) for every hostile request."""
    save = lambda rid, **a: json.dumps({"id": rid, "cmd": "save_ssh_host", "args": dict(
        {"name": "n", "host": "127.0.0.1", "user": "me", "pass": "pw", "port": 22}, **a)})
    deep = nested(DEEP)
    return [
        # Nesting: refused before anything is built, the id kept when it is not the deep part.
        ('{"id": 1, "cmd": "save_ssh_host", "args": %s}' % deep, 1,
         "invalid request line: `args` nested deeper than 256 levels"),
        ('{"id": %s, "cmd": "get_lock_status", "args": {}}' % deep, None,
         "invalid request line: `id` nested deeper than 256 levels"),
        ('{"id": 3, "cmd": "save_app_config", "args": {"config": %s}}' % deep, 3,
         "invalid request line: `args` nested deeper than 256 levels"),
        ('{"id": 4, "cmd": "get_lock_status", "args": {"x": %s}}' % nested(LIMIT - 1), 4,
         "invalid request line: `args` nested deeper than 256 levels"),
        ('{"id": 5, "cmd": %s}' % deep, 5, "invalid request line: `cmd` nested deeper than 256 levels"),
        (deep, None, "invalid request line: nested deeper than 256 levels"),
        # NUL inside names: libssh would cut the name there.
        (save(10, host="127.0.0.1\u0000evil"), 10,
         "invalid args `host` for command `save_ssh_host`: host name contains a NUL character"),
        (save(11, user="me\u0000root"), 11,
         "invalid args `user` for command `save_ssh_host`: user name contains a NUL character"),
        (json.dumps({"id": 12, "cmd": "save_app_config", "args": {
            "config": app_config({K1: host_record(K1, hostname="127.0.0.1\u0000evil")})}}), 12,
         CFG + "host `%s`: host name contains a NUL character" % K1),
        (json.dumps({"id": 13, "cmd": "save_app_config", "args": {
            "config": app_config({K1: host_record(K1, username="me\u0000x")})}}), 13,
         CFG + "host `%s`: user name contains a NUL character" % K1),
        (json.dumps({"id": 14, "cmd": "connect_ssh", "args": {
            "sessionId": "sess_aaaaaaaaa", "hostId": "quick",
            "payload": {"host": "127.0.0.1\u0000evil", "user": "me", "pass": "x", "port": 22}}}), 14,
         "invalid args `payload` for command `connect_ssh`: host name contains a NUL character"),
        (json.dumps({"id": 15, "cmd": "connect_ssh", "args": {
            "sessionId": "sess_aaaaaaaaa", "hostId": "quick",
            "payload": ["127.0.0.1", "me\u0000x", "x", 22]}}), 15,
         "invalid args `payload` for command `connect_ssh`: user name contains a NUL character"),
        # A record stored under another key than its id could never be deleted by its id.
        (json.dumps({"id": 16, "cmd": "save_app_config", "args": {
            "config": app_config({K1: host_record(K2)})}}), 16,
         CFG + "host `%s`: its id `%s` differs from its key" % (K1, K2)),
        # Lines the driver cannot use say why, with the id whenever it can be read.
        ('{"id": 20, "cmd": 5}', 20, "invalid request line: cmd must be a string"),
        ('{"id": "x", "args": {}}', "x", "invalid request line: cmd is missing"),
        ('[1, 2]', None, "invalid request line: not a JSON object"),
        ('{"id": [1, {"a": 2}], "cmd": }', [1, {"a": 2}], "invalid request line: parse error at line 1, "
         "column 30: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"),
        ('this is not json', None, "invalid request line: parse error at line 1, column 2: "
         "syntax error while parsing value - invalid literal; last read: 'th'"),
        # A number no double can hold, in the arguments and in the id itself.
        ('{"id": 22, "cmd": "get_lock_status", "args": {"x": 1e400}}', 22,
         "invalid request line: number overflow parsing '1e400'"),
        ('{"id": 1e400, "cmd": "get_lock_status", "args": {}}', None,
         "invalid request line: number overflow parsing '1e400'"),
        ('{"id": 21, "cmd": "get_lock_status"', 21, "invalid request line: parse error at line 1, "
         "column 36: syntax error while parsing object - unexpected end of input; expected '}'"),
    ]


class BadRequests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="palbad-")

    def tearDown(self):
        self.dir.cleanup()

    def test_table_then_restart(self):
        d = Driver(DRIVER, self.dir.name)
        self.assertIsNone(d.request(100, "save_ssh_host", name="kept", host="127.0.0.1", user="me",
                                    port=0, **{"pass": "pw"})["ok"])
        before = d.request(101, "get_app_config")["ok"]
        (host_id, host), = before["hosts"].items()
        self.assertEqual(host["port"], 0)
        for line, rid, err in cases():
            with self.subTest(line=line[:80]):
                self.assertEqual(d.line(line), {"id": rid, "err": err})
        # Port 0 may be saved; connecting to it says so before libssh is asked.
        self.assertEqual(d.request(102, "connect_ssh", sessionId="sess_bbbbbbbbb", hostId=host_id),
                         {"id": 102, "err": "SSH Error: Invalid port: 0"})
        # The limit itself still passes.
        ok = '{"id": 103, "cmd": "get_lock_status", "args": {"x": %s}}' % nested(LIMIT - 2)
        self.assertEqual(d.line(ok), {"id": 103, "ok": False})
        self.assertEqual(d.request(104, "get_app_config")["ok"], before)
        d.close()
        self.assertEqual(d.returncode, 0)

        d = Driver(DRIVER, self.dir.name)
        self.assertEqual(d.request(1, "get_app_config")["ok"], before)
        self.assertIsNone(d.request(2, "delete_ssh_host", id=host_id)["ok"])
        self.assertEqual(d.request(3, "get_app_config")["ok"]["hosts"], {})
        d.close()
        self.assertEqual(d.returncode, 0)

    def test_missing_data_folder_is_made_private(self):
        data = os.path.join(self.dir.name, "not", "there")
        d = Driver(DRIVER, data)
        self.assertEqual(d.request(1, "get_lock_status"), {"id": 1, "ok": False})
        self.assertIsNone(d.request(2, "save_serial_device", instanceId="a", friendlyName="A")["ok"])
        log = d.close()
        self.assertEqual(d.returncode, 0)
        self.assertNotIn("cannot be used", log)
        for folder in (os.path.join(self.dir.name, "not"), data):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        d = Driver(DRIVER, data)
        self.assertEqual(d.request(1, "get_app_config")["ok"]["serial_instances"]["a"]["friendly_name"], "A")
        d.close()

    def test_unusable_data_folder_is_named_at_start(self):
        blocker = os.path.join(self.dir.name, "file")
        open(blocker, "w").close()
        data = os.path.join(blocker, "data")
        d = Driver(DRIVER, data)
        self.assertEqual(d.request(1, "get_lock_status"), {"id": 1, "ok": True})
        log = d.close()
        self.assertEqual(d.returncode, 0)
        self.assertIn("Data folder %s cannot be used: Not a directory (os error 20)" % data, log)


if __name__ == "__main__":
    if not DRIVER:
        sys.exit("usage: test_bad_requests.py PALISANDRIX_DRIVER")
    unittest.main(argv=[sys.argv[0], "-v"])
