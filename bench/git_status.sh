#!/usr/bin/env bash
# Status of a 20,000-file repository (1,000 modified, 1,000 untracked): our status view against
# `git status --porcelain=v1` on the same repository, side by side: whole processes under hyperfine
# (ours is lx_git_status, which answers the `git_status` command once and prints its reply, start-up
# included), and both alternating inside one process
# (ours per call, as the running application pays it) in six scenarios: as generated, with one
# file staged, with 20,000 files in one folder, with every file touched (second call), with an
# untracked ".gitattributes", and with every file touched under a staged "* text=auto" (second
# call: filtered files' clean verdicts kept as unfiltered ones are); then the same per call with a
# gitlink, as a linked worktree and with per-worktree settings, and ten calls on a `cp -a` copy of
# a repository with core.symlinks=false and of one with core.checkStat=minimal (both the engine's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
bench_bin="$build/bench/lx_bench"
status_bin="$build/bench/lx_git_status"
shared=${LX_SHARED:-$(dirname "$root")/shared}
repo=${LX_BENCH_GIT_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-20000}
flat=${LX_BENCH_GIT_FLAT_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-flat-20000}

for bin in "$bench_bin" "$status_bin"; do
    [[ -x $bin ]] || { echo "git_status.sh: build first ($bin missing)" >&2; exit 1; }
done
if [[ ! -d $repo/.git ]]; then
    echo "git_status.sh: generating $repo" >&2
    rm -rf "$repo.tmp"
    python3 "$shared/bench/make-repo.py" "$repo.tmp" >&2
    mv "$repo.tmp" "$repo"
fi
if [[ ! -d $flat/.git ]]; then
    # 20,000 files in one folder, then 1,000 of them modified and 1,000 untracked beside them.
    echo "git_status.sh: generating $flat" >&2
    rm -rf "$flat.tmp"
    mkdir -p "$flat.tmp/all"
    python3 - "$flat.tmp/all" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(20000):
    with open(os.path.join(d, f"f{i:05d}.html"), "w") as f:
        f.write(f"<p>file {i}</p>\n")
PY
    git -C "$flat.tmp" init -q -b main
    git -C "$flat.tmp" add -A
    git -C "$flat.tmp" -c user.name=bench -c user.email=bench@example.com commit -q -m flat
    python3 - "$flat.tmp/all" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(0, 20000, 20):
    with open(os.path.join(d, f"f{i:05d}.html"), "a") as f:
        f.write("<p>changed</p>\n")
for i in range(1000):
    with open(os.path.join(d, f"new{i:04d}.html"), "w") as f:
        f.write("<p>new</p>\n")
PY
    mv "$flat.tmp" "$flat"
fi

# Start from the repository as generated: an index written afresh by git, with every file's stat
# data as it is now and the whole cached tree. The touched scenario of an earlier run leaves entries whose recorded
# nanoseconds differ from the files' while the seconds agree (files touched twice within a second):
# git, comparing whole seconds, passes them, while our engine, comparing nanoseconds, hashes them
# again in every fresh process.
rm -f "$repo/.git/index"
git -C "$repo" reset -q
git -C "$repo" write-tree >/dev/null # the cached tree, as a commit leaves it

out=$(mktemp)
per_call=$(mktemp)
attributes_off() {
    git -C "$repo" rm -q --cached --ignore-unmatch .gitattributes
    rm -f "$repo/.gitattributes"
}
trap 'rm -f "$out" "$per_call"; attributes_off' EXIT
hyperfine --style basic --warmup 3 --runs "${RUNS:-20}" -N --export-json "$out" \
    -n "git status --porcelain=v1" "git -C $repo status --porcelain=v1" \
    -n "git_status" "$status_bin $repo"
python3 - "$out" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
git, ours = (r["median"] for r in results)
print(f"git_status, whole process: median {ours*1000:.1f} ms vs git {git*1000:.1f} ms, ratio {ours/git:.2f} (limit 1.00)")
PY

