#!/usr/bin/env bash
# Checks the modern photo formats against their libraries' own command-line decoders, by hand:
#   bench/check_modern.sh SAMPLES_FOLDER [BUILD_DIR]
# For every HEIF/AVIF, JPEG XL and camera RAW file under the folder: the reference decoder
# (heif-convert, djxl, dcraw_emu) writes a picture; ours converts the file to Png; both are
# compared by ImageMagick at 16 bits (PAE: the largest difference of any sample, in 1/65535;
# one level of an 8-bit sample is 257, of a 10-bit one 64). A file the reference cannot read
# must fail with us too, leaving no output. A reference that carries a colour profile is also
# turned into sRGB by ImageMagick (relative colorimetric, black-point compensation), as ours
# is, and compared again. Needs libheif-examples, libjxl-tools, libraw-bin, colord-data.
set -uo pipefail
samples=$(realpath "$1")
build=$(realpath "${2:-build}")
work=$(mktemp -d)
srgb=/usr/share/color/icc/colord/sRGB.icc
trap 'rm -rf "$work"' EXIT

reference() {  # reference SOURCE OUTPUT_PNG: 0 when the reference decoder read it
    case "${1,,}" in
    # A file of several top-level images gives ref-1.png, ref-2.png...: the first is the primary
    # in every sample here (heif-convert 1.15 cannot be asked for the primary alone).
    *.heic | *.heif | *.avif) heif-convert "$1" "$2" >/dev/null 2>&1 && { [ -e "$2" ] || mv "${2%.png}-1.png" "$2"; } ;;
    # djxl 0.7 writes deeper-than-8-bit PNGs wrongly; its PAM is right.
    # It picks PAM for alpha, PPM for colour, PGM for grey, PFM for floats: the first it takes. Its PAM
    # states the file's depth (MAXVAL 1023) over samples scaled to 16 bits: say 65535.
    *.jxl) for ext in pam ppm pgm pfm; do
               djxl "$1" "$work/ref.$ext" --icc_out="$work/ref.icc" >/dev/null 2>&1 || continue
               local out="$work/ref.$ext"
               [ -e "$out" ] || out="$work/ref-00.$ext"  # an animation: one file a frame
               [ $ext = pam ] && perl -0777 -pi -e 's/\A(P7\n(?:[^\n]*\n){0,4}?)MAXVAL \d{4,}\n/$1MAXVAL 65535\n/' "$out"
               if [ -s "$work/ref.icc" ]; then convert "$out" -profile "$work/ref.icc" "$2"; else convert "$out" "$2"; fi
               return
           done
           return 1 ;;
    # sRGB, 16 bits, camera white balance, turned by the file's orientation: as we decode.
    *) dcraw_emu -w -o 1 -6 -g 2.4 12.92 -T -Z "$work/ref.tiff" "$1" >/dev/null 2>&1 && convert "$work/ref.tiff" "$2" ;;
    esac
}

printf '%-60s %-12s %-12s %-22s %s\n' file reference ours 'PAE (1/65535)' 'through the profile'
find "$samples" -type f ! -name '*.md' | sort | while read -r f; do
    name=$(basename "$f")
    rm -rf "$work"/*
    src="$work/src.${name##*.}"
    cp "$f" "$src"
    chmod u+w "$src"
    ref="-" ours="-" pae="-" profiled="-"
    reference "$src" "$work/ref.png" && ref=$(identify -format '%wx%h/%z' "$work/ref.png")
    "$build/bench/parvelin-bench" --batch Png "$src" >/dev/null 2>&1 </dev/null
    [ -e "$work/src_A.png" ] && ours=$(identify -format '%wx%h/%z' "$work/src_A.png")
    if [ "$ref" != - ] && [ "$ours" != - ]; then
        # Colour without alpha weighting, then alpha as a picture of its own; the larger counts.
        colour=$(compare -metric PAE -alpha off "$work/ref.png" "$work/src_A.png" null: 2>&1 | sed 's/ .*//')
        convert "$work/ref.png" -alpha extract "$work/ref_alpha.png"
        convert "$work/src_A.png" -alpha extract "$work/our_alpha.png"
        alpha=$(compare -metric PAE "$work/ref_alpha.png" "$work/our_alpha.png" null: 2>&1 | sed 's/ .*//')
        pae="$colour / alpha $alpha"
        if identify -verbose "$work/ref.png" 2>/dev/null | grep -q 'Profile-icc'; then
            convert "$work/ref.png" -intent relative -black-point-compensation -profile "$srgb" "$work/ref_srgb.png"
            profiled=$(compare -metric PAE -alpha off "$work/ref_srgb.png" "$work/src_A.png" null: 2>&1 | sed 's/ .*//')
        fi
    fi
    printf '%-60s %-12s %-12s %-22s %s\n' "$name" "$ref" "$ours" "$pae" "$profiled"
done
