#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: small TIFF files of every compression and
layout the plug-in reads, each behind a block of control bytes (driver.h).
Old-style LZW strips are coded by the differential corpus's write_lzw.

Pages are drawn with Pillow; tiffcp (libtiff) converts them to the other
compressions, byte orders, strip heights, fill orders and the planar layout.
Depths that Pillow cannot write (2- and 4-bit) are laid out here as plain
uncompressed TIFF first.

Usage: /usr/bin/python3 fuzz/make_seeds.py [OUTDIR]   (default fuzz/seeds)
"""
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

# The differential test's corpus script lays out the 2- and 4-bit pages
# (imported without leaving compiled files in the tree).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "corpus"))
from make_corpus import write_lzw, write_packed, write_tiled  # noqa: E402

W, H = 29, 11  # odd width: rows end inside a byte

# Control blocks (driver.h): bands, strides, progress, pages, jumps, reopen.
CONTROLS = [
    bytes([2, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 127, 3, 0, 0, 0, 0]),
    bytes([0, 2, 5, 3, 3, 4, 2, 0, 0, 1, 2, 2, 1, 0, 0, 0]),
    bytes([6, 1, 8, 0, 1, 0, 0, 0, 1, 0, 0x80, 5, 8, 8, 0, 0]),
    bytes([1, 3, 3, 1, 7, 1, 1, 3, 2, 1, 0, 1, 4, 0, 0, 0]),
]


def bilevel():
    im = Image.new("1", (W, H), 1)
    d = ImageDraw.Draw(im)
    d.ellipse((1, 1, W * 2 // 3, H - 2), fill=0)
    d.line((0, H - 1, W - 1, 0), fill=0)
    d.rectangle((W - 6, 2, W - 2, 4), fill=0)
    return im


def grey():
    im = Image.new("L", (W, H))
    im.putdata([((x * 9) ^ (y * 23)) & 0xFF if (x // 4 + y) % 3 else 0x80 for y in range(H) for x in range(W)])
    return im


def rgb():
    g = grey()
    return Image.merge("RGB", (g, g.transpose(Image.FLIP_LEFT_RIGHT), g.transpose(Image.FLIP_TOP_BOTTOM)))


def palette():
    im = grey().convert("P", palette=Image.ADAPTIVE, colors=200)
    return im


def packed_tiff(path, bits, photometric, colormap=None):
    """Uncompressed little-endian TIFF of `bits`-bit samples in one strip."""
    values = [[(x + y) % (1 << bits) for x in range(W)] for y in range(H)]
    write_packed(path, W, H, bits, values, photometric, colormap)


def tiffcp(args, src, dst):
    subprocess.run(["tiffcp"] + args + [src, dst], check=True, stderr=subprocess.DEVNULL)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp()
    try:
        src = {}
        for name, im in (("bilevel", bilevel()), ("grey8", grey()), ("rgb", rgb()), ("palette8", palette())):
            src[name] = os.path.join(tmp, name + ".tif")
            im.save(src[name], compression="raw")
        src["grey16"] = os.path.join(tmp, "grey16.tif")
        Image.frombytes("I;16", (W, H), bytes((i * 37) & 0xFF for i in range(W * H * 2))).save(src["grey16"])
        src["grey2"] = os.path.join(tmp, "grey2.tif")
        packed_tiff(src["grey2"], 2, 1)
        src["palette4"] = os.path.join(tmp, "palette4.tif")
        packed_tiff(src["palette4"], 4, 3, [(i * 4099) & 0xFFFF for i in range(48)])
        src["white0"] = os.path.join(tmp, "white0.tif")
        packed_tiff(src["white0"], 4, 0)

        files = []
        # Bilevel: every CCITT coding, PackBits, LZW, raw; strips, byte and fill orders.
        b = src["bilevel"]
        files += [("bilevel-none-mm", ["-B", "-c", "none", "-r", "4"], b),
                  ("bilevel-packbits", ["-c", "packbits", "-r", "5"], b),
                  ("bilevel-lzw-mm", ["-B", "-c", "lzw"], b),
                  ("bilevel-g3", ["-c", "g3:1d", "-r", "6"], b),
                  ("bilevel-g3-fill", ["-c", "g3:1d:fill", "-f", "lsb2msb"], b),
                  ("bilevel-g4", ["-c", "g4", "-r", "4"], b),
                  ("bilevel-g4-mm-lsb", ["-B", "-c", "g4", "-f", "lsb2msb"], b)]
        for name in ("grey8", "rgb", "palette8"):
            files += [(name + "-packbits", ["-c", "packbits", "-r", "4"], src[name]),
                      (name + "-lzw", ["-c", "lzw", "-r", "5"], src[name]),
                      (name + "-lzw-pred-mm", ["-B", "-c", "lzw:2"], src[name])]
        files += [("rgb-planar", ["-p", "separate", "-c", "none", "-r", "4"], src["rgb"]),
                  ("rgb-planar-mm", ["-B", "-p", "separate", "-c", "none"], src["rgb"]),
                  ("grey16-lzw", ["-c", "lzw"], src["grey16"]),
                  ("grey2-packbits", ["-c", "packbits", "-r", "3"], src["grey2"]),
                  ("grey2-none-mm", ["-B", "-c", "none"], src["grey2"]),
                  ("palette4-lzw", ["-c", "lzw"], src["palette4"]),
                  ("white0-none", ["-c", "none", "-r", "2"], src["white0"])]
        # Tiles (edge tiles cropped, a tile wider than the page) and
        # compressed planes, in strips and in tiles.
        tiles = ["-t", "-w", "16", "-l", "16"]
        tile_files = [("bilevel-g4-tiles", ["-c", "g4"] + tiles, b),
                  ("bilevel-g3-tiles-wide", ["-c", "g3:1d", "-t", "-w", "32", "-l", "16"], b),
                  ("grey8-lzw-pred-tiles-mm", ["-B", "-c", "lzw:2"] + tiles, src["grey8"]),
                  ("palette4-packbits-tiles", ["-c", "packbits"] + tiles, src["palette4"]),
                  ("rgb-lzw-tiles", ["-c", "lzw"] + tiles, src["rgb"]),
                  ("rgb-planar-lzw-pred", ["-p", "separate", "-c", "lzw:2", "-r", "4"], src["rgb"]),
                  ("rgb-planar-packbits-mm", ["-B", "-p", "separate", "-c", "packbits"], src["rgb"]),
                  ("rgb-planar-lzw-tiles", ["-p", "separate", "-c", "lzw"] + tiles, src["rgb"]),
                  ("rgb-planar-none-tiles", ["-p", "separate", "-c", "none"] + tiles, src["rgb"]),
                  # Deflate: strips with and without the predictor, tiles,
                  # planes in tiles.
                  ("grey8-deflate", ["-c", "zip", "-r", "5"], src["grey8"]),
                  ("rgb-deflate-pred-mm", ["-B", "-c", "zip:2:p9"], src["rgb"]),
                  ("palette4-deflate", ["-c", "zip", "-r", "3"], src["palette4"]),
                  ("rgb-deflate-tiles", ["-c", "zip:2"] + tiles, src["rgb"]),
                  ("rgb-planar-deflate-tiles-mm", ["-B", "-p", "separate", "-c", "zip"] + tiles, src["rgb"]),
                  # JPEG: YCbCr 2x2 strips (tables in JPEGTables), RGB
                  # tiles, grey, planes.
                  ("rgb-jpeg-ycbcr", ["-c", "jpeg:60", "-r", "16"], src["rgb"]),
                  ("rgb-jpeg-rgb-tiles-mm", ["-B", "-c", "jpeg:r:60"] + tiles, src["rgb"]),
                  ("grey8-jpeg", ["-c", "jpeg:50", "-r", "8"], src["grey8"]),
                  ("rgb-planar-jpeg", ["-p", "separate", "-c", "jpeg:r:50", "-r", "8"], src["rgb"])]

        written = []
        for name, args, source in files:
            dst = os.path.join(tmp, name + ".out.tif")
            tiffcp(args, source, dst)
            written.append((name, dst))
        # Pillow's own Modified Huffman (compression 2) and a multi-page file.
        mh = os.path.join(tmp, "bilevel-mh.tif")
        bilevel().save(mh, compression="tiff_ccitt")
        written.append(("bilevel-mh", mh))
        multi = os.path.join(tmp, "multipage.tif")
        subprocess.run(["tiffcp", "-c", "packbits", src["bilevel"], src["grey8"], src["palette4"], src["rgb"], multi],
                       check=True, stderr=subprocess.DEVNULL)
        written.append(("multipage", multi))
        multi_g4 = os.path.join(tmp, "multipage-g4.tif")
        tiffcp(["-c", "g4"], src["bilevel"], multi_g4)
        subprocess.run(["tiffcp", "-a", "-c", "lzw:2", src["rgb"], multi_g4], check=True, stderr=subprocess.DEVNULL)
        # A page wider than page 0 and than 2048 pixels: the record grows.
        wide = os.path.join(tmp, "wide.tif")
        im = Image.new("1", (2100, 3), 1)
        ImageDraw.Draw(im).line((0, 0, 2099, 2), fill=0)
        im.save(wide, compression="raw")
        subprocess.run(["tiffcp", "-a", "-c", "g4", wide, multi_g4], check=True, stderr=subprocess.DEVNULL)
        written.append(("multipage-g4-lzw", multi_g4))
        # Later seeds, behind the others so that those keep their control blocks.
        for name, args, source in (("bilevel-g3-2d", ["-c", "g3:2d", "-r", "6"], b),
                                   ("bilevel-g3-2d-fill-mm", ["-B", "-c", "g3:2d:fill"], b)):
            dst = os.path.join(tmp, name + ".out.tif")
            tiffcp(args, source, dst)
            written.append((name, dst))
        # Old-style LZW, which tiffcp does not write.
        for name, im, rows, predictor in (("grey8-oldlzw", grey(), 4, 1), ("rgb-oldlzw-pred", rgb(), 3, 2)):
            dst = os.path.join(tmp, name + ".tif")
            write_lzw(dst, im, rows, predictor=predictor, clear_every=30)
            written.append((name, dst))

        # Converted samples: alpha, CMYK, 16 bits (RGB and RGBA from
        # tifffile), and BigTIFF copies (tiffcp -8).
        import numpy as np
        import tifffile
        g = np.asarray(grey(), dtype=np.uint8)
        src["rgba"] = os.path.join(tmp, "rgba.tif")
        Image.merge("RGBA", rgb().split() + (grey().transpose(Image.ROTATE_180),)).save(src["rgba"])
        src["cmyk"] = os.path.join(tmp, "cmyk.tif")
        Image.merge("CMYK", rgb().split() + (grey(),)).save(src["cmyk"])
        src["grey-alpha"] = os.path.join(tmp, "grey-alpha.tif")
        tifffile.imwrite(src["grey-alpha"], np.stack([g, g[::-1]], -1), photometric="minisblack", extrasamples=[1])
        wide16 = g.astype(np.uint16) * 257 + np.arange(W, dtype=np.uint16)
        src["rgba16"] = os.path.join(tmp, "rgba16.tif")
        tifffile.imwrite(src["rgba16"], np.stack([wide16, wide16[::-1], wide16 ^ 0x5A5A,
                                                  wide16[:, ::-1]], -1), photometric="rgb", extrasamples=[2])
        src["cmyk16-extra"] = os.path.join(tmp, "cmyk16-extra.tif")
        tifffile.imwrite(src["cmyk16-extra"], np.stack([wide16] * 4 + [wide16[::-1]], -1), photometric="separated",
                         extrasamples=[0], byteorder=">")
        more = [("rgba-lzw-pred", ["-c", "lzw:2", "-r", "4"], src["rgba"]),
                ("rgba-packbits-mm", ["-B", "-c", "packbits"], src["rgba"]),
                ("cmyk-lzw", ["-c", "lzw", "-r", "3"], src["cmyk"]),
                ("cmyk16-extra-none-mm", ["-c", "none"], src["cmyk16-extra"]),
                ("grey-alpha-packbits", ["-c", "packbits", "-r", "5"], src["grey-alpha"]),
                ("grey16-lzw-pred-mm", ["-B", "-c", "lzw:2", "-r", "4"], src["grey16"]),
                ("rgba16-lzw-pred", ["-c", "lzw:2", "-r", "6"], src["rgba16"]),
                ("bigtiff-rgb-lzw", ["-8", "-c", "lzw", "-r", "3"], src["rgb"]),
                ("bigtiff-rgba16-mm", ["-8", "-B", "-c", "none", "-r", "5"], src["rgba16"]),
                ("bigtiff-bilevel-g4", ["-8", "-c", "g4"], src["bilevel"])]
        for name, args, source in more:
            dst = os.path.join(tmp, name + ".out.tif")
            tiffcp(args, source, dst)
            written.append((name, dst))
        for name, args, source in tile_files:
            dst = os.path.join(tmp, name + ".out.tif")
            tiffcp(args, source, dst)
            written.append((name, dst))
        # Tiles libtiff does not write: odd sides, bilevel tile rows that end
        # inside a byte, tile offsets in StripOffsets.
        bw = [[((x // 3 + y) % 2,) for x in range(W)] for y in range(H)]
        rgb_px = [[((x * 9) & 0xFF, (y * 23) & 0xFF, (x ^ y) & 0xFF) for x in range(W)] for y in range(H)]
        for name, values, bits, samples, photometric, tw, tl, codec, tag in (
                ("bilevel-lzw-odd-tiles", bw, 1, 1, 1, 13, 5, "lzw", 324),
                ("rgb-packbits-odd-tiles", rgb_px, 8, 3, 2, 17, 3, "packbits", 324),
                ("rgb-none-tiles-in-strip-offsets", rgb_px, 8, 3, 2, 16, 16, "none", 273)):
            path = os.path.join(tmp, name + ".tif")
            write_tiled(path, values, bits, samples, photometric, tw, tl, codec, offsets_tag=tag)
            written.append((name, path))

        # Orientation 2 to 8: rows mirrored, taken bottom-up, and pages turned.
        for orientation, name, args, source in (
                (2, "palette4-lzw-orient2", ["-c", "lzw"], src["palette4"]),
                (3, "bilevel-g4-orient3", ["-c", "g4", "-r", "4"], b),
                (4, "grey8-none-orient4", ["-c", "none"], src["grey8"]),
                (5, "rgb-planar-lzw-orient5", ["-p", "separate", "-c", "lzw"], src["rgb"]),
                (6, "grey8-lzw-orient6", ["-c", "lzw", "-r", "3"], src["grey8"]),
                (7, "grey2-packbits-orient7", ["-c", "packbits"], src["grey2"]),
                (8, "rgb-tiles-orient8", ["-c", "packbits"] + tiles, src["rgb"])):
            dst = os.path.join(tmp, name + ".out.tif")
            tiffcp(args, source, dst)
            subprocess.run(["tiffset", "-s", "274", str(orientation), dst], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            written.append((name, dst))

        for i, (name, path) in enumerate(written):
            with open(path, "rb") as f:
                data = f.read()
            with open(os.path.join(out, name), "wb") as f:
                f.write(CONTROLS[i % len(CONTROLS)] + data)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
