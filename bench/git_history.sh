#!/usr/bin/env bash
# History and diffs on a 10,000-commit repository, whole processes side by side under hyperfine:
# a `git_history` page at offset 1,000 against `git log --date-order --skip=1000 --max-count=21`,
# and the unstaged `git_file_diff` of a modified file against `git diff -- PATH`. Prints the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
tool="$build/bench/lx_git_history"
shared=${LX_SHARED:-$(dirname "$root")/shared}
repo=${LX_BENCH_GIT_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-20000}

[[ -x $tool ]] || { echo "git_history.sh: build first ($tool missing)" >&2; exit 1; }
if [[ ! -d $repo/.git ]]; then
    echo "git_history.sh: generating $repo" >&2
    rm -rf "$repo.tmp"
    python3 "$shared/bench/make-repo.py" "$repo.tmp" >&2
    mv "$repo.tmp" "$repo"
fi
path=$(git -C "$repo" diff --name-only | sed -n 1p)
head=$(git -C "$repo" rev-parse HEAD)
[[ -n $path ]] || { echo "git_history.sh: no modified file in $repo" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --style basic --warmup 3 --runs "${RUNS:-20}" -N --export-json "$out" \
    -n "git log" "git -C $repo log --date-order --skip=1000 --max-count=21" \
    -n "git_history" "$tool $repo history 1000 $head" \
    -n "git diff" "git -C $repo diff -- $path" \
    -n "git_file_diff" "$tool $repo diff $path"
python3 - "$out" <<'PY'
import json, sys
log, history, diff, file_diff = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
print(f"git_history at offset 1000: {history*1000:.1f} ms vs git log {log*1000:.1f} ms, ratio {history/log:.2f} (limit 0.70)")
print(f"git_file_diff: {file_diff*1000:.1f} ms vs git diff {diff*1000:.1f} ms, ratio {file_diff/diff:.2f} (limit 1.00)")
PY
