#!/usr/bin/env bash
# Parvelin against ImageMagick, GraphicsMagick and libvips on the same files.
#   bench/compare.sh FOLDER [Jpg Png Gif Bmp Tiff Wmp]     (ROUNDS=2 by default; BUILD_DIR=folder)
#   PEERS="im vips" bench/compare.sh ...    (the peers to run, of im gm vips; all by default)
#   OURS=path/to/parvelin-bench ...         (another build of ours, an earlier one, say)
#   LABEL=name bench/compare.sh ...         (rows named name→target instead of by source format;
#                                            HEADER=0 leaves the column names out)
# Each tool converts the whole group of files of one source format in one process:
# parvelin-bench --batch (ConvertImage), mogrify, gm mogrify, and vips-batch (libvips
# in-process). Tools alternate within each round; the best time of the rounds counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "$1" && pwd); shift
targets=("$@"); [ ${#targets[@]} -gt 0 ] || targets=(Jpg Png Gif Bmp Tiff Wmp)
rounds=${ROUNDS:-2}
read -r -a peers <<<"${PEERS:-im gm vips}"

"$here/scripts/install-deps.sh" bench
# BUILD_DIR names another build folder (default: build), so that work in progress elsewhere
# in the tree does not decide what is measured.
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DPARVELIN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target parvelin-bench vips-batch >/dev/null
ours=${OURS:-$build/bench/parvelin-bench}
vips=$build/bench/vips-batch
work=$(mktemp -d /tmp/parvelin-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT

peer_ext() { case $1 in Jpg) echo jpg;; Png) echo png;; Gif) echo gif;; Bmp) echo bmp;; Tiff) echo tif;; *) echo "";; esac; }
source_group() {
  case "${1,,}" in *.png) echo png;; *.jpg|*.jpeg) echo jpeg;; *.gif) echo gif;; *.bmp) echo bmp;;
    *.tif|*.tiff) echo tiff;; *.wdp|*.jxr|*.wmp|*.hdp) echo jxr;;
    *.heic|*.heif|*.hif) echo heif;; *.avif) echo avif;; *.jxl) echo jxl;;
    *.dng|*.cr2|*.cr3|*.crw|*.nef|*.nrw|*.arw|*.orf|*.rw2|*.raf|*.pef|*.srw|*.x3f|*.mrw|*.iiq|*.3fr|*.erf|*.kdc|*.dcr) echo raw;;
    *.psd|*.psb) echo psd;; *.dds) echo dds;; *.cur) echo cur;; *.icns) echo icns;;
    *.tga) echo tga;; *.pbm|*.pgm|*.ppm|*.pnm|*.pam) echo pnm;; *.pfm) echo pfm;; *.qoi) echo qoi;;
    *.pcx) echo pcx;; *.hdr|*.pic) echo hdr;;
    *.jp2|*.j2k|*.j2c|*.jpf|*.jpx) echo jp2;; *.exr) echo exr;;
    *.svg) echo svg;; *.pdf) echo pdf;;
    *) echo "";; esac
}

