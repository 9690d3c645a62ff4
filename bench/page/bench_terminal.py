"""Terminal benchmark in the real window (run by hand, prints figures):
  - throughput: `cat` of a 100 MB file over SSH into the widget, against writing the
    same bytes straight into an xterm.js widget of the same size in the same page
    (the widget's own ceiling), and their ratio;
  - echo time of a keystroke typed during that flood (median and worst), from the
    key to the widget having parsed its echo, and how much output was ahead of it;
  - memory (PSS) of the program and of WebKit's processes with the SSH terminal
    open after the flood, also counted among those processes, the X server and the
    session bus only (as root), by mapping.
With --pieces, only the widget's ceiling, written in pieces of 1 MiB, 256 KiB and
64 KiB (each size twice, alternated): throughput, screen drawings, and what one more
drawing costs against the 1 MiB pieces (the trade the page's piece size makes).
usage: bench_terminal.py PALISANDRIX [--mb N] [--pieces]"""
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
from guirig import Rig, WebDriver, wait_until  # noqa: E402
from sshdrig import Sshd  # noqa: E402
from bench_gui import children_of, comm, own_pss_line, pss_kib, uss_kib, webkit_footprint_kib  # noqa: E402

LINE_TEXT = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01234567"  # 70 bytes
END = "FLOOD_END"

# One line of the flood: 8 digits, a space, 70 letters, line feed (80 bytes).
def flood_lines(total_bytes):
    n = total_bytes // 80
    return n


# In-page probes: bytes and time of the SSH run, keystroke echoes, the end marker.
PROBE = r"""
const sid = arguments[0];
const s = AppState.ssh.sessions[sid];
const P = window.__bench = {bytes: 0, first: 0, end: 0, keys: [], echoes: [], keyBytes: [], echoBytes: [],
                            arrivals: [], backlogs: [],
                            events: 0, convertMs: 0,
                            maxQueued: 0, maxUnparsed: 0, starvedMs: 0, starves: 0, starvedSince: 0,
                            heldMs: 0, holds: 0, heldSince: 0, frames: 0};
// Each drawing of the screen costs the page about as much as parsing a few hundred KB.
s.term.onRender(() => { if (P.first && !P.end) P.frames++; });
// The widget is starved while it has nothing to parse and nothing queued for it, and
// held while it has nothing to parse but output waits for it (the page's hand-over).
const realWrite = s.term.write.bind(s.term);
s.term.write = function (data, cb) {
  if (P.heldSince) {
    P.heldMs += performance.now() - P.heldSince;
    P.holds++;
    P.heldSince = 0;
  }
  return realWrite(data, function () {
    if (cb) cb();
    if (!P.first || P.end || s.output.unparsed !== 0) return;
    if (s.output.queue.length === 0) { if (!P.starvedSince) P.starvedSince = performance.now(); }
    else if (!P.heldSince) P.heldSince = performance.now();
  });
};
const real = SshSession.deliver;
SshSession.deliver = function (id, data) {
  const c0 = performance.now();
  if (P.starvedSince) {
    P.starvedMs += c0 - P.starvedSince;
    P.starves++;
    P.starvedSince = 0;
  }
  const bytes = data instanceof Uint8Array ? data : Uint8Array.from(data);
  P.convertMs += performance.now() - c0;
  P.events++;
  P.maxQueued = Math.max(P.maxQueued, s.output.queued);
  P.maxUnparsed = Math.max(P.maxUnparsed, s.output.unparsed);
  if (id === sid) {
    if (!P.first) P.first = performance.now();
    P.bytes += bytes.length;
  }
  const p = real(id, bytes);
  if (id === sid && bytes.indexOf(0x23) >= 0 && p) {
    const n = bytes.filter(b => b === 0x23).length, arrived = P.bytes;
    // What waits in the page ahead of the echo when it arrives (queued and unparsed).
    const now = performance.now(), backlog = s.output.queued + s.output.unparsed;
    for (let i = 0; i < n; i++) { P.arrivals.push(now); P.backlogs.push(backlog); }
    // An empty write's callback runs once the widget has parsed everything before it.
    p.then(() => s.term.write('', () => {
      const t = performance.now();
      for (let i = 0; i < n; i++) { P.echoes.push(t); P.echoBytes.push(arrived); }
    }));
  }
  return p;
};
s.term.onWriteParsed(() => {
  if (P.end) return;
  const b = s.term.buffer.active;
  for (let y = Math.max(0, b.cursorY - 2); y <= b.cursorY; y++) {
    const line = b.getLine(b.baseY + y);
    if (line && line.translateToString(true).startsWith('FLOOD_END')) { P.end = performance.now(); return; }
  }
});
"""

