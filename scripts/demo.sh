#!/usr/bin/env bash
# Shows the main job: builds the project (Release, in build/), makes a
# multi-page TIFF sample with peer tools, describes each of its pages with
# tiffkit, converts pages to PNG and writes a PNG back in every TIFF format
# tiffkit offers. Installs missing Debian packages first (scripts/deps.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh

echo "==== building (Release) in build/"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The tool and the libraries it loads; the tests are scripts/test.sh's job.
cmake --build "$root/build" -j "$(nproc)" --target tiffkit
tiffkit="$root/build/bin/tiffkit"

samples="$root/build/demo"
mkdir -p "$samples"
sample="$samples/sample.tif"

echo
echo "==== making $sample: three pages of different kinds"
# Page 1: an RGB picture, LZW with the horizontal predictor; page 2: the same
# picture in grey, PackBits; page 3: a bilevel page, CCITT Group 4.
/usr/bin/convert -size 160x120 gradient:orange-navy -depth 8 -type TrueColor \
    -density 150 -units PixelsPerInch "$samples/page1.tif"
/usr/bin/convert -size 160x120 gradient:white-black -depth 8 -type Grayscale \
    -density 96 -units PixelsPerInch "$samples/page2.tif"
/usr/bin/convert -size 200x100 pattern:checkerboard -monochrome -type bilevel -depth 1 \
    -density 200x100 -units PixelsPerInch "$samples/page3.tif"
tiffcp -c lzw:2 "$samples/page1.tif" "$samples/page1_lzw.tif"
tiffcp -c packbits "$samples/page2.tif" "$samples/page2_packbits.tif"
tiffcp -c g4 "$samples/page3.tif" "$samples/page3_g4.tif"
tiffcp "$samples/page1_lzw.tif" "$samples/page2_packbits.tif" "$samples/page3_g4.tif" "$sample"
echo "$(tiffinfo "$sample" 2>/dev/null | grep -c 'TIFF Directory') pages, $(stat -c %s "$sample") bytes"

for page in 1 2 3; do
    echo
    echo "==== tiffkit info $sample --page $page"
    "$tiffkit" info "$sample" --page "$page"
done

echo
echo "==== tiffkit info $sample --page 2 --json"
"$tiffkit" info "$sample" --page 2 --json

echo
echo "==== tiffkit convert: pages 1 and 2 to PNG, as displayed"
"$tiffkit" convert "$sample" "$samples/page1.png" --page 1
"$tiffkit" convert "$sample" "$samples/page2.png" --page 2
ls -l "$samples/page1.png" "$samples/page2.png"

echo
echo "==== tiffkit convert: the PNG of page 1 written in every TIFF format"
for format in none lzw packbits cmyk lzw-cmyk packbits-cmyk ycbcr lzw-ycbcr packbits-ycbcr; do
    "$tiffkit" convert "$samples/page1.png" "$samples/written-$format.tif" --format "$format" \
        --set Software=tiffkit
done
printf '%-28s %-8s %-6s %-12s %s\n' FILE FORMAT BITS COMPRESSION BYTES
for format in none lzw packbits cmyk lzw-cmyk packbits-cmyk ycbcr lzw-ycbcr packbits-ycbcr; do
    file="$samples/written-$format.tif"
    json=$("$tiffkit" info "$file" --json)
    field() { sed -E "s/.*\"$1\": (\"[^\"]*\"|[0-9]+).*/\1/" <<<"$json" | tr -d '"'; }
    compression=$(field CompressionName)
    printf '%-28s %-8s %-6s %-12s %s\n' "written-$format.tif" "$(field Format)" \
        "$(field BitsPerPixel)" "${compression:-none}" "$(stat -c %s "$file")"
done
