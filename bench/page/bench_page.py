"""Page benchmark (run by hand, prints figures): start-up from exec to the page ready
(the end of its start-up sequence: lock screen or frame drawn), median of N, for an
unlocked and a locked start; and the whole program's memory by PSS (UI process and
WebKit's processes) right after start-up. Exec to the load event is timed on a plain
launch; the load event to ready is timed in the page under WebDriver.
usage: bench_page.py PALISANDRIX [--runs N]"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import pagerig  # noqa: E402
from bench_gui import children_of, comm, log_time, pss_kib, uss_kib  # noqa: E402
from guirig import Rig, wait_until  # noqa: E402

# From the load event to the end of the start-up sequence, and to the next painted frame.
AFTER_LOAD = """
const done = arguments[0];
requestAnimationFrame(() => {
  const load = performance.timing.loadEventStart;
  done([AppState.startedAt - load, Date.now() - load]);
});
"""


class Run(pagerig.PageTest):
    def runTest(self):
        pass


def exec_to_loaded(test):
    """A launch without WebDriver (whose session handshake would dominate): exec to the
    window's "Page loaded" line, from the program's own log clock."""
    start = time.time()
    p = test.rig.launch()
    line = wait_until(lambda: next((l for l in Rig.log(p).splitlines() if "Page loaded" in l), None), 60)
    ms = (log_time(line) - start) * 1000
    time.sleep(2.0)  # let the web process settle
    mem = [(comm(q), pss_kib(q), uss_kib(q)) for q in [p.pid] + children_of(p.pid)]
    p.terminate()
    p.wait(10)
    return ms, mem


def series(binary, runs, password):
    loaded, after, mems, locked = [], [], [], []
    Run.BINARY = binary
    for _ in range(runs):
        test = Run()
        test.setUp()
        try:
            page = test.start()
            if password:
                page.invoke("set_master_password", {"newPass": password})
                page = test.start()
            after.append(page.js_async(AFTER_LOAD))
            locked.append(page.displayed("lock-screen"))
            test.stop()
            ms, mem = exec_to_loaded(test)
            loaded.append(ms)
            mems.append(mem)
        finally:
            test.tearDown()
    return loaded, after, mems, locked


def report(name, loaded, after):
    ready = [a + max(0.0, b[0]) for a, b in zip(loaded, after)]
    drawn = [a + max(0.0, b[1]) for a, b in zip(loaded, after)]
    print("%s start: exec to page loaded median %.0f ms (min %.0f, max %.0f); load to start-up done median %.1f ms; "
          "exec to ready median %.0f ms, to the first frame after it %.0f ms (%d runs)"
          % (name, statistics.median(loaded), min(loaded), max(loaded), statistics.median(b[0] for b in after),
             statistics.median(ready), statistics.median(drawn), len(loaded)))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 10
    loaded, after, mems, locked = series(sys.argv[1], runs, None)
    assert not any(locked), "an unlocked start showed the lock screen"
    report("unlocked", loaded, after)
    totals = [sum(k for _, k, _ in m) for m in mems]
    private = [sum(u for _, _, u in m) for m in mems]
    print("memory (PSS) 2 s after an unlocked start: median %.1f MiB (last run: %s) (aim <= 200 MiB)"
          % (statistics.median(totals) / 1024, ", ".join("%s %.1f MiB" % (n, k / 1024) for n, k, _ in mems[-1])))
    print("memory (USS, private pages) 2 s after an unlocked start: median %.1f MiB (last run: %s); load %s"
          % (statistics.median(private) / 1024, ", ".join("%s %.1f MiB" % (n, u / 1024) for n, _, u in mems[-1]),
             load()))
    loaded, after, _, locked = series(sys.argv[1], runs, "bench-password")
    assert all(locked), "a locked start did not show the lock screen"
    report("locked", loaded, after)


if __name__ == "__main__":
    main()
