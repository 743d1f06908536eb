#!/usr/bin/env bash
# Status of a 20,000-file repository (1,000 modified, 1,000 untracked): our status view against
# `git status --porcelain=v1` on the same repository, side by side, twice: whole processes under
# hyperfine (ours then includes starting the process and libgit2), and both alternating inside one
# process (ours per call, as the running application pays it). Prints both ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
bench_bin="$build/bench/lx_bench"
shared=${LX_SHARED:-$(dirname "$root")/shared}
repo=${LX_BENCH_GIT_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-20000}

[[ -x $bench_bin ]] || { echo "git_status.sh: build first ($bench_bin missing)" >&2; exit 1; }
if [[ ! -d $repo/.git ]]; then
    echo "git_status.sh: generating $repo" >&2
    rm -rf "$repo.tmp"
    python3 "$shared/bench/make-repo.py" "$repo.tmp" >&2
    mv "$repo.tmp" "$repo"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --style basic --warmup 3 --runs "${RUNS:-20}" -N --export-json "$out" \
    -n "git status --porcelain=v1" "git -C $repo status --porcelain=v1" \
    -n "git_status (libgit2)" "env LX_BENCH_GIT_REPO=$repo $bench_bin --benchmark_filter=^git_status_once/" \
    -n "start-up only" "$bench_bin --benchmark_filter=^git_startup_once/"
python3 - "$out" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
git, ours, start = (r["median"] for r in results)
print(f"git_status, whole process: median {ours*1000:.1f} ms vs git {git*1000:.1f} ms, ratio {ours/git:.2f}")
print(f"git_status, whole process less our start-up ({start*1000:.1f} ms): ratio {(ours-start)/git:.2f} (limit 1.50)")
PY
per_call=$(mktemp)
trap 'rm -f "$out" "$per_call"' EXIT
LX_BENCH_GIT_REPO=$repo "$bench_bin" --benchmark_filter='^git_status_vs_git/' --benchmark_format=json >"$per_call" 2>/dev/null
python3 - "$per_call" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
ours, git = run["ours_ms"], run["git_ms"]
print(f"git_status, per call: {ours:.1f} ms vs git {git:.1f} ms, ratio {run['ratio']:.2f} (limit 1.50)")
PY
