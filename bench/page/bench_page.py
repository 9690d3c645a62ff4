"""Page benchmark (run by hand, prints figures): start-up from exec to the end of the
page's start-up sequence (lock screen or frame drawn), median of N, for an unlocked
and a locked start; and the whole program's memory by PSS (UI process and WebKit's
processes) right after start-up.
usage: bench_page.py PALISANDRIX [--runs N]"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import pagerig  # noqa: E402
from bench_gui import children_of, comm, pss_kib  # noqa: E402

# Milliseconds since the epoch: navigation start, and the moment a frame was painted
# after the start-up sequence had ended.
PAINTED = """
const done = arguments[0];
requestAnimationFrame(() => done([performance.timeOrigin, AppState.startedAt, Date.now()]));
"""


class Run(pagerig.PageTest):
    def runTest(self):
        pass


def one_start(test):
    page = test.start()
    with open(os.path.join(test.rig.dir, "exec-ns")) as f:
        exec_ms = int(f.read()) / 1e6
    origin, started, painted = page.js_async(PAINTED)
    locked = page.displayed("lock-screen")
    return locked, origin - exec_ms, started - exec_ms, painted - exec_ms


def memory(test):
    with open(os.path.join(test.rig.dir, "program.pid")) as f:
        pid = int(f.read())
    time.sleep(2.0)  # let the web process settle
    return [(comm(p), pss_kib(p)) for p in [pid] + children_of(pid)]


def series(binary, runs, password):
    rows, mem = [], None
    for i in range(runs):
        test = Run()
        test.BINARY = binary
        test.setUp()
        try:
            if password:
                page = test.start()
                page.invoke("set_master_password", {"newPass": password})
            rows.append(one_start(test))
            if i == runs - 1:
                mem = memory(test)
        finally:
            test.tearDown()
    return rows, mem


def report(name, rows):
    nav = statistics.median(r[1] for r in rows)
    ready = [r[2] for r in rows]
    drawn = [r[3] for r in rows]
    print("%s start, exec to start-up done: median %.0f ms, min %.0f, max %.0f (%d runs); "
          "first frame after it: median %.0f ms; exec to navigation start: median %.0f ms"
          % (name, statistics.median(ready), min(ready), max(ready), len(rows), statistics.median(drawn), nav))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 10
    rows, mem = series(sys.argv[1], runs, None)
    assert not any(r[0] for r in rows), "an unlocked start showed the lock screen"
    report("unlocked", rows)
    total = sum(k for _, k in mem)
    print("memory (PSS) after an unlocked start: %.1f MiB (%s)"
          % (total / 1024, ", ".join("%s %.1f MiB" % (n, k / 1024) for n, k in mem)))
    rows, _ = series(sys.argv[1], runs, "bench-password")
    assert all(r[0] for r in rows), "a locked start did not show the lock screen"
    report("locked", rows)


if __name__ == "__main__":
    main()
