#!/usr/bin/env bash
# The .eml reader on megabyte headers of "=?" that never close against the same size of plain
# text (the eml_ benchmarks of lx_bench): the header list and the import may take at most three
# times the plain message's time.
set -euo pipefail
source "$(dirname "$0")/common.bash"
bench="$LX_BUILD/bench/lx_bench"
[[ -x $bench ]] || { echo "eml_headers.sh: build first ($bench missing)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_filter='eml_' --benchmark_min_time=0.5 --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
times = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
status = 0
for road in ("headers", "decode"):
    for shape, words in (("", "one word"), ("_words", "blank between")):
        ours, plain = times[f"{road}/eml_unclosed{shape}"], times[f"{road}/eml_plain{shape}"]
        ratio = ours / plain
        verdict = "ok" if ratio <= 3 else "OVER THE LIMIT"
        print(f"eml {road}, 1 MB of unclosed encoded words ({words}): {ours:.1f} ms vs plain text "
              f"{plain:.1f} ms, ratio {ratio:.2f} (limit 3): {verdict}")
        status |= ratio > 3
sys.exit(status)
PY
