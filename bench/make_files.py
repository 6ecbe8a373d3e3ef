#!/usr/bin/python3
"""Writes the benchmark's TIFF files into a directory.

    /usr/bin/python3 bench/make_files.py OUTDIR

Two sources, each written once by Pillow as an uncompressed master and then
converted by tiffcp:

- text: an A4 page at 300 dpi (2480 x 3508, bilevel, WhiteIsZero) of many
  lines of running text, so that the CCITT codes are those of a real
  document scan;
- photo: a 3000 x 2000 photographic-like RGB image (smooth gradients, soft
  shapes, sensor noise), and its 8-bit grey version.

Besides those:

- rgb-lzw-tiles and rgb-planar-lzw: the RGB photo as rgb-lzw has it, in
  256 x 256 tiles and in separate planes;
- rgb-jpeg-ycbcr, rgb-jpeg-rgb and their -tiles: the RGB photo as JPEG
  (YCbCr 2x2 and RGB streams) in 16-row strips and 256 x 256 tiles, read
  beside libtiff's RGBA reader;
- rgb-zip, rgb-zippred, grey-zip, grey-zippred: the photo and its grey
  version as Deflate strips without and with the predictor, and the
  predictor's data in 256 x 256 tiles (-zippred-tiles);
- noisy: the photo with strong sensor noise added, so that its LZW data is
  larger than the raw data, in one-row strips (RGB and grey, with and
  without predictor): most codes are wide and strings short;
- wide and narrow: the same photographic content 22,000 pixels wide (rows
  over 64 KiB) and, cut into 3000-pixel pieces stacked below one another,
  3,000 pixels wide, both RGB LZW;
- converted: 16-bit RGB and grey, RGBA and CMYK versions of the photo
  (uncompressed, LZW, LZW with predictor), which the plug-in reduces to 8
  bits, composites over white or converts to RGB;
- pages: multi-page files of 200, 2,000 and 6,000 small bilevel G4 pages
  (bands of the text page), for the cost of changing pages. --smoke writes
  20 and 200 pages instead.

Every single-page file is listed in OUTDIR/files.txt, one "name<TAB>file"
a line, in the order the benchmark runs them; the multi-page files likewise
in OUTDIR/pages.txt.
"""

import os
import random
import subprocess
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

A4_WIDTH, A4_LENGTH = 2480, 3508
PHOTO_WIDTH, PHOTO_LENGTH = 3000, 2000
# Per-channel sigma of the noise added for the noisy photo: enough that LZW
# (with and without predictor, RGB and grey) writes more bytes than raw.
STRONG_NOISE = 20
WIDE_WIDTH, WIDE_LENGTH = 22000, 300
NARROW_WIDTH = 3000
PAGE_LENGTH = 96  # rows of each page of the multi-page files
PAGE_SOURCES = 200  # distinct pages, repeated to make the larger files

WORDS = (
    "the of and to in is was that for on with as by at from this be are which or an have it not "
    "image file strip page decoder bilevel compression row column pixel reference coding line "
    "receiver transmitter facsimile document resolution horizontal vertical mode white black run "
    "length terminating makeup code table printer scanner office letter invoice account report"
).split()


def find_font(size):
    """A TrueType font where the machine has one, else Pillow's own."""
    for path in (
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    ):
        if os.path.exists(path):
            return ImageFont.truetype(path, size), 1
    return ImageFont.load_default(), 4  # a small bitmap font, drawn 4x larger


