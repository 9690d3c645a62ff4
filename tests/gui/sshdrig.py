"""A real OpenSSH server for window tests and benchmarks, set up as the C++ fixture
(tests/support/sshd_fixture.hpp) does: /usr/sbin/sshd on a free 127.0.0.1 port with
its own host key and configuration in a private folder. As root it uses PAM, so the
local account "palitest" logs in by password while a test run holds it: scripts/test.sh
gives it a password made at random for the run, in a file only root reads.

    sshd = Sshd()            # raises unittest.SkipTest when it cannot run here
    sshd.port, Sshd.USER, Sshd.PASSWORD
    sshd.close()

With faults=True its SFTP subsystem is the fault wrapper (tests/support/
sftp_fault_wrapper.py, whose header lists the rules); sshd.set_faults(rules) writes
its control file, read again on every request.

ServerFolders, a mixin for page tests, adds one server per class, fresh remote and
local folders per test, save_host() and remote_file().
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from guirig import free_port

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "sftp_fault_wrapper.py")


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


PASSWORD_FILE = "/run/palisandrix-tests/palitest.password"


def _test_password():
    """The test account's password for this run; None where no run holds the account."""
    try:
        with open(PASSWORD_FILE, encoding="ascii") as f:
            return f.readline().strip() or None
    except OSError:
        return None


class Sshd:
    USER = "palitest"
    PASSWORD = _test_password()

    def __init__(self, faults=False):
        if faults and not os.access("/usr/lib/openssh/sftp-server", os.X_OK):
            raise unittest.SkipTest("the fault wrapper needs /usr/lib/openssh/sftp-server")
        if not os.access("/usr/sbin/sshd", os.X_OK):
            raise unittest.SkipTest("OpenSSH server (/usr/sbin/sshd) is not installed")
        if os.geteuid() != 0:
            raise unittest.SkipTest("password logins need a root server with PAM")
        try:
            self.home = pwd.getpwnam(self.USER).pw_dir
        except KeyError:
            raise unittest.SkipTest("the test account %s is missing (scripts/test.sh makes it)" % self.USER)
        if self.PASSWORD is None:
            raise unittest.SkipTest("no password for the test account in %s (scripts/test.sh opens it for its run)"
                                    % PASSWORD_FILE)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="palsshd-")
        self.control = os.path.join(self.dir, "faults.json")
        if faults:
            os.chmod(self.dir, 0o755)  # the wrapper runs as the test account
            self.set_faults([])
        subsystem = "/usr/bin/python3 %s %s" % (WRAPPER, self.control) if faults else "internal-sftp"
        key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fixture", "-f", key],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\n"
                    "StrictModes no\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\nPermitRootLogin no\nPermitEmptyPasswords no\n"
                    "Subsystem sftp %s\nLogLevel INFO\nMaxStartups 50\n"
                    # A contended pyenv rehash in a login shell gives up at once
                    # instead of queueing every test login for up to a minute.
                    "SetEnv PYENV_REHASH_TIMEOUT=0\n"
                    % (self.port, key, os.path.join(self.dir, "sshd.pid"), subsystem))
        self.log = open(os.path.join(self.dir, "sshd.log"), "w+b")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 5
        while not _accepts(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise unittest.SkipTest("sshd did not start")
            time.sleep(0.05)

    def set_faults(self, rules):
        """The wrapper's rules (a list of dicts), written beside and renamed over."""
        tmp = self.control + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"rules": rules}, f)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.control)

    def user_file(self, name):
        """A path in the test account's home folder (where its shell starts)."""
        return os.path.join(self.home, name)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ServerFolders:
    """Mixin for a test class (before unittest.TestCase in its bases): one Sshd for the
    class, and per test a fresh folder in the test account's home (self.remote) and a
    local one (self.local)."""
    PREFIX = "pzremote"
    FAULTS = False  # True: the server's SFTP goes through the fault wrapper

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sshd = Sshd(faults=cls.FAULTS)

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.account = pwd.getpwnam(Sshd.USER)
        self.remote = tempfile.mkdtemp(prefix=self.PREFIX + "-", dir=self.account.pw_dir)
        os.chown(self.remote, self.account.pw_uid, self.account.pw_gid)
        self.local = tempfile.mkdtemp(prefix=self.PREFIX + "-local-")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.remote, ignore_errors=True)
        shutil.rmtree(self.local, ignore_errors=True)

    def save_host(self, page, name):
        """Saves the test server as host `name` through the page; gives its id."""
        r = page.invoke("save_ssh_host", {"name": name, "host": "127.0.0.1", "user": Sshd.USER,
                                          "pass": Sshd.PASSWORD, "port": self.sshd.port, "color": None})
        self.assertIn("ok", r, r)
        hosts = page.invoke("get_app_config")["ok"]["hosts"].values()
        return next(h["id"] for h in hosts if h["name"] == name)

    def remote_file(self, rel, data):
        """A file already on the server at `rel` below self.remote, with its folders,
        all owned by the test account."""
        path = os.path.join(self.remote, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        while path != self.remote:
            os.chown(path, self.account.pw_uid, self.account.pw_gid)
            path = os.path.dirname(path)
