#!/usr/bin/env python3
"""Fails when a room of src/ includes a room that is not below it.

The rooms and what each may include are listed here, top to bottom; the picture is
docs/architecture.md. A new room, or a new arrow between rooms, is added here on purpose.
"""
import pathlib
import re
import sys

# Each room and the rooms it may include (itself always).
BELOW = {
    "util": set(),
    "host_port": {"util"},
    "config": {"util"},
    "interop": {"util"},
    "serial": {"host_port", "util"},
    "terminal": {"host_port", "util"},
    "connection": {"config", "host_port", "util"},
    "monitor": {"connection", "config", "host_port", "util"},
    "connection/sftp": {"connection", "config", "host_port", "util"},
    "local_fs": {"connection/sftp", "util"},
    "sync": {"connection/sftp", "connection", "config", "host_port", "util"},
}
DOMAIN = set(BELOW)
BELOW["app"] = DOMAIN
BELOW["commands"] = {"app"} | DOMAIN
BELOW["commands/sftp"] = {"commands", "app"} | DOMAIN
BELOW["startup"] = {"commands", "commands/sftp", "app"} | DOMAIN
BELOW["framework"] = {"startup", "commands", "commands/sftp", "app"} | DOMAIN
BELOW["."] = {"framework"} | BELOW["framework"]  # src/main.cpp

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path: str) -> str:
    folder = str(pathlib.PurePosixPath(path).parent)
    return folder


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
    faults = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".cpp", ".hpp", ".h"):
            continue
        rel = f.relative_to(src).as_posix()
        room = room_of(rel)
        if room not in BELOW:
            faults.append(f"{rel}: room {room}/ is not in tests/house/check_layers.py")
            continue
        for target in INCLUDE.findall(f.read_text(errors="replace")):
            if "/" not in target:
                continue  # a header of the same folder or a generated one
            other = room_of(target)
            if other == room or not (src / target).exists():
                continue
            if other not in BELOW[room]:
                faults.append(f"{rel} includes {target}: {other}/ is not below {room}/")
    for line in faults:
        print(line)
    if not faults:
        print(f"every include of {src} goes to a room below its own")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
