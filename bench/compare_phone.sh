#!/usr/bin/env bash
# The phone and camera photo rows of the comparison, in one run: each kind of sample that
# bench/make_phone_samples.sh makes, to Jpg and Png, against ImageMagick and libvips.
#   bench/compare_phone.sh SAMPLES [KIND...]     (ROUNDS=5 by default; BUILD_DIR as compare.sh)
# Each row is bench/compare.sh's over one kind's folder: the minimum of the interleaved rounds,
# the peak memory of each tool (/usr/bin/time's %M) and the ratio of ours to the fastest peer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$1" && pwd); shift
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(phone_grid camera_hif heic_12mp avif_12mp corpus_heic corpus_avif corpus_jxl)
export ROUNDS=${ROUNDS:-5} PEERS=${PEERS:-im vips}
header=1
for kind in "${kinds[@]}"; do
  [ -d "$samples/$kind" ] || { echo "no $samples/$kind: run bench/make_phone_samples.sh" >&2; exit 1; }
  LABEL=$kind HEADER=$header "$here/compare.sh" "$samples/$kind" Jpg Png
  header=0
done
