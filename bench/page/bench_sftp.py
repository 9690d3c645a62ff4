"""SFTP browser benchmark in the real window (run by hand, prints figures):
  - a drop-upload of one large file through the page's upload queue (the framework's
    "files-dropped" path: sftp_upload_path, streamed by the back end) against OpenSSH's
    `sftp` put of the same file to the same server in the same run, with their
    throughput ratio (aim >= 0.9) and the program's peak resident memory during the
    upload (aim: it does not grow with the file's size);
  - a folder of 10,000 entries listed in a panel, LOCAL and remote: from Go to the rows
    in the document, and to the end of the first frame drawn with them (aim <= 1.0 s);
    then the list scrolled to its end and back, a page a frame and in one jump: the time
    from frame to frame (aim <= 50 ms a frame), with the main thread's part of each
    frame split up (moving the drawn window, style and layout, painting) and the web
    process's CPU time per page step, which the machine's load moves far less.
usage: bench_sftp.py PALISANDRIX [--mib N] [--runs N]   (root: the test account logs in
by password; --mib 0 leaves the upload out)"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
from guirig import Rig, WebDriver, wait_until  # noqa: E402
from sshdrig import Sshd  # noqa: E402
from bench_gui import children_of, comm, webkit_footprint_kib, webkit_poll_read  # noqa: E402
from bench_serial import TICKS, cpu_ticks  # noqa: E402


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def openssh_put(sshd, local, remote):
    # Commands on standard input, not -b: a batch file turns password logins off.
    env = dict(os.environ, SSHPASS=Sshd.PASSWORD)
    t0 = time.monotonic()
    subprocess.run(["sshpass", "-e", "sftp", "-q", "-P", str(sshd.port), "-o", "PubkeyAuthentication=no",
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "%s@127.0.0.1" % Sshd.USER], input="put %s %s\n" % (local, remote), text=True,
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


ENTRIES = 10000

# Clicks Go and answers [ms to the rows in the document, ms to the end of the next
# frame]. A rendering update runs style, layout and paint after its animation-frame
# callbacks, so a task queued from that callback runs once the frame is drawn.
LIST_AND_DRAW = """
const [rows, done] = arguments;
const panel = SftpTabManager.getActive().panel;
const list = panel.querySelector('.sftp-list');
const t0 = performance.now();
const seen = new MutationObserver(() => {
  if (list.childElementCount < rows) return;
  seen.disconnect();
  const built = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => done([built, performance.now() - t0]), 0));
});
seen.observe(list, {childList: true});
panel.querySelector('.sftp-go-btn').click();
"""

# Scrolls the list to its end and back, a page per frame: each animation-frame callback
# notes the time since the previous one (the frame as the user sees it), forces the
# frame's style and layout there (they would run right after it anyway) and a task
# queued from it notes the rest of the main thread's frame (painting it); the next page
# is set from that task, so its scroll event, the drawn window's move, style, layout
# and paint all fall in the next frame. Then a jump each way. With `still`, only 100
# page steps with the drawn window held still instead (the cost of scrolling itself).
# Answers the figures as an object.
SCROLL = """
const [still, done] = arguments;
const list = SftpUI.getActiveList();
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
function steps(tops) {
  const frames = [], layout = [], paint = [];
  return new Promise(resolve => {
    let prev = 0, k = 0;
    const step = ts => {
      if (prev) frames.push(ts - prev);
      prev = ts;
      const t = performance.now();
      void list.offsetHeight;
      const laid = performance.now();
      layout.push(laid - t);
      setTimeout(() => {
        paint.push(performance.now() - laid);
        if (k === tops.length) return resolve({frames, layout, paint});
        list.scrollTop = tops[k++];
        requestAnimationFrame(step);
      }, 0);
    };
    requestAnimationFrame(step);
  });
}
async function jump(top) {
  const t = performance.now();
  list.scrollTop = top;
  await frame();
  return performance.now() - t;
}
(async () => {
  try {
  await frame();
  const end = list.scrollHeight - list.clientHeight, page = list.clientHeight;
  const tops = [];
  for (let top = page; top < end + page; top += page) tops.push(Math.min(top, end));
  for (let top = end - page; top > -page; top -= page) tops.push(Math.max(top, 0));
  const draw = SftpRender.drawNear, handler = [];
  if (still) {
    // The floor: page steps with the drawn window held still, so that only empty
    // boxes scroll into view and no row changes.
    SftpRender.drawNear = () => {};
    const r = await steps(tops.slice(0, 100));
    SftpRender.drawNear = draw;
    list.scrollTop = 0;
    draw(list);
    return done(Object.assign(r, {pages: r.frames.length}));
  }
  SftpRender.drawNear = function (l) {
    const t = performance.now();
    draw.call(this, l);
    handler.push(performance.now() - t);
  };
  const r = await steps(tops);
  const down = await jump(end);
  const up = await jump(0);
  SftpRender.drawNear = draw;
  done(Object.assign(r, {pages: tops.length, handler, down, up}));
  } catch (e) { done(String(e && e.stack || e)); }
})();
"""


# A click's and an arrow key's selection work on the long listing (script time only).
SELECT = r"""
const list = SftpUI.getActiveList();
const rows = Array.from(list.querySelectorAll('li.sftp-entry')).slice(0, 20);
const clicks = [], keys = [];
for (const li of rows) {
  const t0 = performance.now();
  SftpUI.setSelection(li.dataset.path);
  SftpUI.setFocusVisuals(li);
  clicks.push(performance.now() - t0);
}
for (let i = 0; i < 20; i++) {
  const t0 = performance.now();
  SftpUI.moveFocus(1);
  keys.push(performance.now() - t0);
}
SftpUI.clearSelection();
return [clicks, keys];
"""


def spread(values):
    """Median, 95th percentile and longest of a list of milliseconds."""
    s = sorted(values) or [0]
    return "median %.0f, p95 %.0f, longest %.0f ms" % (s[len(s) // 2], s[int(len(s) * 0.95)], s[-1])


def longest_frames(r, n=3):
    """The `n` longest frames with their own parts: frame i holds the style and layout
    forced at its start, the painting after it and the drawn window's move."""
    order = sorted(range(len(r["frames"])), key=lambda i: -r["frames"][i])[:n]
    handler = r.get("handler", [])
    return "; ".join("step %d: %.0f ms (style and layout %.0f, painting %.0f, moving %.0f)"
                     % (i, r["frames"][i], r["layout"][i], r["paint"][i], handler[i] if i < len(handler) else 0)
                     for i in order)


