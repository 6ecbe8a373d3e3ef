#!/usr/bin/python3
"""Writes the sample conversion test's files into a directory.

Sources are written raw by tifffile (16-bit grey and RGB, grey and RGB with
associated, unassociated and unspecified extra samples, CMYK of 8 and 16
bits, both byte orders, BigTIFF) and by Pillow (RGBA, CMYK, 16-bit grey);
tiffcp then writes each one again with every compression the plug-in reads
on such pages (none, PackBits, LZW, LZW with the horizontal predictor).

Each case is a line of OUTDIR/cases.txt:  NAME ORACLE TOLERANCE
NAME.tif is the file the plug-in decodes; ORACLE.tif the file libtiff's RGBA
reader decodes for the expected pixels (the same file, or the same samples
in a layout libtiff's RGBA reader composites: it drops the alpha of grey
pages, and reads no 16-bit CMYK); TOLERANCE the largest difference allowed
per channel.

Usage: make_samples.py OUTDIR
"""
import os
import subprocess
import sys

import numpy as np
import tifffile
from PIL import Image

WIDTH, LENGTH = 67, 29  # odd width: the predictor and the rows end mid-word


def samples(channels, bits, seed):
    """Gradients, noise and flat runs, so every codec sees literals and runs."""
    rng = np.random.default_rng(seed)
    top = (1 << bits) - 1
    y, x = np.mgrid[0:LENGTH, 0:WIDTH]
    planes = []
    for c in range(channels):
        ramp = ((x * 977 + y * 131 + c * 4099) * (top // 255 + 1)) % (top + 1)
        noise = rng.integers(0, top + 1, (LENGTH, WIDTH))
        flat = np.full((LENGTH, WIDTH), (c * 7919) % (top + 1))
        pick = (x // 9 + y // 4 + c) % 3
        planes.append(np.where(pick == 0, ramp, np.where(pick == 1, noise, flat)))
    return np.stack(planes, -1).astype(np.uint16 if bits == 16 else np.uint8)


def with_alpha(colour, bits, associated, seed):
    """Colour samples and an alpha with every edge: 0, full, and between.
    Associated colours are premultiplied, so that none exceeds its alpha."""
    top = (1 << bits) - 1
    alpha = samples(1, bits, seed + 100)[..., 0].astype(np.int64)
    alpha[:, :5] = 0
    alpha[:, 5:10] = top
    if associated:
        colour = (colour.astype(np.int64) * alpha[..., None] + top // 2) // top
    data = np.concatenate([colour.astype(np.int64), alpha[..., None]], -1)
    return data.astype(np.uint16 if bits == 16 else np.uint8)


def write(path, data, photometric, extras=None, byteorder="<", bigtiff=False):
    kwargs = {}
    if extras is not None:
        kwargs["extrasamples"] = extras
    tifffile.imwrite(path, data, photometric=photometric, byteorder=byteorder, bigtiff=bigtiff,
                     rowsperstrip=7, **kwargs)


def as_rgb(data):
    """Grey samples (and their extras) with the grey repeated as R, G and B."""
    return np.concatenate([data[..., :1]] * 3 + [data[..., 1:]], -1)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    cases = []
    sources = []  # (name, oracle name or None, tolerance); recompressed by tiffcp

    def source(name, oracle=None, tolerance=0):
        sources.append((name, oracle, tolerance))
        return os.path.join(out, name + ".tif")

    def oracle(name):
        return os.path.join(out, name + ".tif")

    for order, tag in (("<", "le"), (">", "be")):
        g16 = samples(1, 16, 1)
        # libtiff's RGBA reader takes a 16-bit grey sample's high byte, the
        # plug-in the nearest value: within 1.
        write(source("grey16_" + tag, tolerance=1), g16[..., 0], "minisblack", byteorder=order)
        write(source("white16_" + tag, tolerance=1), g16[..., 0], "miniswhite", byteorder=order)
        write(source("rgb16_" + tag), samples(3, 16, 2), "rgb", byteorder=order)
        for es, kind in ((1, "assoc"), (2, "unassoc")):
            for bits in (8, 16):
                grey = with_alpha(samples(1, bits, 3), bits, es == 1, 4)
                name = "grey%da_%s_%s" % (bits, kind, tag)
                write(oracle(name + "_oracle"), as_rgb(grey), "rgb", [es], byteorder=order)
                write(source(name, name + "_oracle"), grey, "minisblack", [es], byteorder=order)
                write(source("rgb%da_%s_%s" % (bits, kind, tag)),
                      with_alpha(samples(3, bits, 5), bits, es == 1, 6), "rgb", [es], byteorder=order)
        # Unspecified extras are dropped; an alpha after one of them counts.
        write(source("grey8x_" + tag), samples(2, 8, 7), "minisblack", [0], byteorder=order)
        rgbxa = np.concatenate([samples(4, 8, 8), with_alpha(samples(1, 8, 9), 8, False, 9)[..., 1:]], -1)
        rgbxa_oracle = np.concatenate([rgbxa[..., :3], rgbxa[..., 4:]], -1)
        write(oracle("rgb8xa_%s_oracle" % tag), rgbxa_oracle, "rgb", [2], byteorder=order)
        write(source("rgb8xa_" + tag, "rgb8xa_%s_oracle" % tag), rgbxa, "rgb", [0, 2], byteorder=order)
        cmyk = samples(4, 8, 10)
        write(source("cmyk8_" + tag), cmyk, "separated", byteorder=order)
        write(source("cmyk8a_" + tag), np.concatenate([cmyk, samples(1, 8, 11)], -1), "separated", [2],
              byteorder=order)
        cmyk16 = samples(4, 16, 12)
        # libtiff's RGBA reader reads no 16-bit CMYK: the oracle is the same
        # inks reduced to 8 bits by the plug-in's rule.
        reduced = ((cmyk16.astype(np.int64) * 255 + 32767) // 65535).astype(np.uint8)
        write(oracle("cmyk16_%s_oracle" % tag), reduced, "separated", byteorder=order)
        write(source("cmyk16_" + tag, "cmyk16_%s_oracle" % tag), cmyk16, "separated", byteorder=order)

    # BigTIFF from tifffile (LONG8 strip offsets), pages converted or not.
    write(source("bigtiff_grey8"), samples(1, 8, 17)[..., 0], "minisblack", bigtiff=True)
    write(source("bigtiff_rgb16_be"), samples(3, 16, 18), "rgb", byteorder=">", bigtiff=True)
    write(source("bigtiff_rgba8"), with_alpha(samples(3, 8, 19), 8, False, 20), "rgb", [2], bigtiff=True)

    # Pillow's own layouts: RGBA (unassociated alpha), CMYK and 16-bit grey.
    rgba = with_alpha(samples(3, 8, 13), 8, False, 14)
    Image.fromarray(rgba, "RGBA").save(source("pillow_rgba"))
    Image.fromarray(samples(4, 8, 15), "CMYK").save(source("pillow_cmyk"))
    Image.fromarray(samples(1, 16, 16)[..., 0], "I;16").save(source("pillow_grey16", tolerance=1))

    for name, oracle_name, tolerance in sources:
        cases.append((name, oracle_name or name, tolerance))
        for codec, tag in (("none", "none"), ("packbits", "packbits"), ("lzw", "lzw"), ("lzw:2", "lzw2")):
            copy = "%s_%s" % (name, tag)
            # Every fourth copy as BigTIFF (tiffcp -8).
            wide = ["-8"] if (len(cases) % 4 == 0) else []
            subprocess.run(["tiffcp", "-c", codec, "-r", "5"] + wide + [os.path.join(out, name + ".tif"),
                            os.path.join(out, copy + ".tif")], check=True)
            cases.append((copy, oracle_name or copy, tolerance))
        # In tiles of 16 x 16 (edge tiles cropped), through the band of a
        # row of tiles and the same conversion as strip rows. The oracle is
        # the page in strips: libtiff's RGBA reader places the pixels of
        # tiled grey pages of 16 bits or with extra samples wrongly after
        # the first row.
        copy = "%s_tiles" % name
        subprocess.run(["tiffcp", "-c", "lzw:2", "-t", "-w", "16", "-l", "16", os.path.join(out, name + ".tif"),
                        os.path.join(out, copy + ".tif")], check=True)
        cases.append((copy, oracle_name or name, tolerance))

    with open(os.path.join(out, "cases.txt"), "w") as f:
        for name, oracle_name, tolerance in cases:
            f.write("%s %s %d\n" % (name, oracle_name, tolerance))


if __name__ == "__main__":
    main()
