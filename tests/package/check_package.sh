#!/usr/bin/env bash
# Builds the Debian package of a build folder with CPack and checks what a user would get:
# the files and their modes, the control fields, the program started from the unpacked tree
# (it must find its language files there), and lintian's verdict.
# Usage: check_package.sh BUILD_DIR WORK_DIR SOURCE_DIR VERSION LIBDIR BINDIR DATADIR MANDIR
# Exits 77 (skipped) where no dpkg-deb can exist, i.e. off Debian and its derivatives.
set -euo pipefail
build=$1 work=$2 source=$3 version=$4 libdir=$5 bindir=$6 datadir=$7 mandir=$8
export LC_ALL=C.UTF-8  # file names as they are, not escaped

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIPPED: dpkg-deb not found; the Debian package can only be built and checked on Debian or a derivative"
  exit 77
fi
for tool in dpkg-shlibdeps lintian strace file readelf cpack; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh test installs it)"
done

rm -rf "$work"
mkdir -p "$work"
arch=$(dpkg --print-architecture)

# The package, named as Debian names it.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/cpack/parvelin_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/cpack")"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# Contents: exactly these files, owned by root, with the modes Debian expects.
program_dir="./usr/$libdir/parvelin"
{
  echo "$program_dir/parvelin"
  for ini in "$source"/resources/lang/*.ini; do echo "$program_dir/$(basename "$ini")"; done
  echo "./usr/$bindir/parvelin"
  echo "./usr/$datadir/applications/org.parvelin.Parvelin.desktop"
  echo "./usr/$datadir/metainfo/org.parvelin.Parvelin.metainfo.xml"
  for size in 32 48 128; do echo "./usr/$datadir/icons/hicolor/${size}x$size/apps/org.parvelin.Parvelin.png"; done
  echo "./usr/$datadir/icons/hicolor/scalable/apps/org.parvelin.Parvelin.svg"
  echo "./usr/$mandir/man1/parvelin.1.gz"
  echo "./usr/share/doc/parvelin/changelog.gz"
  echo "./usr/share/doc/parvelin/copyright"
} | sort >"$work/expected"
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort >"$work/found"
diff -u "$work/expected" "$work/found" || fail "the package's files differ from the expected ones (- expected, + found)"
awk '$2 != "root/root" { print }' "$work/contents" | grep . && fail "files not owned by root/root"
awk -v program="$program_dir/parvelin" -v link="./usr/$bindir/parvelin" '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
  $1 ~ /^-/ && $6 == program && $1 != "-rwxr-xr-x" { print }
  $1 ~ /^-/ && $6 != program && $1 != "-rw-r--r--" { print }
  $1 ~ /^l/ && $6 != link { print }' "$work/contents" | grep . && fail "wrong modes or kinds in the listing above"

# The same layout as `cmake --install --prefix /usr`, less the package's own documents.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sort) >"$work/installed"
grep -v '^\./usr/share/doc/parvelin/' "$work/found" | diff -u "$work/installed" - ||
  fail "the package's layout differs from cmake --install --prefix /usr (- install, + package)"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  [ "$(field "$1")" = "$2" ] || fail "$1 is '$(field "$1")', expected '$2'"
}
expect_field Package parvelin
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section graphics
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'Name <address>': $(field Maintainer)"
metainfo=$(tr '\n' ' ' <"$source/resources/desktop/org.parvelin.Parvelin.metainfo.xml")
squeeze() { tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g'; }
summary=$(sed 's:.*<summary>\([^<]*\)</summary>.*:\1:' <<<"$metainfo" | squeeze)
body=$(grep -o '<p>[^<]*</p>' <<<"$metainfo" | sed 's:</*p>::g' |
  while read -r p; do printf '%s\n|\n' "$(squeeze <<<"$p")"; done | sed '$d' | squeeze)
description=$(field Description)
[ "$(head -1 <<<"$description")" = "$summary" ] || fail "the synopsis is not the metainfo's summary '$summary'"
found_body=$(tail -n +2 <<<"$description" | sed 's/^ \.$/|/; s/^ //' | squeeze)
[ "$found_body" = "$body" ] || fail "the long description is not the metainfo's:
  package:  $found_body
  metainfo: $body"
awk 'length > 80 { print; bad = 1 } END { exit bad }' <<<"$description" || fail "description lines over 80 characters"

# Depends names the package of every shared library the program links.
dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/$libdir/parvelin/parvelin"
depends=$(field Depends)
echo "Depends: $depends"
sonames=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$sonames" ] || fail "readelf found no shared libraries in $program"
depended=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sort -u)
dpkg -L $depended >"$work/depended-files" || fail "a package in Depends is not installed here"
for soname in $sonames; do
  awk -v soname="$soname" '{ n = split($0, part, "/") }
    part[n] == soname && $0 ~ /^\/(usr\/)?lib(\/[^\/]+)?\/[^\/]+$/ { found = 1 }
    END { exit !found }' "$work/depended-files" || fail "no package in Depends holds $soname"
done

# The unpacked program, started through its link on PATH's folder, looks for its language
# files in its own folder of the unpacked tree and reads English there; no display needed.
# Its file opens are traced; it is stopped once it has done both.
link="$work/root/usr/$bindir/parvelin"
[ -L "$link" ] && [ "$(readlink -f "$link")" = "$(readlink -f "$program")" ] || fail "$link does not lead to $program"
folder=$(readlink -f "$work/root/usr/$libdir/parvelin")
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
  strace -f -qq -e trace=openat -o "$work/trace" -- \
  bash -c 'echo $$ >"$0"; exec timeout 60 "$1"' "$work/pid" "$link" >"$work/program.log" 2>&1 &
tracer=$!
folder_re=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$folder")
listed() { grep -qE "\"$folder_re/?\", [^)]*O_DIRECTORY[^)]*\) = [0-9]" "$work/trace"; }
read_english() { grep -qE "\"$folder_re/English\.ini\", [^)]*\) = [0-9]" "$work/trace"; }
for _ in $(seq 300); do
  [ -f "$work/trace" ] && listed && read_english && break
  kill -0 "$tracer" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null || true
wait "$tracer" || true
listed || { cat "$work/program.log"; fail "the program did not list its folder $folder"; }
read_english || { cat "$work/program.log"; fail "the program did not read $folder/English.ini"; }
grep -F '.ini"' "$work/trace" | grep -vF -e "\"$folder/" -e '/qtlogging.ini"' && fail "the program looked for language files outside $folder"
echo "the unpacked program listed $folder and read English.ini there"

# Lintian: no errors; its warnings are shown for the log.
lintian --fail-on error "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"
echo "lintian: $(grep -c '^E:' "$work/lintian.log" || true) errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

rm -rf "$work/root" "$work/stage" "$work/cpack/_CPack_Packages"
