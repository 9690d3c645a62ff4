"""A client of palisandrix-driver (tests/driver/driver_main.cpp) over its request lines:
each request is one JSON line on the driver's standard input, and its answer the
line on standard output that carries an "id" (other lines are events). The tests
import it after putting this folder on sys.path."""
import json
import os
import queue
import subprocess
import threading


class Driver:
    """One run of the driver over a data folder; requests are sent one at a time and
    answered in turn. Standard error (the log, at info) is kept for close()."""

    def __init__(self, driver, data_dir, *extra_args, timeout=60):
        self.proc = subprocess.Popen([driver, "--data-dir", data_dir, *extra_args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, PALISANDRIX_LOG="info"))
        self.timeout = timeout
        self.next_id = 0
        self.returncode = None
        self._answers = queue.Queue()
        self._log = []
        # Both streams are read all the time, so a full pipe never stops the driver.
        self._readers = [threading.Thread(target=self._read_answers, daemon=True),
                         threading.Thread(target=self._read_log, daemon=True)]
        for t in self._readers:
            t.start()

    def _read_answers(self):
        for out in self.proc.stdout:
            msg = json.loads(out)
            if "id" in msg:
                self._answers.put(msg)
        self._answers.put(None)  # the driver's output ended

    def _read_log(self):
        for out in self.proc.stderr:
            self._log.append(out)

    def line(self, text):
        """Sends one raw line and returns the next answer."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        msg = self._answers.get(timeout=self.timeout)
        if msg is None:
            self._answers.put(None)
            self.proc.wait(timeout=10)
            self._readers[1].join(timeout=10)
            raise RuntimeError("driver ended early: " + "".join(self._log)[-2000:])
        return msg

    def request(self, rid, cmd, **args):
        """The answer to `cmd` sent with the id `rid`."""
        return self.line(json.dumps({"id": rid, "cmd": cmd, "args": args}))

    def call(self, cmd, **args):
        """The answer to `cmd`, sent with the next id of this run."""
        self.next_id += 1
        msg = self.request(self.next_id, cmd, **args)
        assert msg["id"] == self.next_id, msg
        return msg

    def ok(self, cmd, **args):
        msg = self.call(cmd, **args)
        if "ok" not in msg:
            raise AssertionError(f"{cmd} failed: {msg}")
        return msg["ok"]

    def err(self, cmd, **args):
        msg = self.call(cmd, **args)
        if "err" not in msg:
            raise AssertionError(f"{cmd} answered {msg}")
        return msg["err"]

    def close(self):
        """Ends the input, waits for the driver and returns its log; the exit code is
        in returncode."""
        self.proc.stdin.close()
        self.returncode = self.proc.wait(timeout=30)
        for t in self._readers:
            t.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return "".join(self._log)
