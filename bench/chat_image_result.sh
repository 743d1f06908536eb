#!/usr/bin/env bash
# The assistant's image edits against the libvips command-line tool doing the same scaling and save
# in one run, for 4000x4000 PNG, JPEG and WebP:
#  - prepare_result: a 1024x1024 edited image brought to the stored image's 4000x4000 and saved in
#    its format (JPEG at quality 95, PNG, lossless WebP), against `vips resize` with Lanczos-3;
#  - the model's view of a 4000x4000 image over 4,000,000 bytes: scaled to 1400x1400 and saved as
#    JPEG at quality 85, against the same `vips resize`.
set -euo pipefail
source "$(dirname "$0")/common.bash"
corpus="$LX_BENCH_CORPUS/chat-images"
if [[ ! -f "$corpus.done" ]]; then
    rm -rf "$corpus"
    mkdir -p "$corpus"
    # Stored images: a smooth picture, so each stays under the 4,000,000 bytes a chat image may hold.
    vips xyz "$corpus/xyz.v" 4000 4000
    vips extract_band "$corpus/xyz.v" "$corpus/x.v" 0
    vips linear "$corpus/x.v" "$corpus/grad.v" 0.06 0 --uchar
    vips bandjoin "$corpus/grad.v $corpus/grad.v $corpus/grad.v" "$corpus/smooth.v"
    vips copy "$corpus/smooth.v" "$corpus/stored.png"
    vips copy "$corpus/smooth.v" "$corpus/stored.jpg[Q=90]"
    vips copy "$corpus/smooth.v" "$corpus/stored.webp[lossless]"
    # The service's answer: 1024x1024 with photo-like detail.
    vips gaussnoise "$corpus/noise.v" 1024 1024 --sigma 40
    vips gaussblur "$corpus/noise.v" "$corpus/blur.v" 1.2
    vips bandjoin "$corpus/blur.v $corpus/blur.v $corpus/blur.v" "$corpus/edited.v"
    vips cast "$corpus/edited.v" "$corpus/edited.png" uchar
    # An applied edit larger than a stored image: 4000x4000 of blurred noise.
    vips gaussnoise "$corpus/bignoise.v" 4000 4000 --sigma 40
    vips gaussblur "$corpus/bignoise.v" "$corpus/bigblur.v" 1.5
    vips bandjoin "$corpus/bigblur.v $corpus/bigblur.v $corpus/bigblur.v" "$corpus/big.v"
    for ext in png jpg webp; do
        opts=""
        [[ $ext == jpg ]] && opts="[Q=98]" # over the 4,000,000 bytes sent unchanged
        [[ $ext == webp ]] && opts="[lossless]"
        vips cast "$corpus/big.v" "$corpus/big.$ext$opts" uchar
    done
    rm -f "$corpus"/*.v
    touch "$corpus.done"
fi
out=$(mktemp -d)
tool="$LX_BUILD/bench/lx_chat_image_result"
for ext in png jpg webp; do
    save="$out/result.$ext"
    [[ $ext == jpg ]] && save="$out/result.jpg[Q=95]"
    [[ $ext == webp ]] && save="$out/result.webp[lossless]"
    # A 16-megapixel PNG takes two seconds to encode and a lossless WebP seven: fewer runs of those.
    runs=20 warmup=3
    [[ $ext == png ]] && runs=10 warmup=1
    [[ $ext == webp ]] && runs=5 warmup=1
    LX_MIN_RUNS=$runs LX_WARMUP=$warmup lx_compare "prepare_result to a 4000x4000 $ext" 1.5 \
        "$tool result $corpus/stored.$ext $corpus/edited.png" \
        "vips resize $corpus/edited.png $save 3.90625 --kernel lanczos3"
    lx_compare "model input of a 4000x4000 $ext" 1.5 \
        "$tool model $corpus/big.$ext $corpus/edited.png" \
        "vips resize $corpus/big.$ext $out/model.jpg[Q=85] 0.35 --kernel lanczos3"
done
rm -rf "$out"