# One scenario per call: $1 label, $2 repository, $3 benchmark.
per_call() {
    LX_BENCH_GIT_REPO=$2 "$bench_bin" --benchmark_filter="^$3/" --benchmark_format=json >"$per_call" 2>/dev/null
    python3 - "$per_call" "$1" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
ours, git = run["ours_ms"], run["git_ms"]
print(f"git_status, per call, {sys.argv[2]}: {ours:.1f} ms vs git {git:.1f} ms, ratio {run['ratio']:.2f} (limit 1.00)")
PY
}
per_call "as generated" "$repo" git_status_vs_git
staged=$(git -C "$repo" diff --name-only | sed -n 1p) # sed reads it all: no broken pipe
git -C "$repo" add -- "$staged"
per_call "one file staged" "$repo" git_status_vs_git
git -C "$repo" reset -q -- "$staged"
per_call "20,000 files in one folder" "$flat" git_status_vs_git
per_call "every file touched, second call" "$repo" git_status_touched_vs_git
printf '* text=auto\n' >"$repo/.gitattributes"
per_call "untracked .gitattributes" "$repo" git_status_vs_git
git -C "$repo" add .gitattributes
per_call "every file touched under text=auto, second call" "$repo" git_status_touched_vs_git
attributes_off

# Forms the engine serves beside the plain one, each built once from the generated repository (its
# edits and untracked files included): a copy holding a gitlink to a small library, checked out
# and not; a copy with a linked worktree that holds the same edits; and that copy with
# extensions.worktreeConfig set. Absolute paths (a worktree's) are written where they stay.
forms=${LX_BENCH_GIT_FORMS:-${TMPDIR:-/tmp}/lx-bench-repo-forms-20000}
bench_git() { git -c user.name=bench -c user.email=bench@example.com -c protocol.file.allow=always "$@"; }
if [[ ! -f $forms/ready ]]; then
    echo "git_status.sh: generating $forms" >&2
    rm -rf "$forms"
    mkdir -p "$forms/lib"
    for i in $(seq 1 50); do printf '<p>library %d</p>\n' "$i" >"$forms/lib/f$i.html"; done
    git -C "$forms/lib" init -q -b main
    git -C "$forms/lib" add -A
    bench_git -C "$forms/lib" commit -q -m library
    cp -a "$repo" "$forms/top"
    bench_git -C "$forms/top" submodule add -q "$forms/lib" lib
    bench_git -C "$forms/top" commit -q -m library # the gitlink and .gitmodules alone
    cp -a "$repo" "$forms/main"
    git -C "$forms/main" worktree add -q -b linked "$forms/linked"
    (cd "$repo" && git diff --name-only -z | xargs -0 cp --parents -t "$forms/linked")
    cp -a "$repo/new" "$forms/linked/new"
    touch "$forms/ready"
fi
# Copies made with `cp -a` keep no stat data git recorded: git refreshes each index once first.
for form in top main linked; do git -C "$forms/$form" status --porcelain=v1 >/dev/null; done
bench_git -C "$forms/top" submodule update -q --init
per_call "a gitlink, checked out" "$forms/top" git_status_vs_git
git -C "$forms/top" submodule deinit -q -f lib
per_call "a gitlink, not checked out" "$forms/top" git_status_vs_git
bench_git -C "$forms/top" submodule update -q --init
per_call "a linked worktree" "$forms/linked" git_status_vs_git
git -C "$forms/main" config extensions.worktreeConfig true
per_call "extensions.worktreeConfig set" "$forms/main" git_status_vs_git
per_call "a linked worktree, extensions.worktreeConfig set" "$forms/linked" git_status_vs_git
git -C "$forms/main" config --unset extensions.worktreeConfig

# Ten calls on a fresh `cp -a` copy of a 5,000-file repository with core.symlinks=false (which the
# engine serves), and of the same with core.checkStat=minimal (served by the engine too: the
# setting for a tree whose inodes and owners change under it), each against ten `git status` on a
# copy of their own.
copied=${LX_BENCH_GIT_COPIED_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-copied-5000}
if [[ ! -d $copied/.git ]]; then
    echo "git_status.sh: generating $copied" >&2
    rm -rf "$copied.tmp"
    python3 "$shared/bench/make-repo.py" "$copied.tmp" --files 5000 --commits 2000 --modified 0 --untracked 0 >&2
    git -C "$copied.tmp" config core.symlinks false
    mv "$copied.tmp" "$copied"
fi
libgit2_copy="$copied-checkstat"
if [[ ! -d $libgit2_copy/.git ]]; then
    rm -rf "$libgit2_copy.tmp"
    cp -a "$copied" "$libgit2_copy.tmp"
    git -C "$libgit2_copy.tmp" config core.checkStat minimal
    mv "$libgit2_copy.tmp" "$libgit2_copy"
