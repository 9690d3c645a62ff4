"""The real window over the fixture page, driven through WebKitWebDriver: the window,
the bridge's invoke and listen, the page's security policy, refused navigation, and
the refused close."""
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guirig import FixtureWindowTest, wait_until  # noqa: E402

FIXTURE, SEND_CLOSE, SEND_DROP = sys.argv[1], sys.argv[2], sys.argv[3]


class WindowAndBridge(FixtureWindowTest):
    BINARY = FIXTURE

    def invoke(self, name, args=None):
        return self.wd.invoke(name, args)

    def test_window_main_with_title_and_size(self):
        windows = self.rig.windows()
        self.assertEqual(len(windows), 1)
        self.assertEqual(self.rig.geometry(windows[0]), (1200, 800))
        self.assertEqual(self.wd.url(), "palisandrix://localhost/index.html")

    def test_invoke_round_trips(self):
        text = 'quote " backslash \\ line\nend \u00e9\u4e2d\U0001F600'
        self.assertEqual(self.invoke("test_echo", {"text": text, "count": 65535, "extra": [1, 2]}),
                         {"ok": {"text": text, "count": 65535, "note": None}})
        self.assertEqual(self.invoke("test_echo", {"text": "", "count": 0, "note": "n"}),
                         {"ok": {"text": "", "count": 0, "note": "n"}})

    def test_rejections_carry_the_exact_texts(self):
        cases = [
            ("no_such_command", {}, "Command no_such_command not found"),
            ("test_echo", {"count": 1},
             "invalid args `text` for command `test_echo`: command test_echo missing required key text"),
            ("test_echo", {"text": "x", "count": "5"},
             'invalid args `count` for command `test_echo`: invalid type: string "5", expected u16'),
            ("test_echo", {"text": "x", "count": 65536},
             "invalid args `count` for command `test_echo`: invalid value: integer `65536`, expected u16"),
            ("test_echo", {"text": "x", "count": -1},
             "invalid args `count` for command `test_echo`: invalid value: integer `-1`, expected u16"),
            ("test_echo", {"text": 7, "count": 1},
             "invalid args `text` for command `test_echo`: invalid type: integer `7`, expected a string"),
            ("test_echo", [1, 2],
             "invalid args `text` for command `test_echo`: command test_echo missing required key text"),
            ("test_fail", {"reason": "because"}, "Fixture failure: because"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), {"err": text})

    def test_thousand_concurrent_calls_each_answered_once(self):
        result = self.wd.execute_async("""
            const done = arguments[arguments.length - 1];
            const answers = new Array(1000).fill(0);
            let wrong = 0;
            const calls = [];
            for (let i = 0; i < 1000; i++) {
              calls.push(invoke('test_echo', {text: 'call-' + i, count: i % 65536}).then(v => {
                answers[i] += 1;
                if (v.text !== 'call-' + i || v.count !== i) wrong += 1;
              }));
            }
            Promise.all(calls).then(() => setTimeout(() => done({answers, wrong}), 300),
                                    e => done({failed: String(e)}));
        """, timeout=120)
        self.assertNotIn("failed", result)
        self.assertEqual(result["wrong"], 0)
        self.assertEqual(set(result["answers"]), {1})

    def test_events_from_several_threads_arrive_in_order(self):
        threads, per_thread = 6, 400
        self.assertEqual(self.invoke("test_emit_threads", {"threads": threads, "perThread": per_thread}), {"ok": None})
        self.wd.wait_js("window.fixture.seqCount >= %d" % (threads * per_thread), what="all events")
        seq = self.wd.execute("return window.fixture.seq;")
        self.assertEqual(sorted(seq.keys()), sorted(str(t) for t in range(threads)))
        for t, numbers in seq.items():
            self.assertEqual(numbers, list(range(per_thread)), "thread %s" % t)
        time.sleep(0.3)
        self.assertEqual(self.wd.execute("return window.fixture.seqCount;"), threads * per_thread)

    def test_inline_script_and_handler_do_not_run_but_attached_ones_do(self):
        self.wd.click(self.wd.find("#inline-button"))
        self.wd.click(self.wd.find("#script-button"))
        self.wd.wait_js("window.fixture.scriptClicked === true")
        self.assertEqual(self.wd.execute("return [window.inlineClicked === undefined, "
                                         "window.inlineScriptRan === undefined];"), [True, True])

    def test_messages_without_the_bridge_are_refused(self):
        result = self.wd.execute_async("""
            const done = arguments[arguments.length - 1];
            window.webkit.messageHandlers.palisandrix
              .postMessage({cmd: 'test_echo', args: '{"text":"x","count":1}'})
              .then(v => done({ok: v}), e => done({err: String(e && e.message || e)}));
        """)
        self.assertIn("err", result)
        self.assertIn("Message refused", result["err"])

    def test_sub_frames_get_no_bridge_and_their_messages_are_refused(self):
        result = self.wd.execute_async("""
            const done = arguments[arguments.length - 1];
            const frame = document.createElement('iframe');
            frame.src = 'sub-frame';
            frame.onload = () => {
              const w = frame.contentWindow;
              const bridge = typeof w.__PALISANDRIX__;
              w.webkit.messageHandlers.palisandrix
                .postMessage({token: 'guess', cmd: 'test_echo', args: '{"text":"x","count":1}'})
                .then(v => done({bridge, ok: v}), e => done({bridge, err: String(e && e.message || e)}))
                .finally(() => frame.remove());
            };
            document.body.appendChild(frame);
        """)
        self.assertEqual(result["bridge"], "undefined")
        self.assertIn("Message refused", result.get("err", ""))

    def test_navigation_away_and_new_windows_are_refused(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<html><body>elsewhere</body></html>")

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            target = "http://127.0.0.1:%d/" % server.server_address[1]
            self.wd.execute("window.__stay = 'here'; location.href = arguments[0];", target)
            opened = self.wd.execute("return window.open(arguments[0]) === null;", target)
            time.sleep(1.5)
            self.assertEqual(hits, [])
            self.assertTrue(opened)
            self.assertEqual(self.wd.execute("return window.__stay;"), "here")
            self.assertEqual(self.wd.url(), "palisandrix://localhost/index.html")
            self.assertEqual(len(self.rig.windows()), 1)
        finally:
            server.shutdown()
            server.server_close()

    def test_file_drop_reaches_the_page_and_never_navigates(self):
        # WebKitGTK 2.50 withholds the dropped files' contents from pages (no "Files"
        # in dataTransfer), so only the event itself and the navigation are checked.
        path = os.path.join(self.rig.dir, "dropped file.txt")
        with open(path, "w") as f:
            f.write("dropped")
        self.wd.execute("window.fixture.drops = []; window.fixture.letDropsThrough = false;")
        drop = subprocess.run([SEND_DROP, "Palisandrix", path], env=self.rig.env, capture_output=True, text=True)
        self.assertEqual(drop.returncode, 0, drop.stdout + drop.stderr)
        self.wd.wait_js("window.fixture.drops.length === 1", what="drop event")

        # Left to the web view's default, a file drop would open the file: refused.
        self.wd.execute("window.fixture.letDropsThrough = true;")
        drop = subprocess.run([SEND_DROP, "Palisandrix", path], env=self.rig.env, capture_output=True, text=True)
        self.assertEqual(drop.returncode, 0, drop.stdout + drop.stderr)
        self.wd.wait_js("window.fixture.drops.length === 2", what="second drop event")
        time.sleep(1.0)
        self.assertEqual(self.wd.url(), "palisandrix://localhost/index.html")
        self.assertTrue(self.wd.execute("return window.fixture.loaded === true;"))
        self.wd.execute("window.fixture.letDropsThrough = false;")

    def test_zz_close_is_refused_and_reaches_the_page(self):
        self.assertTrue(self.rig.send_close(SEND_CLOSE))
        self.wd.wait_js("window.fixture.closeRequests === 1", what="app-close-request")
        self.assertIsNone(self.wd.execute("return window.fixture.lastClosePayload;"))
        time.sleep(0.5)
        self.assertEqual(len(self.rig.windows()), 1)


# Starts `count` invokes at once, answers of many sizes: unknown commands with names of
# varying length, echoes of varying length (a few of 4 MiB), failures. Each promise's settlements are
# counted on window.__load[tag]; `check` tells whether all have been seen.
START_LOAD = """
const tag = arguments[0], count = arguments[1];
const state = {settled: new Array(count).fill(0), wrong: 0, pending: count};
(window.__load = window.__load || {})[tag] = state;
for (let i = 0; i < count; i++) {
  const size = i % 997 === 1 ? (4 << 20) : (i * 7919) % 30000;
  let call, expect;
  if (i % 3 === 0) {
    const name = 'no_such_' + 'n'.repeat(size % 5000) + i;
    call = invoke(name, {});
    expect = {err: 'Command ' + name + ' not found'};
  } else if (i % 3 === 1) {
    const text = 'echo-' + i + '-' + 'e'.repeat(size);
    call = invoke('test_echo', {text: text, count: i % 65536});
    expect = {ok: text};
  } else {
    call = invoke('test_fail', {reason: 'r'.repeat(size % 3000) + i});
    expect = {err: 'Fixture failure: ' + 'r'.repeat(size % 3000) + i};
  }
  const settle = function (got) {
    state.settled[i] += 1;
    state.pending -= 1;
    if (JSON.stringify(got) !== JSON.stringify(expect)) state.wrong += 1;
  };
  call.then(v => settle({ok: v.text}), e => settle({err: e}));
}
"""

LOAD_RESULT = """
const s = window.__load && window.__load[arguments[0]];
return s ? {pending: s.pending, wrong: s.wrong, counts: Array.from(new Set(s.settled))} : null;
"""


class BridgeUnderLoad(FixtureWindowTest):
    """Many answers, answers after a reload and a late answer: the window stays up and
    every promise settles exactly once."""
    BINARY = FIXTURE

    def setUp(self):
        self.pids = self.rig.instances()
        self.assertEqual(len(self.pids), 1)

    def tearDown(self):
        self.assertEqual(self.rig.instances(), self.pids, "the window process ended")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.rig.env, capture_output=True, text=True, timeout=30)

    def cancel_save_dialog(self):
        dialog = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Save File$").stdout.split(),
                            20, what="save dialog")[0]
        self.xdotool("windowfocus", "--sync", dialog)
        self.xdotool("key", "Escape")

    def run_load(self, tag, count):
        self.wd.execute(START_LOAD, tag, count)
        self.wd.wait_js("window.__load[%s].pending <= 0" % json.dumps(tag), timeout=180,
                        what="every answer of " + tag)
        time.sleep(0.5)  # a second settlement would come in now
        self.assertEqual(self.wd.execute(LOAD_RESULT, tag), {"pending": 0, "wrong": 0, "counts": [1]})

    def test_thousands_of_concurrent_answers_of_varying_sizes(self):
        for round in range(3):
            with self.subTest(round=round):
                self.run_load("round-%d" % round, 2000)

    def test_answers_after_a_reload_reach_no_page(self):
        # A save dialog holds one answer back; thousands more are on their way.
        self.wd.execute("invoke('test_save_dialog', {name: 'x.txt'}); window.__old = true;")
        self.wd.execute(START_LOAD, "before-reload", 3000)
        self.wd.execute("setTimeout(() => location.reload(), 0);")
        self.wd.wait_js("window.__old === undefined && window.fixture && window.fixture.loaded", timeout=60,
                        what="the reloaded page", across_navigation=True)
        self.cancel_save_dialog()  # its answer goes to the page that is gone
        time.sleep(1.0)
        self.run_load("after-reload", 2000)

    def test_an_answer_later_than_ten_seconds(self):
        self.wd.execute("""
            window.__late = [];
            invoke('test_save_dialog', {name: 'late.txt'}).then(v => window.__late.push({ok: v}),
                                                                e => window.__late.push({err: e}));
        """)
        time.sleep(12)
        self.assertEqual(self.wd.execute("return window.__late;"), [])
        self.cancel_save_dialog()
        self.wd.wait_js("window.__late.length > 0", what="the late answer")
        self.run_load("after-late", 1000)
        self.assertEqual(self.wd.execute("return window.__late;"), [{"ok": None}])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
