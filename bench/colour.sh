#!/usr/bin/env bash
# What turning embedded colour profiles into sRGB costs: the same photos converted untagged,
# tagged sRGB, and tagged with wide-gamut profiles (Adobe RGB, ProPhoto), as PNG and as JPEG
# sources.
#   bench/colour.sh FOLDER [TARGET...]      (targets Jpg Png Bmp by default; ROUNDS=5, COPIES=8)
# Each photo is taken COPIES times, so that a batch runs long enough for the clock; a source
# is not converted to its own format (that is a copy).
# The tagged copies differ from the untagged ones by the profile alone (bench/embed_icc.py).
# Sets alternate within each round; the best time of the rounds counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "$1" && pwd); shift
targets=("$@"); [ ${#targets[@]} -gt 0 ] || targets=(Jpg Png Bmp)
rounds=${ROUNDS:-5}
copies=${COPIES:-8}

"$here/scripts/install-deps.sh" bench
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DPARVELIN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target parvelin-bench >/dev/null
ours=$build/bench/parvelin-bench
work=$(mktemp -d /tmp/parvelin-colour-XXXXXX)
trap 'rm -rf "$work"' EXIT

icc=/usr/share/color/icc/colord
declare -A profile=([untagged]="" [srgb]=$icc/sRGB.icc [adobe]=$icc/AdobeRGB1998.icc [prophoto]=$icc/ProPhotoRGB.icc)
sets=(untagged srgb adobe prophoto)
mapfile -t images < <(find "$folder" -maxdepth 1 -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.tif' \) | sort)
[ ${#images[@]} -gt 0 ] || { echo "no images in $folder" >&2; exit 1; }
# The untagged copies: the photos as they are in PNG, and once through ImageMagick in JPEG.
# The tagged ones are the same files with a profile put in and nothing else changed.
mkdir -p "$work/src/untagged/png" "$work/src/untagged/jpg"
for f in "${images[@]}"; do
  b=$(basename "${f%.*}")
  convert "$f" -strip "$work/src/untagged/png/$b.png"
  convert "$f" -strip -quality 92 "$work/src/untagged/jpg/$b.jpg"
done
for s in "${sets[@]:1}"; do
  for ext in png jpg; do
    mkdir -p "$work/src/$s/$ext"
    for f in "$work/src/untagged/$ext"/*; do "$here/bench/embed_icc.py" "${profile[$s]}" "$f" "$work/src/$s/$ext/$(basename "$f")"; done
  done
done
for f in "$work"/src/*/*/*; do
  for ((c = 1; c < copies; c++)); do cp "$f" "${f%.*}-$c.${f##*.}"; done
done

# run SET EXT TARGET: prints "wall cpu" seconds for one batch over a fresh copy of the set.
run() {
  rm -rf "$work/run"; cp -r "$work/src/$1/$2" "$work/run"
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$ours" --batch "$3" "$work/run"/* >/dev/null 2>&1
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time"
}

for ext in png jpg; do
  for target in "${targets[@]}"; do
    [ "${target,,}" = "$ext" ] && continue
    declare -A wall=() cpu=()
    for ((r = 0; r < rounds; r++)); do
      for s in "${sets[@]}"; do
        read -r w c < <(run "$s" "$ext" "$target")
        if [ -z "${wall[$s]:-}" ] || awk "BEGIN{exit !($w < ${wall[$s]})}"; then wall[$s]=$w; fi
        if [ -z "${cpu[$s]:-}" ] || awk "BEGIN{exit !($c < ${cpu[$s]})}"; then cpu[$s]=$c; fi
      done
    done
    for s in "${sets[@]}"; do
      printf "%-4s → %-4s %-9s wall %6.3f s (%+5.1f%%)  cpu %6.3f s (%+5.1f%%)\n" "$ext" "$target" "$s" \
        "${wall[$s]}" "$(awk "BEGIN{print 100 * (${wall[$s]} / ${wall[untagged]} - 1)}")" \
        "${cpu[$s]}" "$(awk "BEGIN{print 100 * (${cpu[$s]} / ${cpu[untagged]} - 1)}")"
    done
    unset wall cpu
  done
done
