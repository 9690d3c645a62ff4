"""Window benchmarks (run by hand, prints figures):
  start-up from exec to the page's load, and the whole program's memory by PSS
  (the UI process and WebKit's processes); the bridge's invoke latency and calls
  per second; event delivery in events/s and MB/s for 64 KiB terminal output.
usage: bench_gui.py PALISANDRIX PALISANDRIX_GUI_FIXTURE [--runs N]"""
import array
import collections
import datetime
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "gui"))
from guirig import Rig, WebDriver, children_of, comm, wait_until  # noqa: E402


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def uss_kib(pid):
    """Pages of `pid` alone (Private_Clean + Private_Dirty): unlike PSS, not lowered
    when other programs on the machine share the same libraries."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def webkit_footprint_kib(pid):
    """A web process's memory as WebKit's memory monitor counts it (its pressure levels
    apply to this): the dirty pages of anonymous mappings, the heap and the stacks."""
    total, anonymous = 0, False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                    anonymous = len(fields) == 5 or fields[5] == "[heap]" or fields[5].startswith("[stack")
                elif anonymous and fields[0] == "Private_Dirty:":
                    total += int(fields[1])
    except OSError:
        pass
    return total


def webkit_poll_read(pid, reads=5):
    """What each poll of WebKit's memory monitor costs the web process's main thread
    before it can compare the footprint to its levels: the process's mappings, and the
    median ms to read its /proc smaps in 1 KiB reads, as the monitor does."""
    times = []
    for _ in range(reads):
        t = time.perf_counter()
        try:
            with open("/proc/%d/smaps" % pid, "rb", buffering=0) as f:
                while f.read(1024):
                    pass
        except OSError:
            return 0, 0.0
        times.append((time.perf_counter() - t) * 1000)
    try:
        with open("/proc/%d/maps" % pid) as f:
            mappings = sum(1 for _ in f)
    except OSError:
        mappings = 0
    return mappings, statistics.median(times)


def _present_pages(pid):
    """(mapping name, page frame) of every page of `pid` in memory."""
    maps, out = [], []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                maps.append([lo, hi, head[5].strip() if len(head) > 5 else "[anon]", 0])
            elif head[0] == "Rss:" and maps:
                maps[-1][3] = int(head[1])
    with open("/proc/%d/pagemap" % pid, "rb") as pm:
        for lo, hi, name, rss in maps:
            page, end = lo >> 12, hi >> 12
            while rss and page < end:
                n = min(end - page, 1 << 16)
                pm.seek(page * 8)
                buf = pm.read(n * 8)
                if buf.count(0) != len(buf):
                    out.extend((name, v & ((1 << 55) - 1)) for v in array.array("Q", buf) if v >> 63)
                page += n
    return out


def own_pss_kib(pids, sharers):
    """PSS of each of `pids` with a page's cost split only among `pids` and `sharers`
    (the X server, the session bus): what PSS reads on a machine where no other program
    maps the same libraries. Needs root (page frames); None otherwise. Returns
    {pid: (KiB, Counter of KiB by mapping)}."""
    if os.geteuid() != 0:
        return None
    pages = {}
    for pid in list(pids) + list(sharers):
        try:
            pages[pid] = _present_pages(pid)
        except OSError:
            pages[pid] = []
    users = collections.Counter(frame for p in pages.values() for _, frame in p)
    out = {}
    for pid in pids:
        by_map = collections.Counter()
        for name, frame in pages[pid]:
            by_map[name] += 4.0 / users[frame]
        out[pid] = (sum(by_map.values()), by_map)
    return out


def session_sharers(xvfb_pid, exclude):
    """Processes beside the program that map its libraries on a quiet machine: this
    bench's Xvfb and what runs under its dbus-run-session (bus, accessibility bus)."""
    return [xvfb_pid] + [p for p in children_of(os.getppid()) if p not in exclude and p != os.getpid()]


def own_pss_line(named_pids, xvfb_pid, exclude=()):
    """One line: the own-PSS total, each process, and its largest mappings."""
    pids = [pid for _, pid in named_pids]
    res = own_pss_kib(pids, session_sharers(xvfb_pid, set(pids) | set(exclude)))
    if res is None:
        return "memory (PSS among the program's processes, X and the session bus only): needs root"
    parts = []
    for name, pid in named_pids:
        kib, by_map = res[pid]
        top = ", ".join("%s %.1f" % (m.rsplit("/", 1)[-1], k / 1024) for m, k in by_map.most_common(4))
        parts.append("%s %.1f MiB (%s)" % (name, kib / 1024, top))
    return ("memory (PSS among the program's processes, X and the session bus only; does not depend on other "
            "programs): %.1f MiB: %s" % (sum(res[p][0] for p in pids) / 1024, "; ".join(parts)))


