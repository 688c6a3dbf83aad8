#!/usr/bin/env bash
# A drop of many files on the main window (offscreen) against gm mogrify over the same files.
#   bench/drop.sh FOLDER [TARGET] [COUNT]     (TARGET Jpg by default, COUNT 100; ROUNDS=2)
#   PIN="taskset -c 0" bench/drop.sh ...       (the window on the cores given; the peer unpinned)
# The folder's images are taken in name order, repeated under new names until there are COUNT.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "$1" && pwd)
target=${2:-Jpg}
count=${3:-100}
rounds=${ROUNDS:-2}

"$here/scripts/install-deps.sh" bench
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DPARVELIN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target parvelin-drop-bench >/dev/null
work=$(mktemp -d /tmp/parvelin-drop-XXXXXX)
trap 'rm -rf "$work"' EXIT

mapfile -t images < <(find "$folder" -maxdepth 1 -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \
  -o -iname '*.bmp' -o -iname '*.gif' -o -iname '*.tif' -o -iname '*.tiff' \) | sort)
[ ${#images[@]} -gt 0 ] || { echo "no images in $folder" >&2; exit 1; }
mkdir -p "$work/src"
for ((i = 0; i < count; i++)); do
  f=${images[$((i % ${#images[@]}))]}; b=$(basename "$f")
  cp "$f" "$work/src/$(printf %03d "$i")-$b"
done
ext=$(case $target in Jpg) echo jpg;; Png) echo png;; Gif) echo gif;; Bmp) echo bmp;; Tiff) echo tif;; *) echo "";; esac)

# run_ours / run_gm: print "seconds peak_kib" for one conversion of a fresh copy of the files.
fresh() { rm -rf "$work/run"; mkdir -p "$work/run/o"; cp "$work"/src/* "$work/run/"; }
run_ours() {
  fresh
  ${PIN:-} "$build/bench/parvelin-drop-bench" "$target" "$work"/run/* 2>/dev/null | awk 'NR == 1 {print $3, $(NF-1)}'
}
run_gm() {
  fresh
  (cd "$work/run" && /usr/bin/time -o "$work/time" -f "%e %M" \
    gm mogrify -output-directory o -format "$ext" -quality 90 ./*.* >/dev/null 2>&1) || true
  tail -n1 "$work/time"
}

declare -A best=() peak=()
tools=(ours); [ -n "$ext" ] && tools+=(gm)
for ((r = 0; r < rounds; r++)); do
  order=("${tools[@]}"); [ $((r % 2)) -eq 1 ] && order=($(printf "%s\n" "${tools[@]}" | tac))  # alternate who goes first
  for tool in "${order[@]}"; do
    read -r s m < <("run_$tool")
    if [ -z "${best[$tool]:-}" ] || awk "BEGIN{exit !($s < ${best[$tool]})}"; then best[$tool]=$s; fi
    peak[$tool]=$(( m > ${peak[$tool]:-0} ? m : ${peak[$tool]:-0} ))
  done
done
best_ours=${best[ours]}; best_gm=${best[gm]:-}; peak_ours=${peak[ours]}; peak_gm=${peak[gm]:-0}
printf "%d files → %s: window %s s (peak %d MiB), gm mogrify %s s (peak %d MiB), ratio %s\n" "$count" "$target" \
  "$best_ours" $((peak_ours / 1024)) "${best_gm:-n/a}" $((peak_gm / 1024)) \
  "$([ -n "$best_gm" ] && awk "BEGIN{printf \"%.2f\", $best_ours/$best_gm}" || echo "no peer")"
