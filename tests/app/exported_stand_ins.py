#!/usr/bin/env python3
"""Every executable that links the core exports the core's stand-ins for libgit2's and its TLS
library's functions: libgit2 binds to them only where the executable's dynamic symbol table defines
them, and falls back on its own (which lose memory) without a word.

usage: exported_stand_ins.py LIST NAME...
  LIST: one executable a line, "required:PATH" (built by default) or "optional:PATH" (built on
  demand, checked where it is built).
"""
import concurrent.futures
import os
import subprocess
import sys


def defined_exports(path):
    """The names the file's dynamic symbol table defines as default-visible functions."""
    out = subprocess.run(["readelf", "-W", "--dyn-syms", path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[3] == "FUNC" and \
                fields[4] in ("GLOBAL", "WEAK") and fields[5] == "DEFAULT" and fields[6] != "UND":
            names.add(fields[7].split("@")[0])
    return names


def main():
    listing, names = sys.argv[1], sys.argv[2:]
    failures, checked = [], 0
    with open(listing) as f:
        entries = [line.strip() for line in f if line.strip()]
    built = []
    for entry in entries:
        kind, _, path = entry.partition(":")
        if os.path.exists(path):
            built.append(path)
        elif kind != "optional":
            failures.append(f"{path}: not built")
    with concurrent.futures.ThreadPoolExecutor() as pool:
        for path, exported in zip(built, pool.map(defined_exports, built)):
            checked += 1
            missing = [name for name in names if name not in exported]
            if missing:
                failures.append(f"{path} does not export {', '.join(missing)}")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    # The program itself and the driver are always among them.
    if not any(e.endswith("/lanternix") for e in entries) or not any(e.endswith("/ipc-driver") for e in entries):
        print("FAILED: the list misses the program or the driver", file=sys.stderr)
        failures.append("list")
    print(f"{checked} executables checked, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
