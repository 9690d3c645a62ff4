#!/usr/bin/python3
"""An independent reader and writer of "palisandrix.key" and "inventory.dat", built
on Debian's python3-cryptography, python3-argon2 and python3-zstandard, checked
against our C++ code (config-file-tool) in both directions."""
import base64
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

import zstandard
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TOOL = sys.argv[1] if len(sys.argv) > 1 else None
KEY_AAD = b"palisandrix-key"
INVENTORY_AAD = b"palisandrix-inventory"


def tool(*args, stdin=None):
    out = subprocess.run([TOOL, *args], input=stdin, capture_output=True, check=True, text=True)
    return json.loads(out.stdout)


def kek(password: bytes, salt_text: str) -> bytes:
    # The salt goes in as its 22 characters of text, not the 16 bytes they encode.
    return hash_secret_raw(password, salt_text.encode("ascii"), time_cost=2, memory_cost=19456,
                           parallelism=1, hash_len=32, type=Type.ID, version=19)


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def plain_envelope(key: bytes) -> str:
    return compact({"Plain": list(key)})


def encrypted_envelope(key: bytes, password: bytes, salt_text=None, aad=KEY_AAD) -> str:
    salt_text = salt_text or base64.b64encode(os.urandom(16)).decode().rstrip("=")
    nonce = os.urandom(12)
    sealed = AESGCM(kek(password, salt_text)).encrypt(nonce, key, aad)
    return compact({"Encrypted": {"salt": salt_text, "nonce": list(nonce), "ciphertext": list(sealed)}})


def unwrap(envelope_text: str, password: bytes) -> bytes:
    env = json.loads(envelope_text)["Encrypted"]
    return AESGCM(kek(password, env["salt"])).decrypt(bytes(env["nonce"]), bytes(env["ciphertext"]),
                                                      KEY_AAD)


def seal_inventory(key: bytes, payload: bytes, aad=INVENTORY_AAD) -> bytes:
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, payload, aad)


def open_inventory(key: bytes, data: bytes) -> bytes:
    return AESGCM(key).decrypt(data[:12], data[12:], INVENTORY_AAD)


def zstd_frames(payload: bytes) -> int:
    """Counts the frames of a zstd stream by walking it frame by frame."""
    count, rest = 0, payload
    while rest:
        size = zstandard.frame_content_size(rest)
        dctx = zstandard.ZstdDecompressor()
        obj = dctx.decompressobj()
        out = obj.decompress(rest)
        assert size in (-1, len(out))
        rest = obj.unused_data
        count += 1
    return count


def decompress_all(payload: bytes) -> bytes:
    reader = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(payload), read_across_frames=True)
    return reader.read()


SAMPLE_INVENTORY = {
    "hosts": {
        "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b": {
            "id": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "name": "web ✓", "group": "Saved",
            "hostname": "10.1.2.3", "port": 2222, "username": "root", "password": "p\"w\\",
            "key_path": None, "enable_monitoring": True, "color": "#123456"},
    },
    "serial_profiles": {
        "0a1b2c3d-0000-4000-8000-000000000001": {
            "id": "0a1b2c3d-0000-4000-8000-000000000001", "name": "Console", "baud_rate": 115200,
            "data_bits": 8, "flow_control": "None", "stop_bits": 1, "parity": "None",
            "tx_prefix_hex": None, "tx_suffix_hex": "0d0a", "force_crlf": False},
    },
    "blocked_devices": ["USB\\VID_1234"],
    "serial_instances": {
        "usb-FTDI_1": {"friendly_name": "Board", "profile_id": None, "color": None, "auto_connect": True},
    },
}


