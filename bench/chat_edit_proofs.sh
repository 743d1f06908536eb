#!/usr/bin/env bash
# Exact-once proofs of proposed edits (finish_edits) on adversarial source and `before` at 60 KB,
# 120 KB and 240 KB. The 240 KB case may take at most five times the 60 KB case: the search is
# linear. Beside it, Python's str.count on the same text in-process: its two-way search is linear
# too (rg -F, once the reference here, goes quadratic on this input and took minutes a run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
bench_bin="$build/bench/lx_bench"
[[ -x $bench_bin ]] || { echo "chat_edit_proofs.sh: build first ($bench_bin missing)" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench_bin" --benchmark_filter='^chat_edit_proofs/' --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, sys
import timeit
ours = {int(b["name"].split("/")[1]): b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for n, t in sorted(ours.items()):
    text, before = "a" * n + "b", "a" * (n // 2) + "b"
    ref = min(timeit.repeat(lambda: text.count(before), number=20, repeat=5)) / 20 * 1e6
    print(f"chat_edit_proofs {n}: finish_edits {t:.1f} us, str.count {ref:.1f} us")
ratio = ours[240000] / ours[60000]
print(f"chat_edit_proofs: 240 KB / 60 KB = {ratio:.2f} (limit 5.00)")
sys.exit(0 if ratio <= 5 else 1)
PY
