#!/usr/bin/env bash
# The screenshot cache on 10,000 images with sidecars, warm: Store::info against du -sb of the
# root (limit 1.5), and 300 Store::contains (a poll of 100 clients in 3 modes) in one process
# (limit 3 ms).
set -euo pipefail
source "$(dirname "$0")/common.bash"
data="$LX_BENCH_CORPUS/screenshot-cache-10000"
if [[ ! -f "$data.done" ]]; then
  rm -rf "$data"
  mkdir -p "$data"
  "$LX_BUILD/bench/lx_screenshot_cache" seed "$data" 10000
  touch "$data.done"
fi
lx_compare "screenshot cache info (10,000 images)" 1.5 \
  "$LX_BUILD/bench/lx_screenshot_cache info $data" "du -sb $data/screenshot-cache"
# The median of five processes, so one run that lands on a waking or busy core does not decide.
runs=()
for _ in 1 2 3 4 5; do
  out=$("$LX_BUILD/bench/lx_screenshot_cache" contains "$data" 300)
  ms=${out##*, }
  runs+=("${ms% ms}")
done
ms=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p)
out="300 of 300 contained, median of 5 runs $ms ms (${runs[*]})"
verdict=$(python3 -c "print('ok' if $ms <= 3 else 'OVER THE LIMIT')")
echo "screenshot cache contains x300: $out (limit 3 ms) $verdict"