def web_process_ticks(wd):
    """CPU ticks so far of the program's web processes (painting runs on their threads)."""
    return sum(cpu_ticks(p) for p in children_of(wd.proc.pid) if comm(p).startswith("WebKitWebProc"))


def web_footprint_line(wd):
    """The web processes' memory as WebKit's memory monitor counts it, and what reading
    it costs each poll of the monitor (every 2 s, on the main thread, in the middle of
    whatever frame is being drawn)."""
    pids = [p for p in children_of(wd.proc.pid) if comm(p).startswith("WebKitWebProc")]
    return "%.1f MiB; the monitor's read of it: %s" % (sum(webkit_footprint_kib(p) for p in pids) / 1024, ", ".join(
        "%d mappings, %.1f ms" % webkit_poll_read(p) for p in pids))


def upload(wd, big, mib, openssh_s):
    """A drop-upload of `big` through the page's queue; prints it against OpenSSH's put."""
    program = [p for p in children_of(wd.proc.pid) if comm(p) == "palisandrix"]
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            for p in program:
                peak[0] = max(peak[0], rss_kib(p))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    rect = wd.execute("const r = SftpUI.getActiveList().getBoundingClientRect();"
                      "return [r.left + r.width / 2, r.top + r.height / 2];")
    t0 = time.monotonic()
    wd.execute("SftpDrag.onFilesDropped({x: arguments[0], y: arguments[1], files: [arguments[2]]});",
               rect[0], rect[1], {"localPath": big, "name": "page.bin", "uploadRelPath": ""})
    wait_until(lambda: wd.execute("return document.getElementById('progress-title').textContent;")
               == "Upload Complete", timeout=1800, step=0.05, what="the upload")
    ours_s = time.monotonic() - t0
    done.set()
    sampler.join()
    size_mb = mib * 1048576 / 1e6
    print("upload of %d MiB: page drop %.2f s (%.0f MB/s), OpenSSH sftp put %.2f s (%.0f MB/s), ratio %.2f (aim >= 0.9)"
          % (mib, ours_s, size_mb / ours_s, openssh_s, size_mb / openssh_s, openssh_s / ours_s))
    print("program peak resident memory during the upload: %.1f MiB" % (peak[0] / 1024))


def make_entries(folder):
    os.makedirs(folder)
    for i in range(ENTRIES):
        open(os.path.join(folder, "entry-%05d.txt" % i), "w").close()


