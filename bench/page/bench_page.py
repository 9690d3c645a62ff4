"""Page benchmark (run by hand, prints figures): start-up from exec to the page ready
(the end of its start-up sequence: lock screen or frame drawn), median of N, for an
unlocked and a locked start; and the whole program's memory by PSS (UI process and
WebKit's processes) right after start-up, also counted among the program's processes,
the X server and the session bus only (as root), which other programs running the same
libraries on a shared machine do not lower. Exec to the load event is timed on a plain
launch; the load event to ready is timed in the page under WebDriver. A breakdown
follows each figure: milestones of the program's own log on the plain launch, CPU time
of each process at the load (less sensitive to a busy machine than wall clock), and
the page's navigation and paint timing under WebDriver.
usage: bench_page.py PALISANDRIX [--runs N] [--startup-only]
  --startup-only  the unlocked start only (no locked series)"""
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import pagerig  # noqa: E402
from bench_gui import children_of, comm, log_time, own_pss_line, pss_kib, uss_kib  # noqa: E402
from guirig import Rig, wait_until  # noqa: E402

# From the load event to the end of the start-up sequence, and to the next painted frame.
AFTER_LOAD = """
const done = arguments[0];
requestAnimationFrame(() => {
  const load = performance.timing.loadEventStart;
  done([AppState.startedAt - load, Date.now() - load]);
});
"""


# The page's own timing, relative to its navigation start: where the load event goes.
# (WebKit keeps no resource timing for our scheme: the program's log times each asset.)
PAGE_TIMING = """
const t = performance.timing, n = t.navigationStart;
const paint = {};
performance.getEntriesByType('paint').forEach(function (p) { paint[p.name] = p.startTime; });
return {
  dom_interactive: t.domInteractive - n,
  dom_content_loaded_start: t.domContentLoadedEventStart - n,
  dom_content_loaded_end: t.domContentLoadedEventEnd - n,
  load_event: t.loadEventStart - n,
  first_contentful_paint: paint['first-contentful-paint'] === undefined ? -1 : paint['first-contentful-paint'],
  started: AppState.startedAt - n,
  scripts: document.scripts.length
};
"""

# Milestones of the program's log, in order; debug lines of the start-up only.
MILESTONES = ["Starting Palisandrix", "State and commands ready", "Display open", "Activated",
              "Window main created", "First asset asked", "Page committed", "Page loaded"]
STARTUP_LOG = ("info,palisandrix=debug,palisandrix::=info,palisandrix::framework::window=debug,"
               "palisandrix::framework::assets=debug")


def cpu_ms(pid):
    """User + system CPU time of a process, in ms."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def milestones(log, start):
    """Milestone name to ms after exec, for each milestone the log shows."""
    out = {}
    for line in log.splitlines():
        for m in MILESTONES:
            if m in line and m not in out and line.startswith("["):
                out[m] = (log_time(line) - start) * 1000
    return out


def asset_times(log):
    """How many assets were served, and the total and largest time taken to answer one, in ms."""
    spent = [float(x) / 1000 for x in re.findall(r"Served \S+ .*?answered in (\d+) us", log)]
    return len(spent), sum(spent), max(spent) if spent else 0.0


class Run(pagerig.PageTest):
    def runTest(self):
        pass


def exec_to_loaded(test):
    """A launch without WebDriver (whose session handshake would dominate): exec to the
    window's "Page loaded" line, from the program's own log clock."""
    env = dict(test.rig.env, PALISANDRIX_LOG=STARTUP_LOG)
    start = time.time()
    p = test.rig.launch(env=env)
    line = wait_until(lambda: next((l for l in Rig.log(p).splitlines() if "Page loaded" in l), None), 60)
    ms = (log_time(line) - start) * 1000
    cpu = [(comm(q), cpu_ms(q)) for q in [p.pid] + children_of(p.pid)]
    marks = milestones(Rig.log(p), start)
    assets = asset_times(Rig.log(p))
    time.sleep(2.0)  # let the web process settle
    tree = [p.pid] + children_of(p.pid)
    mem = [(comm(q), pss_kib(q), uss_kib(q)) for q in tree]
    own = own_pss_line([(comm(q), q) for q in tree], test.rig.display.proc.pid)
    p.terminate()
    p.wait(10)
    return ms, mem, {"marks": marks, "cpu": cpu, "assets": assets, "own": own}


def series(binary, runs, password):
    loaded, after, mems, locked, pages, plains = [], [], [], [], [], []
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
            pages.append(page.js(PAGE_TIMING))
            test.stop()
            ms, mem, plain = exec_to_loaded(test)
            loaded.append(ms)
            mems.append(mem)
            plains.append(plain)
        finally:
            test.tearDown()
    return loaded, after, mems, locked, {"pages": pages, "plains": plains}


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def report_breakdown(detail):
    plains, pages = detail["plains"], detail["pages"]
    print("  plain launch, ms after exec (medians): " + ", ".join(
        "%s %.0f" % (m, med(p["marks"].get(m) for p in plains)) for m in MILESTONES))
    names = sorted({n for p in plains for n, _ in p["cpu"]})
    print("  CPU time at the load event, ms (medians): " + ", ".join(
        "%s %.0f" % (n, med(sum(c for q, c in p["cpu"] if q == n) for p in plains)) for n in names))
    print("  assets: %d served, answering took %.1f ms in all (largest %.1f ms), medians"
          % (med(p["assets"][0] for p in plains), med(p["assets"][1] for p in plains),
             med(p["assets"][2] for p in plains)))
    keys = ["dom_interactive", "dom_content_loaded_start", "dom_content_loaded_end", "first_contentful_paint",
            "load_event", "started"]
    print("  page under WebDriver, ms after its navigation start (medians): " + ", ".join(
        "%s %.0f" % (k, med(p[k] for p in pages)) for k in keys)
        + "; %d scripts" % pages[-1]["scripts"])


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
    print("load: " + os.popen("uptime").read().strip())
    loaded, after, mems, locked, detail = series(sys.argv[1], runs, None)
    assert not any(locked), "an unlocked start showed the lock screen"
    report("unlocked", loaded, after)
    report_breakdown(detail)
    totals = [sum(k for _, k, _ in m) for m in mems]
    private = [sum(u for _, _, u in m) for m in mems]
    print("memory (PSS) 2 s after an unlocked start: median %.1f MiB (last run: %s) (aim <= 200 MiB)"
          % (statistics.median(totals) / 1024, ", ".join("%s %.1f MiB" % (n, k / 1024) for n, k, _ in mems[-1])))
    print("memory (USS, private pages) 2 s after an unlocked start: median %.1f MiB (last run: %s); load %s"
          % (statistics.median(private) / 1024, ", ".join("%s %.1f MiB" % (n, u / 1024) for n, _, u in mems[-1]),
             load()))
    print("last run, " + detail["plains"][-1]["own"])
    if "--startup-only" in sys.argv:
        print("load: " + os.popen("uptime").read().strip())
        return
    loaded, after, _, locked, detail = series(sys.argv[1], runs, "bench-password")
    assert all(locked), "a locked start did not show the lock screen"
    report("locked", loaded, after)
    report_breakdown(detail)
    print("load: " + os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