class CrossImplementation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="palxi-")
        self.key_file = os.path.join(self.dir.name, "palisandrix.key")
        self.inventory = os.path.join(self.dir.name, "inventory.dat")
        self.key = os.urandom(32)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    # Key file: theirs read by us.
    def test_plain_key_written_by_python(self):
        self.write(self.key_file, plain_envelope(self.key))
        self.assertEqual(tool("load-key", self.key_file), {"status": "Ready", "key": self.key.hex()})
        self.assertEqual(tool("encrypted", self.key_file), {"encrypted": False})

    def test_encrypted_key_written_by_python(self):
        self.write(self.key_file, encrypted_envelope(self.key, " pass wörd ".encode()))
        self.assertEqual(tool("load-key", self.key_file), {"status": "Protected"})
        self.assertEqual(tool("encrypted", self.key_file), {"encrypted": True})
        self.assertEqual(tool("unlock-key", self.key_file, " pass wörd "), {"key": self.key.hex()})
        self.assertEqual(tool("unlock-key", self.key_file, "pass wörd"), {"error": "Invalid Password"})

    def test_wrong_salt_use_or_associated_data_is_refused(self):
        # Salt passed as its decoded bytes, or another associated-data text: not our format.
        salt = base64.b64encode(os.urandom(16)).decode().rstrip("=")
        nonce = os.urandom(12)
        raw_salt_kek = hash_secret_raw(b"pw-12345", base64.b64decode(salt + "=="), time_cost=2,
                                       memory_cost=19456, parallelism=1, hash_len=32, type=Type.ID,
                                       version=19)
        sealed = AESGCM(raw_salt_kek).encrypt(nonce, self.key, KEY_AAD)
        self.write(self.key_file, compact({"Encrypted": {"salt": salt, "nonce": list(nonce),
                                                         "ciphertext": list(sealed)}}))
        self.assertEqual(tool("unlock-key", self.key_file, "pw-12345"), {"error": "Invalid Password"})
        self.write(self.key_file, encrypted_envelope(self.key, b"pw-12345", aad=b"palisandrix-kex"))
        self.assertEqual(tool("unlock-key", self.key_file, "pw-12345"), {"error": "Invalid Password"})

    # Key file: ours read by them.
    def test_key_files_written_by_us(self):
        first = tool("load-key", self.key_file)
        key = bytes.fromhex(first["key"])
        text = self.read(self.key_file).decode()
        self.assertEqual(text, plain_envelope(key))
        self.assertEqual(tool("set-password", self.key_file, key.hex(), " s3cret "), {"ok": True})
        text = self.read(self.key_file).decode()
        env = json.loads(text)["Encrypted"]
        self.assertEqual(list(env), ["salt", "nonce", "ciphertext"])
        self.assertEqual(len(env["salt"]), 22)
        self.assertEqual(len(base64.b64decode(env["salt"] + "==")), 16)
        self.assertEqual((len(env["nonce"]), len(env["ciphertext"])), (12, 48))
        self.assertNotIn(" ", text)
        self.assertEqual(unwrap(text, b" s3cret "), key)
        self.assertEqual(tool("set-password", self.key_file, key.hex()), {"ok": True})
        self.assertEqual(json.loads(self.read(self.key_file)), {"Plain": list(key)})
        self.assertEqual(os.stat(self.key_file).st_mode & 0o777, 0o600)

    # Inventory: theirs read by us.
    def test_inventory_written_by_python(self):
        payload = compact(SAMPLE_INVENTORY).encode()
        one = zstandard.ZstdCompressor(level=3).compress(payload)
        cut = len(payload) // 3
        two = (zstandard.ZstdCompressor(level=3).compress(payload[:cut]) +
               zstandard.ZstdCompressor(level=1, write_checksum=True).compress(payload[cut:]))
        self.assertEqual(zstd_frames(two), 2)
        for name, stream in (("one frame", one), ("two frames", two)):
            with self.subTest(name):
                self.write(self.inventory, seal_inventory(self.key, stream))
                got = tool("load-inventory", self.inventory, self.key.hex())
                self.assertEqual(got, {"inventory": SAMPLE_INVENTORY})
        self.write(self.inventory, seal_inventory(self.key, one, aad=b"palisandrix-inventorz"))
        self.assertEqual(tool("load-inventory", self.inventory, self.key.hex()),
                         {"error": "Invalid key or corrupted inventory file"})
        # Tag in front instead of behind: refused too.
        sealed = seal_inventory(self.key, one)
        self.write(self.inventory, sealed[:12] + sealed[-16:] + sealed[12:-16])
        self.assertEqual(tool("load-inventory", self.inventory, self.key.hex()),
                         {"error": "Invalid key or corrupted inventory file"})

    # Inventory: ours read by them.
    def test_inventory_written_by_us(self):
        self.assertEqual(tool("save-inventory", self.inventory, self.key.hex(),
                              stdin=json.dumps(SAMPLE_INVENTORY, indent=2)), {"ok": True})
        data = self.read(self.inventory)
        payload = open_inventory(self.key, data)
        self.assertEqual(zstd_frames(payload), 1)
        params = zstandard.get_frame_parameters(payload)
        self.assertFalse(params.has_checksum)
        text = decompress_all(payload).decode()
        self.assertEqual(text, compact(SAMPLE_INVENTORY))  # one host, one profile: order is fixed
        self.assertEqual(len(data), 12 + len(payload) + 16)
        self.assertEqual(os.stat(self.inventory).st_mode & 0o777, 0o600)
        # Same content saved again: a fresh nonce.
        tool("save-inventory", self.inventory, self.key.hex(), stdin=compact(SAMPLE_INVENTORY))
        self.assertNotEqual(self.read(self.inventory)[:12], data[:12])


if __name__ == "__main__":
    if not TOOL:
        sys.exit("usage: test_cross_implementation.py CONFIG_FILE_TOOL")
    unittest.main(argv=[sys.argv[0], "-v"])
