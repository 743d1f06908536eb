#!/usr/bin/env bash
# `project_search_files` (walk, kinds, sizes, sort, JSON reply) against ripgrep's listing with the
# same ignore rules, with and without git's ignore files, on the generated 15,000-file project
# (under the 20,000-candidate limit); then the limit answer on the 50,000-file tree, which must come
# without walking the rest of it.
set -euo pipefail
source "$(dirname "$0")/common.bash"
tree=$(lx_project_corpus 15000 1500)
lx_compare "project_search_files, ignore files (15,000 files)" 1.0 "$LX_BUILD/bench/lx_project_search $tree" \
    "rg --files --hidden --no-require-git $tree"
lx_compare "project_search_files, no ignore files (15,000 files)" 1.0 \
    "$LX_BUILD/bench/lx_project_search $tree --no-gitignore" "rg --files --hidden --no-ignore $tree"
big=$(lx_project_corpus 50000 5000)
lx_compare "project_search_files, limit answer (50,000 files)" 1.0 "$LX_BUILD/bench/lx_project_search $big" \
    "rg --files --hidden --no-require-git $big"
