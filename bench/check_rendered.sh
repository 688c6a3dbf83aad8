#!/usr/bin/env bash
# Checks the drawings and documents that libraries render for us (SVG through librsvg, PDF
# through poppler) against those libraries' own command-line tools, by hand:
#   bench/check_rendered.sh SAMPLES_FOLDER [BUILD_DIR]
# For every such file under the folder (by its extension): the reference writes a PNG; ours
# converts the file to Png; both are compared by ImageMagick at 16 bits (PAE: the largest
# difference of any sample, in 1/65535; one level of an 8-bit sample is 257), colour and alpha
# apart. A file the reference cannot read should fail with us too ("-": no picture).
# References:
#   SVG   rsvg-convert at 96 dpi (librsvg's own tool; it sizes a drawing that states no size
#         by what it draws but does not move that into the picture, where we do).
#   PDF   pdftoppm -r 150 -cropbox, the first page (poppler's own tool, the same Splash
#         renderer with the same settings).
# Needs librsvg2-bin, poppler-utils and imagemagick (scripts/install-deps.sh bench).
set -uo pipefail
samples=$(realpath "$1")
build=$(realpath "${2:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

reference() {  # reference SOURCE OUTPUT: 0 when the reference read it
    case "${1,,}" in
    *.svg) rsvg-convert --dpi-x 96 --dpi-y 96 -f png -o "$2" "$1" >/dev/null 2>&1 ;;
    *.pdf) pdftoppm -r 150 -cropbox -f 1 -l 1 -singlefile -png "$1" "${2%.png}" >/dev/null 2>&1 ;;
    *) return 1 ;;
    esac
}

printf '%-72s %-16s %-16s %s\n' file reference ours 'PAE (1/65535): colour / alpha'
find "$samples" -type f | grep -iE '\.(svg|pdf)$' | sort | while read -r f; do
    name=$(basename "$f")
    rm -rf "${work:?}"/*
    src="$work/src.${name##*.}"
    cp "$f" "$src"
    chmod u+w "$src"
    ref="-" ours="-" pae="-"
    reference "$src" "$work/ref.png" && [ -s "$work/ref.png" ] && ref=$(identify -format '%wx%h/%z' "$work/ref.png")
    "$build/bench/parvelin-bench" --batch Png "$src" >/dev/null 2>&1 </dev/null
    [ -e "$work/src_A.png" ] && ours=$(identify -format '%wx%h/%z' "$work/src_A.png")
    if [ "$ref" != - ] && [ "$ours" != - ] && [ "${ref%/*}" != "${ours%/*}" ]; then
        pae="sizes differ"
    elif [ "$ref" != - ] && [ "$ours" != - ]; then
        colour=$(compare -metric PAE -alpha off "$work/ref.png" "$work/src_A.png" null: 2>&1 | sed 's/ .*//')
        convert "$work/ref.png" -alpha extract "$work/ref_alpha.png"
        convert "$work/src_A.png" -alpha extract "$work/our_alpha.png"
        alpha=$(compare -metric PAE "$work/ref_alpha.png" "$work/our_alpha.png" null: 2>&1 | sed 's/ .*//')
        pae="$colour / $alpha"
    fi
    printf '%-72s %-16s %-16s %s\n' "$name" "$ref" "$ours" "$pae"
done
