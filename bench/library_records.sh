#!/usr/bin/env bash
# Listing the beehiiv library records (every record file read, parsed and checked) against jq
# printing the same files, on 1,000 records of 20 KB each.
set -euo pipefail
source "$(dirname "$0")/common.bash"
project=$(mktemp -d)
trap 'rm -rf "$project"' EXIT
"$LX_BUILD/bench/lx_library_records" "$project" --make 1000 20000
lx_compare "library records (1,000 x 20 KB)" 2 "$LX_BUILD/bench/lx_library_records $project" \
  "jq -c . $project/.lanternix/beehiiv/*.json" shell
