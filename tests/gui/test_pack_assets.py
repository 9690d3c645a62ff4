"""The asset packer: script hashes over bytes with CR LF turned into LF, every file
packed under its key, and an edited file giving a new table and a new hash."""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

PACKER = sys.argv[1] if len(sys.argv) > 1 else "pal-pack-assets"


def csp_hash(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


class PackAssets(unittest.TestCase):
    def pack(self, root):
        out = os.path.join(root, "..", os.path.basename(root) + ".cpp")
        subprocess.run([PACKER, root, out], check=True)
        with open(out) as f:
            return f.read()

    def test_hashes_keys_and_rebuild(self):
        with tempfile.TemporaryDirectory() as tmp:
            ui = os.path.join(tmp, "ui")
            os.makedirs(os.path.join(ui, "js", "sub"))
            files = {
                "index.html": b"<html></html>\r\n",
                "js/a.js": b"let a = 1;\r\nlet b = '\r';\r\n",
                "js/sub/b.js": b"let c = 2;\n",
                "notes.txt": b"plain\r\n",
            }
            for name, data in files.items():
                with open(os.path.join(ui, name), "wb") as f:
                    f.write(data)
            text = self.pack(ui)
            for key in ("/index.html", "/js/a.js", "/js/sub/b.js", "/notes.txt"):
                self.assertIn('{"' + key + '"', text)
            # LF form of a.js: the lone CR stays, only CR LF pairs shrink.
            self.assertIn(csp_hash(b"let a = 1;\nlet b = '\r';\n"), text)
            self.assertIn(csp_hash(b"let c = 2;\n"), text)
            self.assertEqual(text.count("'sha256-"), 2)  # only the script files
            self.assertLess(text.index('{"/index.html"'), text.index('{"/js/a.js"'))

            with open(os.path.join(ui, "js", "sub", "b.js"), "wb") as f:
                f.write(b"let c = 3;\n")
            again = self.pack(ui)
            self.assertNotIn(csp_hash(b"let c = 2;\n"), again)
            self.assertIn(csp_hash(b"let c = 3;\n"), again)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
