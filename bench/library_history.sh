#!/usr/bin/env bash
# One page of a library record's history against git log of the same page, on a repository of
# 10,000 commits whose record source changed in about 40 of them: the first page and the last one.
set -euo pipefail
source "$(dirname "$0")/common.bash"
repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT
python3 "$LX_SHARED/bench/make-repo.py" "$repo" --files 600 --modified 0 --untracked 0 >&2
path=emails/d000/f00000.html
last=$(( $(git -C "$repo" log --format=%H -- "$path" | wc -l) - 1 ))
for offset in 0 "$last"; do
  lx_compare "library history at offset $offset" 1 "$LX_BUILD/bench/lx_library_history $repo $path $offset" \
    "git -C $repo log --format=%H --max-count=21 --skip=$offset -- $path"
done
