#!/usr/bin/env bash
# The library record history's walk on all cores against the same walk pinned to one core
# (taskset), on a quiet machine and beside a busy loop on every core: the walk reads on one thread
# and should take the same time however many cores it may use. The repository: 30,000 commits over
# 4,000 files, repacked as a clone has it; the rows walk from a page of 21 commits to the 10,000 the
# walk takes at most. Prints the mean wall and CPU times and the ratio all cores over one core.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tool="$LX_BUILD/bench/lx_library_history"
[[ -x $tool ]] || { echo "library_history_cores.sh: build first ($tool missing)" >&2; exit 1; }

repo="$LX_BENCH_CORPUS/repo-4000-30000-repacked"
if [[ ! -f "$repo.done" ]]; then
    rm -rf "$repo"
    mkdir -p "$LX_BENCH_CORPUS"
    python3 "$LX_SHARED/bench/make-repo.py" "$repo" --files 4000 --commits 30000 --modified 0 --untracked 0 >&2
    git -C "$repo" repack -q -a -d -f --window=10
    touch "$repo.done"
fi

# PATH OFFSET: a page near the head, pages some thousands of commits deep, and walks that reach
# the limit with fewer than 21 changes.
rows=("emails 0" "emails 2000" "emails 9979" "emails/d000 0" "emails/d000 30" "emails/d000/f00000.html 0")
# On a machine others share, LX_QUIET_RT=1 runs the quiet rows at real-time round-robin priority
# (as root), so that the others' work does not take the walk's core.
quiet_prefix=""
[[ ${LX_QUIET_RT:-0} == 1 ]] && quiet_prefix="chrt -r 10 "

loops=()
stop_load() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    loops=()
}
start_load() {
    for _ in $(seq "$(nproc)"); do
        bash -c 'while :; do :; done' &
        loops+=($!)
    done
    sleep 1
}

json=$(mktemp)
trap 'stop_load; rm -f "$json"' EXIT
for load in quiet busy; do
    prefix=$quiet_prefix
    [[ $load == busy ]] && { start_load; prefix=""; }
    echo "== $load (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
    for row in "${rows[@]}"; do
        read -r path offset <<<"$row"
        hyperfine -N --style none --warmup "${LX_WARMUP:-3}" --min-runs "${LX_MIN_RUNS:-20}" --export-json "$json" \
            -n all "${prefix}$tool $repo $path $offset" -n one "${prefix}taskset -c 0 $tool $repo $path $offset" \
            >/dev/null
        python3 - "$json" "$path at $offset" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
wall = {n: r["mean"] * 1000 for n, r in runs.items()}
cpu = {n: (r["user"] + r["system"]) * 1000 for n, r in runs.items()}
print(f"{sys.argv[2]}: all cores {wall['all']:.0f} ms ({cpu['all']:.0f} cpu), one core {wall['one']:.0f} ms"
      f" ({cpu['one']:.0f} cpu), all/one {wall['all']/wall['one']:.2f} (cpu {cpu['all']/cpu['one']:.2f})")
PY
    done
    stop_load
done
