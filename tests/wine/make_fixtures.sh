#!/bin/sh
# make_fixtures.sh OUTDIR - writes the TIFF files that both builds decode:
# patterns drawn with Pillow, recoded by tiffcp into every compression, fill
# order, byte order, strip layout and sample layout the plug-in reads, a few
# hand-made depths (2 and 4 bits, 16-bit samples), multi-page files, damaged
# copies, and, where the repository has them, the fuzzer's seeds and kept
# inputs (fuzz/seeds, fuzz/crashers) and samples/*.tif.
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
mkdir -p "$out"
rm -f "$out"/*.tif

"$python" - "$out" <<'EOF'
import struct, sys
from PIL import Image, ImageDraw

out = sys.argv[1]

def pattern(mode, size):
    w, h = size
    im = Image.new(mode, size, 0 if mode != "1" else 1)
    d = ImageDraw.Draw(im)
    for i in range(0, w + h, 9):
        fill = (i * 7) % 256
        if mode == "RGB":
            fill = ((i * 7) % 256, (i * 3) % 256, 255 - (i * 5) % 256)
        elif mode == "1":
            fill = 0
        d.line([(i, 0), (i - h, h)], fill=fill, width=2)
    d.ellipse([w // 5, h // 5, w * 4 // 5, h * 4 // 5], outline=(0 if mode == "1" else (255, 0, 0) if mode == "RGB" else 200), width=3)
    d.rectangle([2, 2, w // 3, h // 4], fill=(0 if mode == "1" else (10, 200, 30) if mode == "RGB" else 90))
    return im

pattern("1", (203, 97)).save(out + "/base_bilevel.tif")
pattern("L", (121, 77)).save(out + "/base_gray8.tif")
pattern("RGB", (67, 45)).save(out + "/base_rgb.tif")
pattern("RGB", (90, 60)).convert("P", palette=Image.ADAPTIVE, colors=200).save(out + "/base_palette.tif")
wide = pattern("1", (2500, 40))
wide.save(out + "/bilevel_wide_ccitt_rle.tif", compression="tiff_ccitt")
pattern("1", (203, 97)).save(out + "/bilevel_ccitt_rle.tif", compression="tiff_ccitt")

# Hand-made uncompressed pages: depths and layouts Pillow does not write.
def tiff(path, width, length, bps, spp, photometric, rows, colormap=None, big=False, rows_per_strip=None):
    e = ">" if big else "<"
    data = b"".join(rows)
    entries = []
    def add(tag, typ, count, value):
        entries.append((tag, typ, count, value))
    header = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8)
    rps = rows_per_strip or length
    row_bytes = len(rows[0]) if rows else 0
    strips = [(i, min(rps, length - i)) for i in range(0, length, rps)]
    n = 10 + (1 if colormap else 0)
    ifd_size = 2 + 12 * n + 4
    extra = 8 + ifd_size
    arrays = b""
    def array(fmt, values):
        nonlocal arrays
        off = extra + len(arrays)
        arrays += struct.pack(e + fmt * len(values), *values)
        return off
    bps_value = bps
    if spp > 1:
        bps_value = array("H", [bps] * spp)
    cmap_off = array("H", colormap) if colormap else None
    xres = array("I", [300, 1])
    yres = array("I", [300, 1])
    data_off = extra + len(arrays) + 4 * len(strips) * 2
    offs = [data_off + s * row_bytes for s, _ in strips]
    counts = [c * row_bytes for _, c in strips]
    so = array("I", offs) if len(strips) > 1 else offs[0]
    sc = array("I", counts) if len(strips) > 1 else counts[0]
    while extra + len(arrays) < data_off:
        arrays += b"\0"
    add(256, 4, 1, width)
    add(257, 4, 1, length)
    add(258, 3, spp, bps_value)
    add(259, 3, 1, 1)
    add(262, 3, 1, photometric)
    add(273, 4, len(strips), so)
    add(277, 3, 1, spp)
    add(278, 4, 1, rps)
    add(279, 4, len(strips), sc)
    add(282, 5, 1, xres)
    if colormap:
        add(320, 3, len(colormap), cmap_off)
    entries.sort()
    ifd = struct.pack(e + "H", len(entries))
    for tag, typ, count, value in entries:
        if typ == 3 and count == 1:
            ifd += struct.pack(e + "HHIHH", tag, typ, count, value, 0)
        else:
            ifd += struct.pack(e + "HHII", tag, typ, count, value)
    ifd += struct.pack(e + "I", 0)
    blob = header + ifd
    blob += b"\0" * (extra - len(blob)) + arrays + data
    open(path, "wb").write(blob)

def rows_of(width, length, bits_per_pixel, seed):
    row_bytes = (width * bits_per_pixel + 7) // 8
    return [bytes(((x * 37 + y * 11 + seed) * 13) & 0xFF for x in range(row_bytes)) for y in range(length)]

tiff(out + "/gray2.tif", 37, 21, 2, 1, 1, rows_of(37, 21, 2, 1))
tiff(out + "/gray4_big_endian.tif", 41, 19, 4, 1, 0, rows_of(41, 19, 4, 2), big=True)
pal4 = [(i * 4369) & 0xFFFF for i in range(16)] + [(0xFFFF - i * 4000) & 0xFFFF for i in range(16)] + [(i * 1000) & 0xFFFF for i in range(16)]
tiff(out + "/palette4.tif", 33, 17, 4, 1, 3, rows_of(33, 17, 4, 3), colormap=pal4)
# 2-bit palette: widened to a 4-bit DIB whose table holds the 4 colours.
pal2 = [0xFFFF, 0x8000, 0x1234, 0x0000, 0x0000, 0xFFFF, 0x4321, 0x00FF, 0x7F7F, 0x0000, 0xFFFF, 0xC0C0]
tiff(out + "/palette2.tif", 29, 13, 2, 1, 3, rows_of(29, 13, 2, 7), colormap=pal2)
# 1-bit palette: a 2-entry table of the ColorMap's colours.
tiff(out + "/palette1.tif", 45, 15, 1, 1, 3, rows_of(45, 15, 1, 8), colormap=[0x1200, 0xFF00, 0x3400, 0x0100, 0xAB00, 0x7700])
# A ColorMap of 8-bit values, as some writers store them.
tiff(out + "/palette8_small_map.tif", 23, 11, 8, 1, 3, rows_of(23, 11, 8, 9), colormap=[(i * 89 + 7) % 256 for i in range(768)])
tiff(out + "/rgb16.tif", 9, 7, 16, 3, 2, rows_of(9, 7, 48, 4))
tiff(out + "/gray8_strips.tif", 50, 45, 8, 1, 1, rows_of(50, 45, 8, 5), rows_per_strip=10)
tiff(out + "/bilevel_strips_big.tif", 70, 33, 1, 1, 0, rows_of(70, 33, 1, 6), big=True, rows_per_strip=4)
EOF

cd "$out"
for c in none packbits g3 g3:2d g3:2d:fill g4 lzw; do
    name=$(echo "$c" | tr ':' '_')
    tiffcp -c "$c" base_bilevel.tif "bilevel_$name.tif"
    tiffcp -c "$c" -r 13 base_bilevel.tif "bilevel_${name}_strips.tif"
done
tiffcp -c g4 -f lsb2msb base_bilevel.tif bilevel_g4_lsb2msb.tif
tiffcp -c g3 -f lsb2msb -B base_bilevel.tif bilevel_g3_lsb2msb_big.tif
for c in none packbits lzw lzw:2 zip zip:2; do
    name=$(echo "$c" | tr ':' '_')
    tiffcp -c "$c" base_gray8.tif "gray8_$name.tif"
    tiffcp -c "$c" -r 8 -B base_gray8.tif "gray8_${name}_strips_big.tif"
    tiffcp -c "$c" base_rgb.tif "rgb_$name.tif"
    tiffcp -c "$c" -r 5 base_rgb.tif "rgb_${name}_strips.tif"
    tiffcp -c "$c" base_palette.tif "palette_$name.tif"
done
for c in g3 g4 packbits; do
    tiffcp -c "$c" palette1.tif "palette1_$c.tif"
done
tiffcp -c none -p separate base_rgb.tif rgb_planar.tif
tiffcp -c none -p separate -r 7 -B base_rgb.tif rgb_planar_strips_big.tif
tiffcp -c packbits -p separate base_rgb.tif rgb_planar_packbits.tif
# Deflate tiles and planes: Linux decodes them whole with libdeflate, the
# DLL streams them through zlib.
tiffcp -c zip:2 -t -w 32 -l 16 base_rgb.tif rgb_zip_2_tiles.tif
tiffcp -c zip -p separate -t -w 16 -l 16 -B base_rgb.tif rgb_planar_zip_tiles_big.tif
tiffcp base_bilevel.tif gray8_packbits.tif rgb_lzw.tif palette_none.tif bilevel_g4.tif multipage.tif
tiffcp -B gray2.tif palette4.tif rgb_planar.tif multipage_big.tif
rm -f base_*.tif

# Damaged copies: cut short, and the directory of page 1 pointed past the end.
for f in bilevel_g4 gray8_lzw rgb_packbits_strips multipage gray8_zip rgb_zip_2_tiles; do
    size=$(wc -c <"$f.tif")
    head -c $((size / 2)) "$f.tif" >"${f}_cut.tif"
    head -c $((size - 3)) "$f.tif" >"${f}_cut_end.tif"
done
"$python" - <<'EOF'
data = bytearray(open("bilevel_g3.tif", "rb").read())
# Every third byte of the strip data flipped: damaged codes, not a short file.
for i in range(200, len(data) - 200, 3):
    data[i] ^= 0x5A
open("bilevel_g3_garbled.tif", "wb").write(data)
data = bytearray(open("gray8_lzw.tif", "rb").read())
for i in range(16, len(data) // 2, 5):
    data[i] ^= 0xC3
open("gray8_lzw_garbled.tif", "wb").write(data)
data = bytearray(open("rgb_zip_2_strips.tif", "rb").read())
for i in range(400, len(data) - 400, 97):
    data[i] ^= 0x5A
open("rgb_zip_2_strips_garbled.tif", "wb").write(data)
EOF

# The fuzzer's seeds and the inputs it once failed on.
for kind in seeds crashers; do
    [ -d "$root/fuzz/$kind" ] || continue
    for f in "$root/fuzz/$kind"/*; do
        [ -f "$f" ] && cp "$f" "fuzz_${kind}_$(basename "$f").tif"
    done
done

if [ -d "$root/samples" ]; then
    for f in "$root"/samples/*.tif "$root"/samples/*.tiff; do
        [ -f "$f" ] && cp "$f" "sample_$(basename "$f")"
    done
fi
ls | wc -l
