#!/usr/bin/env bash
# Seed corpora for the fuzz targets: tests/fuzz/corpus/<target>/ (small hand-made inputs and the
# reproducers of faults found) plus inputs made here with the tools the build has:
#   package  every example compiled by the tool, also as a preview package
#   jpeg     JPEG streams of several kinds made with cjpeg, in each of the target's modes
#   graph    every example graph file
# Usage: make_corpus.sh <morva tool> <output directory>
set -euo pipefail
tool=$1
out=$2
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
for t in package record bitmap jpeg cache_transfer graph font; do
  mkdir -p "$out/$t"
  cp "$src/corpus/$t/"* "$out/$t/" 2>/dev/null || true
done
# Fonts: the DejaVu faces the setup installs, each behind the byte that picks the face.
for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf; do
  [ -e "$f" ] && { printf '\000'; cat "$f"; } > "$out/font/$(basename "$f" .ttf)"
done

# Packages the compiler writes. The committed graph seeds include files the compiler refuses on
# purpose; those give no package.
for g in "$root"/examples/*.json "$root"/tests/tools/uniform_graph.json "$src"/corpus/graph/*.json; do
  name=$(basename "$g" .json)
  case "$g" in "$src"/*) refusable=1 ;; *) refusable=0 ;; esac
  if "$tool" build "$g" -o "$out/package/$name.mpk" >/dev/null 2>&1; then
    "$tool" build --preview "$g" -o "$out/package/$name-preview.mpk" >/dev/null
  elif [ $refusable -eq 0 ]; then
    echo "make_corpus: $g does not compile"
    exit 1
  fi
  cp "$g" "$out/graph/"
done

# JPEG streams: grey and colour, odd sizes, chroma subsampling, restart intervals, optimised tables
# and a progressive one (refused by the decoder, but a good start for mutations).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
djpeg -scale 1/8 -pnm "$root/examples/images/hazard.jpg" > "$tmp/colour.ppm"
djpeg -scale 1/4 -grayscale -pnm "$root/examples/images/hazard.jpg" > "$tmp/grey.pgm"
cjpeg -quality 80 "$tmp/colour.ppm" > "$tmp/c444.jpg"
cjpeg -quality 50 -sample 2x2 "$tmp/colour.ppm" > "$tmp/c420.jpg"
cjpeg -sample 2x1 -restart 1 "$tmp/colour.ppm" > "$tmp/c422-restart.jpg"
cjpeg -sample 1x2 -restart 3B "$tmp/colour.ppm" > "$tmp/c440-restart.jpg"
cjpeg -optimize -quality 95 "$tmp/grey.pgm" > "$tmp/grey.jpg"
cjpeg -restart 2B "$tmp/grey.pgm" > "$tmp/grey-restart.jpg"
cjpeg -progressive "$tmp/colour.ppm" > "$tmp/progressive.jpg"
# Seed inputs: [mode] [node size byte] [split: 2] [stream]. Modes 0/4 embedded, 2/6 host with a
# length, 3/7 host without one (bit 2: a colour node).
for j in "$tmp"/*.jpg; do
  name=$(basename "$j" .jpg)
  for mode in 00 04 02 06 03 07; do
    { printf "\\x$mode\\x55\\x00\\x00"; cat "$j"; } > "$out/jpeg/$name-$mode"
  done
done
# Mode 5: a colour stream followed by an alpha stream; the split is the colour stream's length.
n=$(stat -c %s "$tmp/c444.jpg")
{ printf "\\x05\\x55\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))"; cat "$tmp/c444.jpg" "$tmp/grey.jpg"; } \
  > "$out/jpeg/colour-with-alpha-05"