# Sends one '#' every 250 ms while the flood runs (the shell takes them as a comment).
KEYS = r"""
const s = AppState.ssh.sessions[arguments[0]];
const P = window.__bench;
P.timer = setInterval(() => {
  if (P.end) { clearInterval(P.timer); return; }
  P.keys.push(performance.now());
  P.keyBytes.push(P.bytes);
  s.term.input('#', true);
}, 250);
"""

# The widget's ceiling: the same bytes written straight into a fresh widget of the same size.
CEILING = r"""
const done = arguments[arguments.length - 1];
const lines = arguments[0], text = arguments[1], perChunk = arguments[2];
const box = document.getElementById('ssh-terminals-container');
Object.values(AppState.ssh.sessions).forEach(s => s.container.classList.remove('active'));
const el = document.createElement('div');
el.className = 'terminal-instance active';
box.appendChild(el);
const term = new Terminal({fontFamily: 'Consolas, monospace', fontSize: 14, drawBoldTextInBrightColors: true,
                           allowProposedApi: true});
const fit = new FitAddon.FitAddon();
term.loadAddon(fit);
term.open(el);
fit.fit();
let frames = 0;
term.onRender(() => { frames++; });
const enc = new TextEncoder();
let i = 0, inFlight = 0;
const t0 = performance.now();
function chunk() {
  let s = '';
  const stop = Math.min(lines, i + perChunk);
  for (; i < stop; i++) s += String(i).padStart(8, '0') + ' ' + text + '\r\n';
  if (i >= lines) s += 'FLOOD_END\r\n';
  return enc.encode(s);
}
function pump() {
  while (inFlight < 4 && i < lines) {
    const c = chunk();
    inFlight++;
    term.write(c, () => {
      inFlight--;
      if (i >= lines && inFlight === 0) {
        const ms = performance.now() - t0;
        term.dispose();
        el.remove();
        done([ms, frames]);
      } else pump();
    });
  }
}
pump();
"""


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def cpu_by_process(root):
    """CPU seconds of every process below `root`, by name (the driver left out)."""
    out = {}
    for p in children_of(root):
        name = comm(p)
        if name != "WebKitWebDriver":
            out[name] = out.get(name, 0.0) + cpu_seconds(p)
    return out


def cpu_delta(before, after):
    return ", ".join("%s %.1f s" % (n, after[n] - before.get(n, 0.0)) for n in sorted(after))


def open_ssh_view(rig):
    """The driven page, started up, with the SSH view shown."""
    wd = WebDriver(rig)
    wd.wait_js("window.AppState && window.AppState.started === true", timeout=60, what="page start-up")
    wd.execute("document.querySelector('.tab[data-target=\"view-ssh\"]').click();")
    return wd


PIECE_LINES = {"1 MiB": 13107, "256 KiB": 3277, "64 KiB": 819}  # lines of 80 bytes