def measure_listing(wd, label, folder, runs):
    """Lists `folder` in the active panel `runs` times, then scrolls it; prints the figures."""
    wd.cmd("POST", "/timeouts", {"script": 300000})
    wd.execute("SftpTabManager.getActive().panel.querySelector('.sftp-path-input').value = arguments[0];", folder)
    figures = [wd.execute_async(LIST_AND_DRAW, ENTRIES + 1, timeout=300) for _ in range(runs)]
    built = sorted(f[0] for f in figures)
    drawn = sorted(f[1] for f in figures)
    print("listing 10,000 entries (%s), Go to rows in the document: median %.0f ms; to the first frame with them: "
          "median %.0f ms (min %.0f, max %.0f, %d runs; aim <= 1000 ms; %s)"
          % (label, built[len(built) // 2], drawn[len(drawn) // 2], drawn[0], drawn[-1], runs, load()), flush=True)
    print("  web process footprint with the listing shown: " + web_footprint_line(wd), flush=True)
    clicks, keys = wd.execute(SELECT)
    print("  selection on it: a click's %s, an arrow key's %s" % (spread(clicks), spread(keys)), flush=True)
    for still in (False, True):
        ticks = web_process_ticks(wd)
        r = wd.execute_async(SCROLL, still, timeout=300)
        ticks = web_process_ticks(wd) - ticks
        if isinstance(r, str):
            raise RuntimeError(r)
        cpu = "web process CPU %.0f ms a page step, all threads" % (1000.0 * ticks / TICKS / r["pages"])
        if still:
            print("  the first %d page steps again with the drawn window held still: frame to frame %s; style and "
                  "layout %s; painting %s; %s" % (r["pages"], spread(r["frames"]), spread(r["layout"]),
                                                  spread(r["paint"]), cpu), flush=True)
            continue
        print("scrolling it (%s), %d page steps, one a frame: frame to frame %s (aim <= 50 ms a frame); a jump to "
              "the end %.0f ms, back %.0f ms" % (label, r["pages"], spread(r["frames"]), r["down"], r["up"]))
        print("  main thread per frame: moving the drawn window %s; style and layout %s; painting %s; %s (%s)"
              % (spread(r["handler"]), spread(r["layout"]), spread(r["paint"]), cpu, load()))
        print("  longest frames: " + longest_frames(r), flush=True)
        print("  web process footprint after scrolling: " + web_footprint_line(wd), flush=True)


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    binary = args[0]
    mib = int(args[args.index("--mib") + 1]) if "--mib" in args else 1024
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 5
    sshd = Sshd()
    account = pwd.getpwnam(Sshd.USER)
    remote = tempfile.mkdtemp(prefix="palbench-up-", dir=account.pw_dir)
    os.chown(remote, account.pw_uid, account.pw_gid)
    many = os.path.join(remote, "many")
    make_entries(many)
    subprocess.run(["chown", "-R", "%d:%d" % (account.pw_uid, account.pw_gid), remote], check=True)
    local_dir = tempfile.mkdtemp(prefix="palbench-local-")
    os.chmod(local_dir, 0o755)
    local_many = os.path.join(local_dir, "many")
    make_entries(local_many)
    big = os.path.join(local_dir, "big.bin")
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(chunk)
    os.chmod(big, 0o644)
    rig = Rig(binary)
    wd = None
    try:
        openssh_s = openssh_put(sshd, big, os.path.join(remote, "openssh.bin")) if mib else 0
        wd = WebDriver(rig)
        wd.wait_js("window.AppState && window.AppState.started === true", timeout=60, what="page start-up")
        wd.invoke("save_ssh_host", {"name": "bench", "host": "127.0.0.1", "user": Sshd.USER,
                                    "pass": Sshd.PASSWORD, "port": sshd.port, "color": None})
        host_id = next(iter(wd.invoke("get_app_config")["ok"]["hosts"].values()))["id"]
        wd.execute("document.querySelector('.tab[data-target=\"view-sftp\"]').click();"
                   "SftpTabManager.create('bench', arguments[0], arguments[1]);", host_id, remote)
        wd.wait_js("!SftpUI.getActiveList().textContent.includes('Loading...')", timeout=60, what="first listing")
        print("web process footprint before the listings: " + web_footprint_line(wd))
        if mib:
            upload(wd, big, mib, openssh_s)
        print(load())
        measure_listing(wd, "remote", many, runs)
        wd.execute("SftpTabManager.create('local', 'LOCAL', arguments[0]);", local_dir)
        wd.wait_js("!SftpUI.getActiveList().textContent.includes('Loading...')", timeout=60, what="local listing")
        measure_listing(wd, "LOCAL", local_many, runs)
        print(load())
    finally:
        if wd:
            wd.close()
        rig.close()
        sshd.close()
        shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(local_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
