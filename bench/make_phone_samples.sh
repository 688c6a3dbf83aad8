#!/usr/bin/env bash
# Makes the photo-sized HEIF and AVIF samples that bench/compare_phone.sh times, in folders of
# one kind each, from public pictures (nothing made here is committed):
#   bench/make_phone_samples.sh OUTDIR [CORPUS]     (CORPUS: /work/shared/corpus by default)
#   OUTDIR/phone_grid    a phone's grid HEIC (the corpus's iPhone photo, 512-pixel tiles)
#   OUTDIR/camera_hif    a camera's 10-bit 4:2:2 HEIF, 20 MP (heif-enc, x265)
#   OUTDIR/heic_12mp     a 12 MP single-image HEIC, 8-bit 4:2:0 (heif-enc, x265)
#   OUTDIR/avif_12mp     a 12 MP AVIF, 8-bit 4:2:0 (avifenc, aom)
#   OUTDIR/corpus_heic, OUTDIR/corpus_avif, OUTDIR/corpus_jxl: the corpus sets as they are
# The large pictures are the Kodak photos side by side, scaled to size: photo content, not a
# smooth upscale that would decode faster than a real photo.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
corpus=${2:-/work/shared/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# mosaic WIDTH HEIGHT DEPTH OUTPUT: the Kodak photos in rows of five, scaled to the size.
mosaic() {
  local rows=() i
  mapfile -t photos < <(ls "$corpus"/kodak/kodim*.png | sort)
  for ((i = 0; i < 30; i += 5)); do
    convert "${photos[@]:$((i % 24)):5}" +append "$work/row$i.png"
    rows+=("$work/row$i.png")
  done
  convert "${rows[@]}" -append -resize "$1x$2!" -depth "$3" "$4"
}

mkdir -p "$out"/{phone_grid,camera_hif,heic_12mp,avif_12mp,corpus_heic,corpus_avif,corpus_jxl}
cp "$corpus"/modern/heic/ianare_IMG_5195.HEIC "$out/phone_grid/"
cp "$corpus"/modern/heic/* "$out/corpus_heic/"
cp "$corpus"/modern/avif/* "$out/corpus_avif/"
cp "$corpus"/modern/jxl/* "$out/corpus_jxl/"
chmod u+w "$out"/*/*

mosaic 5472 3648 16 "$work/camera.png"
heif-enc -q 90 -b 10 -p chroma=422 -o "$out/camera_hif/camera_10bit_422.hif" "$work/camera.png" >/dev/null
mosaic 4032 3024 8 "$work/phone.png"
heif-enc -q 50 -o "$out/heic_12mp/phone_12mp.heic" "$work/phone.png" >/dev/null
avifenc -s 8 -j 2 --min 20 --max 40 -y 420 "$work/phone.png" "$out/avif_12mp/phone_12mp.avif" >/dev/null
for d in "$out"/*/; do echo "$(basename "$d"): $(ls "$d" | wc -l) files, $(du -sh "$d" | cut -f1)"; done
