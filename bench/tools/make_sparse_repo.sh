#!/usr/bin/env bash
# make_sparse_repo.sh DIR [LEVELS]: a repository whose folder "big", outside the sparse checkout,
# names one tree 16^LEVELS times (16^5 by default: 1,048,576 files, stored as six small trees), in
# a sparse index whose cone is "site". Only tree objects are written: the files of "big" are never
# checked out, and git builds the sparse index from HEAD without expanding the folder.
set -euo pipefail
dir=$1
levels=${2:-5}
rm -rf "$dir"
git init -q -b main "$dir"
cd "$dir"
git config user.name bench
git config user.email bench@example.com
leaf=$(printf '<p>leaf</p>\n' | git hash-object -w --stdin)
tree=$(printf '100644 blob %s\tleaf.html\n' "$leaf" | git mktree)
for ((level = 0; level < levels; ++level)); do
    tree=$(for name in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
        printf '040000 tree %s\t%s\n' "$tree" "$name"
    done | git mktree)
done
page=$(printf '<p>page</p>\n' | git hash-object -w --stdin)
site=$(printf '100644 blob %s\tabout.html\n100644 blob %s\tindex.html\n' "$page" "$page" | git mktree)
root=$(printf '040000 tree %s\tbig\n040000 tree %s\tsite\n' "$tree" "$site" | git mktree)
git update-ref refs/heads/main "$(git commit-tree -m "big outside the cone" "$root")"
git sparse-checkout set --cone site --sparse-index
git reset -q --hard
