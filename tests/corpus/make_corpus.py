#!/usr/bin/python3
"""Writes the differential test's corpus of TIFF files into a directory.

Source pages are drawn with Pillow (bilevel, 8-bit grey, 8-bit palette, RGB)
or, for what Pillow cannot write (2-bit and 4-bit grey, 1-bit and 4-bit
palettes, a ColorMap of 8-bit values), laid out here as plain uncompressed
TIFF. Every file of the corpus itself is then written by libtiff's tiffcp
from those sources: one multi-page file per compression, byte order, rows
per strip and (for CCITT) fill order; old-style LZW, which tiffcp does not
write, is coded here (write_lzw). Pillow writes the Modified Huffman
(compression 2) sources, which tiffcp copies into the other byte orders,
strip sizes and fill orders. A few files are kept as written: Pillow's own
Group 3 and Group 4 pages, and an RGB page without PhotometricInterpretation.

Usage: make_corpus.py OUTDIR
"""
import os
import random
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

WIDTH, LENGTH = 37, 23  # odd width: rows end inside a byte
WIDE = 3001             # wider than page 0 of its file and than 2048 pixels
HUGE = 21900            # RGB rows over 64 KiB: LZW decodes them without its string history


def draw_bilevel(width, length, seed):
    rng = random.Random(seed)
    # Mode "1" pixels are 0 (black) or 255 (white).
    im = Image.new("1", (width, length), 255)
    d = ImageDraw.Draw(im)
    d.ellipse((2, 2, width * 3 // 4, length - 3), fill=0)
    d.rectangle((width // 2, length // 3, width - 2, length // 2), fill=255)
    d.line((0, length - 1, width - 1, 0), fill=0)
    for _ in range(width * length // 12):
        im.putpixel((rng.randrange(width), rng.randrange(length)), 255 * rng.randrange(2))
    return im


def grey_values(width, length, levels, seed):
    """Gradients with noise and runs: both literal and repeated data."""
    rng = random.Random(seed)
    rows = []
    for y in range(length):
        row = []
        for x in range(width):
            if (x // 7 + y // 5) % 3 == 0:
                v = (x + 2 * y) % levels
            elif (x + y) % 4 == 0:
                v = rng.randrange(levels)
            else:
                v = (y * levels // max(length, 1)) % levels
            row.append(v)
        rows.append(row)
    return rows


def draw_grey(width, length, seed):
    im = Image.new("L", (width, length))
    im.putdata([v for row in grey_values(width, length, 256, seed) for v in row])
    return im


def draw_rgb(width, length, seed):
    r = grey_values(width, length, 256, seed)
    g = grey_values(width, length, 256, seed + 1)
    b = grey_values(width, length, 256, seed + 2)
    im = Image.new("RGB", (width, length))
    im.putdata([(r[y][x], g[y][x], (b[y][x] + x * 5) % 256) for y in range(length) for x in range(width)])
    return im


def draw_palette(width, length, seed):
    rng = random.Random(seed)
    im = Image.new("P", (width, length))
    im.putpalette([rng.randrange(256) for _ in range(768)])
    im.putdata([v for row in grey_values(width, length, 256, seed) for v in row])
    return im


def write_packed(path, width, length, bits, values, photometric, colormap=None, samples=1):
    """An uncompressed little-endian TIFF of `bits`-bit samples, one strip.

    `values` holds one list per row of width x samples values; a photometric
    of None leaves the PhotometricInterpretation entry out."""
    data = bytearray()
    per_byte = 8 // bits if bits < 8 else 1
    for row in values:
        if bits == 8:
            data += bytes(row)
            continue
        packed = bytearray((width * samples * bits + 7) // 8)
        for x, v in enumerate(row):
            packed[x // per_byte] |= v << (8 - bits * (x % per_byte + 1))
        data += packed
    entries = [(256, 3, [width]), (257, 3, [length]), (258, 3, [bits] * samples), (259, 3, [1])]
    if photometric is not None:
        entries.append((262, 3, [photometric]))
    entries += [(273, 4, None), (277, 3, [samples]), (278, 3, [length]), (279, 4, [len(data)])]
    if colormap is not None:
        entries.append((320, 3, colormap))
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    extra = bytearray()
    fields = bytearray()
    # Arrays that do not fit an entry follow the IFD; the strip follows them.
    arrays = sum(2 * len(v) for t, typ, v in entries if v is not None and typ == 3 and len(v) > 2)
    strip_at = extra_at + arrays
    for tag, typ, values in entries:
        if values is None:  # StripOffsets
            values = [strip_at]
        if len(values) == 1:
            fields += struct.pack("<HHI", tag, typ, 1)
            fields += struct.pack("<HH", values[0], 0) if typ == 3 else struct.pack("<I", values[0])
        elif typ == 3 and len(values) == 2:
            fields += struct.pack("<HHIHH", tag, typ, 2, *values)
        else:
            fields += struct.pack("<HHII", tag, typ, len(values), extra_at + len(extra))
            extra += struct.pack("<%dH" % len(values), *values)
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries)) + fields + struct.pack("<I", 0) + extra + data
    with open(path, "wb") as f:
        f.write(out)


def packbits(row):
    """PackBits of one row, as literal runs only."""
    out = bytearray()
    for i in range(0, len(row), 128):
        piece = row[i:i + 128]
        out.append(len(piece) - 1)
        out += piece
    return bytes(out)


def lzw(data):
    """A valid LZW stream of literal codes: a clear code every 250 codes
    keeps the codes 9 bits wide."""
    codes = [256]
    for i, b in enumerate(data):
        if i and i % 250 == 0:
            codes.append(256)
        codes.append(b)
    codes.append(257)
    out, acc, n = bytearray(), 0, 0
    for c in codes:
        acc, n = acc << 9 | c, n + 9
        while n >= 8:
            n -= 8
            out.append(acc >> n & 0xFF)
    if n:
        out.append(acc << (8 - n) & 0xFF)
    return bytes(out)


def write_tiled(path, values, bits, samples, photometric, tile_w, tile_l, codec="none", offsets_tag=324):
    """A little-endian chunky tiled TIFF of any tile size, tiles that end
    inside a byte included: `values[y][x]` is a pixel's tuple of samples,
    samples of `bits` bits. The tile offsets go in TileOffsets (324) or in
    StripOffsets (273), the byte counts beside them."""
    length, width = len(values), len(values[0])
    tile_row_bytes = (tile_w * samples * bits + 7) // 8
    tiles = []
    for ty in range(0, length, tile_l):
        for tx in range(0, width, tile_w):
            rows = []
            for y in range(ty, ty + tile_l):
                packed = bytearray(tile_row_bytes)
                for x in range(tx, tx + tile_w):
                    pixel = values[y][x] if y < length and x < width else (0,) * samples
                    for k, v in enumerate(pixel):
                        bit = ((x - tx) * samples + k) * bits
                        if bits == 8:
                            packed[bit // 8] = v
                        else:
                            packed[bit // 8] |= v << (8 - bits - bit % 8)
                rows.append(bytes(packed))
            raw = b"".join(rows)
            tiles.append(raw if codec == "none" else lzw(raw) if codec == "lzw"
                         else b"".join(packbits(r) for r in rows))
    compression = {"none": 1, "lzw": 5, "packbits": 32773}[codec]
    counts_tag = 325 if offsets_tag == 324 else 279
    entries = [(256, 3, [width]), (257, 3, [length]), (258, 3, [bits] * samples), (259, 3, [compression]),
               (262, 3, [photometric]), (277, 3, [samples]), (322, 3, [tile_w]), (323, 3, [tile_l]),
               (offsets_tag, 4, None), (counts_tag, 4, [len(t) for t in tiles])]
    entries.sort(key=lambda e: e[0])
    ifd_size = 2 + 12 * len(entries) + 4
    arrays_at = 8 + ifd_size
    data_at = arrays_at + 8 * len(tiles) + 16
    offsets, at = [], data_at
    for t in tiles:
        offsets.append(at)
        at += len(t)
    out = bytearray(b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
    arrays = bytearray()
    for tag, typ, vals in entries:
        if vals is None:
            vals = offsets
        size = (2 if typ == 3 else 4) * len(vals)
        if size <= 4:
            field = struct.pack("<%d%s" % (len(vals), "H" if typ == 3 else "I"), *vals).ljust(4, b"\0")
            out += struct.pack("<HHI", tag, typ, len(vals)) + field
        else:
            out += struct.pack("<HHII", tag, typ, len(vals), arrays_at + len(arrays))
            arrays += struct.pack("<%d%s" % (len(vals), "H" if typ == 3 else "I"), *vals)
    out += struct.pack("<I", 0)
    out += arrays
    out = out.ljust(data_at, b"\0")
    for t in tiles:
        out += t
    with open(path, "wb") as f:
        f.write(out)


def lzw_encode(data, old, clear_every=0):
    """TIFF LZW codes for `data`, with a clear code first, again when the
    table is full and, with `clear_every`, after that many codes; an end code
    last. old: the old-style form (codes lowest bit first, the width growing
    when the next entry reaches 512, 1024, 2048); else the usual form
    (highest bit first, the width growing one entry earlier)."""
    out = bytearray()
    acc, nbits = 0, 0

    def put(code, nxt):
        # nxt: the encoder's next entry before this code's entry is made.
        nonlocal acc, nbits
        n = nxt - 1 if old else nxt
        width = 9 if n < 512 else 10 if n < 1024 else 11 if n < 2048 else 12
        if old:
            acc |= code << nbits
            nbits += width
            while nbits >= 8:
                out.append(acc & 0xFF)
                acc >>= 8
                nbits -= 8
        else:
            acc = acc << width | code
            nbits += width
            while nbits >= 8:
                out.append(acc >> (nbits - 8) & 0xFF)
                nbits -= 8
                acc &= (1 << nbits) - 1

    last = 4096 if old else 4095  # the entry that fills the table
    table, nxt, since = {}, 258, 0
    put(256, nxt)
    if not data:
        put(257, nxt)
    else:
        w = data[0]
        for c in data[1:]:
            if (w, c) in table:
                w = table[(w, c)]
                continue
            put(w, nxt)
            since += 1
            table[(w, c)] = nxt
            nxt += 1
            w = c
            if nxt == last or (clear_every and since == clear_every):
                put(256, nxt)
                table, nxt, since = {}, 258, 0
        put(w, nxt)
        put(257, nxt + 1)
    if old and nbits:
        out.append(acc & 0xFF)
    elif nbits:
        out.append(acc << (8 - nbits) & 0xFF)
    return bytes(out)


def write_lzw(path, image, rows_per_strip, predictor=1, clear_every=0, styles="o", photometric=None):
    """A little-endian TIFF of a Pillow image ("1", "L", "P" or "RGB") in LZW
    strips; strip k is coded old-style when styles[k % len(styles)] is "o",
    in the usual form when it is "n"."""
    spp = 3 if image.mode == "RGB" else 1
    bits = 1 if image.mode == "1" else 8
    width, length = image.size
    raw = image.tobytes()
    row_bytes = (width * spp * bits + 7) // 8
    if photometric is None:
        photometric = {"1": 1, "L": 1, "P": 3, "RGB": 2}[image.mode]
    if image.mode == "1" and photometric == 0:
        raw = bytes(b ^ 0xFF for b in raw)
    strips = []
    for k, top in enumerate(range(0, length, rows_per_strip)):
        rows = bytearray(raw[top * row_bytes:min(length, top + rows_per_strip) * row_bytes])
        if predictor == 2:
            for r in range(0, len(rows), row_bytes):
                for i in range(row_bytes - 1, spp - 1, -1):
                    rows[r + i] = (rows[r + i] - rows[r + i - spp]) & 0xFF
        strips.append(lzw_encode(bytes(rows), styles[k % len(styles)] == "o", clear_every))
    colormap = None
    if image.mode == "P":
        pal = (image.getpalette() + [0] * 768)[:768]
        colormap = [pal[3 * i + c] * 257 for c in range(3) for i in range(256)]
    entries = [(256, 3, [width]), (257, 3, [length]), (258, 3, [bits] * spp), (259, 3, [5]),
               (262, 3, [photometric]), (273, 4, "offsets"), (277, 3, [spp]), (278, 3, [rows_per_strip]),
               (279, 4, [len(s) for s in strips])]
    if predictor != 1:
        entries.append((317, 3, [predictor]))
    if colormap:
        entries.append((320, 3, colormap))
    entries.sort()
    # Layout: header, strips, value arrays, the IFD.
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    offsets = []
    for s in strips:
        offsets.append(len(out))
        out += s
        if len(out) % 2:
            out.append(0)
    arrays = {}
    for tag, typ, values in entries:
        values = offsets if values == "offsets" else values
        size = (2 if typ == 3 else 4) * len(values)
        if size > 4:
            arrays[tag] = len(out)
            out += struct.pack("<%d%s" % (len(values), "H" if typ == 3 else "I"), *values)
    ifd_at = len(out)
    out[4:8] = struct.pack("<I", ifd_at)
    out += struct.pack("<H", len(entries))
    for tag, typ, values in entries:
        values = offsets if values == "offsets" else values
        if tag in arrays:
            out += struct.pack("<HHII", tag, typ, len(values), arrays[tag])
        elif typ == 3:
            out += struct.pack("<HHI", tag, typ, len(values)) + struct.pack("<%dH" % len(values), *values).ljust(4, b"\0")
        else:
            out += struct.pack("<HHII", tag, typ, len(values), values[0])
    out += struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(out)


def tiffset_orientation(path, orientation, pages):
    for page in range(pages):
        subprocess.run(["tiffset", "-d", str(page), "-s", "274", str(orientation), path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def set_compression(data, value):
    """Rewrites the Compression entry of every page of a little-endian file."""
    ifd = struct.unpack_from("<I", data, 4)[0]
    while ifd:
        count = struct.unpack_from("<H", data, ifd)[0]
        for i in range(count):
            at = ifd + 2 + 12 * i
            if struct.unpack_from("<H", data, at)[0] == 259:
                struct.pack_into("<HHIHH", data, at, 259, 3, 1, value, 0)
        ifd = struct.unpack_from("<I", data, ifd + 2 + 12 * count)[0]


def tiffcp(args, inputs, output):
    subprocess.run(["tiffcp"] + args + inputs + [output], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def main():
    out = sys.argv[1]
    src = os.path.join(out, "src")
    os.makedirs(src, exist_ok=True)
    s = lambda name: os.path.join(src, name + ".tif")

    bw = draw_bilevel(WIDTH, LENGTH, 1)
    bw.save(s("bw_black_is_zero"))
    bw.save(s("bw_white_is_zero"), tiffinfo={262: 0})
    bw.save(s("bw_black_is_zero_mh"), compression="tiff_ccitt")
    bw.save(s("bw_white_is_zero_mh"), compression="tiff_ccitt", tiffinfo={262: 0})
    draw_grey(WIDTH, LENGTH, 2).save(s("grey8"))
    draw_palette(WIDTH, LENGTH, 3).save(s("palette8"))
    draw_rgb(WIDTH, LENGTH, 4).save(s("rgb"))
    write_packed(s("grey2"), WIDTH, LENGTH, 2, grey_values(WIDTH, LENGTH, 4, 5), 1)
    write_packed(s("grey4"), WIDTH, LENGTH, 4, grey_values(WIDTH, LENGTH, 16, 6), 1)
    rng = random.Random(7)
    write_packed(s("palette4"), WIDTH, LENGTH, 4, grey_values(WIDTH, LENGTH, 16, 7), 3,
                 [rng.randrange(65536) for _ in range(48)])
    draw_bilevel(WIDE, 9, 8).save(s("bw_wide"), tiffinfo={262: 0})
    draw_grey(WIDE, 7, 9).save(s("grey8_wide"))
    draw_rgb(WIDE, 5, 10).save(s("rgb_wide"))
    draw_rgb(HUGE, 4, 11).save(s("rgb_huge"))
    # 101 bytes a row: the complement's widest pieces, with a last piece
    # that overlaps the one before it.
    write_packed(s("grey8_white"), 101, 9, 8, grey_values(101, 9, 256, 12), 0)
    write_packed(s("grey4_white"), WIDTH, LENGTH, 4, grey_values(WIDTH, LENGTH, 16, 13), 0)
    # Two colours of a 1-bit palette, and a ColorMap of 8-bit values, as
    # some writers store them (tiffcp copies both as they are).
    write_packed(s("palette1"), WIDTH, LENGTH, 1, grey_values(WIDTH, LENGTH, 2, 14), 3,
                 [0x1200, 0xFF00, 0x3400, 0x0100, 0xAB00, 0x7700])
    write_packed(s("palette8_small"), WIDTH, LENGTH, 8, grey_values(WIDTH, LENGTH, 256, 15), 3,
                 [rng.randrange(256) for _ in range(768)])

    # Written here and kept as they are: three 8-bit samples without a
    # PhotometricInterpretation entry (tiffcp would add one), and Pillow's
    # own Group 3 and Group 4 pages in both photometric interpretations.
    write_packed(os.path.join(out, "rgb_no_photometric.tif"), WIDTH, LENGTH, 8,
                 [[v for x in range(WIDTH) for v in ((7 * x) % 256, (x + 11 * y) % 256, (3 * x * y) % 256)]
                  for y in range(LENGTH)], None, samples=3)
    for compression in ("group3", "group4"):
        bw.save(os.path.join(out, "pillow_%s_black.tif" % compression), compression=compression)
        bw.save(os.path.join(out, "pillow_%s_white.tif" % compression), compression=compression,
                tiffinfo={262: 0})

    bilevel = [s("bw_white_is_zero"), s("bw_black_is_zero"), s("palette1")]
    every_depth = bilevel + [s(n) for n in ("grey2", "grey4", "grey4_white", "grey8", "palette4", "palette8",
                                            "palette8_small", "rgb")]
    eight_bit = [s(n) for n in ("grey8", "palette8", "rgb")]
    ccitt = {"g3": "g3:1d", "g3fill": "g3:1d:fill", "g32d": "g3:2d", "g32dfill": "g3:2d:fill", "g4": "g4"}

    for order in ("-L", "-B"):
        for rows in (1, 5, 1000):
            tag = "%s%d" % (order[1], rows)
            common = [order, "-r", str(rows)]
            tiffcp(["-c", "none"] + common, every_depth, os.path.join(out, "none_%s.tif" % tag))
            tiffcp(["-c", "packbits"] + common, every_depth, os.path.join(out, "packbits_%s.tif" % tag))
            tiffcp(["-c", "lzw"] + common, every_depth, os.path.join(out, "lzw_%s.tif" % tag))
            # libtiff's predictor works on samples of 8 bits or more.
            tiffcp(["-c", "lzw:2"] + common, eight_bit, os.path.join(out, "lzw2_%s.tif" % tag))
            tiffcp(["-c", "zip"] + common, every_depth, os.path.join(out, "zip_%s.tif" % tag))
            tiffcp(["-c", "zip:2"] + common, eight_bit, os.path.join(out, "zip2_%s.tif" % tag))
            tiffcp(["-c", "none", "-p", "separate"] + common, [s("rgb"), s("grey8")],
                   os.path.join(out, "planar_%s.tif" % tag))
            # FillOrder 2 on uncompressed and PackBits strips: every strip
            # byte is stored with its bits reversed.
            for codec in ("none", "packbits"):
                tiffcp(["-c", codec, "-f", "lsb2msb"] + common, every_depth,
                       os.path.join(out, "%s_%s_l.tif" % (codec, tag)))
            tiffcp(["-c", "none", "-p", "separate", "-f", "lsb2msb"] + common, [s("rgb")],
                   os.path.join(out, "planar_%s_l.tif" % tag))
            for fill in ("msb2lsb", "lsb2msb"):
                ftag = "%s_%s" % (tag, fill[0])
                for name, codec in ccitt.items():
                    tiffcp(["-c", codec, "-f", fill] + common, bilevel,
                           os.path.join(out, "%s_%s.tif" % (name, ftag)))
                # Modified Huffman keeps its compression through tiffcp.
                tiffcp(["-f", fill] + common, [s("bw_white_is_zero_mh"), s("bw_black_is_zero_mh")],
                       os.path.join(out, "mh_%s.tif" % ftag))

    # Pages wider than page 0, and rows longer than half the input buffer.
    for codec in ("none", "packbits", "lzw", "lzw:2", "zip:p9", "zip:2"):
        tiffcp(["-c", codec, "-r", "3"],
               [s("grey8"), s("grey8_wide"), s("rgb_wide"), s("grey8_white"), s("rgb_huge")],
               os.path.join(out, "wide_%s.tif" % codec.replace(":", "")))
    # Deflate strips larger than the plug-in reads whole: one strip of a
    # page of 4.5 MB, with and without the predictor.
    big = Image.merge("RGB", [Image.effect_noise((1500, 1000), 60), Image.linear_gradient("L").resize((1500, 1000)),
                              Image.radial_gradient("L").resize((1500, 1000))])
    big.save(s("rgb_big"))
    big.convert("L").save(s("grey8_big"))
    for codec in ("zip", "zip:2"):
        tiffcp(["-c", codec, "-r", "1000"], [s("rgb_big"), s("grey8_big")],
               os.path.join(out, "big_%s.tif" % codec.replace(":", "")))
    # Pillow's Deflate, under both compression codes: Pillow writes 8, and
    # the copies get the older code 32946 for the same streams.
    for name, im in (("rgb", draw_rgb(WIDTH, LENGTH, 22)), ("grey", draw_grey(WIDE, 7, 23))):
        path = os.path.join(out, "pil_deflate_%s.tif" % name)
        im.save(path, compression="tiff_adobe_deflate")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        set_compression(data, 32946)
        with open(os.path.join(out, "pil_deflate32946_%s.tif" % name), "wb") as f:
            f.write(data)
    tiffcp(["-c", "g4", "-r", "4"], [s("bw_white_is_zero"), s("bw_wide")], os.path.join(out, "wide_g4.tif"))
    tiffcp(["-c", "g3:1d:fill", "-r", "4"], [s("bw_white_is_zero"), s("bw_wide")],
           os.path.join(out, "wide_g3.tif"))
    tiffcp(["-c", "g3:2d", "-r", "4"], [s("bw_white_is_zero"), s("bw_wide")],
           os.path.join(out, "wide_g3_2d.tif"))

    # Old-style LZW, which no encoder at hand writes: coded here. Several
    # strips, the predictor, clear codes mid-strip, tables filled to the
    # last entry (noisy data). (libtiff picks one form for a whole page, so
    # pages that mix the two are tested elsewhere.)
    rng = random.Random(13)
    noisy = Image.frombytes("L", (300, 100), bytes(rng.randrange(256) for _ in range(300 * 100)))
    write_lzw(os.path.join(out, "oldlzw_grey8.tif"), draw_grey(WIDTH, LENGTH, 2), 5)
    write_lzw(os.path.join(out, "oldlzw_rgb_pred.tif"), draw_rgb(WIDTH, LENGTH, 4), 7, predictor=2)
    write_lzw(os.path.join(out, "oldlzw_palette_clears.tif"), draw_palette(WIDTH, LENGTH, 3), 1000,
              clear_every=40)
    write_lzw(os.path.join(out, "oldlzw_bilevel.tif"), draw_bilevel(WIDTH, LENGTH, 1), 4, photometric=0)
    write_lzw(os.path.join(out, "oldlzw_noisy.tif"), noisy, 100)
    write_lzw(os.path.join(out, "oldlzw_noisy_pred_strips.tif"), noisy, 30, predictor=2)

    # Tiles: edge tiles cropped on the 37 x 23 pages, a tile wider than the
    # page, and long rows of tiles; every codec, chunky and planar.
    for size in (("16", "16"), ("48", "32"), ("32", "16")):
        tag = "%sx%s" % size
        tiles = ["-t", "-w", size[0], "-l", size[1]]
        for codec in ("none", "packbits", "lzw", "zip"):
            tiffcp(["-c", codec] + tiles, every_depth, os.path.join(out, "tiles_%s_%s.tif" % (codec, tag)))
        tiffcp(["-c", "lzw:2"] + tiles, eight_bit, os.path.join(out, "tiles_lzw2_%s.tif" % tag))
        for name, codec in ccitt.items():
            tiffcp(["-c", codec] + tiles, bilevel, os.path.join(out, "tiles_%s_%s.tif" % (name, tag)))
        tiffcp(["-c", "packbits", "-f", "lsb2msb", "-B"] + tiles, every_depth,
               os.path.join(out, "tiles_packbits_%s_bl.tif" % tag))
        for codec in ("none", "packbits", "lzw", "lzw:2", "zip:2"):
            ctag = codec.replace(":", "")
            tiffcp(["-c", codec, "-p", "separate"] + tiles, [s("rgb")],
                   os.path.join(out, "tiles_planar_%s_%s.tif" % (ctag, tag)))
    # A page of exactly two tiles across, its bottom tiles cropped.
    draw_rgb(32, 20, 21).save(s("rgb32"))
    tiffcp(["-c", "lzw", "-t", "-w", "16", "-l", "16"], [s("rgb32")], os.path.join(out, "tiles_two_across.tif"))
    tiffcp(["-c", "lzw:2", "-t", "-w", "256", "-l", "16"], [s("rgb_wide"), s("grey8_wide")],
           os.path.join(out, "tiles_wide_lzw2.tif"))
    # Compressed planes in strips: several strips a plane, and one.
    for codec in ("packbits", "lzw", "lzw:2", "zip", "zip:2"):
        for rows in (1, 5, 1000):
            tiffcp(["-c", codec, "-p", "separate", "-r", str(rows), "-B" if rows == 5 else "-L"],
                   [s("rgb"), s("rgb_wide")],
                   os.path.join(out, "planar_%s_%d.tif" % (codec.replace(":", ""), rows)))

    # Tiles libtiff does not write: sides that are not multiples of 16,
    # rows of tiles that end inside a byte, tile offsets in StripOffsets.
    bw_values = [[(v,) for v in row] for row in grey_values(WIDTH, LENGTH, 2, 13)]
    grey_px = [[(v,) for v in row] for row in grey_values(WIDTH, LENGTH, 256, 14)]
    grey4_px = [[(v,) for v in row] for row in grey_values(WIDTH, LENGTH, 16, 15)]
    rgb_px = [list(zip(r, g, b)) for r, g, b in zip(grey_values(WIDTH, LENGTH, 256, 16),
                                                    grey_values(WIDTH, LENGTH, 256, 17),
                                                    grey_values(WIDTH, LENGTH, 256, 18))]
    for codec in ("none", "packbits", "lzw"):
        write_tiled(os.path.join(out, "odd_tiles_bw_%s.tif" % codec), bw_values, 1, 1, 1, 13, 5, codec)
        write_tiled(os.path.join(out, "odd_tiles_grey4_%s.tif" % codec), grey4_px, 4, 1, 1, 7, 9, codec)
        write_tiled(os.path.join(out, "odd_tiles_grey_%s.tif" % codec), grey_px, 8, 1, 1, 10, 7, codec)
        write_tiled(os.path.join(out, "odd_tiles_rgb_%s.tif" % codec), rgb_px, 8, 3, 2, 17, 3, codec)
        write_tiled(os.path.join(out, "tiles_in_strip_offsets_%s.tif" % codec), rgb_px, 8, 3, 2, 16, 16,
                    codec, offsets_tag=273)

    # Orientation 2 to 8 on strips of every depth (several strips, and one
    # strip), on CCITT strips, on tiles and on compressed planes.
    for orientation in range(2, 9):
        for name, args, inputs in (
                ("lzw_r5", ["-c", "lzw", "-r", "5"], every_depth),
                ("none_r1000", ["-c", "none", "-r", "1000", "-B"], every_depth),
                ("g4", ["-c", "g4", "-r", "4"], bilevel),
                ("packbits_tiles", ["-c", "packbits", "-t", "-w", "16", "-l", "32"], every_depth),
                ("planar_lzw", ["-c", "lzw", "-p", "separate", "-r", "6"], [s("rgb")]),
                ("planar_none", ["-c", "none", "-p", "separate", "-r", "6"], [s("rgb")])):
            path = os.path.join(out, "orient%d_%s.tif" % (orientation, name))
            tiffcp(args, inputs, path)
            tiffset_orientation(path, orientation, len(inputs))
    # Pillow's own Orientation entry, and tifffile's tiles with one.
    draw_rgb(WIDTH, LENGTH, 19).save(os.path.join(out, "pillow_orient6.tif"), tiffinfo={274: 6})
    try:
        import numpy
        import tifffile
    except ImportError:
        return
    pixels = numpy.array(draw_rgb(WIDTH, LENGTH, 20))
    raw = os.path.join(src, "tifffile_tiles_orient7.tif")
    tifffile.imwrite(raw, pixels, tile=(16, 16), photometric="rgb", extratags=[(274, "H", 1, 7, True)])
    tiffcp(["-c", "lzw"], [raw], os.path.join(out, "tifffile_tiles_orient7_lzw.tif"))
    tiffcp(["-c", "none"], [raw], os.path.join(out, "tifffile_tiles_orient7.tif"))


if __name__ == "__main__":
    main()
