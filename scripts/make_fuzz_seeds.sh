#!/usr/bin/env bash
# Makes a seed corpus for the fuzzers: small TIFF files written by peer tools
# (ImageMagick, tiffcp, Pillow) in several compressions, depths and layouts,
# plus the smaller real-world files of the shared corpus when it is present and
# the files of tests/regressions.
# Usage: make_fuzz_seeds.sh OUTPUT_DIR
# A missing tool only means fewer seeds; the script fails only when it makes none.
set -uo pipefail

out=${1:?usage: make_fuzz_seeds.sh OUTPUT_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CONVERT=/usr/bin/convert
PYTHON=/usr/bin/python3
MAX_SEED_BYTES=131072

have() { command -v "$1" >/dev/null 2>&1; }

if [[ -x $CONVERT ]]; then
    # Base pictures: colour, grey, bilevel, palette, 16-bit, CMYK.
    $CONVERT -size 37x23 gradient:red-blue -depth 8 -type TrueColor \
        -compress none "$work/rgb.tif"
    $CONVERT -size 37x23 gradient:white-black -depth 8 -type Grayscale \
        -compress none "$work/gray.tif"
    $CONVERT -size 61x29 pattern:checkerboard -monochrome -type bilevel -depth 1 -compress none "$work/bilevel.tif"
    $CONVERT -size 37x23 plasma:fractal -seed 7 -colors 16 -type Palette \
        -compress none "$work/palette.tif"
    $CONVERT -size 19x13 gradient:green-yellow -depth 16 -compress none "$work/rgb16.tif"
    $CONVERT -size 19x13 gradient:cyan-magenta -colorspace CMYK -compress none \
        "$work/cmyk.tif"
    $CONVERT -size 37x23 gradient:red-blue -alpha set -channel A -evaluate set 50% \
        -compress none "$work/rgba.tif"
    $CONVERT -size 37x23 gradient:red-blue -compress RLE "$out/im_packbits.tif"
    $CONVERT -size 37x23 gradient:red-blue -compress LZW "$out/im_lzw.tif"
    $CONVERT -size 61x29 pattern:checkerboard -monochrome -type bilevel -depth 1 -compress Group4 "$out/im_g4.tif"
    $CONVERT -size 61x29 pattern:checkerboard -monochrome -type bilevel -depth 1 -compress Fax "$out/im_g3.tif"
    $CONVERT -size 37x23 gradient:red-blue -orient RightTop -compress none \
        "$out/im_orient6.tif"
    $CONVERT "$work/rgb.tif" "$work/gray.tif" "$work/bilevel.tif" -compress none \
        "$out/im_multipage.tif"
    cp "$work"/*.tif "$out/" 2>/dev/null
fi

if have tiffcp && [[ -f $work/rgb.tif ]]; then
    tc() {
        local name=$1
        shift
        tiffcp "$@" "$out/tc_$name.tif" 2>/dev/null || rm -f "$out/tc_$name.tif"
    }
    tc lzw_pred -c lzw:2 "$work/rgb.tif"
    tc lzw_gray -c lzw "$work/gray.tif"
    tc packbits_pal -c packbits "$work/palette.tif"
    tc tiles -t -w 16 -l 16 "$work/rgb.tif"
    tc tiles_lzw -t -w 16 -l 16 -c lzw "$work/gray.tif"
    tc planar -p separate "$work/rgb.tif"
    tc planar_lzw -p separate -c lzw:2 "$work/rgb.tif"
    tc rgb16_lzw -c lzw:2 "$work/rgb16.tif"
    tc bigendian -B -r 5 "$work/rgb.tif"
    tc bigendian_lzw -B -c lzw "$work/cmyk.tif"
    tc strips -r 3 "$work/gray.tif"
    tc g3_1d -c g3 "$work/bilevel.tif"
    tc g3_2d -c g3:2d "$work/bilevel.tif"
    tc g4 -c g4 "$work/bilevel.tif"
    tc bilevel_raw -c none "$work/bilevel.tif"
    tc lsb2msb -f lsb2msb -c g4 "$work/bilevel.tif"
    tc g3_fill -c g3:fill "$work/bilevel.tif"
    tc g3_2d_fill_strips -c g3:2d:fill -r 7 "$work/bilevel.tif"
    tc g3_lsb2msb_tiles -f lsb2msb -c g3 -t -w 32 -l 16 "$work/bilevel.tif"
    tc g4_tiles -c g4 -t -w 32 -l 16 "$work/bilevel.tif"
    tc multipage -c lzw "$work/rgb.tif" "$work/gray.tif" "$work/palette.tif" "$work/bilevel.tif"
fi

if [[ -x $PYTHON ]] && $PYTHON -c 'import PIL' 2>/dev/null; then
    $PYTHON - "$out" <<'PY' || true
import sys
from PIL import Image, TiffImagePlugin
out = sys.argv[1]
rgb = Image.new("RGB", (33, 17))
for y in range(17):
    for x in range(33):
        rgb.putpixel((x, y), (x * 7 % 256, y * 15 % 256, (x + y) * 5 % 256))
rgb.save(f"{out}/pil_rgb_raw.tif")
rgb.save(f"{out}/pil_rgb_packbits.tif", compression="packbits")
rgb.save(f"{out}/pil_rgb_lzw.tif", compression="tiff_lzw")
rgb.convert("YCbCr").save(f"{out}/pil_ycbcr.tif")
rgb.convert("CMYK").save(f"{out}/pil_cmyk_lzw.tif", compression="tiff_lzw")
rgb.convert("L").save(f"{out}/pil_gray.tif", dpi=(300, 150))
g16 = Image.new("I;16", (33, 17))
for y in range(17):
    for x in range(33):
        g16.putpixel((x, y), x * 1987 + y * 31)
g16.save(f"{out}/pil_gray16.tif")
rgb.convert("1").save(f"{out}/pil_bilevel_g4.tif", compression="group4")
rgb.convert("1").save(f"{out}/pil_bilevel_g3.tif", compression="group3")
rgb.convert("1").save(f"{out}/pil_bilevel_mh.tif", compression="tiff_ccitt")
rgb.convert("P", palette=Image.ADAPTIVE, colors=7).save(f"{out}/pil_palette.tif")
rgb.convert("RGBA").save(f"{out}/pil_rgba.tif")
info = TiffImagePlugin.ImageFileDirectory_v2()
info[270] = "a seed image"
info[305] = "seed maker"
info[306] = "2024:01:02 03:04:05"
rgb.save(f"{out}/pil_tags.tif", tiffinfo=info)
rgb.save(f"{out}/pil_multipage.tif", save_all=True,
         append_images=[rgb.convert("L"), rgb.convert("1")])
PY
fi

if have tiffcp && [[ -f $out/pil_bilevel_mh.tif ]]; then
    # Modified Huffman in strips, bit-reversed, and in tiles (tiffcp keeps the coding).
    tiffcp -r 3 -f lsb2msb "$out/pil_bilevel_mh.tif" "$out/tc_mh_strips_lsb2msb.tif" 2>/dev/null ||
        rm -f "$out/tc_mh_strips_lsb2msb.tif"
    tiffcp -t -w 16 -l 16 "$out/pil_bilevel_mh.tif" "$out/tc_mh_tiles.tif" 2>/dev/null ||
        rm -f "$out/tc_mh_tiles.tif"
fi

if have exiftool && [[ -f $out/pil_rgb_raw.tif ]]; then
    # EXIF and GPS sub-directories.
    cp "$out/pil_rgb_raw.tif" "$out/et_exif.tif"
    exiftool -q -overwrite_original -Make=Maker -Model=Seed -Artist=Someone \
        -DateTimeOriginal='2024:01:02 03:04:05' -ExposureTime=0.008 -FNumber=2.8 \
        -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=7.25 -GPSLongitudeRef=E \
        "$out/et_exif.tif" || rm -f "$out/et_exif.tif"
fi

# Real-world files: the shared corpus beside the work tree (CI), or the
# machine's copy. Large ones only slow the mutator down.
for corpus in "$root/../shared/corpus/pillow" /work/shared/corpus/pillow; do
    if [[ -d $corpus ]]; then
        while IFS= read -r -d '' file; do
            size=$(stat -c %s "$file")
            if ((size <= MAX_SEED_BYTES)); then
                cp "$file" "$out/corpus_$(basename "$file")"
                chmod u+w "$out/corpus_$(basename "$file")"
            fi
        done < <(find "$corpus" -maxdepth 1 -type f \( -iname '*.tif' -o -iname '*.tiff' \) -print0)
        break
    fi
done

# Files that once crashed or misbehaved (tests/regressions).
for file in "$root"/tests/regressions/*.tif; do
    [[ -f $file ]] && cp "$file" "$out/regression_$(basename "$file")"
done

# A few hand-made headers for the structure walk: both byte orders, a cycle
# in the directory chain, an offset past the end.
printf 'II*\0\x08\0\0\0\x01\0\0\x01\x03\0\x01\0\0\0\x04\0\0\0\x08\0\0\0' >"$out/hand_ii_cycle.tif"
printf 'MM\0*\0\0\0\x08\0\x01\x01\0\0\x03\0\0\0\x01\0\x04\0\0\x7f\xff\xff\xf0' >"$out/hand_mm_far.tif"
printf 'II*\0\xff\xff\xff\xff' >"$out/hand_bad_offset.tif"

count=$(find "$out" -type f | wc -l)
echo "make_fuzz_seeds: $count seeds in $out"
((count > 0))
