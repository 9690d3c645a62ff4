#!/usr/bin/env python3
"""Fails when a test breaks the naming rule of tests/CMakeLists.txt: a ctest test is
named <folder>_<what> after its folder under tests/ and carries that folder as a
label, and no file is named in the old ways (*_test.cpp, *_tests.cpp, *_test.py).

Arguments: the ctest program, the build folder, the tests/ source folder."""
import json
import pathlib
import re
import subprocess
import sys


def main(ctest, build, tests):
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                           text=True, check=True).stdout
    faults = []
    for test in json.loads(shown)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        folder = pathlib.Path(props.get("WORKING_DIRECTORY", "")).name
        if not test["name"].startswith(folder + "_"):
            faults.append(f"ctest test {test['name']} does not start with its folder {folder}_")
        if folder not in props.get("LABELS", []):
            faults.append(f"ctest test {test['name']} lacks the label {folder}")
    for path in sorted(pathlib.Path(tests).rglob("*")):
        if path.suffix in (".cpp", ".py") and re.search(r"_tests?$", path.stem):
            faults.append(f"{path.relative_to(tests)}: name it test_<what>{path.suffix}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
