#!/usr/bin/python3
"""A fault-injecting SFTP subsystem for tests.

sshd runs it in place of the SFTP server; it starts OpenSSH's own sftp-server and
passes every packet through, except where the control file says otherwise:

    Subsystem sftp /usr/bin/python3 /path/sftp_fault_wrapper.py /path/control.json

The control file is JSON and is read again whenever it changes, so a test can change
the behaviour between requests without restarting anything. A missing or unreadable
file means: pass everything through. Keys:

  "rules": a list; the first rule that matches a request decides. Each rule has
      "op"      the request: INIT OPEN CLOSE READ WRITE LSTAT FSTAT SETSTAT FSETSTAT
                OPENDIR READDIR REMOVE MKDIR RMDIR REALPATH STAT RENAME READLINK
                SYMLINK, an extension name ("posix-rename@openssh.com"), or "*";
      "path"    optional: only requests whose path contains this text (for requests
                on a handle, the path the handle was opened with);
      "mode"    optional, "read": only OPENs for reading alone and requests on
                handles so opened (a second reader of a file being written);
      "action"  one of
          "refuse"      answer STATUS "status" (default 4, failure) with "message"
                        (default "Refused by test") instead of passing it on;
          "drop_attrs"  remove attribute fields from the answer (ATTRS of STAT, LSTAT
                        and FSTAT; every entry of a READDIR's NAME): "fields" lists
                        any of "size", "uidgid", "permissions", "times"; all when
                        absent;
          "delay"       hold the answer back for "seconds" (other answers go on);
          "short"       cut the data of a READ's DATA answer to "bytes" (default
                        1000), as a server may answer any read short;
          "hangup"      end the subsystem at once (the client sees the channel end);
          "long_data"   answer a READ with DATA of "bytes" bytes (default 1 MiB)
                        whatever length it asked for, without passing it on;
          "split_names" answer each READDIR with at most "count" names (default 1),
                        "." and ".." first, taken from the real server's answers in
                        turn; its end of file comes once every name has been sent;
          "status_bytes" answer STATUS "status" (default 3) whose message is the
                        bytes of "hex" (any bytes, e.g. cut UTF-8).
  "hide_extensions": extension names to leave out of VERSION
      (e.g. ["limits@openssh.com"]).
  "log": a file to which one line per request is appended: "OP path".
"""
import json
import os
import queue
import struct
import subprocess
import sys
import threading

SFTP_SERVER = "/usr/lib/openssh/sftp-server"

TYPES = {1: "INIT", 3: "OPEN", 4: "CLOSE", 5: "READ", 6: "WRITE", 7: "LSTAT", 8: "FSTAT",
         9: "SETSTAT", 10: "FSETSTAT", 11: "OPENDIR", 12: "READDIR", 13: "REMOVE",
         14: "MKDIR", 15: "RMDIR", 16: "REALPATH", 17: "STAT", 18: "RENAME",
         19: "READLINK", 20: "SYMLINK", 200: "EXTENDED"}
PATH_OPS = {"OPEN", "LSTAT", "SETSTAT", "OPENDIR", "REMOVE", "MKDIR", "RMDIR",
            "REALPATH", "STAT", "RENAME", "READLINK", "SYMLINK"}
HANDLE_OPS = {"CLOSE", "READ", "WRITE", "FSTAT", "FSETSTAT", "READDIR"}
FIELD_FLAGS = {"size": 0x1, "uidgid": 0x2, "permissions": 0x4, "times": 0x8}

control_path = sys.argv[1] if len(sys.argv) > 1 else ""
control = {}
control_stamp = None
out_lock = threading.Lock()
state_lock = threading.Lock()
pending = {}      # request id -> (rule or None, path)
handles = {}      # handle bytes -> (path, opened for reading alone)
version_rule = None
# split_names: per handle, the names fetched from the server and not yet sent, and
# whether the server has said end of file; our own requests to the server wait here.
name_queues = {}  # handle bytes -> {"names": [entry bytes], "eof": bool}
own_answers = {}  # our request id -> queue.Queue for the server's answer
own_ids = iter(range(0xF0000000, 0xFFFFFFFF))