def ceiling_by_piece(binary, mb):
    """The ceiling alone at each piece size, twice over, alternated."""
    lines = mb * 1000 * 1000 // 80
    rig = Rig(binary)
    wd = None
    try:
        wd = open_ssh_view(rig)
        time.sleep(1.0)
        runs = {name: [] for name in PIECE_LINES}
        for _ in range(2):
            for name, per in PIECE_LINES.items():
                runs[name].append(wd.execute_async(CEILING, lines, LINE_TEXT, per, timeout=900))
    finally:
        if wd:
            wd.close()
        rig.close()
    base_ms = statistics.median(ms for ms, _ in runs["1 MiB"])
    base_frames = statistics.median(f for _, f in runs["1 MiB"])
    for name, results in runs.items():
        ms = statistics.median(m for m, _ in results)
        frames = statistics.median(f for _, f in results)
        extra = "" if frames <= base_frames else ", %.1f ms a drawing more than with 1 MiB pieces" % (
            (ms - base_ms) / (frames - base_frames))
        print("pieces of %s: %.1f MB/s, %d screen drawings for %d MB (runs: %s)%s" % (
            name, mb * 1e3 / ms, frames, mb, ", ".join("%.0f ms/%d" % tuple(r) for r in results), extra))
    print("load: %s" % open("/proc/loadavg").read().strip())


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    binary = args[0]
    mb = int(args[args.index("--mb") + 1]) if "--mb" in args else 100
    if "--pieces" in args:
        ceiling_by_piece(binary, mb)
        return 0
    total = mb * 1000 * 1000
    lines = total // 80
    sshd = Sshd()
    folder = tempfile.mkdtemp(prefix="palbench-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "flood.txt")
    with open(path, "w") as f:
        for i in range(lines):
            f.write("%08d %s\n" % (i, LINE_TEXT))
        f.write(END + "\n")
    os.chmod(path, 0o644)
    rig = Rig(binary)
    rig.env["SHELL"] = "/bin/sh"
    wd = None
    try:
        wd = open_ssh_view(rig)
        wd.execute("SshSession.create('bench', 'quick_connect', arguments[0]);",
                   {"host": "127.0.0.1", "user": Sshd.USER, "pass": Sshd.PASSWORD, "port": sshd.port})
        sid = wd.execute("return AppState.ssh.activeSessionId;")
        wd.wait_js("AppState.ssh.sessions[%r].size.ready" % sid, timeout=30, what="the SSH shell")
        time.sleep(1.0)
        dims = wd.execute("const s = AppState.ssh.sessions[arguments[0]]; return [s.term.cols, s.term.rows];", sid)
        wd.execute(PROBE, sid)
        cpu0 = cpu_by_process(wd.proc.pid)
        wd.execute("AppState.ssh.sessions[arguments[0]].term.input('cat %s\\r', true);" % path, sid)
        wd.execute(KEYS, sid)
        wait_until(lambda: wd.execute("return window.__bench.end > 0;"), timeout=900, step=0.5, what="the flood")
        b = wd.execute("return window.__bench;")
        cpu1 = cpu_by_process(wd.proc.pid)
        ssh_ms = b["end"] - b["first"]
        echoes = [e - k for k, e in zip(b["keys"], b["echoes"])]
        time.sleep(2.0)
        prog = rig.procs[0].pid if rig.procs else None
        # The program is started by WebKitWebDriver; find it below the driver.
        tree = children_of(wd.proc.pid)
        parts = [(comm(p), pss_kib(p), uss_kib(p)) for p in tree if comm(p) != "WebKitWebDriver"]
        own = own_pss_line([(comm(p), p) for p in tree if comm(p) != "WebKitWebDriver"], rig.display.proc.pid,
                           exclude=[wd.proc.pid])
        # WebKit's memory monitor polls every 2 s: a release it starts may come after the
        # first reading, and a later one shows what stays.
        time.sleep(3.0)
        own_later = own_pss_line([(comm(p), p) for p in tree if comm(p) != "WebKitWebDriver"],
                                 rig.display.proc.pid, exclude=[wd.proc.pid])
        footprints = ["%.1f MB" % (webkit_footprint_kib(p) / 1024) for p in tree if comm(p) == "WebKitWebProces"]
        cpu2 = cpu_by_process(wd.proc.pid)
        ceiling_ms, ceiling_frames = wd.execute_async(CEILING, lines, LINE_TEXT, PIECE_LINES["1 MiB"], timeout=900)
        cpu3 = cpu_by_process(wd.proc.pid)

        print("terminal %dx%d, %d MB of `cat` output (%.1f MB reached the widget)" % (
            dims[0], dims[1], mb, b["bytes"] / 1e6))
        print("page side: %d events, %.0f ms converting to bytes, at most %.1f MB queued in the page and %.1f MB "
              "unparsed in the widget" % (b["events"], b["convertMs"], b["maxQueued"] / 1e6, b["maxUnparsed"] / 1e6))
        # CPU time does not depend on the machine's load as wall-clock figures do.
        print("CPU time over SSH: %s" % cpu_delta(cpu0, cpu1))
        print("CPU time, ceiling: %s" % cpu_delta(cpu2, cpu3))
        print("screen drawn %d times over SSH, %d times for the ceiling" % (b["frames"], ceiling_frames))
        print("widget starved (nothing to parse, nothing queued) %.0f ms of the run, %d times" % (
            b["starvedMs"], b["starves"]))
        print("widget held (nothing to parse, output queued for it) %.0f ms of the run, %d times" % (
            b["heldMs"], b["holds"]))
        print("throughput over SSH into the widget: %.1f MB/s (%.0f ms)" % (b["bytes"] / 1e3 / ssh_ms, ssh_ms))
        print("widget ceiling, same bytes written straight in: %.1f MB/s (%.0f ms)" % (
            b["bytes"] / 1e3 / ceiling_ms, ceiling_ms))
        print("ratio: %.2f (aim >= 0.8)" % (ceiling_ms / ssh_ms))
        print("load: %s" % open("/proc/loadavg").read().strip())
        if echoes:
            print("keystroke echo during the flood: median %.0f ms, worst %.0f ms (%d keys, %d echoes seen)" % (
                statistics.median(echoes), max(echoes), len(b["keys"]), len(b["echoes"])))
            # Output is one ordered stream: what arrived between a key and its echo was
            # ahead of the echo in some buffer (SSH window, inbox, events in flight, page).
            ahead = [e - k for k, e in zip(b["keyBytes"], b["echoBytes"])]
            print("output that arrived between a key and its echo: median %.2f MB, worst %.2f MB" % (
                statistics.median(ahead) / 1e6, max(ahead) / 1e6))
            # Each echo in two parts: until its event reached the page, then inside the page
            # behind the output queued and unparsed there.
            to_page = [a - k for k, a in zip(b["keys"], b["arrivals"])]
            print("echo until its event reached the page: median %.0f ms, worst %.0f ms; "
                  "then in the page: median %.0f ms, worst %.0f ms, behind median %.2f MB, worst %.2f MB" % (
                      statistics.median(to_page), max(to_page),
                      statistics.median(e - t for e, t in zip(echoes, to_page)),
                      max(e - t for e, t in zip(echoes, to_page)),
                      statistics.median(b["backlogs"]) / 1e6, max(b["backlogs"]) / 1e6))
            print("each echo (ms to the page + ms in it / MB ahead / MB in the page): " + " ".join(
                "%.0f+%.0f/%.2f/%.2f" % (t, e - t, a / 1e6, q / 1e6)
                for e, t, a, q in zip(echoes, to_page, ahead, b["backlogs"])))
        else:
            print("keystroke echo during the flood: no echo seen (%d keys)" % len(b["keys"]))
        total_kib = sum(k for _, k, _ in parts)
        print("memory (PSS) after the flood, one SSH terminal open: %.1f MiB (%s) (aim <= 250 MiB)" % (
            total_kib / 1024, ", ".join("%s %.1f MiB" % (n, k / 1024) for n, k, _ in parts)))
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print("memory (USS, private pages) after the flood: %.1f MiB (%s); load %s" % (
            sum(u for _, _, u in parts) / 1024, ", ".join("%s %.1f MiB" % (n, u / 1024) for n, _, u in parts), load))
        print(own)
        print("5 s after the flood: " + own_later)
        print("5 s after the flood, the web process as WebKit's memory monitor counts it (dirty anonymous "
              "memory; its thresholds apply to this): %s" % ", ".join(footprints))
    finally:
        if wd:
            wd.close()
        rig.close()
        sshd.close()
        os.remove(path)
        os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