declare -A groups
for f in "$folder"/*; do
  [ -f "$f" ] || continue
  g=$(source_group "$f"); [ -n "$g" ] && groups[$g]+="$f"$'\n'
done

# run TOOL OUTDIR CMD...: prints "seconds peak_kib output_bytes"
run() {
  local out=$1; shift
  /usr/bin/time -o "$work/time" -f "%e %M" "$@" >/dev/null 2>&1 || true
  local t; t=$(tail -n1 "$work/time")
  local bytes; bytes=$(find "$out" -name '*_A.*' -o -name '*.out.*' -type f 2>/dev/null | xargs -r stat -c %s | awk '{s+=$1} END {print s+0}')
  echo "$t $bytes"
}

# psnr TOOL: the mean PSNR of the tool's GIF outputs of the last round against their sources
# (ImageMagick's compare; an identical pair, which has no finite PSNR, counts as 99 dB).
psnr() {
  local tool=$1 sum=0 n=0 f b out p
  [ -n "${bytes[$tool]:-}" ] || { echo n/a; return; }
  for f in "${files[@]}"; do
    b=$(basename "$f")
    if [ "$tool" = ours ]; then out=$work/ours/${b%.*}_A.gif; else out=$work/$tool/o/${b%.*}.out.gif; fi
    [ -f "$out" ] || continue
    p=$(compare -metric PSNR "$f" "$out" null: 2>&1 >/dev/null | awk '{print $1}') || true
    [ "$p" = inf ] && p=99
    [[ $p =~ ^[0-9.]+$ ]] || continue
    sum=$(awk "BEGIN{print $sum + $p}"); n=$((n + 1))
  done
  [ $n -gt 0 ] && awk "BEGIN{printf \"%.2f\", $sum / $n}" || echo n/a
}

[ "${HEADER:-1}" = 0 ] || printf "%-18s %8s %8s %8s %8s %7s | %10s %10s %10s %10s %7s | %6s %6s %6s %6s\n" \
  pair "ours s" "IM s" "GM s" "vips s" "ratio" "ours B" "IM B" "GM B" "vips B" "ratio" "oursM" "IM M" "GM M" "vipsM"
for g in "${!groups[@]}"; do
  mapfile -t files < <(printf "%s" "${groups[$g]}")
  for target in "${targets[@]}"; do
    ext=$(peer_ext "$target")
    declare -A best=() peak=() bytes=() cannot=()
    tools=(ours "${peers[@]}")
    for ((r = 0; r < rounds; r++)); do
      for ((k = 0; k < ${#tools[@]}; k++)); do
        tool=${tools[$(((k + r) % ${#tools[@]}))]}
        dir=$work/$tool; rm -rf "$dir"; mkdir -p "$dir"
        if [ "$tool" = ours ]; then
          cp "${files[@]}" "$dir/"
          res=$(run "$dir" "$ours" --batch "$target" "$dir"/*)
        elif [ -z "$ext" ]; then
          continue
        else
          # Peers write NAME.out.EXT so that their outputs are told from the sources.
          for f in "${files[@]}"; do b=$(basename "$f"); ln -s "$f" "$dir/${b%.*}.out.${b##*.}"; done
          mkdir -p "$dir/o"
          pushd "$dir" >/dev/null  # gm mogrify puts outputs under the path as given
          case $tool in
            im) res=$(run o mogrify -path o -format "$ext" -quality 90 ./*.out.*) ;;
            gm) res=$(run o gm mogrify -output-directory o -format "$ext" -quality 90 ./*.out.*) ;;
            vips) res=$(run o "$vips" o "$ext" ./*.out.*) ;;
          esac
          popd >/dev/null
        fi
        read -r s m b <<<"$res"
        if [ -z "${best[$tool]:-}" ] || awk "BEGIN{exit !($s < ${best[$tool]})}"; then best[$tool]=$s; fi
        peak[$tool]=$(( m > ${peak[$tool]:-0} ? m : ${peak[$tool]:-0} ))
        bytes[$tool]=$b
      done
    done
    # A peer that wrote nothing could not read the sources (GraphicsMagick and libvips know no
    # JPEG XR): its time says nothing, so it neither counts nor shows.
    for tool in im gm vips; do
      if [ -n "${best[$tool]:-}" ] && [ "${bytes[$tool]}" -eq 0 ]; then unset "best[$tool]"; bytes[$tool]=""; cannot[$tool]=1; fi
    done
    fastest=""; smallest=""
    for tool in im gm vips; do
      [ -n "${best[$tool]:-}" ] || continue
      if [ -z "$fastest" ] || awk "BEGIN{exit !(${best[$tool]} < $fastest)}"; then fastest=${best[$tool]}; fi
      if [ "${bytes[$tool]}" -gt 0 ] && { [ -z "$smallest" ] || [ "${bytes[$tool]}" -lt "$smallest" ]; }; then smallest=${bytes[$tool]}; fi
    done
    ratio_t=$([ -n "$fastest" ] && awk "BEGIN{printf \"%.2f\", ${best[ours]}/($fastest>0?$fastest:0.001)}" || echo "no peer")
    ratio_b=$([ -n "$smallest" ] && awk "BEGIN{printf \"%.2f\", ${bytes[ours]}/$smallest}" || echo "-")
    # n/a: the peer cannot write the target; none: it could not read the sources.
    v() { if [ -n "${1:-}" ]; then echo "$1"; elif [ -n "${cannot[$2]:-}" ]; then echo none; else echo n/a; fi; }
    mib() { if [ -n "${cannot[$1]:-}" ]; then echo none; elif [ -n "${peak[$1]:-}" ]; then awk "BEGIN{printf \"%.0f\", ${peak[$1]}/1024}"; else echo n/a; fi; }
    printf "%-18s %8s %8s %8s %8s %7s | %10s %10s %10s %10s %7s | %6s %6s %6s %6s\n" "${LABEL:-$g}→${target,,}" \
      "$(v "${best[ours]:-}" ours)" "$(v "${best[im]:-}" im)" "$(v "${best[gm]:-}" gm)" "$(v "${best[vips]:-}" vips)" "$ratio_t" \
      "$(v "${bytes[ours]:-}" ours)" "$(v "${bytes[im]:-}" im)" "$(v "${bytes[gm]:-}" gm)" "$(v "${bytes[vips]:-}" vips)" "$ratio_b" \
      "$(mib ours)" "$(mib im)" "$(mib gm)" "$(mib vips)"
    if [ "$target" = Gif ]; then
      printf "%-18s %s\n" "" "GIF PSNR against the sources, mean dB: ours $(psnr ours) IM $(psnr im) GM $(psnr gm) vips $(psnr vips)"
    fi
    unset best peak bytes cannot
  done
done
