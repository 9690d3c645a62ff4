#!/usr/bin/env python3
"""The command-line driver's line protocol: ids come back unchanged, every request is
answered once, bad lines are reported, end of input exits 0 after the answers owed,
force_app_exit exits 0, and the start-up record goes to standard error."""
import json
import subprocess
import sys
import tempfile

DRIVER = sys.argv[1]


def run(lines, env_extra=None):
    with tempfile.TemporaryDirectory() as data:
        p = subprocess.run([DRIVER, "--data-dir", data], input="\n".join(lines) + "\n",
                           capture_output=True, text=True, timeout=60)
        out = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
        return p.returncode, out, p.stderr


def check(cond, msg):
    if not cond:
        print("FAIL:", msg)
        sys.exit(1)


# Unknown names, odd ids, a broken line; end of input waits for every answer.
reqs = [json.dumps({"id": i, "cmd": "no_such_%d" % i, "args": {}}) for i in range(200)]
reqs.insert(50, "this is not json")
reqs.append(json.dumps({"id": {"k": [1, "x"]}, "cmd": "Force_app_exit"}))
rc, out, err = run(reqs)
check(rc == 0, "exit code %d" % rc)
answers = [o for o in out if "id" in o]
check(len(answers) == 202, "answers: %d" % len(answers))
by_id = {json.dumps(o["id"], sort_keys=True): o for o in answers}
check(by_id["5"]["err"] == "Command no_such_5 not found", by_id["5"])
check(by_id[json.dumps({"k": [1, "x"]})]["err"] == "Command Force_app_exit not found", "object id")
check(by_id["null"]["err"].startswith("invalid request line: parse error at line 1, column 2"), by_id["null"])
check("Starting Palisandrix..." in err, "start-up record on stderr")

# force_app_exit ends the driver with code 0, extra keys or none.
for args in ({}, {"extra": 1}):
    rc, out, _ = run([json.dumps({"id": 1, "cmd": "force_app_exit", "args": args}),
                      json.dumps({"id": 2, "cmd": "no_such"})])
    check(rc == 0, "force_app_exit exit code %d" % rc)
    check({"host": "exit", "code": 0} in out, "exit line: %r" % out)

print("1 passed, 0 failed")
