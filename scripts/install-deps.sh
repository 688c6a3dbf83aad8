#!/usr/bin/env bash
# Installs the Debian packages that building and testing Parvelin need.
# Idempotent: packages already present are skipped; apt runs only when something is missing.
# Usage: scripts/install-deps.sh [build|test|bench|look]   (default: test)
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev fonts-wine fonts-wqy-microhei
  libjpeg62-turbo-dev libpng-dev libdeflate-dev libisal-dev libgif-dev libimagequant-dev
  libtiff-dev libjxr-dev libwebp-dev liblcms2-dev
  libheif-dev libde265-0 libdav1d6 libavcodec-dev libjxl-dev libraw-dev
)
build_pkgs+=(librsvg2-dev libpoppler-cpp-dev)  # SVG and PDF, each rendered in a child process
test_pkgs=(libgtest-dev clang-14 clang-format-14 libclang-rt-14-dev desktop-file-utils appstream libjxr-tools
  dpkg-dev file lintian strace  # the Debian package's test: CPack's shlibdeps, lintian, a traced start
  xvfb  # the drag from another X client (tests/app/run_on_xvfb.sh)
  libavif-dev  # the AVIF tests write YCgCo files with libavif's encoder
)
# QOI's reference implementation (a header): the QOI tests check our reader against it, and
# bench/check_formats.sh's reference decodes use it.
test_pkgs+=(libqoi-dev)
# The reference decoders and encoders of the modern formats: bench/check_modern.sh, the
# photo-sized samples of bench/compare.sh.
bench_pkgs=(imagemagick graphicsmagick libvips-dev libbenchmark-dev libheif-examples libjxl-tools libraw-bin colord-data python3)
bench_pkgs+=(python3-pil)  # bench/check_containers.sh: the reference of DDS and ICNS
bench_pkgs+=(librsvg2-bin poppler-utils)  # bench/check_rendered.sh: rsvg-convert and pdftoppm
look_pkgs=(xvfb xdotool pcmanfm imagemagick x11-utils xtrace)

want=("${build_pkgs[@]}")
case "${1:-test}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  look) want+=("${look_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|bench|look]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
