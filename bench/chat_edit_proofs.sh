#!/usr/bin/env bash
# Exact-once proofs of proposed edits (finish_edits) on adversarial source and `before` at 60 KB,
# 120 KB and 240 KB, beside `rg -F --count` on the same files. The 240 KB case may take at most
# five times the 60 KB case: the search is linear.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
bench_bin="$build/bench/lx_bench"
[[ -x $bench_bin ]] || { echo "chat_edit_proofs.sh: build first ($bench_bin missing)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 60000 120000 240000; do
    python3 -c "import sys; n=int(sys.argv[1]); open(sys.argv[2]+'/source-%d'%n,'w').write('a'*n+'b'); open(sys.argv[2]+'/before-%d'%n,'w').write('a'*(n//2)+'b')" "$n" "$work"
done
out="$work/ours.json"
"$bench_bin" --benchmark_filter='^chat_edit_proofs/' --benchmark_format=json >"$out" 2>/dev/null
rg_out="$work/rg.json"
hyperfine --style basic --warmup 2 --runs "${RUNS:-10}" -N --export-json "$rg_out" \
    -n "rg 60000" "rg -F --count -f $work/before-60000 $work/source-60000" \
    -n "rg 120000" "rg -F --count -f $work/before-120000 $work/source-120000" \
    -n "rg 240000" "rg -F --count -f $work/before-240000 $work/source-240000" >/dev/null
python3 - "$out" "$rg_out" <<'PY'
import json, sys
ours = {int(b["name"].split("/")[1]): b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
rg = [r["median"] * 1e6 for r in json.load(open(sys.argv[2]))["results"]]
for (n, t), r in zip(sorted(ours.items()), rg):
    print(f"chat_edit_proofs {n}: finish_edits {t:.1f} us, rg -F --count (whole process) {r:.1f} us")
ratio = ours[240000] / ours[60000]
print(f"chat_edit_proofs: 240 KB / 60 KB = {ratio:.2f} (limit 5.00)")
sys.exit(0 if ratio <= 5 else 1)
PY
