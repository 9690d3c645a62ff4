#!/usr/bin/env python3
"""The serial view in the real window against the real back end, with socat pty pairs
as devices (the program lists them through --serial-devices): connecting, what goes
out for each key with prefix and suffix, output into the widget, loss and return of
the device, switching between devices, renaming, and a poll loop that outlives bad
answers."""
import os
import select
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import PageTest, main, wait_until  # noqa: E402

# Lines of the serial widget (trailing blanks cut), joined by line feeds.
SCREEN = """
const b = AppState.serial.term.buffer.active, out = [];
for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
return out.join('\\n');
"""
# The palette colour of the first cell of the last line holding the text (-1: none).
LINE_COLOUR = """
const b = AppState.serial.term.buffer.active;
for (let i = b.length - 1; i >= 0; i--) {
  const line = b.getLine(i);
  const at = line.translateToString(true).indexOf(arguments[0]);
  if (at < 0) continue;
  const cell = line.getCell(at);
  return cell.isFgPalette() ? cell.getFgColor() : -1;
}
return -1;
"""
RED, GREEN = 1, 2
# The shown name of a row (null while the list is redrawn).
DETAIL = "const d = document.querySelector(arguments[0] + ' .dev-detail'); return d ? d.textContent : null;"
STATUS = "document.getElementById('serial-status-bar').textContent"
LOST = "document.getElementById('serial-terminal').classList.contains('serial-disconnected')"


