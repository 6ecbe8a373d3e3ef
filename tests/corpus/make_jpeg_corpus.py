#!/usr/bin/python3
"""Writes the JPEG test's files into a directory.

Sources are drawn with Pillow or written raw by tifffile; libtiff's tiffcp
compresses them (strips and tiles, YCbCr with its default 2x2 sampling and
other samplings, RGB streams written without a colour transform, grey,
planes) and Pillow writes its own JPEG pages. A few pages are laid out here
around streams Pillow's JPEG encoder made (progressive, 4:4:4, 1x2
sampling), their TIFF sampling tag left at the default so that only the
stream says how it is sampled.

Usage: make_jpeg_corpus.py OUTDIR
"""
import io
import os
import struct
import subprocess
import sys

import numpy
import tifffile
from PIL import Image, ImageDraw


def picture(width, length, seed):
    """Edges, gradients and noise: every part of the JPEG pipeline shows."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:length, 0:width]
    r = (x * 255 // max(width - 1, 1)).astype(numpy.uint8)
    g = (y * 255 // max(length - 1, 1)).astype(numpy.uint8)
    b = rng.integers(0, 256, (length, width), dtype=numpy.uint8)
    rgb = numpy.stack([r, g, b], axis=2)
    im = Image.fromarray(rgb, "RGB")
    d = ImageDraw.Draw(im)
    d.ellipse((2, 2, width * 3 // 4, length - 3), fill=(250, 20, 40))
    d.rectangle((width // 2, length // 3, width - 2, length // 2), fill=(10, 200, 90))
    d.line((0, length - 1, width - 1, 0), fill=(255, 255, 255), width=2)
    return im


def tiffcp(args, sources, dest):
    subprocess.run(["tiffcp"] + args + sources + [dest], check=True)


def wrap_jpeg(path, stream, width, length, samples, photometric, subsampling=None):
    """A little-endian TIFF of one strip holding `stream`, a whole JPEG."""
    entries = [(256, 4, 1, width), (257, 4, 1, length)]
    bits_offset = None
    if samples == 1:
        entries.append((258, 3, 1, 8))
    else:
        bits_offset = True
        entries.append((258, 3, samples, None))
    entries += [(259, 3, 1, 7), (262, 3, 1, photometric), (273, 4, 1, None), (277, 3, 1, samples),
                (278, 4, 1, length), (279, 4, 1, len(stream))]
    if subsampling is not None:
        entries.append((530, 3, 2, subsampling[0] | subsampling[1] << 16))
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra_at = ifd_at + ifd_size
    bits_at = extra_at
    strip_at = bits_at + (2 * samples if bits_offset else 0)
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258 and value is None:
            value = bits_at
        if tag == 273:
            value = strip_at
        out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    if bits_offset:
        out += struct.pack("<%dH" % samples, *([8] * samples))
    out += stream
    with open(path, "wb") as f:
        f.write(out)


def pillow_jpeg(im, **options):
    buf = io.BytesIO()
    im.save(buf, "JPEG", quality=90, **options)
    return buf.getvalue()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "src")
    os.makedirs(src, exist_ok=True)

    def s(name):
        return os.path.join(src, name + ".tif")

    small = picture(37, 23, 1)
    small.save(s("rgb"))
    small.convert("L").save(s("grey"))
    wide = picture(301, 70, 2)
    wide.save(s("rgb_wide"))
    wide.convert("L").save(s("grey_wide"))

    # libtiff's JPEG: YCbCr (tiffcp's default for RGB input), RGB streams,
    # grey; strips, tiles and planes.
    pages = [s("rgb"), s("grey"), s("rgb_wide"), s("grey_wide")]
    for rows in ("16", "32"):
        tiffcp(["-c", "jpeg", "-r", rows], pages, os.path.join(out, "tiffcp_ycbcr_r%s.tif" % rows))
        tiffcp(["-c", "jpeg:r", "-r", rows], pages, os.path.join(out, "tiffcp_rgb_r%s.tif" % rows))
    tiffcp(["-c", "jpeg:r:95", "-r", "8", "-B"], pages, os.path.join(out, "tiffcp_rgb_r8_big_endian.tif"))
    for w, l in (("16", "16"), ("32", "48")):
        tiles = ["-t", "-w", w, "-l", l]
        tiffcp(["-c", "jpeg"] + tiles, pages, os.path.join(out, "tiffcp_ycbcr_tiles%sx%s.tif" % (w, l)))
        tiffcp(["-c", "jpeg:r"] + tiles, pages, os.path.join(out, "tiffcp_rgb_tiles%sx%s.tif" % (w, l)))
    tiffcp(["-c", "jpeg:r", "-p", "separate", "-r", "16"], [s("rgb"), s("rgb_wide")],
           os.path.join(out, "tiffcp_planar_rgb.tif"))
    tiffcp(["-c", "jpeg:r", "-p", "separate", "-t", "-w", "16", "-l", "32"], [s("rgb_wide")],
           os.path.join(out, "tiffcp_planar_rgb_tiles.tif"))

    # Pillow's JPEG pages (RGB streams and grey, through its libtiff).
    small.save(os.path.join(out, "pillow_rgb.tif"), compression="jpeg")
    wide.convert("L").save(os.path.join(out, "pillow_grey.tif"), compression="jpeg")

    # tifffile writes raw; tiffcp compresses its YCbCr JPEG tiles.
    tifffile.imwrite(s("tifffile_rgb"), numpy.asarray(wide), photometric="rgb", tile=(32, 32))
    tiffcp(["-c", "jpeg:90"], [s("tifffile_rgb")], os.path.join(out, "tifffile_ycbcr_tiles.tif"))

    # Whole streams from Pillow's encoder: the sampling only in the stream.
    wrap_jpeg(os.path.join(out, "stream_ycbcr444.tif"), pillow_jpeg(wide, subsampling=0), 301, 70, 3, 6)
    # libtiff's reader refuses a sampling tag that the stream contradicts;
    # the test compares that page with the same stream tagged right (the
    # name before "__" names the page it must equal).
    wrap_jpeg(os.path.join(out, "stream_ycbcr420__tag_says_444.tif"), pillow_jpeg(wide, subsampling=2), 301, 70,
              3, 6, (1, 1))
    wrap_jpeg(os.path.join(out, "stream_ycbcr420.tif"), pillow_jpeg(wide, subsampling=2), 301, 70, 3, 6, (2, 2))
    wrap_jpeg(os.path.join(out, "stream_ycbcr422.tif"), pillow_jpeg(wide, subsampling=1), 301, 70, 3, 6, (2, 1))
    wrap_jpeg(os.path.join(out, "stream_progressive.tif"), pillow_jpeg(wide, progressive=True), 301, 70, 3, 6)
    wrap_jpeg(os.path.join(out, "stream_grey_progressive.tif"), pillow_jpeg(wide.convert("L"), progressive=True),
              301, 70, 1, 1)
    # An RGB stream (tiffcp's, completed with its tables) as the only strip,
    # and again with a JFIF marker, which makes the library assume YCbCr
    # unless it is told the stream is RGB.
    with tifffile.TiffFile(os.path.join(out, "tiffcp_rgb_r32.tif")) as t:
        page = t.pages[0]
        tables = page.jpegtables
        fh = t.filehandle
        fh.seek(page.dataoffsets[0])
        strip = fh.read(page.databytecounts[0])
    whole = tables[:-2] + strip[2:]
    wrap_jpeg(os.path.join(out, "stream_rgb.tif"), whole, 37, 23, 3, 2)
    jfif = b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    wrap_jpeg(os.path.join(out, "stream_rgb__jfif_marker.tif"), whole[:2] + jfif + whole[2:], 37, 23, 3, 2)
    wrap_jpeg(os.path.join(out, "stream_restart.tif"), pillow_jpeg(wide, restart_marker_blocks=3), 301, 70, 3,
              6)


if __name__ == "__main__":
    main()
