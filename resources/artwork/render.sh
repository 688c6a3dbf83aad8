#!/usr/bin/env bash
# Renders the pictures from their SVG sources (needs rsvg-convert from librsvg2-bin and
# ImageMagick). The PNGs are committed; run this after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 32 -h 32 parvelin-icon.svg -o parvelin-32.png
rsvg-convert -w 48 -h 48 parvelin-icon.svg -o parvelin-48.png
rsvg-convert -w 128 -h 128 parvelin-icon.svg -o parvelin-128.png
# The logo is opaque RGB, 8 bits a channel, not interlaced.
rsvg-convert -w 360 -h 90 parvelin-logo.svg | convert - -background '#137a8f' -alpha remove -alpha off \
  -define png:color-type=2 -define png:bit-depth=8 -interlace none -strip logo.png