fi
for form in "$copied" "$libgit2_copy"; do
    LX_BENCH_GIT_COPIED_REPO=$form "$bench_bin" --benchmark_filter="^git_status_copied_vs_git/" \
        --benchmark_format=json >"$per_call" 2>/dev/null
    road=$([[ $form = "$copied" ]] && echo "core.symlinks=false (the engine)" ||
        echo "core.checkStat=minimal (the engine)")
    limit=$([[ $form = "$copied" ]] && echo 1.00 || echo 0.50)
    python3 - "$per_call" "$road" "$limit" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))["benchmarks"][0]
print(f"git_status, ten calls on a cp -a copy, {sys.argv[2]}: "
      f"{run['ours_ms']:.1f} ms vs git {run['git_ms']:.1f} ms, ratio {run['ratio']:.2f} (limit {sys.argv[3]})")
PY
done

# A sparse index whose folder outside the cone names one tree 16^5 times (1,048,576 files stored as
# six trees, bench/tools/make_sparse_repo.sh), with one file edited in the cone: whole processes,
# time under hyperfine and peak memory, against `git status`. git answers without expanding the
# folder; so must we, within a second or two and well under 200 MB.
sparse=${LX_BENCH_GIT_SPARSE_REPO:-${TMPDIR:-/tmp}/lx-bench-repo-sparse-16x5}
if [[ ! -d $sparse/.git ]]; then
    echo "git_status.sh: generating $sparse" >&2
    bash "$here/tools/make_sparse_repo.sh" "$sparse.tmp" 5 >&2
    mv "$sparse.tmp" "$sparse"
fi
printf '<p>page edited</p>\n' >"$sparse/site/index.html"
hyperfine --style basic --warmup 2 --runs "${RUNS:-10}" -N --export-json "$out" \
    -n "git status --porcelain=v1" "git -C $sparse status --porcelain=v1" \
    -n "git_status" "$status_bin $sparse"
peak_kb() { # the peak resident set of a command, in KiB
    /usr/bin/time -f %M -o "$per_call" "$@" >/dev/null
    cat "$per_call"
}
git_peak=$(peak_kb git -C "$sparse" status --porcelain=v1)
our_peak=$(peak_kb "$status_bin" "$sparse")
python3 - "$out" "$git_peak" "$our_peak" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
git, ours = (r["median"] for r in results)
git_mb, our_mb = int(sys.argv[2]) / 1024, int(sys.argv[3]) / 1024
print(f"git_status, sparse index of 16^5 files outside the cone, whole process: median {ours*1000:.1f} ms "
      f"(limit 2,000 ms) vs git {git*1000:.1f} ms, ratio {ours/git:.2f}; "
      f"peak {our_mb:.1f} MB (limit 200 MB) vs git {git_mb:.1f} MB")
PY

# The same folder removed from the index (`git rm -r --cached --sparse big`, free for git): HEAD's
# 1,048,576 files are staged for deletion. git lists them all; we measure the folder against the
# sparse bound first and refuse it, within a second or two and well under 200 MB. One run each:
# git's listing takes seconds.
removed=$sparse-removed
rm -rf "$removed"
cp -a "$sparse" "$removed"
git -C "$removed" rm -q -r --cached --sparse big
timed() { # seconds and peak resident set (KiB) of one run, whatever its exit status
    /usr/bin/time -f '%e %M' -o "$per_call" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$per_call" # after the line on a non-zero exit status
}
read -r git_s git_kb < <(timed git -C "$removed" status --porcelain=v1)
read -r our_s our_kb < <(timed "$status_bin" "$removed")
answer=$("$status_bin" "$removed" 2>&1 >/dev/null || true)
printf 'git_status, the 16^5 folder removed from the sparse index: %.0f ms, peak %.1f MB (limits 2,000 ms, 200 MB), answer "%s"; git status %.0f ms, peak %.1f MB\n' \
    "$(python3 -c "print($our_s*1000)")" "$(python3 -c "print($our_kb/1024)")" "$answer" \
    "$(python3 -c "print($git_s*1000)")" "$(python3 -c "print($git_kb/1024)")"
rm -rf "$removed"