class Device:
    """One socat pty pair: the program's end is linked into the device folder under the
    instance id, the test holds the other end."""

    def __init__(self, folder, peer_dir, instance_id):
        self.name = instance_id  # also the name the list shows it under
        self.link = os.path.join(folder, instance_id)
        self.peer_link = os.path.join(peer_dir, instance_id + ".peer")
        self.proc = None
        self.fd = None
        self.start()

    def start(self):
        for p in (self.link, self.peer_link):
            if os.path.lexists(p):
                os.remove(p)
        self.proc = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.link, "pty,raw,echo=0,link=" + self.peer_link],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.link) and os.path.exists(self.peer_link), 10, what="socat ptys")
        self.fd = os.open(self.peer_link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.pts = os.path.realpath(self.link)

    def node(self):
        """The device node of the latest start (kept while the pair is down)."""
        return self.pts

    def stop(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def write(self, data):
        os.write(self.fd, data)

    def read_exactly(self, n, timeout=15.0):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < n and time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                got += os.read(self.fd, 4096)
        return got

    def drain(self):
        while select.select([self.fd], [], [], 0.2)[0]:
            os.read(self.fd, 4096)


class SerialViewTest(PageTest):
    def setUp(self):
        super().setUp()
        self.devices = os.path.join(self.rig.dir, "ports")
        self.peers = os.path.join(self.rig.dir, "peers")
        os.mkdir(self.devices)
        os.mkdir(self.peers)
        with open(self.wrapper) as f:
            script = f.read()
        launch = '"$d/palisandrix" "$@" &'
        self.assertIn(launch, script, "the rig's wrapper no longer launches the program as expected")
        script = script.replace(launch, '"$d/palisandrix" --serial-devices "$d/ports" "$@" &')
        with open(self.wrapper, "w") as f:
            f.write(script)
        self.ports = []

    def tearDown(self):
        super().tearDown()
        for d in self.ports:
            d.stop()

    def device(self, instance_id):
        d = Device(self.devices, self.peers, instance_id)
        self.ports.append(d)
        return d

    # -- page helpers --
    def screen(self, page):
        return page.js(SCREEN)

    def wait_screen(self, page, text, timeout=20.0):
        wait_until(lambda: text in self.screen(page), timeout, what=repr(text) + " on the serial widget")

    def row_css(self, page, dev):
        """A selector for the device's row, found by its port name, the link's name (the rows carry no id)."""
        index = page.js("""
            const rows = Array.from(document.querySelectorAll('#serial-list li'));
            return rows.findIndex(li => { const n = li.querySelector('.dev-name'); return n && n.textContent === arguments[0]; });""",
                        dev.name)
        if index < 0:
            return "#serial-list li.no-row-for-" + dev.name
        return "#serial-list li:nth-child(%d)" % (index + 1)

    def wait_rows(self, page, count):
        page.wait("document.querySelectorAll('#serial-list li .dev-name').length >= %d" % count,
                  timeout=30, what="%d device rows" % count)

    def connect(self, page, dev):
        page.click(css=self.row_css(page, dev))
        page.wait(STATUS + " === 'Connected'", timeout=30, what="Connected")
        page.js("AppState.serial.term.focus();")

    def type_keys(self, page, text):
        acts = []
        for k in text:
            acts += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        page.wd.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": acts}]})
        page.wd.cmd("DELETE", "/actions")

    def set_field(self, page, element_id, text):
        page.js("const f = document.getElementById(arguments[0]); f.value = arguments[1];", element_id, text)

    # -- tests --
    def test_connect_send_receive_loss_and_return(self):
        a = self.device("usb-Board_A-if00")
        page = self.start()
        self.wait_rows(page, 1)
        # The friendly name loses its "(<port name>)" ending; the port name is the link's.
        self.assertEqual(page.js(DETAIL, self.row_css(page, a)), "Serial Port")
        self.assertEqual(page.js("return " + STATUS + ";"), "Disconnected")

        # Every text the status bar shows, in order.
        page.js("""
            window.__statuses = [];
            const bar = document.getElementById('serial-status-bar');
            new MutationObserver(() => window.__statuses.push(bar.textContent))
              .observe(bar, {childList: true, characterData: true, subtree: true});""")
        self.connect(page, a)
        statuses = page.js("return window.__statuses;")
        self.assertEqual(statuses[0], "Connecting...", statuses)
        self.assertNotIn("Disconnected", statuses)
        self.assertTrue(page.js("return !!document.querySelector('%s .dev-row.active');" % self.row_css(page, a)))
        self.wait_screen(page, "[Config] Baud: 115200 | Pfx: (none) | Sfx: \\r\\n")

        a.write("h\u00e9llo\r\n".encode("utf-8"))
        self.wait_screen(page, "h\u00e9llo")
        page.screenshot("page-serial-connected.png")

        # The device goes away: pulse and a red status line; a click on it while lost
        # shows the same session again rather than starting a second one.
        sid = page.js("return AppState.serial.activeSessionId;")
        a.stop()
        page.wait(LOST, timeout=30, what="the lost-device look")
        lost_status = page.js("return " + STATUS + ";")
        self.assertIn(lost_status, ("Searching", "Error"))
        self.wait_screen(page, "[STATUS: " + lost_status + "]")
        self.assertEqual(page.js(LINE_COLOUR, "[STATUS: "), RED)
        page.screenshot("page-serial-lost.png")
        page.click(css=self.row_css(page, a))
        self.wait_screen(page, "--- Switched to " + a.name + " ---")
        self.assertEqual(page.js("return AppState.serial.activeSessionId;"), sid)
        self.assertEqual(page.js("return Object.values(Serial.sessions);"), [sid])
        page.wait(LOST, timeout=30, what="the lost-device look after the switch")

        # It comes back: green line, no pulse.
        a.start()
        page.wait(STATUS + " === 'Connected' && !" + LOST, timeout=30, what="Connected again")
        self.wait_screen(page, "[STATUS: Connected]")
        self.assertEqual(page.js(LINE_COLOUR, "[STATUS: Connected]"), GREEN)
        self.assertEqual(page.js("return AppState.serial.activeSessionId;"), sid)
        a.write(b"back\r\n")
        self.wait_screen(page, "back")

        # Bad poll answers (undecodable data, a refused call) do not end the loop.
        page.js("""
            const real = window.invoke;
            let n = 0;
            window.invoke = function (cmd, args) {
              if (cmd === 'poll_serial' && n < 2) {
                n++;
                return n === 1 ? Promise.resolve({data: '%%%', status: 'Connected'}) : Promise.reject('refused');
              }
              return real(cmd, args);
            };
            window.__badPolls = () => n;""")
        page.wait("window.__badPolls() === 2", what="both bad answers taken")
        a.write(b"still polling\r\n")
        self.wait_screen(page, "still polling")

    def test_typed_keys_go_out_as_typed_in_framed_lines(self):
        a = self.device("usb-Board_A-if00")
        page = self.start()
        self.wait_rows(page, 1)
        self.connect(page, a)
        self.wait_screen(page, "[Config] Baud: 115200")

        def sent(expected):
            # Every byte is read in order, so a byte too many shows at the start of the next case.
            self.assertEqual(a.read_exactly(len(expected)), expected)

        def paste(text):
            page.js("AppState.serial.term.paste(arguments[0]);", text)

        # The defaults (no prefix, suffix "\r\n"): keys as typed, Enter gives the suffix,
        # quick typing stays in order.
        self.type_keys(page, "ls\ue007")
        sent(b"ls\r\n")
        self.type_keys(page, "0123456789\ue007\ue007")
        sent(b"0123456789\r\n\r\n")
        # No suffix: Enter's own CR.
        self.set_field(page, "serial-tx-suffix", "")
        self.type_keys(page, "ls\ue007")
        sent(b"ls\r")
        # A prefix starts each line, an empty one too.
        self.set_field(page, "serial-tx-prefix", "\\x02")
        self.set_field(page, "serial-tx-suffix", "\\x03")
        self.type_keys(page, "ab\ue007c\ue007\ue007")
        sent(b"\x02ab\x03\x02c\x03\x02\x03")
        # A paste is one piece: it begins a line, or goes on with a begun one, and ends it.
        paste("p1\np2")
        sent(b"\x02p1\rp2\x03")
        self.type_keys(page, "q")
        sent(b"\x02q")
        paste("r")
        sent(b"r\x03")
        # No prefix and no suffix: exactly what was typed and pasted.
        self.set_field(page, "serial-tx-prefix", "")
        self.set_field(page, "serial-tx-suffix", "")
        self.type_keys(page, "x\ue007y")
        paste("z\n")
        sent(b"x\ry" + b"z\r")

        # A paste of the widget's own paste event (Shift+Insert) is framed as one too.
        self.set_field(page, "serial-tx-suffix", "\\r\\n")
        subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-t", "text/plain;charset=utf-8"],
                         env=self.rig.env, stdin=subprocess.PIPE).communicate(b"uname")
        subprocess.run(["xdotool", "key", "shift+Insert"], env=self.rig.env, check=True, timeout=10)
        sent(b"uname\r\n")
        self.type_keys(page, "w")
        sent(b"w")

    def test_switching_rename_and_restart(self):
        a = self.device("usb-Board_A-if00")
        b = self.device("usb-Board_B-if00")
        page = self.start()
        self.wait_rows(page, 2)
        self.connect(page, a)
        self.connect(page, b)
        self.assertTrue(page.js("return !!document.querySelector('%s .dev-row.connected');" % self.row_css(page, a)))
        self.assertTrue(page.js("return !!document.querySelector('%s .dev-row.active');" % self.row_css(page, b)))

        # A streams all the time; after switching to B nothing of A shows below the switch
        # line. Poll answers are held back a while, so each switch finds one in flight.
        page.js("""
            const real = window.invoke;
            window.invoke = function (cmd, args) {
              const p = real(cmd, args);
              if (cmd !== 'poll_serial') return p;
              return p.then(v => new Promise(r => setTimeout(() => r(v), 150)));
            };""")
        stop = threading.Event()

        def stream():
            n = 0
            while not stop.is_set():
                try:
                    a.write(b"streamA-%06d\r\n" % n)
                except BlockingIOError:
                    pass
                n += 1
                time.sleep(0.002)
        t = threading.Thread(target=stream)
        t.start()
        try:
            page.click(css=self.row_css(page, a))
            self.wait_screen(page, "--- Switched to " + a.name + " ---")
            self.wait_screen(page, "streamA-")
            for _ in range(3):
                page.click(css=self.row_css(page, b))
                line = "--- Switched to " + b.name + " ---"
                self.wait_screen(page, line)
                b.write(b"from-B\r\n")
                self.wait_screen(page, "from-B")
                page.js_async("setTimeout(arguments[0], 300);")
                after = self.screen(page).split(line, 1)[1]
                self.assertNotIn("streamA", after)
                page.click(css=self.row_css(page, a))
                self.wait_screen(page, "--- Switched to " + a.name + " ---")
                self.wait_screen(page, "streamA-")
        finally:
            stop.set()
            t.join()
        page.screenshot("page-serial-switched.png")

        # Rename: a name that looks like markup stays text; an empty answer gives the
        # friendly name back; the saved name survives a restart.
        def rename(name):
            page.click(css=self.row_css(page, a) + " .edit-btn")
            self.assertEqual(page.alert_text(), "Set Friendly Name for " + a.name)
            page.wd.cmd("POST", "/alert/text", {"text": name})
            page.accept_alert()

        rename("<b>Lab</b>")
        wait_until(lambda: page.js(DETAIL, self.row_css(page, a)) == "<b>Lab</b>", 20, what="markup-like name")
        self.assertFalse(page.js("return !!document.querySelector('#serial-list b');"))
        rename("Lab board")
        wait_until(lambda: page.js(DETAIL, self.row_css(page, a)) == "Lab board", 20, what="renamed row")
        page.js("document.getElementById('serial-settings-toggle').click();")
        page.wait("getComputedStyle(document.getElementById('serial-settings-drawer')).display !== 'none'")
        page.screenshot("page-serial-renamed.png")

        page = self.start()
        self.wait_rows(page, 2)
        wait_until(lambda: page.js(DETAIL, self.row_css(page, a)) == "Lab board", 20, what="name after restart")
        self.assertEqual(page.js(DETAIL, self.row_css(page, b)), "Serial Port")

    def test_a_replugged_device_keeps_its_row_and_connects_on_its_new_port(self):
        a = self.device("usb-Board_A-if00")
        page = self.start()
        self.wait_rows(page, 1)
        old = a.node()
        # An empty rename keeps the model name; a name saved with a node in it (as
        # earlier versions did) drops that node.
        def rename(name):
            page.click(css=self.row_css(page, a) + " .edit-btn")
            self.assertEqual(page.alert_text(), "Set Friendly Name for usb-Board_A-if00")
            page.wd.cmd("POST", "/alert/text", {"text": name})
            page.accept_alert()

        rename("")
        wait_until(lambda: "Serial Port" in str(page.invoke("get_app_config")["ok"]), 20, what="empty rename saved")
        wait_until(lambda: page.js(DETAIL, self.row_css(page, a)) == "Serial Port", 20, what="empty rename")
        saved = page.invoke("get_app_config")["ok"]
        self.assertNotIn(old, str(saved))
        rename("Bench probe (%s)" % old)
        wait_until(lambda: page.js(DETAIL, self.row_css(page, a)) == "Bench probe", 20, what="saved name, node dropped")
        rows = "return Array.from(document.querySelectorAll('#serial-list .dev-name')).map(n => n.textContent);"
        self.assertIn("usb-Board_A-if00", page.js(rows))
        self.assertFalse([r for r in page.js(rows) if r.startswith("/dev/pts/")])

        # Replugged on another node (a pty of another pair takes the old number first):
        # the row, drawn before, is still right, and a click opens the new port.
        a.stop()
        holder = self.device("zz-holder")
        a.start()
        self.assertNotEqual(a.node(), old)
        self.assertNotEqual(holder.node(), a.node())
        self.assertIn("usb-Board_A-if00", page.js(rows))
        self.connect(page, a)
        self.wait_screen(page, "Connecting to usb-Board_A-if00...")
        a.write(b"new port\r\n")
        self.wait_screen(page, "new port")
        # A refresh lists it the same way.
        page.click(css="#refresh-btn")
        wait_until(lambda: "zz-holder" in (page.js(rows) or []), 30, what="the refreshed list")
        self.assertIn("usb-Board_A-if00", page.js(rows))
        self.assertFalse([r for r in page.js(rows) if r.startswith("/dev/pts/")])
        self.assertEqual(page.js(DETAIL, self.row_css(page, a)), "Bench probe")

    def test_start_that_never_answers_ends_with_an_error(self):
        a = self.device("usb-Board_A-if00")
        page = self.start()
        self.wait_rows(page, 1)
        page.js("""
            Serial.connectTimeoutMs = 2000;
            const real = window.invoke;
            window.invoke = function (cmd, args) {
              return cmd === 'start_serial_session' ? new Promise(() => {}) : real(cmd, args);
            };""")
        page.click(css=self.row_css(page, a))
        page.wait(STATUS + " === 'Connecting...'")
        self.wait_screen(page, "Error: No answer from the serial port after 2 s", timeout=20)
        page.wait(STATUS + " === 'Disconnected'", what="status after the failed start")
        self.assertFalse(page.js("return Serial.isConnecting;"))


if __name__ == "__main__":
    main()
