#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the desktop
# integration there: the entry and metadata validate, every icon size is in
# the hicolor theme, the program's RUNPATH names only places beside it, and
# the program named by the entry's Exec line starts and keeps running.
# Usage: installed.sh <build dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
share=$prefix/share
desktop=$share/applications/org.ttsprobe.ttsprobe.desktop
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$share/metainfo/org.ttsprobe.ttsprobe.metainfo.xml" >/dev/null
# A PNG's first 26 bytes: the signature, then the IHDR chunk's length and
# type, the width and height (big-endian), the bit depth and the colour type
# (6 = RGBA).
png_header() { od -An -v -tx1 -N 26 "$1" | tr -d ' \n'; }
for size in 16 24 32 48 64 72 96 128; do
  icon=$share/icons/hicolor/${size}x${size}/apps/ttsprobe.png
  want=$(printf '89504e470d0a1a0a0000000d49484452%08x%08x0806' "$size" "$size")
  got=$(png_header "$icon" 2>/dev/null || true)
  [ "$got" = "$want" ] ||
    { echo "bad icon: $icon (header $got, want ${size}x${size} 8-bit RGBA: $want)"; exit 1; }
done
test -f "$share/icons/hicolor/scalable/apps/ttsprobe.svg"
test -f "$share/ttsprobe/ttsprobe.conf"

# Every program with a man page is one the metadata provides, and each page
# names the files where this prefix holds them.
metainfo=$share/metainfo/org.ttsprobe.ttsprobe.metainfo.xml
for page in "$share"/man/man1/*.1; do
  name=$(basename "$page" .1)
  test -x "$prefix/bin/$name" || { echo "man page $page for no installed program"; exit 1; }
  grep -q "<binary>$name</binary>" "$metainfo" || { echo "$metainfo does not provide $name"; exit 1; }
  if grep -q '@DATADIR@' "$page" || ! grep -q "$share/ttsprobe/" "$page"; then
    echo "$page does not name the files under $share"; exit 1
  fi
done
[ -f "$share/man/man1/ttsprobe.1" ] || { echo "the window has no man page"; exit 1; }

program=$prefix/bin/$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
IFS=: read -ra entries <<<"$runpath:"
for entry in "${entries[@]}"; do
  case $entry in
    '$ORIGIN/'*) ;;
    *) echo "RUNPATH entry '$entry' in '$runpath' is not beside the program"; exit 1 ;;
  esac
done

# The speech library, when the build has it, is where the RUNPATH looks.
if [ -f "$build/lib/libttsclient.so" ]; then
  found=
  for entry in "${entries[@]}"; do
    dir=${entry/\$ORIGIN/$(dirname "$program")}
    [ -f "$dir/libttsclient.so" ] && found=$dir
  done
  [ -n "$found" ] || { echo "libttsclient.so is not installed where '$runpath' looks"; exit 1; }
  # The sound module, loaded on the first Play, lies beside it.
  [ -f "$found/libttsprobe-sound.so" ] ||
    { echo "libttsprobe-sound.so is not installed in $found"; exit 1; }
fi

# Started as the entry starts it, with no setting in the environment.
env -u TTSPROBE_LIBRARY -u TTSPROBE_APPID QT_QPA_PLATFORM=offscreen "$program" &
pid=$!
sleep 2
kill -0 "$pid" || { echo "the program ended at start-up"; exit 1; }
echo "installed program runs: $program"
