"""Files dropped on the real window from another program (an XDND source of ours):
the window walks them and the page gets "files-dropped" with local paths and, for each
file, the folder it sits in relative to the drop; drags from inside the page stay the
page's."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import FixtureWindowTest, wait_until  # noqa: E402

FIXTURE, SEND_CLOSE, SEND_DROP = sys.argv[1], sys.argv[2], sys.argv[3]

LISTEN = """
const done = arguments[arguments.length - 1];
window.filesDropped = [];
listen('files-dropped', e => window.filesDropped.push(e.payload)).then(() => done(true));
"""


def write(path, text="x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class FilesDropped(FixtureWindowTest):
    BINARY = FIXTURE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wd.execute_async(LISTEN)

    def setUp(self):
        self.wd.execute("window.filesDropped = []; window.fixture.drops = [];")
        self.files = os.path.join(self.rig.dir, "files-%s" % self._testMethodName)
        os.makedirs(self.files)

    def drop(self, *items):
        r = subprocess.run([SEND_DROP, "Palisandrix", *items], env=self.rig.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def dropped(self):
        self.wd.wait_js("window.filesDropped.length > 0", what="files-dropped")
        time.sleep(0.3)
        events = self.wd.execute("return window.filesDropped;")
        self.assertEqual(len(events), 1, events)
        return events[0]

    def test_a_file_and_a_folder_tree_in_one_drop(self):
        plain = os.path.join(self.files, "report 1.txt")
        write(plain)
        proj = os.path.join(self.files, "proj")
        for rel in ("a.txt", "src/b.c", "src/deep/c.h", "caf\u00e9.md"):
            write(os.path.join(proj, rel))
        os.makedirs(os.path.join(proj, "src", "none"))
        os.mkfifo(os.path.join(proj, "src", "pipe"))
        os.symlink("..", os.path.join(proj, "src", "loop"))
        self.drop(plain, proj)
        event = self.dropped()

        self.assertEqual(event["files"], [
            {"localPath": plain, "name": "report 1.txt", "uploadRelPath": ""},
            {"localPath": os.path.join(proj, "a.txt"), "name": "a.txt", "uploadRelPath": "proj"},
            {"localPath": os.path.join(proj, "caf\u00e9.md"), "name": "caf\u00e9.md",
             "uploadRelPath": "proj"},
            {"localPath": os.path.join(proj, "src", "b.c"), "name": "b.c", "uploadRelPath": "proj/src"},
            {"localPath": os.path.join(proj, "src", "deep", "c.h"), "name": "c.h",
             "uploadRelPath": "proj/src/deep"},
        ])
        self.assertEqual(event["emptyFolders"], ["proj/src/none"])
        self.assertEqual(sorted((r["name"], r["error"]) for r in event["refused"]), [
            ("loop", "Link to a folder, not followed"),
            ("pipe", "Not a regular file or folder (a named pipe)"),
        ])
        # The drop point, in CSS pixels of the page: the middle of the view, where the
        # source let go (it moves 9 pixels to the right on its way).
        size = self.wd.execute("return [window.innerWidth, window.innerHeight];")
        self.assertAlmostEqual(event["x"], size[0] // 2 + 9, delta=2)
        self.assertAlmostEqual(event["y"], size[1] // 2, delta=2)
        # The page still gets its own drop event, and the window stays where it is.
        self.assertEqual(len(self.wd.execute("return window.fixture.drops;")), 1)
        self.assertEqual(self.wd.url(), "palisandrix://localhost/index.html")

    def test_only_file_uris_are_files(self):
        plain = os.path.join(self.files, "one.txt")
        write(plain)
        self.drop("https://example.com/page", plain)
        event = self.dropped()
        self.assertEqual([f["localPath"] for f in event["files"]], [plain])
        self.assertEqual(event["refused"], [
            {"localPath": "https://example.com/page", "name": "page", "error": "Not a local file"}])

        # A drop without any file is a link or text: no event.
        self.wd.execute("window.filesDropped = [];")
        self.drop("https://example.com/other")
        self.wd.wait_js("window.fixture.drops.length === 2", what="the page's drop event")
        time.sleep(1.0)
        self.assertEqual(self.wd.execute("return window.filesDropped;"), [])

    def test_a_drag_from_inside_the_page_is_left_to_the_page(self):
        path = os.path.join(self.files, "inside.txt")
        write(path)
        # A page element that drags a file URI, the worst case for telling drags apart.
        rect = self.wd.execute("""
            const d = document.createElement('div');
            d.id = 'drag-me'; d.draggable = true; d.textContent = 'drag me';
            d.style.cssText = 'position:fixed;left:100px;top:100px;width:120px;height:60px;background:#ccc';
            d.addEventListener('dragstart', e => {
              e.dataTransfer.setData('text/uri-list', arguments[0]);
              window.fixture.pageDragStarted = true;
            });
            document.body.appendChild(d);
            window.fixture.pageDragStarted = false;
            return [window.screenX, window.screenY];
        """, "file://" + path)
        window = self.rig.windows()[0]
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], env=self.rig.env,
                             capture_output=True, text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in geo.split())
        x0, y0 = int(values["X"]) + 160, int(values["Y"]) + 130
        steps = ["mousemove", str(x0), str(y0), "mousedown", "1"]
        for i in range(1, 16):
            steps += ["sleep", "0.05", "mousemove", str(x0 + 20 * i), str(y0 + 15 * i)]
        steps += ["sleep", "0.2", "mouseup", "1"]
        subprocess.run(["xdotool", *steps], env=self.rig.env, check=True)
        self.wd.wait_js("window.fixture.pageDragStarted === true", what="the page's own drag")
        self.wd.wait_js("window.fixture.drops.length === 1", what="the page's own drop")
        time.sleep(1.0)
        self.assertEqual(self.wd.execute("return window.filesDropped;"), [])
        self.wd.execute("document.getElementById('drag-me').remove();")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
