"""Start-up, second launch, close and exit of the real program, started directly
(no WebDriver) so that its exit codes can be seen."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import Rig, children_of, comm, wait_until  # noqa: E402

FIXTURE, SEND_CLOSE, _SEND_DROP, PRODUCT, BROKEN_CONTEXT = sys.argv[1:6]


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(FIXTURE)

    def tearDown(self):
        self.rig.close()

    def start_first(self):
        first = self.rig.launch()
        self.rig.wait_loaded(first)
        return first

    def test_no_display_ends_with_101(self):
        env = dict(self.rig.env)
        env.pop("DISPLAY")
        p = self.rig.launch(env=env)
        self.assertEqual(p.wait(30), 101)
        log = Rig.log(p)
        self.assertIn("Starting Palisandrix...", log)
        self.assertIn("Failed to run the application", log)
        self.assertEqual(self.rig.windows(), [])

    def test_failed_packaged_context_ends_with_101_before_any_window(self):
        rig = Rig(BROKEN_CONTEXT)
        try:
            p = rig.launch()
            self.assertEqual(p.wait(30), 101)
            self.assertIn("The packaged context failed while being created: the asset table has no /index.html\n",
                          Rig.log(p))
            self.assertEqual(rig.windows(), [])
        finally:
            rig.close()

    def test_only_the_web_process_starts_gl(self):
        # The window's process draws what the web process painted, without GL of its
        # own; the web process needs EGL and gets the environment as it was launched.
        first = self.start_first()
        with open("/proc/%d/maps" % first.pid) as f:
            gl = {line.split()[-1] for line in f if "/dri/" in line or "libLLVM" in line}  # Mesa's drivers
        self.assertEqual(gl, set())
        web = [pid for pid in children_of(first.pid) if comm(pid).startswith("WebKitWebProc")]
        self.assertEqual(len(web), 1)
        with open("/proc/%d/environ" % web[0], "rb") as f:
            env = f.read().split(b"\0")
        self.assertEqual([e for e in env if e.startswith((b"GDK_GL=", b"__EGL_VENDOR_LIBRARY_FILENAMES="))], [])

    def test_second_launch_hands_over_and_close_then_exit(self):
        first = self.start_first()
        self.assertEqual(len(self.rig.windows()), 1)

        # A second launch, with arguments it must ignore, ends with 0 and no window.
        second = self.rig.launch("--some-switch", "file.txt")
        self.assertEqual(second.wait(30), 0)
        self.assertNotIn("Page loaded", Rig.log(second))
        self.assertIn("already running", Rig.log(second))
        self.assertNotIn("CRITICAL", Rig.log(second))
        time.sleep(0.5)
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.rig.windows()), 1)

        # The first close request is refused: the fixture page only counts it.
        self.assertTrue(self.rig.send_close(SEND_CLOSE))
        time.sleep(1.0)
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.rig.windows()), 1)

        # On the second one the page calls force_app_exit: the process ends with 0.
        self.assertTrue(self.rig.send_close(SEND_CLOSE))
        self.assertEqual(first.wait(30), 0)
        self.assertEqual(self.rig.windows(), [])



class ProductPage(unittest.TestCase):
    """The product's own packed page: its scripts pass the policy and it answers a
    close request with force_app_exit."""

    def test_close_request_ends_the_program_with_0(self):
        rig = Rig(PRODUCT)
        try:
            p = rig.launch()
            rig.wait_loaded(p)
            self.assertEqual(len(rig.windows()), 1)
            # The page subscribes a moment after its load; a request before that goes unanswered.
            deadline = time.monotonic() + 30
            while p.poll() is None and time.monotonic() < deadline:
                rig.send_close(SEND_CLOSE)
                try:
                    p.wait(1.0)
                except Exception:
                    pass
            self.assertEqual(p.poll(), 0, Rig.log(p))
        finally:
            rig.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
