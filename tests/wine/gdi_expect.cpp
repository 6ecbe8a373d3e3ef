// gdi_expect.cpp - Linux side of the GDI check: writes, for each TIFF file it
// is given, the picture every page should show once its DIB is drawn, as
// libtiff decodes it. Each pixel is the value the DIB should hold (a palette
// index or grey level for 1 to 8 bits per pixel, 0xRRGGBB for 24): the
// plug-in's rows stay bilevel, grey and palette indices, so the Windows side
// maps them through the DIB's own colour table; for palette pages the file
// also carries libtiff's ColorMap, which that table must hold.
//
//   gdi_expect OUTDIR FILE...
//
// For FILE it writes OUTDIR/FILE.gdi (nothing when libtiff cannot open it):
//   "TGX1", u32 path length, path (FILE as given), u32 page records, then per
//   record: u32 page, width, length, bitsPerSample, samplesPerPixel,
//   photometric, colour count, the colours (0xRRGGBB), then width x length
//   u32 values, top row first. All numbers little-endian.
// Pages libtiff cannot read whole, and layouts the DIB rows do not carry
// (16-bit samples, 2 samples, 3 samples of less than 8 bits), get no record.
// Prints "FILE: N of M pages" per file.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Page {
    uint32_t index = 0, width = 0, length = 0, bitsPerSample = 1, samplesPerPixel = 1, photometric = 0;
    std::vector<uint32_t> colours, values;
};

uint32_t sample_at(const uint8_t *row, uint32_t bits, uint32_t index) {
    if (bits == 8) return row[index];
    const uint32_t bit = index * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

bool carried(uint32_t bps, uint32_t spp, uint32_t photometric) {
    if (spp == 1)
        return (bps == 1 || bps == 2 || bps == 4 || bps == 8) && photometric <= 3 && photometric != 2;
    return spp == 3 && bps == 8 && photometric == 2;
}

// The current directory as a record, or false when it gets none.
bool read_page(TIFF *tif, Page *page) {
    uint16_t v16 = 0, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page->length);
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &v16)) page->bitsPerSample = v16;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &v16)) page->samplesPerPixel = v16;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v16)) return false;
    page->photometric = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const uint32_t bits = page->bitsPerSample, spp = page->samplesPerPixel;
    if (!carried(bits, spp, page->photometric) || page->width == 0 || page->length == 0) return false;
    if (uint64_t(page->width) * page->length > (uint64_t(1) << 26)) return false;

    if (page->photometric == 3) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
        // Values all below 256 are 8-bit colours, as libtiff reads them.
        uint32_t shift = 0;
        for (uint32_t i = 0; i < (1u << bits); ++i)
            if (red[i] > 255 || green[i] > 255 || blue[i] > 255) shift = 8;
        for (uint32_t i = 0; i < (1u << bits); ++i)
            page->colours.push_back(uint32_t(red[i] >> shift) << 16 | uint32_t(green[i] >> shift) << 8 |
                                    (blue[i] >> shift));
    }

    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0) return false;
    std::vector<std::vector<uint8_t>> planes(planar == 2 ? spp : 1, std::vector<uint8_t>(scanline + 8));
    // WhiteIsZero pages come out inverted, CCITT pages as well.
    const bool invert = page->photometric == 0;
    const uint32_t maxValue = (1u << bits) - 1;
    page->values.reserve(size_t(page->width) * page->length);
    for (uint32_t y = 0; y < page->length; ++y) {
        for (uint16_t s = 0; s < planes.size(); ++s)
            if (TIFFReadScanline(tif, planes[s].data(), y, s) < 0) return false;
        for (uint32_t x = 0; x < page->width; ++x) {
            uint32_t v;
            if (spp == 3) {
                uint32_t rgb[3];
                for (uint32_t c = 0; c < 3; ++c) rgb[c] = planar == 2 ? planes[c][x] : planes[0][3 * x + c];
                v = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
            } else {
                v = sample_at(planes[0].data(), bits, x);
                if (invert) v = maxValue - v;
            }
            page->values.push_back(v);
        }
    }
    return true;
}

void put(std::vector<uint8_t> *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    const std::string outDir = argv[1];
    for (int a = 2; a < argc; ++a) {
        const std::string path = argv[a];
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        if (tif == nullptr) continue;
        std::vector<Page> pages;
        uint32_t total = 0;
        do {
            Page page;
            page.index = total++;
            if (read_page(tif, &page)) pages.push_back(std::move(page));
        } while (total < 1000 && TIFFReadDirectory(tif));
        TIFFClose(tif);

        std::vector<uint8_t> out = {'T', 'G', 'X', '1'};
        put(&out, uint32_t(path.size()));
        out.insert(out.end(), path.begin(), path.end());
        put(&out, uint32_t(pages.size()));
        for (const Page &p : pages) {
            for (uint32_t v : {p.index, p.width, p.length, p.bitsPerSample, p.samplesPerPixel, p.photometric,
                               uint32_t(p.colours.size())})
                put(&out, v);
            for (uint32_t c : p.colours) put(&out, c);
            for (uint32_t v : p.values) put(&out, v);
        }
        const std::string base = path.substr(path.find_last_of('/') + 1);
        const std::string target = outDir + "/" + base + ".gdi";
        FILE *f = std::fopen(target.c_str(), "wb");
        if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "gdi_expect: cannot write %s\n", target.c_str());
            return 1;
        }
        std::printf("%s: %zu of %u pages\n", base.c_str(), pages.size(), total);
    }
    return 0;
}