def load_control():
    global control, control_stamp
    try:
        st = os.stat(control_path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
    except OSError:
        control, control_stamp = {}, None
        return
    if stamp == control_stamp:
        return
    try:
        with open(control_path) as f:
            control = json.load(f)
        control_stamp = stamp
    except (OSError, ValueError):
        control = {}


def read_exact(stream, n):
    buf = b""
    while len(buf) < n:
        chunk = stream.read(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_packet(stream):
    head = read_exact(stream, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    body = read_exact(stream, length)
    return body


def send(body):
    with out_lock:
        sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
        sys.stdout.buffer.flush()


def string_at(body, pos):
    (n,) = struct.unpack_from(">I", body, pos)
    return body[pos + 4:pos + 4 + n], pos + 4 + n


def data(req_id, n):
    return bytes([103]) + struct.pack(">II", req_id, n) + b"L" * n


def status(req_id, code, message):
    msg = message if isinstance(message, bytes) else message.encode()
    return (bytes([101]) + struct.pack(">II", req_id, code) + struct.pack(">I", len(msg)) + msg
            + struct.pack(">I", 0))


def strip_attrs(body, pos, drop):
    """Rewrites the attributes at pos without the dropped fields; returns (bytes, end)."""
    (flags,) = struct.unpack_from(">I", body, pos)
    p = pos + 4
    fields = []
    if flags & 0x1:
        fields.append((0x1, body[p:p + 8])); p += 8
    if flags & 0x2:
        fields.append((0x2, body[p:p + 8])); p += 8
    if flags & 0x4:
        fields.append((0x4, body[p:p + 4])); p += 4
    if flags & 0x8:
        fields.append((0x8, body[p:p + 8])); p += 8
    ext = b""
    if flags & 0x80000000:
        start = p
        (count,) = struct.unpack_from(">I", body, p)
        p += 4
        for _ in range(count):
            _, p = string_at(body, p)
            _, p = string_at(body, p)
        ext = body[start:p]
    kept = [(f, b) for f, b in fields if not (f & drop)]
    new_flags = 0
    for f, _ in kept:
        new_flags |= f
    if ext:
        new_flags |= 0x80000000
    return struct.pack(">I", new_flags) + b"".join(b for _, b in kept) + ext, p


def drop_mask(rule):
    names = rule.get("fields")
    if not names:
        return 0xF
    mask = 0
    for n in names:
        mask |= FIELD_FLAGS.get(n, 0)
    return mask


def find_rule(op, path, read_only):
    load_control()
    for rule in control.get("rules", []):
        if rule.get("op") not in (op, "*"):
            continue
        if "path" in rule and (path is None or rule["path"] not in path):
            continue
        if rule.get("mode") == "read" and not read_only:
            continue
        return rule
    return None


def log_request(op, path):
    target = control.get("log")
    if target:
        with open(target, "a") as f:
            f.write("%s %s\n" % (op, path or ""))


def describe(body):
    """(op, id, path, read_only) of a client request: read_only tells an OPEN for
    reading alone, or a request on a handle so opened."""
    op = TYPES.get(body[0], str(body[0]))
    if op == "INIT":
        return op, None, None, False
    (req_id,) = struct.unpack_from(">I", body, 1)
    path = None
    read_only = False
    try:
        first, pos = string_at(body, 5)
        if op == "EXTENDED":
            op = first.decode(errors="replace")
            if op in ("posix-rename@openssh.com", "statvfs@openssh.com", "hardlink@openssh.com"):
                path = string_at(body, pos)[0].decode(errors="replace")
            elif op in ("fsync@openssh.com", "fstatvfs@openssh.com"):
                with state_lock:
                    path, read_only = handles.get(string_at(body, pos)[0], (None, False))
        elif op in PATH_OPS:
            path = first.decode(errors="replace")
            if op == "OPEN":
                (pflags,) = struct.unpack_from(">I", body, pos)
                read_only = (pflags & 0x3) == 0x1
        elif op in HANDLE_OPS:
            with state_lock:
                path, read_only = handles.get(first, (None, False))
    except struct.error:
        pass
    return op, req_id, path, read_only


def answer_from_server(body, server):
    """Applies the rule of the request this answers, then sends it on."""
    global version_rule
    kind = body[0]
    if kind == 2:  # VERSION
        hidden = set(control.get("hide_extensions", []))
        if hidden:
            out = body[:5]
            pos = 5
            while pos < len(body):
                name, pos2 = string_at(body, pos)
                data, pos3 = string_at(body, pos2)
                if name.decode(errors="replace") not in hidden:
                    out += body[pos:pos3]
                pos = pos3
            body = out
        rule, version_rule = version_rule, None
        deliver(body, rule)
        return
    (req_id,) = struct.unpack_from(">I", body, 1)
    with state_lock:
        waiter = own_answers.pop(req_id, None)
    if waiter is not None:
        waiter.put(body)
        return
    with state_lock:
        rule, path, read_only = pending.pop(req_id, (None, None, False))
        if kind == 102 and path is not None:  # HANDLE: remember what it was opened for
            handles[string_at(body, 5)[0]] = (path, read_only)
    if rule and rule.get("action") == "short" and kind == 103:  # DATA
        data, _ = string_at(body, 5)
        data = data[:int(rule.get("bytes", 1000))]
        body = body[:5] + struct.pack(">I", len(data)) + data
    if rule and rule.get("action") == "drop_attrs":
        mask = drop_mask(rule)
        if kind == 105:  # ATTRS
            attrs, _ = strip_attrs(body, 5, mask)
            body = body[:5] + attrs
        elif kind == 104:  # NAME
            (count,) = struct.unpack_from(">I", body, 5)
            out = body[:9]
            pos = 9
            for _ in range(count):
                _, p1 = string_at(body, pos)
                _, p2 = string_at(body, p1)
                attrs, p3 = strip_attrs(body, p2, mask)
                out += body[pos:p2] + attrs
                pos = p3
            body = out
    deliver(body, rule)


def deliver(body, rule):
    if rule and rule.get("action") == "delay":
        t = threading.Timer(float(rule.get("seconds", 12)), send, args=(body,))
        t.daemon = True
        t.start()
    else:
        send(body)


def ask_server(server, op_type, fields):
    """Sends a request of our own to the server and waits for its answer."""
    with state_lock:
        req_id = next(own_ids)
        waiter = own_answers[req_id] = queue.Queue()
    body = bytes([op_type]) + struct.pack(">I", req_id) + fields
    server.stdin.write(struct.pack(">I", len(body)) + body)
    server.stdin.flush()
    return waiter.get()


def name_entries(body):
    """The entries of a NAME answer, each as its bytes on the wire."""
    (count,) = struct.unpack_from(">I", body, 5)
    out, pos = [], 9
    for _ in range(count):
        _, p1 = string_at(body, pos)
        _, p2 = string_at(body, p1)
        _, p3 = strip_attrs(body, p2, 0)
        out.append(body[pos:p3])
        pos = p3
    return out


def is_dot_entry(entry):
    return string_at(entry, 0)[0] in (b".", b"..")


def split_names(server, req_id, handle, count):
    """Answers one READDIR with at most `count` names of the real listing."""
    state = name_queues.setdefault(handle, {"names": [], "eof": False})
    while not state["names"] and not state["eof"]:
        answer = ask_server(server, 12, struct.pack(">I", len(handle)) + handle)
        if answer[0] == 104:  # NAME
            entries = name_entries(answer)
            state["names"] = ([e for e in entries if is_dot_entry(e)]
                              + [e for e in entries if not is_dot_entry(e)])
        elif answer[0] == 101 and struct.unpack_from(">I", answer, 5)[0] == 1:  # EOF
            state["eof"] = True
        else:  # a failure: passed on as it came
            send(answer[:1] + struct.pack(">I", req_id) + answer[5:])
            return
    if not state["names"]:
        send(status(req_id, 1, "End of file"))
        return
    batch, state["names"] = state["names"][:count], state["names"][count:]
    send(bytes([104]) + struct.pack(">II", req_id, len(batch)) + b"".join(batch))


def pump_answers(server):
    while True:
        body = read_packet(server.stdout)
        if body is None:
            break
        answer_from_server(body, server)
    os._exit(0)


def main():
    global version_rule
    server = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    threading.Thread(target=pump_answers, args=(server,), daemon=True).start()
    stdin = sys.stdin.buffer
    while True:
        body = read_packet(stdin)
        if body is None:
            break
        op, req_id, path, read_only = describe(body)
        rule = find_rule(op, path, read_only)
        log_request(op, path)
        action = rule.get("action") if rule else None
        if action == "hangup":
            os._exit(0)
        if action == "refuse" and req_id is not None:
            send(status(req_id, int(rule.get("status", 4)), rule.get("message", "Refused by test")))
            continue
        if action == "long_data" and op == "READ":
            send(data(req_id, int(rule.get("bytes", 1024 * 1024))))
            continue
        if action == "status_bytes" and req_id is not None:
            send(status(req_id, int(rule.get("status", 3)), bytes.fromhex(rule.get("hex", ""))))
            continue
        if action == "split_names" and op == "READDIR":
            split_names(server, req_id, string_at(body, 5)[0], int(rule.get("count", 1)))
            continue
        if op == "CLOSE":
            with state_lock:
                name_queues.pop(string_at(body, 5)[0], None)
        if op == "INIT":
            version_rule = rule
        else:
            with state_lock:
                pending[req_id] = (rule, path, read_only)
        server.stdin.write(struct.pack(">I", len(body)) + body)
        server.stdin.flush()
    server.stdin.close()
    server.wait()


if __name__ == "__main__":
    main()
