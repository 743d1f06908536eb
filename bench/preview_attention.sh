#!/usr/bin/env bash
# The attention analysis of a snapshot at the pixel cap (a 2048x2048 PNG of blurred noise, under the
# 8 MiB snapshot cap) against `vipsthumbnail` shrinking the same file to 64 pixels.
set -euo pipefail
source "$(dirname "$0")/common.bash"
corpus="$LX_BENCH_CORPUS/attention"
if [[ ! -f "$corpus.done" ]]; then
    rm -rf "$corpus"
    mkdir -p "$corpus"
    vips gaussnoise "$corpus/noise.v" 2048 2048 --sigma 40
    vips gaussblur "$corpus/noise.v" "$corpus/blur.v" 2
    vips bandjoin "$corpus/blur.v $corpus/blur.v $corpus/blur.v" "$corpus/rgb.v"
    vips cast "$corpus/rgb.v" "$corpus/snapshot.png" uchar
    rm -f "$corpus"/*.v
    touch "$corpus.done"
fi
size=$(stat -c %s "$corpus/snapshot.png")
[[ $size -le 8388608 ]] || { echo "the PNG fixture is over 8 MiB ($size bytes)" >&2; exit 1; }
out=$(mktemp -d)
lx_compare "attention map of a 2048x2048 PNG" 2 \
    "$LX_BUILD/bench/lx_attention $corpus/snapshot.png" \
    "vipsthumbnail $corpus/snapshot.png -s 64 -o $out/out.png"
rm -rf "$out"
