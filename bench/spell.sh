#!/usr/bin/env bash
# Spell checking 1 MiB of English prose (the license texts Debian ships, repeated) through
# platform::spell in pieces of 16,384 UTF-16 code units, against `hunspell -l -d en_US` on the same
# text; the dictionary load is inside both.
set -euo pipefail
source "$(dirname "$0")/common.bash"
corpus="$LX_BENCH_CORPUS/prose-1mib.txt"
if [[ ! -f "$corpus" ]]; then
    mkdir -p "$LX_BENCH_CORPUS"
    python3 - "$corpus" <<'PY'
import os, sys
d = "/usr/share/common-licenses"
names = sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))
text = ""
while len(text.encode()) < 1048576:
    for n in names:
        text += open(os.path.join(d, n), errors="replace").read()
data = text.encode()[:1048576]
open(sys.argv[1], "wb").write(data[: data.rfind(b"\n") + 1])
PY
fi
lx_compare "spell check (1 MiB of prose)" 1.5 "$LX_BUILD/bench/lx_spell $corpus" "hunspell -l -d en_US $corpus"
