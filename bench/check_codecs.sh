#!/usr/bin/env bash
# Checks the JPEG 2000 and OpenEXR readers against reference decoders, by hand:
#   bench/check_codecs.sh SAMPLES_FOLDER [BUILD_DIR]
# For every such file under the folder (by its extension): the reference writes a picture; ours
# converts the file to Png; both are compared by ImageMagick at 16 bits (PAE: the largest
# difference of any sample, in 1/65535; one level of an 8-bit sample is 257), colour and alpha
# apart. A file the reference cannot read should fail with us too ("-": no picture).
# References:
#   JP2, J2K, J2C, JPF, JPX  OpenJPEG's opj_decompress, to PNG (YCC and CMYK into RGB, the ICC
#                            profile applied, as ours does).
#   EXR                      libvips's floats (OpenEXR's RGBA interface, as ours reads them),
#                            through the tone map the README documents, written again in
#                            reference-decode apart from our code. libvips keeps the data
#                            window, ours the display window: a file whose windows differ is
#                            compared over the picture only where the reference has the same size.
# Needs libopenjp2-tools, imagemagick and libvips-dev (scripts/install-deps.sh bench).
set -uo pipefail
samples=$(realpath "$1")
build=$(realpath "${2:-build}")
reference_decode=$build/bench/reference-decode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

reference() {  # reference SOURCE OUTPUT: 0 when the reference decoder read it
    case "${1,,}" in
    *.jp2 | *.j2k | *.j2c | *.jpf | *.jpx) opj_decompress -quiet -i "$1" -o "$work/opj.png" >/dev/null 2>&1 &&
        convert "$work/opj.png" -depth 16 "png:$2" ;;
    *.exr) "$reference_decode" exr "$1" "$work/ref.pam" >/dev/null 2>&1 && convert "$work/ref.pam" "png:$2" ;;
    *) return 1 ;;
    esac
}

printf '%-66s %-16s %-16s %s\n' file reference ours 'PAE (1/65535): colour / alpha'
find "$samples" -type f | grep -iE '\.(jp2|j2k|j2c|jpf|jpx|exr)$' | sort | while read -r f; do
    name=$(basename "$f")
    rm -rf "${work:?}"/*
    # opj_decompress goes by the name: a codestream needs .j2k.
    ext=${name##*.}
    src="$work/src.${ext,,}"
    cp "$f" "$src"
    chmod u+w "$src"
    ref="-" ours="-" pae="-"
    reference "$src" "$work/ref.png" 2>/dev/null && [ -s "$work/ref.png" ] && ref=$(identify -format '%wx%h/%z' "$work/ref.png")
    "$build/bench/parvelin-bench" --batch Png "$src" >/dev/null 2>&1 </dev/null
    [ -e "$work/src_A.png" ] && ours=$(identify -format '%wx%h/%z' "$work/src_A.png")
    if [ "$ref" != - ] && [ "$ours" != - ] && [ "${ref%/*}" = "${ours%/*}" ]; then
        colour=$(compare -metric PAE -alpha off "$work/ref.png" "$work/src_A.png" null: 2>&1 | sed 's/ .*//')
        convert "$work/ref.png" -alpha extract "$work/ref_alpha.png"
        convert "$work/src_A.png" -alpha extract "$work/our_alpha.png"
        alpha=$(compare -metric PAE "$work/ref_alpha.png" "$work/our_alpha.png" null: 2>&1 | sed 's/ .*//')
        pae="$colour / $alpha"
    fi
    printf '%-66s %-16s %-16s %s\n' "$name" "$ref" "$ours" "$pae"
done
