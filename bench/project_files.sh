#!/usr/bin/env bash
# `project_files` (walk, kinds, sort, frameworks, JSON reply) against ripgrep's listing with the same
# ignore rules, on the generated 50,000-file project (5,000 folders, nested .gitignore files).
set -euo pipefail
source "$(dirname "$0")/common.bash"
tree=$(lx_project_corpus 50000 5000)
lx_compare "project_files (50,000 files)" 0.7 "$LX_BUILD/bench/lx_project_files $tree" \
    "rg --files --hidden --no-require-git $tree"