def text_page():
    rng = random.Random(1728)
    page = Image.new("L", (A4_WIDTH, A4_LENGTH), 255)
    font, scale = find_font(42)
    margin, top, lineHeight = 240, 260, 58

    def draw_line(y, text, x=margin):
        if scale == 1:
            ImageDraw.Draw(page).text((x, y), text, font=font, fill=0)
            return
        # The bitmap font is drawn small and enlarged, then smoothed a little
        # so that glyph edges are not staircases.
        width = int(ImageDraw.Draw(page).textlength(text, font=font)) + 2
        small = Image.new("L", (width, 12), 255)
        ImageDraw.Draw(small).text((0, 0), text, font=font, fill=0)
        big = small.resize((width * scale, 12 * scale), Image.BILINEAR)
        page.paste(big, (x, y))

    draw = ImageDraw.Draw(page)
    # A letterhead, a rule and a title.
    draw.rectangle((margin, 150, margin + 300, 210), fill=0)
    draw.line((margin, 230, A4_WIDTH - margin, 230), fill=0, width=4)
    draw_line(top, "QUARTERLY REPORT ON DOCUMENT IMAGING AND FACSIMILE TRAFFIC", margin + 200)
    y = top + 2 * lineHeight
    right = A4_WIDTH - margin
    while y < A4_LENGTH - 300:
        if rng.random() < 0.08:
            y += lineHeight  # paragraph break
        words = []
        while True:
            candidate = " ".join(words + [rng.choice(WORDS)])
            length = ImageDraw.Draw(page).textlength(candidate, font=font) * scale
            if margin + length > right:
                break
            words = candidate.split(" ")
        draw_line(y, " ".join(words))
        y += lineHeight
    # A signature-like scribble and a page number.
    draw.line([(margin + 40 * i, A4_LENGTH - 250 + (35 if i % 2 else 0)) for i in range(12)], fill=0, width=5)
    draw_line(A4_LENGTH - 180, "- 1 -", A4_WIDTH // 2 - 40)
    bilevel = page.point(lambda v: 255 if v < 128 else 0).convert("1")
    # Ink bits are 1, paper 0: WhiteIsZero, so that CCITT white runs are paper.
    return bilevel


def photo(width=PHOTO_WIDTH, length=PHOTO_LENGTH):
    rng = random.Random(3000)
    size = (width, length)
    sky = Image.linear_gradient("L").resize(size, Image.BICUBIC)
    glow = Image.radial_gradient("L").resize(size, Image.BICUBIC)
    red = Image.blend(sky, glow, 0.35)
    green = Image.blend(sky.transpose(Image.FLIP_TOP_BOTTOM), glow, 0.5)
    blue = Image.blend(sky.transpose(Image.ROTATE_180), glow.transpose(Image.FLIP_LEFT_RIGHT), 0.4)
    image = Image.merge("RGB", (red, green, blue))
    draw = ImageDraw.Draw(image)
    # 60 shapes on 3000 x 2000, as many per area on other sizes.
    for _ in range(max(1, round(60 * width * length / (PHOTO_WIDTH * PHOTO_LENGTH)))):
        x, y = rng.randrange(-200, width), rng.randrange(-200, length)
        w, h = rng.randrange(80, 700), rng.randrange(80, 500)
        colour = tuple(rng.randrange(256) for _ in range(3))
        if rng.random() < 0.5:
            draw.ellipse((x, y, x + w, y + h), fill=colour)
        else:
            draw.rectangle((x, y, x + w, y + h), fill=colour)
    image = image.filter(ImageFilter.GaussianBlur(6))
    # Sensor noise, a little different in each channel: c + n - 128.
    noisy = [ImageChops.add(c, Image.effect_noise(size, sigma), 1.0, -128)
             for c, sigma in zip(image.split(), (3, 2.5, 3.5))]
    image = Image.merge("RGB", noisy)
    return image


def add_noise(image, sigma):
    """Gaussian noise of `sigma` added to every channel: c + n - 128."""
    return Image.merge(image.mode, [ImageChops.add(c, Image.effect_noise(image.size, sigma), 1.0, -128)
                                    for c in image.split()])


def stacked(image, piece):
    """The image cut into `piece`-wide columns, stacked top to bottom."""
    count = image.width // piece
    out = Image.new(image.mode, (piece, image.height * count))
    for i in range(count):
        out.paste(image.crop((i * piece, 0, (i + 1) * piece, image.height)), (0, i * image.height))
    return out


def tiffcp(args, source, target):
    """tiffcp ARGS SOURCE... TARGET; a list of sources gives every page of
    each, in order."""
    sources = source if isinstance(source, list) else [source]
    subprocess.run(["tiffcp"] + args + sources + [target], check=True)


def main():
    if len(sys.argv) < 2 or any(a != "--smoke" for a in sys.argv[2:]):
        sys.exit("usage: make_files.py OUTDIR [--smoke]")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    listing = []

    def path(name):
        return os.path.join(out, name + ".tif")

    smoke = "--smoke" in sys.argv[2:]
    text = text_page()
    master = path("text-master")
    text.save(master, compression=None, tiffinfo={262: 0}, dpi=(300, 300))
    text.save(path("text-rle"), compression="tiff_ccitt", tiffinfo={262: 0}, dpi=(300, 300))
    listing.append(("text-rle", path("text-rle")))
    for name, args in (
        ("text-g3", ["-c", "g3:1d"]),
        ("text-g3fill", ["-c", "g3:1d:fill"]),
        ("text-g32d", ["-c", "g3:2d"]),
        ("text-g4", ["-c", "g4"]),
        ("text-packbits", ["-c", "packbits"]),
        ("text-lzw", ["-c", "lzw"]),
        ("text-none", ["-c", "none"]),
    ):
        tiffcp(args, master, path(name))
        listing.append((name, path(name)))
    os.remove(master)
    pages = write_pages(text, out, [20, 200] if smoke else [200, 2000, 6000])

    rgb = photo()
    for kind, image in (("rgb", rgb), ("grey", rgb.convert("L"))):
        master = path(kind + "-master")
        image.save(master, compression=None)
        variants = [
            (kind + "-none", ["-c", "none"]),
            (kind + "-packbits", ["-c", "packbits"]),
            (kind + "-lzw", ["-c", "lzw"]),
            (kind + "-lzwpred", ["-c", "lzw:2"]),
            (kind + "-zip", ["-c", "zip"]),
            (kind + "-zippred", ["-c", "zip:2"]),
            # The same Deflate data in 256 x 256 tiles, with the predictor.
            (kind + "-zippred-tiles", ["-c", "zip:2", "-t", "-w", "256", "-l", "256"]),
        ]
        if kind == "rgb":
            variants.append(("rgb-planar", ["-c", "none", "-p", "separate"]))
            # The same data as rgb-lzw in 256 x 256 tiles, and in planes.
            variants.append(("rgb-lzw-tiles", ["-c", "lzw", "-t", "-w", "256", "-l", "256"]))
            variants.append(("rgb-planar-lzw", ["-c", "lzw", "-p", "separate"]))
            # JPEG: YCbCr 2x2 (tiffcp's default) and RGB streams, in
            # 16-row strips and in 256 x 256 tiles.
            variants.append(("rgb-jpeg-ycbcr", ["-c", "jpeg:90", "-r", "16"]))
            variants.append(("rgb-jpeg-rgb", ["-c", "jpeg:r:90", "-r", "16"]))
            variants.append(("rgb-jpeg-ycbcr-tiles", ["-c", "jpeg:90", "-t", "-w", "256", "-l", "256"]))
            variants.append(("rgb-jpeg-rgb-tiles", ["-c", "jpeg:r:90", "-t", "-w", "256", "-l", "256"]))
        for name, args in variants:
            tiffcp(args, master, path(name))
            listing.append((name, path(name)))
        os.remove(master)

    # Pages the plug-in converts, timed against libtiff's RGBA reader: 16-bit
    # RGB and grey (the photo widened to 16 bits by tifffile), RGB with an
    # unassociated alpha, and CMYK (both from Pillow).
    import numpy as np
    import tifffile
    pixels = np.asarray(rgb, dtype=np.uint16)
    wide16 = pixels * 257 + (np.arange(PHOTO_WIDTH, dtype=np.uint16) % 7)[None, :, None]
    alpha = Image.radial_gradient("L").resize(rgb.size, Image.BICUBIC)
    converted = (("rgb16", lambda p: tifffile.imwrite(p, wide16, photometric="rgb")),
                 ("grey16", lambda p: tifffile.imwrite(p, wide16[..., 1], photometric="minisblack")),
                 ("rgba", lambda p: Image.merge("RGBA", rgb.split() + (alpha,)).save(p, compression=None)),
                 ("cmyk", lambda p: rgb.convert("CMYK").save(p, compression=None)))
    for kind, write in converted:
        master = path(kind + "-master")
        write(master)
        for name, args in ((kind + "-none", ["-c", "none"]), (kind + "-lzw", ["-c", "lzw"]),
                           (kind + "-lzwpred", ["-c", "lzw:2"])):
            tiffcp(args, master, path(name))
            listing.append((name, path(name)))
        os.remove(master)

    noisy = add_noise(rgb, STRONG_NOISE)
    for kind, image in (("rgb", noisy), ("grey", noisy.convert("L"))):
        master = path(kind + "-noisy-master")
        image.save(master, compression=None)
        for name, args in ((kind + "-noisy-lzw", ["-c", "lzw", "-r", "1"]),
                           (kind + "-noisy-lzwpred", ["-c", "lzw:2", "-r", "1"])):
            tiffcp(args, master, path(name))
            listing.append((name, path(name)))
        os.remove(master)

    wide = photo(WIDE_WIDTH, WIDE_LENGTH)
    for name, image in (("rgb-wide-lzw", wide), ("rgb-narrow-lzw", stacked(wide, NARROW_WIDTH))):
        master = path(name + "-master")
        image.save(master, compression=None)
        tiffcp(["-c", "lzw"], master, path(name))
        os.remove(master)
        listing.append((name, path(name)))

    write_listing(os.path.join(out, "files.txt"), listing)
    write_listing(os.path.join(out, "pages.txt"), pages)


def write_listing(listing_path, listing):
    with open(listing_path, "w") as f:
        for name, file in listing:
            f.write(name + "\t" + os.path.abspath(file) + "\n")


def write_pages(text, out, counts):
    """Multi-page G4 files of `counts` pages: PAGE_SOURCES distinct bands of
    the text page, PAGE_LENGTH rows each, repeated as often as needed."""
    sources = min(PAGE_SOURCES, min(counts))
    masters = []
    for i in range(sources):
        top = (i * 17) % (A4_LENGTH - PAGE_LENGTH)
        master = os.path.join(out, "page-master-%d.tif" % i)
        text.crop((0, top, A4_WIDTH, top + PAGE_LENGTH)).save(master, compression=None, tiffinfo={262: 0})
        masters.append(master)
    base = os.path.join(out, "pages-%d.tif" % sources)
    tiffcp(["-c", "g4"], masters, base)
    for master in masters:
        os.remove(master)
    listing = []
    for count in counts:
        target = os.path.join(out, "pages-%d.tif" % count)
        if count != sources:
            if count % sources != 0:
                raise ValueError("page counts must be multiples of %d" % sources)
            tiffcp([], [base] * (count // sources), target)
        listing.append(("pages-%d" % count, target))
    return listing


if __name__ == "__main__":
    main()