def log_time(line):
    stamp = line[1:line.index(" ")].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def bench_startup(binary, runs):
    times, memory = [], []
    for _ in range(runs):
        rig = Rig(binary)
        try:
            start = time.time()
            p = rig.launch()
            line = wait_until(lambda: next((l for l in Rig.log(p).splitlines() if "Page loaded" in l), None), 60)
            times.append((log_time(line) - start) * 1000)
            time.sleep(2.0)  # let the web process settle
            parts = [(comm(pid), pss_kib(pid)) for pid in [p.pid] + children_of(p.pid)]
            memory.append(parts)
        finally:
            rig.close()
    print("start-up, exec to page loaded: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)"
          % (statistics.median(times), min(times), max(times), runs))
    last = memory[-1]
    total = [sum(k for _, k in parts) for parts in memory]
    print("memory (PSS), whole program: median %.1f MiB (%s)"
          % (statistics.median(total) / 1024, ", ".join("%s %.1f MiB" % (n, k / 1024) for n, k in last)))


LATENCY = """
const done = arguments[arguments.length - 1];
(async () => {
  const n = arguments[0];
  const times = [];
  for (let i = 0; i < 50; i++) await invoke('test_echo', {text: 'warm', count: 1});
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await invoke('test_echo', {text: 'x', count: i % 1000});
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  done({mean: (performance.now() - start) / n, median: times[Math.floor(n / 2)], p99: times[Math.floor(n * 0.99)]});
})();
"""

THROUGHPUT = """
const done = arguments[arguments.length - 1];
(async () => {
  const total = arguments[0], window_ = arguments[1];
  let sent = 0, answered = 0;
  const t = performance.now();
  await new Promise(resolve => {
    function next() {
      if (sent >= total) return;
      sent += 1;
      invoke('test_echo', {text: 'x', count: 1}).then(() => {
        answered += 1;
        if (answered === total) resolve(); else next();
      });
    }
    for (let i = 0; i < window_; i++) next();
  });
  done({ms: performance.now() - t});
})();
"""

EVENTS = """
const done = arguments[arguments.length - 1];
(async () => {
  const cmd = arguments[0], args = arguments[1], expect = arguments[2], key = arguments[3];
  const before = key === 'terminal' ? window.fixture.terminal.events : window.fixture.seqCount;
  const bytesBefore = window.fixture.terminal.bytes;
  const t = performance.now();
  await invoke(cmd, args);
  await new Promise(resolve => {
    (function check() {
      const now = key === 'terminal' ? window.fixture.terminal.events : window.fixture.seqCount;
      if (now - before >= expect) resolve(); else setTimeout(check, 1);
    })();
  });
  done({ms: performance.now() - t, bytes: window.fixture.terminal.bytes - bytesBefore});
})();
"""


def bench_bridge(fixture):
    rig = Rig(fixture)
    wd = None
    try:
        wd = WebDriver(rig)
        wd.wait_js("window.fixture && window.fixture.loaded")
        lat = wd.execute_async(LATENCY, 2000, timeout=300)
        # The page's clock is coarse (about 1 ms), so the mean is given as well.
        print("invoke round trip (sequential, 2000 calls): median %.3f ms, p99 %.3f ms, mean %.3f ms"
              % (lat["median"], lat["p99"], lat["mean"]))
        total = 20000
        thr = wd.execute_async(THROUGHPUT, total, 256, timeout=300)
        print("invoke throughput (256 in flight): %.0f calls/s" % (total / thr["ms"] * 1000))

        n = 20000
        ev = wd.execute_async(EVENTS, "test_emit_threads", {"threads": 1, "perThread": n}, n, "seq", timeout=300)
        print("small events: %.0f events/s" % (n / ev["ms"] * 1000))
        count, size = 300, 64 * 1024
        ev = wd.execute_async(EVENTS, "test_emit_terminal", {"count": count, "size": size}, count, "terminal",
                              timeout=300)
        secs = ev["ms"] / 1000
        print("terminal output, 64 KiB events: %.0f events/s, %.1f MB/s of terminal bytes"
              % (count / secs, ev["bytes"] / secs / 1e6))
    finally:
        if wd:
            wd.close()
        rig.close()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
    bench_startup(sys.argv[1], runs)
    bench_bridge(sys.argv[2])


if __name__ == "__main__":
    main()
