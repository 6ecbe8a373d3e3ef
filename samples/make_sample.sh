#!/bin/sh
# Rebuilds samples/sample.tif, the bundled sample: a small multi-page TIFF
# whose pages are drawn with Pillow and written by libtiff's tiffcp, one
# page per compression and layout:
#   0  RGB, LZW with horizontal predictor, 16 rows per strip
#   1  bilevel WhiteIsZero, CCITT Group 4, two strips
#   2  8-bit grey, PackBits
#   3  8-bit palette, LZW
#   4  RGB, uncompressed, planar (one plane per colour)
#   5  bilevel WhiteIsZero, CCITT Group 3 with fill bits, FillOrder 2
#   6  bilevel WhiteIsZero, CCITT Modified Huffman (written by Pillow)
# The CCITT pages are WhiteIsZero, the usual form of fax pages.
# Needs /usr/bin/python3 with Pillow (python3-pil) and tiffcp (libtiff-tools).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image, ImageDraw

out = sys.argv[1]
W, H = 128, 80

def colour_picture():
    im = Image.new("RGB", (W, H))
    im.putdata([(x * 2 % 256, y * 3 % 256, (x + y) % 256) for y in range(H) for x in range(W)])
    d = ImageDraw.Draw(im)
    d.ellipse((8, 8, 56, 56), fill=(220, 40, 40), outline=(255, 255, 255))
    d.rectangle((70, 12, 118, 44), fill=(40, 200, 60))
    d.polygon([(64, 72), (96, 50), (124, 74)], fill=(30, 60, 220))
    d.text((10, 62), "tif sample", fill=(255, 255, 0))
    return im

def bilevel_picture():
    im = Image.new("1", (W, H), 255)  # mode "1": 0 black, 255 white
    d = ImageDraw.Draw(im)
    d.rectangle((2, 2, W - 3, H - 3), outline=0)
    d.ellipse((10, 10, 60, 60), outline=0, width=3)
    d.line((0, H - 1, W - 1, 0), fill=0, width=2)
    d.text((66, 30), "bilevel", fill=0)
    return im

rgb = colour_picture()
rgb.save(out + "/rgb.tif")
rgb.convert("L").save(out + "/grey.tif")
rgb.quantize(colors=64).save(out + "/palette.tif")
bw = bilevel_picture()
bw.save(out + "/bw_white_is_zero.tif", tiffinfo={262: 0})
bw.save(out + "/bw_mh.tif", compression="tiff_ccitt", tiffinfo={262: 0})
PY

out="$work/sample.tif"
tiffcp -c lzw:2 -r 16 "$work/rgb.tif" "$out"
tiffcp -a -c g4 -r 40 "$work/bw_white_is_zero.tif" "$out"
tiffcp -a -c packbits -r 20 "$work/grey.tif" "$out"
tiffcp -a -c lzw -r 80 "$work/palette.tif" "$out"
tiffcp -a -c none -p separate -r 32 "$work/rgb.tif" "$out"
tiffcp -a -c g3:1d:fill -f lsb2msb -r 80 "$work/bw_white_is_zero.tif" "$out"
tiffcp -a -r 80 "$work/bw_mh.tif" "$out"
cp "$out" "$here/sample.tif"
echo "wrote $here/sample.tif"
