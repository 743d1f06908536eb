#!/usr/bin/env bash
# A 64 MiB file through a terminal session that acknowledges at once, against `script` running the
# same `cat` on a pseudo-terminal; then the main thread's time per MiB of output.
set -euo pipefail
source "$(dirname "$0")/common.bash"
mkdir -p "$LX_BENCH_CORPUS"
file="$LX_BENCH_CORPUS/terminal-64MiB.txt"
if [[ ! -f "$file" ]]; then
    python3 - "$file" <<'PY'
import sys
line = b"".join(bytes([32 + (i * 7) % 95]) for i in range(127)) + b"\n"
with open(sys.argv[1], "wb") as out:
    out.write(line * (64 * 1024 * 1024 // len(line)) + line[: 64 * 1024 * 1024 % len(line)])
PY
fi
lx_compare "terminal cat (64 MiB)" 2 "$LX_BUILD/bench/lx_terminal_cat $file" "script -qc 'cat $file' /dev/null"
"$LX_BUILD/bench/lx_terminal_cat" "$file" --report
