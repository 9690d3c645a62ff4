#!/usr/bin/env python3
"""Serial sessions through palisandrix-driver, as the page drives them: a socat pty
pair stands in for a device via --serial-devices; the session searches, connects,
carries bytes both ways (polled as base64) and reconnects after the device is lost."""
import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver_client import Driver  # noqa: E402

DRIVER = sys.argv[1]
CHILDREN = []  # killed on the way out, so a failure never leaves a process behind


def start_socat(dev_link, peer_link):
    p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + dev_link, "pty,raw,echo=0,link=" + peer_link],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    CHILDREN.append(p)
    for _ in range(100):
        if os.path.exists(dev_link) and os.path.exists(peer_link):
            return p
        time.sleep(0.05)
    raise RuntimeError("socat did not start")


def poll_until(d, sid, pred, timeout=5.0):
    got = b""
    status = None
    end = time.time() + timeout
    while time.time() < end:
        r = d.call("poll_serial", sessionId=sid)["ok"]
        got += base64.b64decode(r["data"])
        status = r["status"]
        if pred(got, status):
            return got, status
        time.sleep(0.02)
    return got, status


def check(cond, msg):
    if not cond:
        print("FAIL:", msg)
        sys.exit(1)


def main(tmp):
    devices = os.path.join(tmp, "devices")
    os.mkdir(devices)
    data = os.path.join(tmp, "data")
    os.mkdir(data)
    dev = os.path.join(devices, "usb-Test_Board-if00")
    peer = os.path.join(tmp, "peer")
    d = Driver(DRIVER, data, "--serial-devices", devices, timeout=20)
    CHILDREN.append(d.proc)

    sid = "sess_ab12cd34e"
    r = d.call("start_serial_session", profileId="x", deviceInstanceId="usb-Test_Board-if00", sessionId=sid)
    check(r.get("ok") == "Started", r)
    _, status = poll_until(d, sid, lambda g, s: s == "Searching", 2)
    check(status == "Searching", "absent device: %r" % status)

    socat = start_socat(dev, peer)
    listed = d.call("list_serial_devices")["ok"]
    check(any(e["instance_id"] == "usb-Test_Board-if00" for e in listed), listed)
    _, status = poll_until(d, sid, lambda g, s: s == "Connected", 3)
    check(status == "Connected", "after socat started: %r" % status)

    # Page to device: UTF-8 bytes of the text, unchanged.
    peer_fd = os.open(peer, os.O_RDWR | os.O_NOCTTY)
    if True:
        check(d.call("send_serial_data", sessionId=sid, data="hi\u0080").get("ok", 1) is None, "send")
        want = b"hi\xc2\x80"
        got = b""
        end = time.time() + 3
        while len(got) < len(want) and time.time() < end:
            got += os.read(peer_fd, 64)
        check(got == want, "peer got %r" % got)
        # Device to page.
        os.write(peer_fd, bytes(range(256)))
        got, _ = poll_until(d, sid, lambda g, s: len(g) >= 256)
        check(got == bytes(range(256)), "page got %d bytes" % len(got))

    os.close(peer_fd)

    # Loss and reconnect under the same session id.
    socat.terminate()
    socat.wait()
    _, status = poll_until(d, sid, lambda g, s: s == "Searching", 5)
    check(status == "Searching", "after loss: %r" % status)
    socat = start_socat(dev, peer)
    _, status = poll_until(d, sid, lambda g, s: s == "Connected", 5)
    check(status == "Connected", "after restart: %r" % status)

    check(d.call("send_serial_data", sessionId="sess_nothere1", data="x")["err"] == "Session not found", "unknown")
    r = d.call("poll_serial", sessionId="sess_nothere1")["ok"]
    check(r == {"data": "", "status": "Disconnected"}, r)
    socat.terminate()
    socat.wait()
    d.close()

try:
    with tempfile.TemporaryDirectory() as tmp:
        main(tmp)
finally:
    for child in CHILDREN:
        if child.poll() is None:
            child.kill()
print("1 passed, 0 failed")
