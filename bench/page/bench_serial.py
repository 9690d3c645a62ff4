"""Serial view benchmark (run by hand, prints figures), with a socat pty pair as the
device: 10 MiB from the peer into the serial widget (from the first byte written to
the widget having parsed the last), and the CPU the program takes while it shows one
connected device that sends nothing (the 20 ms poll), beside the same page with no
session.
The peer writes as fast as the pty takes it, and then again paced at --rate MiB/s
(a pty is far faster than any serial line; past what one poll cycle carries, the back
end's bounded buffer drops output, which the figures show).
usage: bench_serial.py PALISANDRIX [--mib N] [--idle-seconds S] [--rate MIBPS]"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
from bench_gui import children_of, comm  # noqa: E402
from test_page_serial import STATUS, SerialViewTest  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
LINE = b"".join(bytes([0x20 + (i % 95)]) for i in range(78)) + b"\r\n"
END = b"--bench-end--\r\n"

# Resolves once the widget has parsed everything handed to it so far.
FLUSHED = "const done = arguments[0]; AppState.serial.term.write('', () => done(Date.now()));"


class Run(SerialViewTest):
    def runTest(self):
        pass


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def program_pids(test):
    with open(os.path.join(test.rig.dir, "program.pid")) as f:
        pid = int(f.read())
    return [pid] + children_of(pid)


def cpu_share(pids, seconds):
    """Per process, the share of one core used over `seconds`."""
    before = {p: cpu_ticks(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return [(comm(p), 100.0 * (cpu_ticks(p) - before[p]) / TICKS / elapsed) for p in pids]


def show_cpu(name, shares):
    total = sum(s for _, s in shares)
    print("%s: %.1f %% of a core (%s)" % (name, total, ", ".join("%s %.1f %%" % (n, s) for n, s in shares)))


def throughput(test, page, dev, mib, rate=None):
    lines = (mib * 1024 * 1024) // len(LINE)
    payload = LINE * lines
    # Counts what reaches the widget and notes the end marker.
    page.js("""
        window.__bytes = 0; window.__ended = false; window.__tail = '';
        if (window.__counted) return;
        window.__counted = true;
        const t = AppState.serial.term, w = t.write.bind(t), end = arguments[0];
        t.write = function (d, cb) {
          if (d && d.length && typeof d !== 'string') {
            window.__bytes += d.length;
            // The marker may come split over two answers.
            window.__tail = ((window.__tail || '') +
              String.fromCharCode.apply(null, Array.from(d.slice(-end.length)))).slice(-end.length);
            if (window.__tail === end) window.__ended = true;
          }
          return w(d, cb);
        };""", END.decode())
    err = []

    def feed():
        try:
            view = memoryview(payload + END)
            os.set_blocking(dev.fd, True)
            chunk = 65536
            t0 = time.monotonic()
            sent = 0
            while view:
                n = os.write(dev.fd, view[:chunk])
                view = view[n:]
                sent += n
                if rate:
                    ahead = sent / (rate * 1048576.0) - (time.monotonic() - t0)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError as e:
            err.append(e)
    start = time.time() * 1000
    t = threading.Thread(target=feed)
    t.start()
    t.join()
    if err:
        raise err[0]
    total = len(payload) + len(END)
    page.wait("window.__ended", timeout=600, what="the end marker handed to the widget")
    done = page.js_async(FLUSHED, timeout=600)
    seconds = (done - start) / 1000.0
    got = page.js("return window.__bytes;")
    print("throughput (%s): %.1f MiB from the peer into the widget in %.2f s: %.2f MiB/s (widget got %d of %d bytes%s)"
          % ("peer paced at %g MiB/s" % rate if rate else "peer unpaced", total / 1048576.0, seconds,
             total / 1048576.0 / seconds, got, total,
             "" if got == total else "; the back end's buffer overflowed"))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    mib = int(sys.argv[sys.argv.index("--mib") + 1]) if "--mib" in sys.argv else 10
    idle = float(sys.argv[sys.argv.index("--idle-seconds") + 1]) if "--idle-seconds" in sys.argv else 10.0
    rate = float(sys.argv[sys.argv.index("--rate") + 1]) if "--rate" in sys.argv else 2.0
    Run.BINARY = sys.argv[1]
    test = Run()
    test.setUp()
    try:
        dev = test.device("usb-Bench_Board-if00")
        page = test.start()
        test.wait_rows(page, 1)
        time.sleep(2.0)  # let start-up work settle
        show_cpu("idle page, no serial session (%.0f s)" % idle, cpu_share(program_pids(test), idle))
        test.connect(page, dev)
        time.sleep(1.0)
        show_cpu("idle page, one connected quiet device polled every 20 ms (%.0f s)" % idle,
                 cpu_share(program_pids(test), idle))
        # The same page with the poll held back: what is left is not the poll's.
        page.js("window.__shouldPoll = Serial.shouldPoll; Serial.shouldPoll = () => false;")
        show_cpu("the same, poll held back (%.0f s)" % idle, cpu_share(program_pids(test), idle))
        page.js("Serial.shouldPoll = window.__shouldPoll;")
        polls = page.js_async("const done = arguments[0]; const real = window.invoke; let n = 0;"
                              "window.invoke = function (c, a) { if (c === 'poll_serial') n++; return real(c, a); };"
                              "setTimeout(() => { window.invoke = real; done(n); }, 2000);", timeout=30)
        print("polls in 2 s: %d (%.1f a second)" % (polls, polls / 2.0))
        assert page.js("return " + STATUS + ";") == "Connected"
        throughput(test, page, dev, mib)
        page.js("AppState.serial.term.write('\\x1bc');")
        throughput(test, page, dev, mib, rate)
    finally:
        test.tearDown()


if __name__ == "__main__":
    main()
