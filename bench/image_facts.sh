#!/usr/bin/env bash
# The image facts of the e-mail checks against the libvips command-line tools:
#  - an 8000x5000 JPEG (under 10 MiB): read, fingerprint and thumbnail fact in memory, against
#    `vipsthumbnail -s 320` writing a PNG;
#  - 1,000 PNG, JPEG, GIF and WebP files of 10-150 KB: local reads plus the metadata fact in one
#    process, against `vipsheader` on the same files.
set -euo pipefail
source "$(dirname "$0")/common.bash"
corpus="$LX_BENCH_CORPUS/images"
if [[ ! -f "$corpus.done" ]]; then
    rm -rf "$corpus"
    mkdir -p "$corpus/small"
    # Noise blurred a little: photo-like detail that still compresses under the 10 MiB cap.
    vips gaussnoise "$corpus/noise.v" 8000 5000 --sigma 40
    vips gaussblur "$corpus/noise.v" "$corpus/blur.v" 1.2
    vips colourspace "$corpus/blur.v" "$corpus/big.jpg[Q=75]" srgb 2>/dev/null ||
        vips copy "$corpus/blur.v" "$corpus/big.jpg[Q=75]"
    rm -f "$corpus/noise.v" "$corpus/blur.v"
    formats=(png jpg gif webp)
    for i in $(seq 0 999); do
        ext=${formats[$((i % 4))]}
        side=$((110 + (i * 37) % 140))
        vips gaussnoise "$corpus/small/$i.v" "$side" "$side" --sigma 30
        vips cast "$corpus/small/$i.v" "$corpus/small/$i.$ext" uchar
        rm -f "$corpus/small/$i.v"
    done
    touch "$corpus.done"
fi
size=$(stat -c %s "$corpus/big.jpg")
[[ $size -lt 10485760 ]] || { echo "the JPEG fixture is over 10 MiB ($size bytes)" >&2; exit 1; }
out=$(mktemp -d)
lx_compare "thumbnail fact of an 8000x5000 JPEG" 1.2 \
    "$LX_BUILD/bench/lx_image_facts thumbnail $corpus/big.jpg" \
    "vipsthumbnail $corpus/big.jpg -s 320 -o $out/out.png"
lx_compare "metadata of 1,000 small images" 1.5 \
    "$LX_BUILD/bench/lx_image_facts metadata $corpus/small/*" \
    "vipsheader $corpus/small/*" shell
rm -rf "$out"
