"""SFTP browser benchmark in the real window (run by hand, prints figures):
  - a drop-upload of one large file through the page's upload queue (the framework's
    "files-dropped" path: sftp_upload_path, streamed by the back end) against OpenSSH's
    `sftp` put of the same file to the same server in the same run, with their
    throughput ratio (aim >= 0.9) and the program's peak resident memory during the
    upload (aim: it does not grow with the file's size);
  - listing a remote folder of 10,000 entries in a panel: time from Go to the rows drawn.
usage: bench_sftp.py PALISANDRIX [--mib N]   (root: the test account logs in by password)"""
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
from bench_gui import children_of, comm  # noqa: E402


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


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    binary = args[0]
    mib = int(args[args.index("--mib") + 1]) if "--mib" in args else 1024
    sshd = Sshd()
    account = pwd.getpwnam(Sshd.USER)
    remote = tempfile.mkdtemp(prefix="palbench-up-", dir=account.pw_dir)
    os.chown(remote, account.pw_uid, account.pw_gid)
    many = os.path.join(remote, "many")
    os.makedirs(many)
    for i in range(10000):
        open(os.path.join(many, "entry-%05d.txt" % i), "w").close()
    subprocess.run(["chown", "-R", "%d:%d" % (account.pw_uid, account.pw_gid), remote], check=True)
    local_dir = tempfile.mkdtemp(prefix="palbench-local-")
    os.chmod(local_dir, 0o755)
    big = os.path.join(local_dir, "big.bin")
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(chunk)
    os.chmod(big, 0o644)
    rig = Rig(binary)
    wd = None
    try:
        openssh_s = openssh_put(sshd, big, os.path.join(remote, "openssh.bin"))
        wd = WebDriver(rig)
        wd.wait_js("window.AppState && window.AppState.started === true", timeout=60, what="page start-up")
        wd.invoke("save_ssh_host", {"name": "bench", "host": "127.0.0.1", "user": Sshd.USER,
                                    "pass": Sshd.PASSWORD, "port": sshd.port, "color": None})
        host_id = next(iter(wd.invoke("get_app_config")["ok"]["hosts"].values()))["id"]
        wd.execute("document.querySelector('.tab[data-target=\"view-sftp\"]').click();"
                   "SftpTabManager.create('bench', arguments[0], arguments[1]);", host_id, remote)
        wd.wait_js("!SftpUI.getActiveList().textContent.includes('Loading...')", timeout=60, what="first listing")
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

        wd.execute("SftpTabManager.getActive().panel.querySelector('.sftp-path-input').value = arguments[0];", many)
        t1 = time.monotonic()
        wd.execute("SftpTabManager.getActive().panel.querySelector('.sftp-go-btn').click();")
        wait_until(lambda: wd.execute("return SftpUI.getActiveList().querySelectorAll('li').length;") >= 10001,
                   timeout=300, step=0.02, what="10,000 rows")
        list_s = time.monotonic() - t1

        size_mb = mib * 1048576 / 1e6
        print("upload of %d MiB: page drop %.2f s (%.0f MB/s), OpenSSH sftp put %.2f s (%.0f MB/s), ratio %.2f (aim >= 0.9)"
              % (mib, ours_s, size_mb / ours_s, openssh_s, size_mb / openssh_s, openssh_s / ours_s))
        print("program peak resident memory during the upload: %.1f MiB" % (peak[0] / 1024))
        print("listing 10,000 entries in a panel, Go to rows drawn: %.0f ms" % (list_s * 1000))
    finally:
        if wd:
            wd.close()
        rig.close()
        sshd.close()
        shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(local_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
