#!/usr/bin/env bash
# A branch switch of 2,000 files, back and forth between two branches that differ in every file: ours
# (lx_git_switch, the whole `git_switch_branch` command in one process, start-up included) against
# `git switch -` on an identical copy, side by side under hyperfine. Prints the ratio.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tool=$LX_BUILD/bench/lx_git_switch
[[ -x $tool ]] || { echo "git_switch.sh: build first ($tool missing)" >&2; exit 1; }

# Pages of about 2 KB in 40 folders; each branch writes its own name into every one.
generated=$LX_BENCH_CORPUS/switch-2000
if [[ ! -f $generated.done ]]; then
    rm -rf "$generated"
    mkdir -p "$generated"
    pages() {
        python3 - "$generated" "$1" <<'PY'
import os, sys
root, branch = sys.argv[1], sys.argv[2]
for k in range(2000):
    folder = os.path.join(root, "emails", f"{k % 40:02d}")
    os.makedirs(folder, exist_ok=True)
    rows = "".join(f"<tr><td>{branch} {k} row {r}</td></tr>\n" for r in range(60))
    with open(os.path.join(folder, f"page{k:04d}.html"), "w") as f:
        f.write(f"<table>\n{rows}</table>\n")
PY
    }
    bench_git() { git -C "$generated" -c user.name=bench -c user.email=bench@example.com "$@"; }
    bench_git init -q -b one
    pages one
    bench_git add -A
    bench_git commit -q -m one
    bench_git checkout -q -b two
    pages two
    bench_git commit -q -a -m two
    bench_git checkout -q one # `git switch -` goes back to two first
    touch "$generated.done"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for copy in ours git; do
    cp -a "$generated" "$work/$copy"
    git -C "$work/$copy" status --porcelain >/dev/null # a copy's files have new stat data: git's refresh
done
lx_compare "git_switch_branch, 2,000 files back and forth" 1.5 \
    "$tool $work/ours one two" "git -C $work/git switch -q -"
