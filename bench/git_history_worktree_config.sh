#!/usr/bin/env bash
# A `git_history` page with per-worktree configuration against one without, on two clones of the
# 10,000-commit repository that hold the same pack: one plain, one whose sparse checkout
# (`git sparse-checkout set --cone`) turned on extensions.worktreeConfig and wrote config.worktree.
# Whole processes side by side under hyperfine, with `git log --date-order --skip=1000
# --max-count=21` on each clone as the reference in the same run. Prints the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
tool="$build/bench/lx_git_history"
shared=${LX_SHARED:-$(dirname "$root")/shared}
repo=${LX_BENCH_GIT_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-20000}
plain=${TMPDIR:-/tmp}/lx-bench-history-plain
sparse=${TMPDIR:-/tmp}/lx-bench-history-worktree-config

[[ -x $tool ]] || { echo "git_history_worktree_config.sh: build first ($tool missing)" >&2; exit 1; }
if [[ ! -d $repo/.git ]]; then
    echo "git_history_worktree_config.sh: generating $repo" >&2
    rm -rf "$repo.tmp"
    python3 "$shared/bench/make-repo.py" "$repo.tmp" >&2
    mv "$repo.tmp" "$repo"
fi
head=$(git -C "$repo" rev-parse HEAD)
for clone in "$plain" "$sparse"; do
    if [[ $(git -C "$clone" rev-parse HEAD 2>/dev/null) != "$head" ]]; then
        rm -rf "$clone"
        git clone -q --no-checkout "file://$repo" "$clone"
    fi
done
git -C "$sparse" sparse-checkout set --cone emails/d000
[[ $(git -C "$sparse" config --local extensions.worktreeConfig) == true ]] ||
    { echo "git_history_worktree_config.sh: no extensions.worktreeConfig in $sparse" >&2; exit 1; }
[[ -z $(git -C "$plain" config --local --get-regexp '^extensions\.' || true) ]] ||
    { echo "git_history_worktree_config.sh: $plain has extensions" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --style basic --warmup 3 --runs "${RUNS:-20}" -N --export-json "$out" \
    -n "git log (plain)" "git -C $plain log --date-order --skip=1000 --max-count=21" \
    -n "git_history (plain)" "$tool $plain history 1000 $head" \
    -n "git log (worktreeConfig)" "git -C $sparse log --date-order --skip=1000 --max-count=21" \
    -n "git_history (worktreeConfig)" "$tool $sparse history 1000 $head"
python3 - "$out" <<'PY'
import json, sys
log, history, log_wt, history_wt = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
print(f"git_history at offset 1000, plain: {history*1000:.1f} ms vs git log {log*1000:.1f} ms, ratio {history/log:.2f} (limit 0.70)")
print(f"git_history at offset 1000, extensions.worktreeConfig: {history_wt*1000:.1f} ms vs git log {log_wt*1000:.1f} ms, ratio {history_wt/log_wt:.2f} (limit 0.70)")
print(f"git_history with extensions.worktreeConfig over plain: ratio {history_wt/history:.2f} (limit 1.10)")
PY
