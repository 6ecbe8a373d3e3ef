// test_differential.cpp - every page of a corpus written by independent
// encoders (libtiff's tiffcp, Pillow) is decoded through the exports and
// compared pixel by pixel with libtiff's decode of the same file, mapped to
// the DIB form: bottom-up, BGR, 2-bit pixels widened, palette applied; then
// each pixel shown through the DIB's colour table is compared with libtiff's
// RGBA picture of the page.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codecs/deflate.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "resources/limits.h"
#include "tests/support/dib_pixel.h"
#include "tests/support/plugin_image.h"
#include "tests/support/test_files.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The corpus, written once per test run by tests/corpus/make_corpus.py.
const std::vector<std::string> &corpus_files() {
    static std::vector<std::string> files;
    // The flag is set before the generator is tried, so a generator that fails is not run again:
    // later calls return the same empty list, and both tests stop at their check that the list is
    // not empty.
    static bool made = false;
    if (made) return files;
    made = true;
    const std::string dir = test_temp_dir() + "/corpus";
    if (write_corpus("make_corpus.py", dir)) files = tif_files(dir);
    return files;
}

// Compression 2 is CCITT modified Huffman, 3 is Group 3 and 4 is Group 4.
bool is_ccitt(uint32_t compression) {
    return compression >= 2 && compression <= 4;
}

// One page as libtiff reads it, with each pixel as the DIB should hold it:
// a palette index or grey level for 1 to 8 bits, 0xRRGGBB for 24 bits.
struct OraclePage {
    // These values hold when a tag gives nothing better. Width and length are the stored sizes
    // while the page is read and the upright sizes afterwards, because apply_orientation swaps
    // them for 5 to 8; the tile sides below keep the stored directions.
    uint32_t width = 0, length = 0, bitsPerSample = 1, samplesPerPixel = 1, photometric = 0;
    uint32_t compression = 1, planar = 1, fillOrder = 1, predictor = 1, rowsPerStrip = 0, group3Options = 0;
    bool bigEndian = false, oldStyleLzw = false;
    bool photometricGiven = false;
    bool smallColorMap = false;  // every ColorMap value below 256
    // The depth the DIB must have: 1, 4, 8 or 24, worked out from the bits of a whole pixel.
    uint32_t dibBits = 0;
    std::vector<std::vector<uint32_t>> pixels;
    // The page as libtiff's RGBA interface shows it, 0xRRGGBB per pixel;
    // empty for pages without a PhotometricInterpretation entry, which it
    // reads differently (below).
    std::vector<std::vector<uint32_t>> shown;
    std::vector<uint32_t> colours;  // palette pages: 0xRRGGBB per index, from the ColorMap
    bool tiled = false;
    uint32_t tileWidth = 0, tileLength = 0;
    uint32_t orientation = 1;
};

// The picture upright, as the Orientation tag says a person should see the
// stored pixels (`pixels`, read in stored order) and libtiff's RGBA picture
// (`shown`); width and length swap for 5 to 8.
void apply_orientation(OraclePage &page) {
    const uint32_t o = page.orientation;
    // Orientation 1 is upright already, and a value outside 1 to 8 is treated the same way, so the
    // page is left as it was read.
    if (o < 2 || o > 8) return;
    // Builds the upright picture by asking, for each of its pixels, which stored pixel belongs
    // there, so no pixel is left unset. With Orientation 6 and a stored page 3 wide and 2 high,
    // the picture is 2 wide and 3 high: its pixel (0, 0) comes from stored row 2 - 1 - 0 = 1,
    // column 0, and its top right pixel from stored row 0, column 0.
    const auto turn = [&](const std::vector<std::vector<uint32_t>> &stored) {
        const uint32_t w = page.width, h = page.length;
        const bool transposed = o >= 5;
        // For 5 to 8 the picture's rows run along stored columns. That keeps r below h and c below
        // w in the cases below, where x then counts up to h and y up to w.
        const uint32_t pw = transposed ? h : w, ph = transposed ? w : h;
        std::vector<std::vector<uint32_t>> picture(ph, std::vector<uint32_t>(pw));
        for (uint32_t y = 0; y < ph; ++y)
            for (uint32_t x = 0; x < pw; ++x) {
                uint32_t r = y, c = x;
                switch (o) {
                    case 2:
                        c = w - 1 - x;
                        break;
                    case 3:
                        r = h - 1 - y, c = w - 1 - x;
                        break;
                    case 4:
                        r = h - 1 - y;
                        break;
                    case 5:
                        r = x, c = y;
                        break;
                    case 6:
                        r = h - 1 - x, c = y;
                        break;
                    case 7:
                        r = h - 1 - x, c = w - 1 - y;
                        break;
                    case 8:
                        r = x, c = w - 1 - y;
                        break;
                }
                picture[y][x] = stored[r][c];
            }
        return picture;
    };
    page.pixels = turn(page.pixels);
    // libtiff's RGBA picture is upright for 2 to 4; of a transposed page it
    // is the stored page flipped as 1 to 4 flip theirs (5 as 1, 6 as 2, 7 as
    // 3, 8 as 4): back to the stored order, then turned.
    if (!page.shown.empty() && o >= 5) {
        const uint32_t w = page.width, h = page.length;
        // The flips to undo: columns for 6, both directions for 7, rows for 8, none for 5. A flip
        // is its own inverse, so the same index formula takes the picture back to the stored
        // order.
        const bool flipRows = o == 7 || o == 8, flipColumns = o == 6 || o == 7;
        std::vector<std::vector<uint32_t>> stored(h, std::vector<uint32_t>(w));
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c)
                stored[r][c] = page.shown[flipRows ? h - 1 - r : r][flipColumns ? w - 1 - c : c];
        page.shown = turn(stored);
    }
    // The swap comes last because the lambda and the block above both read width and length as the
    // stored sizes.
    if (o >= 5) std::swap(page.width, page.length);
}

// The rows of every plane of a tiled page, `scanline` bytes each, from
// libtiff's tiles, cropped at the page's right and bottom edges.
bool read_tiled_planes(TIFF *tif, OraclePage &page, uint32_t scanline, std::vector<Bytes> *planes) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &page.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &page.tileLength);
    // A separate plane holds one sample per pixel, while an interleaved page holds them all in its
    // single plane. The tile row size and the bit positions below follow from this count.
    const uint32_t samples = page.planar == 2 ? 1 : page.samplesPerPixel;
    const uint32_t pixelBits = samples * page.bitsPerSample;
    // Rows inside a tile are padded to whole bytes: a tile 20 pixels wide at 1 bit takes (20 + 7)
    // / 8 = 3 bytes per row, of which the last 4 bits are padding.
    const uint32_t tileRowBytes = (page.tileWidth * pixelBits + 7) / 8;
    Bytes tile(TIFFTileSize(tif));
    // The planes start as zeros, which the copy below depends on: it only ever sets bits.
    planes->assign(page.planar == 2 ? page.samplesPerPixel : 1,
                   Bytes(static_cast<size_t>(scanline) * page.length));
    for (uint16_t s = 0; s < planes->size(); ++s)
        for (uint32_t ty = 0; ty < page.length; ty += page.tileLength)
            for (uint32_t tx = 0; tx < page.width; tx += page.tileWidth) {
                // libtiff finds the tile from the coordinates of a pixel inside it, so the top
                // left corner is passed, not a tile number. The plane number matters for planar
                // pages and is 0 otherwise.
                if (TIFFReadTile(tif, tile.data(), tx, ty, 0, s) < 0) return false;
                for (uint32_t y = ty; y < std::min(page.length, ty + page.tileLength); ++y)
                    for (uint32_t x = tx; x < std::min(page.width, tx + page.tileWidth); ++x)
                        for (uint32_t b = 0; b < pixelBits; ++b) {
                            // Pixels are copied bit by bit so that one path serves every depth and
                            // a tile may begin inside a byte of the page's row. With 1-bit tiles
                            // 20 wide, pixel 20 is bit 0 of the second tile's row but bit 20 of
                            // the page's row, which is in byte 2.
                            const size_t from = static_cast<size_t>(y - ty) * tileRowBytes * 8 +
                                                static_cast<size_t>(x - tx) * pixelBits + b;
                            const size_t to = static_cast<size_t>(y) * scanline * 8 +
                                              static_cast<size_t>(x) * pixelBits + b;
                            if ((tile[from / 8] >> (7 - from % 8)) & 1)
                                (*planes)[s][to / 8] |= static_cast<uint8_t>(0x80 >> (to % 8));
                        }
            }
    return true;
}

// Takes sample number `index` from a row packed highest bit first. For 2-bit samples, index 5
// starts at bit 10: byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3. A sample must lie
// within one byte, which holds for 1, 2, 4 and 8 bits.
uint32_t sample_at(const uint8_t *row, uint32_t bits, uint32_t index) {
    if (bits == 8) return row[index];
    const uint32_t bit = index * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Reads every page of the file into an OraclePage: tags first, then palette, RGBA picture and
// samples, and the turn upright last. When anything cannot be read, a test failure is recorded and
// an empty list returned, so a caller can stop on an empty list without reporting it again.
std::vector<OraclePage> read_with_libtiff(const std::string &path) {
    std::vector<OraclePage> pages;
    // The handler belongs to the whole process, so warnings stay off for later files too.
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return pages;
    }
    // TIFFOpen has already read the first directory, so the loop handles a page before it moves to
    // the next.
    do {
        OraclePage page;
        // TIFFGetField writes through an untyped pointer with the width of the tag's own type. The
        // 16-bit tags therefore go through v16 and are widened afterwards; passing a 32-bit field
        // directly would set only half of it.
        uint16_t v16 = 0;
        uint32_t v32 = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.length);
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &v16)) page.bitsPerSample = v16;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &v16)) page.samplesPerPixel = v16;
        if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v16)) {
            page.photometric = v16;
            page.photometricGiven = true;
        } else if (page.samplesPerPixel == 3 && page.bitsPerSample == 8) {
            // Three 8-bit samples without the entry are RGB. libtiff's RGBA
            // interface makes a grey page of them with two extra samples,
            // so its samples are the oracle here, read as RGB.
            page.photometric = 2;
        }
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &v16)) page.compression = v16;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v16)) page.planar = v16;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &v16)) page.fillOrder = v16;
        // libtiff ties the Predictor field to its LZW and Deflate codecs, so it is asked for only
        // under Compression 5, 8 and 32946. Group3Options below is limited to Compression 3 in the
        // same way.
        if ((page.compression == 5 || page.compression == 8 || page.compression == 32946) &&
            TIFFGetField(tif, TIFFTAG_PREDICTOR, &v16))
            page.predictor = v16;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &v32)) page.rowsPerStrip = v32;
        if (page.compression == 3 && TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &v32)) page.group3Options = v32;
        if (page.compression == 5) {
            // Old-style LZW: the first strip starts with the clear code
            // written lowest bit first.
            const std::vector<uint8_t> file = read_file(path);
            const uint64_t at = TIFFGetStrileOffset(tif, 0);
            // The clear code is 256 in nine bits. Written lowest bit first it gives a byte 0x00
            // and then a set lowest bit; written highest bit first it would begin with 0x80. The
            // size check comes first, so that both bytes exist before they are read.
            page.oldStyleLzw = at + 2 <= file.size() && file[at] == 0x00 && (file[at + 1] & 1) != 0;
        }
        page.bigEndian = TIFFIsBigEndian(tif) != 0;
        const uint32_t p = page.bitsPerSample * page.samplesPerPixel;
        // The depth rounds up to the next one used for DIBs: a 2-bit pixel goes to 4 bits, and
        // above 8 bits per pixel the result is 24.
        page.dibBits = p == 1 ? 1 : p <= 4 ? 4 : p <= 8 ? 8 : 24;

        if (page.photometric == 3) {
            // libtiff lends pointers to its own arrays here. They are not freed, and the colours
            // are copied out before the next directory is read.
            uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
                // Values all below 256 are 8-bit colours, as libtiff reads them.
                const uint32_t n = 1u << page.bitsPerSample;
                page.smallColorMap = true;
                for (uint32_t i = 0; i < n; ++i)
                    if (red[i] > 255 || green[i] > 255 || blue[i] > 255) page.smallColorMap = false;
                // Normal entries are 16 bits wide and keep their high byte, so 0x80FF becomes
                // 0x80. With a small map that shift would turn every colour black, so the values
                // are taken as they are.
                const uint32_t shift = page.smallColorMap ? 0 : 8;
                for (uint32_t i = 0; i < n; ++i)
                    page.colours.push_back(uint32_t(red[i] >> shift) << 16 |
                                           uint32_t(green[i] >> shift) << 8 | (blue[i] >> shift));
            }
        }

        if (page.photometricGiven) {
            // On a handle of its own: scanlines read after the RGBA
            // interface on the same handle fail.
            std::vector<uint32_t> raster(static_cast<size_t>(page.width) * page.length);
            TIFF *rgba = TIFFOpen(path.c_str(), "r");
            // The finished pages are appended at the end of each round, so pages.size() is the
            // zero-based number of the page now being read, and the second handle is moved to the
            // same directory.
            const bool read = rgba != nullptr && TIFFSetDirectory(rgba, static_cast<tdir_t>(pages.size())) &&
                              TIFFReadRGBAImageOriented(rgba, page.width, page.length, raster.data(),
                                                        ORIENTATION_TOPLEFT, 0);
            // The second handle is closed before the result is looked at, so neither way out
            // leaves it open.
            if (rgba != nullptr) TIFFClose(rgba);
            if (!read) {
                ADD_FAILURE() << "libtiff cannot read the RGBA picture of " << path;
                TIFFClose(tif);
                return {};
            }
            for (uint32_t y = 0; y < page.length; ++y) {
                std::vector<uint32_t> row(page.width);
                for (uint32_t x = 0; x < page.width; ++x) {
                    // libtiff packs red in the lowest byte and alpha in the highest. The value is
                    // rebuilt as 0xRRGGBB, without alpha, to match the colours read from the DIB.
                    const uint32_t abgr = raster[static_cast<size_t>(y) * page.width + x];
                    row[x] = TIFFGetR(abgr) << 16 | TIFFGetG(abgr) << 8 | TIFFGetB(abgr);
                }
                page.shown.push_back(row);
            }
        }

        const tmsize_t scanline = TIFFScanlineSize(tif);
        std::vector<Bytes> planes(page.planar == 2 ? page.samplesPerPixel : 1, Bytes(scanline + 8));
        const bool invert = page.photometric == 0;
        // The largest sample value, from which WhiteIsZero samples are subtracted. Limiting the
        // shift to 31 keeps it defined for any BitsPerSample a file may state.
        const uint32_t maxValue = (1u << std::min<uint32_t>(page.bitsPerSample, 31)) - 1;
        // Tiled pages: every plane's rows put together from its tiles;
        // planar pages: plane after plane, as compressed planes are read.
        page.tiled = TIFFIsTiled(tif) != 0;
        // Such pages are gathered completely before the row loop, which then copies from
        // tiledPlanes; the other pages are read row by row inside that loop.
        const bool whole = page.tiled || page.planar == 2;
        std::vector<Bytes> tiledPlanes;
        bool read = true;
        if (page.tiled) {
            read = read_tiled_planes(tif, page, static_cast<uint32_t>(scanline), &tiledPlanes);
        } else if (whole) {
            tiledPlanes.assign(planes.size(), Bytes(static_cast<size_t>(scanline) * page.length));
            // Both loops also test `read`, so the first scanline that fails ends them and reaches
            // the single error exit below.
            for (uint16_t s = 0; s < planes.size() && read; ++s)
                for (uint32_t y = 0; y < page.length && read; ++y)
                    read = TIFFReadScanline(tif, tiledPlanes[s].data() + static_cast<size_t>(y) * scanline, y,
                                            s) >= 0;
        }
        // libtiff's RGBA interface misplaces the last pixels of 4-bit tiles
        // whose rows end inside a byte, where its own tiles (above) and
        // this decoder agree: such pages are held to the tiles alone.
        if (page.tiled && page.tileWidth * page.bitsPerSample * page.samplesPerPixel % 8 != 0)
            page.shown.clear();
        if (!read) {
            ADD_FAILURE() << "libtiff cannot read the planes or tiles of " << path;
            TIFFClose(tif);
            return {};
        }
        for (uint32_t y = 0; y < page.length; ++y) {
            for (uint16_t s = 0; s < planes.size(); ++s) {
                // From here on tiled, planar and plain pages look alike: `planes` holds the
                // current row, with one buffer per plane.
                if (whole) {
                    std::memcpy(planes[s].data(), tiledPlanes[s].data() + static_cast<size_t>(y) * scanline,
                                scanline);
                } else if (TIFFReadScanline(tif, planes[s].data(), y, s) < 0) {
                    ADD_FAILURE() << "libtiff cannot read row " << y << " of " << path;
                    TIFFClose(tif);
                    return {};
                }
            }
            std::vector<uint32_t> row(page.width);
            for (uint32_t x = 0; x < page.width; ++x) {
                if (p == 24) {
                    uint32_t rgb[3];
                    for (uint32_t c = 0; c < 3; ++c)
                        rgb[c] = page.planar == 2 ? planes[c][x] : planes[0][3 * x + c];
                    row[x] = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
                } else {
                    const uint32_t v = sample_at(planes[0].data(), page.bitsPerSample, x);
                    // WhiteIsZero is turned round so that 0 is black: an 8-bit 10 becomes 245, and
                    // a 1-bit 0 becomes 1. Palette indexes and BlackIsZero samples pass unchanged.
                    row[x] = invert ? maxValue - v : v;
                }
            }
            page.pixels.push_back(row);
        }
        // The tag is read after the samples because the loops above need the stored width and
        // length, which apply_orientation may swap.
        if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &v16)) page.orientation = v16;
        apply_orientation(page);
        // libtiff's RGBA picture does not turn pages of Orientation 5 to 8,
        // and puts the pixels of tiles whose rows end inside a byte out of
        // place: there the samples, turned upright above, are the oracle.
        if (page.orientation >= 5 || (page.tiled && page.tileWidth * p % 8 != 0)) page.shown.clear();
        pages.push_back(page);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// The file behind `baseOffset` bytes of other data, as a host's container
// file holds it.
Bytes with_prefix(const Bytes &file, uint32_t baseOffset) {
    // Offsets inside the file still count from its own first byte, so a decoder that forgets to
    // add the base reads the filler or the wrong part of the file.
    Bytes bytes(baseOffset, 0xA5);
    bytes.insert(bytes.end(), file.begin(), file.end());
    return bytes;
}

// Compares DIB rows (bottom-up in `band`, `count` rows from `first`) with
// the oracle; reports the first difference only.
bool same_rows(const OraclePage &page, const Bytes &band, uint32_t stride, uint32_t first, uint32_t count,
               const std::string &where) {
    for (uint32_t i = 0; i < count; ++i) {
        // Row `first` of the page is the last one in the band. With count 3, i = 0 is found at 2 *
        // stride and i = 2 at offset 0.
        const uint8_t *dib = band.data() + static_cast<size_t>(count - 1 - i) * stride;
        const std::vector<uint32_t> &want = page.pixels[first + i];
        for (uint32_t x = 0; x < page.width; ++x) {
            const uint32_t got = dib_pixel(dib, page.dibBits, x);
            if (got != want[x]) {
                // The row and pixel numbers are written before std::hex, which changes the
                // integers after it, so positions are decimal and values hexadecimal.
                ADD_FAILURE() << where << ": row " << first + i << ", pixel " << x << ": got 0x" << std::hex
                              << got << ", libtiff 0x" << want[x];
                return false;
            }
        }
    }
    return true;
}

// Moves to row `first` and reads `count` rows into a new band. It uses EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value; after a failed call the band is still
// returned, and starts out as zeros.
Bytes read_band(uint32_t handle, uint32_t first, uint32_t count, uint32_t stride, const std::string &where) {
    Bytes band(static_cast<size_t>(count) * stride, 0);
    EXPECT_EQ(ORFXset_row(handle, first), RC_OK) << where << ": set_row " << first;
    EXPECT_EQ(ORFXread_rows(handle, band.data(), count, stride, 0, nullptr), RC_OK)
        << where << ": rows from " << first;
    return band;
}

// What the corpus must cover, so that a generator that quietly made less
// does not pass for a full comparison.
struct Coverage {
    // `depths` holds the bits of a whole pixel, so an RGB page adds 24, not 8. The feature names
    // are plain strings which the test at the end looks up letter for letter.
    std::set<uint32_t> compressions, depths, photometrics;
    std::set<std::string> features;
};

// Decodes one file through the exports and compares each page with libtiff's. It is void so that
// ASSERT may leave it; its callers then go on with the next file. A page adds to `coverage` only
// after its two bands have matched, so a page that failed there does not count as covered.
void compare_file(const std::string &path, uint32_t baseOffset, uint32_t seed, Coverage *coverage) {
    const std::string name =
        std::filesystem::path(path).filename().string() + " @" + std::to_string(baseOffset);
    const std::vector<OraclePage> pages = read_with_libtiff(path);
    if (pages.empty()) return;
    PluginImage image(with_prefix(read_file(path), baseOffset), PluginImage::Setup::Init, baseOffset);
    ASSERT_EQ(image.rc(), RC_OK) << name;
    // The jumps depend on the seed alone, so a failure comes back at the same rows in the next
    // run.
    std::mt19937 rng(seed);

    for (uint32_t index = 0; index < pages.size(); ++index) {
        const OraclePage &page = pages[index];
        const std::string where = name + " page " + std::to_string(index);
        // An opened image is expected to stand on page 0 already, so only later pages are set.
        // That also tests the state the opening call leaves behind.
        if (index > 0) {
            ASSERT_EQ(ORFXset_page(image.handle(), static_cast<int32_t>(index)), RC_OK) << where;
        }
        ASSERT_NE(image.build_header(), nullptr) << where;
        const uint32_t stride = image.header_stride();
        EXPECT_EQ(image.info(20), pages.size()) << where;
        EXPECT_EQ(static_cast<uint32_t>(image.header_width()), page.width) << where;
        EXPECT_EQ(static_cast<uint32_t>(image.header_height()), page.length) << where;
        // The depth must be right before anything is compared, since dib_pixel reads the rows with
        // the oracle's depth.
        ASSERT_EQ(image.bit_count(), page.dibBits) << where;

        if (page.photometric == 3) {
            // Palette applied: the DIB's table holds the ColorMap's colours.
            ASSERT_GE(image.colours(), page.colours.size()) << where;
            for (uint32_t i = 0; i < page.colours.size(); ++i)
                EXPECT_EQ(image.colour(i), page.colours[i]) << where << ": colour " << i;
        }

        // The whole page in two bands, then rows reached by jumps.
        const uint32_t half = page.length / 2;
        const Bytes top = read_band(image.handle(), 0, half, stride, where);
        if (!same_rows(page, top, stride, 0, half, where)) continue;
        Bytes bottom(static_cast<size_t>(page.length - half) * stride, 0);
        // There is no set_row before this call: the rows must go on where the first band ended.
        // Using read_band here would lose that check.
        ASSERT_EQ(ORFXread_rows(image.handle(), bottom.data(), page.length - half, stride, 0, nullptr), RC_OK)
            << where;
        if (!same_rows(page, bottom, stride, half, page.length - half, where)) continue;
        for (int jump = 0; jump < 6; ++jump) {
            const uint32_t first = rng() % page.length;
            // One to three rows, cut at the end of the page: from row 8 of 10, at most 2 are asked
            // for.
            const uint32_t count = std::min<uint32_t>(1 + rng() % 3, page.length - first);
            const Bytes band = read_band(image.handle(), first, count, stride, where + " after a jump");
            if (!same_rows(page, band, stride, first, count, where + " after a jump")) break;
        }

        if (!page.shown.empty()) {
            // The picture: each pixel through the colour table.
            const Bytes band = read_band(image.handle(), 0, page.length, stride, where + " picture");
            for (uint32_t y = 0, bad = 0; y < page.length && bad == 0; ++y) {
                const uint8_t *dib = band.data() + static_cast<size_t>(page.length - 1 - y) * stride;
                for (uint32_t x = 0; x < page.width && bad == 0; ++x) {
                    const uint32_t got = dib_pixel(dib, page.dibBits, x);
                    // A 24-bit pixel is already a colour; at the lower depths it is an index into
                    // the colour table.
                    const uint32_t colour = page.dibBits == 24 ? got : image.colour(got);
                    if (colour != page.shown[y][x]) {
                        ADD_FAILURE() << where << ": row " << y << ", pixel " << x << " shows 0x" << std::hex
                                      << colour << ", libtiff 0x" << page.shown[y][x];
                        // The flag ends both loops, so a page reports its first wrong pixel and
                        // not thousands of them.
                        bad = 1;
                    }
                }
            }
        }
        if (page.orientation != 1) {
            coverage->features.insert("orientation " + std::to_string(page.orientation));
            if (page.tiled) coverage->features.insert("oriented tiles");
            if (page.planar == 2) coverage->features.insert("oriented planes");
        }

        if (is_ccitt(page.compression)) {
            if (page.photometric == 1) coverage->features.insert("ccitt black-is-zero");
            if (page.photometric == 3) coverage->features.insert("ccitt palette");
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the file name begins with the prefix.
            if (name.rfind("pillow_", 0) == 0)
                coverage->features.insert("pillow ccitt " + std::to_string(page.compression));
        }
        if (page.photometric == 3 && page.dibBits == 1) coverage->features.insert("1-bit palette");
        if (page.smallColorMap) coverage->features.insert("8-bit colour map");
        if (!page.photometricGiven && page.photometric == 2)
            coverage->features.insert("rgb without photometric");
        if (page.bitsPerSample == 4 && page.photometric <= 1)
            coverage->features.insert("4-bit grey " + std::to_string(page.photometric));
        coverage->compressions.insert(page.compression);
        coverage->depths.insert(page.bitsPerSample * page.samplesPerPixel);
        coverage->photometrics.insert(page.photometric);
        coverage->features.insert(page.bigEndian ? "big-endian" : "little-endian");
        if (page.fillOrder == 2) coverage->features.insert("fill order 2");
        if (page.planar == 2)
            coverage->features.insert(page.compression == 1 ? "planar" : "compressed planes");
        if (page.tiled) {
            coverage->features.insert("tiled " + std::to_string(page.compression));
            if (page.planar == 2) coverage->features.insert("tiled planes");
            // TIFF asks for tile sides that are multiples of 16, so this records pages that depart
            // from it.
            if (page.tileWidth % 16 != 0 || page.tileLength % 16 != 0)
                coverage->features.insert("tile sides not multiples of 16");
            if (page.tileWidth > page.width) coverage->features.insert("tile wider than the page");
            if (page.width % page.tileWidth != 0 && page.length % page.tileLength != 0)
                coverage->features.insert("edge tiles cropped");
            if (page.width % page.tileWidth == 0 && page.width > page.tileWidth)
                coverage->features.insert("whole tiles across");
            if (page.tileWidth * page.bitsPerSample * page.samplesPerPixel % 8 != 0)
                coverage->features.insert("tile rows ending inside a byte");
        }
        if (page.predictor == 2) coverage->features.insert("predictor");
        if (page.oldStyleLzw)
            coverage->features.insert(page.predictor == 2 ? "old-style lzw predictor" : "old-style lzw");
        if (page.compression == 3) {
            // In Group3Options bit 2 (value 4) stands for fill bits before the end-of-line codes
            // and bit 0 (value 1) for two-dimensional coding. The two are independent, which gives
            // four kinds of page.
            coverage->features.insert(page.group3Options & 4 ? "g3 fill" : "g3 no fill");
            if (page.group3Options & 1)
                coverage->features.insert(page.group3Options & 4 ? "g3 2-d fill" : "g3 2-d");
        }
        if (page.rowsPerStrip == 1) coverage->features.insert("one row per strip");
        // With 100 rows in strips of 30, the last strip holds only 10.
        if (page.rowsPerStrip > 1 && page.length % page.rowsPerStrip != 0)
            coverage->features.insert("partial strip");
        // A page without RowsPerStrip counts here as well, because libtiff's default for it is the
        // largest 32-bit number.
        if (page.rowsPerStrip >= page.length) coverage->features.insert("single strip");
        // Such a page shows up row buffers that were sized for the first page and not enlarged.
        if (index > 0 && page.width > pages[0].width) coverage->features.insert("wider later page");
        if (pages.size() > 1) coverage->features.insert("multi-page");
        // Worked out in 64 bits, so that the product with the page length below cannot wrap
        // either.
        const uint64_t rowBytes =
            (static_cast<uint64_t>(page.width) * page.bitsPerSample * page.samplesPerPixel + 7) / 8;
        if (page.compression == 5 && rowBytes > 65536) coverage->features.insert("lzw rows over 64 KiB");
        if (page.compression == 8 && page.rowsPerStrip >= page.length &&
            rowBytes * page.length > DEFLATE_WHOLE_BLOCK_BYTES)
            coverage->features.insert("deflate strip beyond the whole-block limit");
        if (page.compression == 8 && page.predictor == 2) coverage->features.insert("deflate predictor");
        if (page.photometric == 0 && page.bitsPerSample == 8 && rowBytes >= 32)
            coverage->features.insert("white-is-zero rows of 32 bytes or more");
    }

    // Back to the first page after the others.
    if (pages.size() > 1 && baseOffset == 0) {
        ASSERT_EQ(ORFXset_page(image.handle(), 0), RC_OK) << name;
        ASSERT_NE(image.build_header(), nullptr) << name;
        const uint32_t stride = image.header_stride();
        const Bytes band = read_band(image.handle(), 0, pages[0].length, stride, name + " page 0 again");
        // The result is not needed, since same_rows has already recorded any difference.
        same_rows(pages[0], band, stride, 0, pages[0].length, name + " page 0 again");
    }
}

TEST(Differential, EveryCorpusPageMatchesLibtiff) {
    const std::vector<std::string> &files = corpus_files();
    ASSERT_FALSE(files.empty());
    Coverage coverage;
    uint32_t seed = 1;
    for (const std::string &path : files)
        for (uint32_t baseOffset : {0u, 101u}) compare_file(path, baseOffset, seed++, &coverage);

    // The sets must be equal, not merely contain these values: a corpus that gains a compression
    // or depth fails here until the list is extended.
    EXPECT_EQ(coverage.compressions, (std::set<uint32_t>{1, 2, 3, 4, 5, 8, 32773, 32946}));
    EXPECT_EQ(coverage.depths, (std::set<uint32_t>{1, 2, 4, 8, 24}));
    EXPECT_EQ(coverage.photometrics, (std::set<uint32_t>{0, 1, 2, 3}));
    for (const char *feature : {"ccitt black-is-zero",
                                "ccitt palette",
                                "pillow ccitt 3",
                                "pillow ccitt 4",
                                "1-bit palette",
                                "8-bit colour map",
                                "rgb without photometric",
                                "4-bit grey 0",
                                "4-bit grey 1",
                                "big-endian",
                                "little-endian",
                                "fill order 2",
                                "planar",
                                "predictor",
                                "g3 fill",
                                "g3 no fill",
                                "g3 2-d",
                                "g3 2-d fill",
                                "old-style lzw",
                                "old-style lzw predictor",
                                "one row per strip",
                                "partial strip",
                                "single strip",
                                "wider later page",
                                "multi-page",
                                "lzw rows over 64 KiB",
                                "white-is-zero rows of 32 bytes or more",
                                "compressed planes",
                                "tiled 1",
                                "tiled 3",
                                "tiled 4",
                                "tiled 5",
                                "tiled 32773",
                                "tiled 8",
                                "deflate strip beyond the whole-block limit",
                                "deflate predictor",
                                "tiled planes",
                                "tile sides not multiples of 16",
                                "tile wider than the page",
                                "edge tiles cropped",
                                "whole tiles across",
                                "tile rows ending inside a byte",
                                "orientation 2",
                                "orientation 3",
                                "orientation 4",
                                "orientation 5",
                                "orientation 6",
                                "orientation 7",
                                "orientation 8",
                                "oriented tiles",
                                "oriented planes"})
        EXPECT_EQ(coverage.features.count(feature), 1u) << feature;
}

// The Deflate pages again with every unit streamed through zlib, the fast
// path's twin: the same pixels.
TEST(Differential, DeflatePagesMatchLibtiffWithoutTheWholeBlockPath) {
    const std::vector<std::string> &files = corpus_files();
    ASSERT_FALSE(files.empty());
    // This switch outlasts the test, so it must be set back below. It is thrown after the ASSERT
    // that could leave this function, and an ASSERT inside compare_file leaves only compare_file,
    // so the line that restores it is still reached.
    inflate_use_whole_block(false);
    Coverage coverage;
    uint32_t seed = 1;
    for (const std::string &path : files) {
        const std::string name = std::filesystem::path(path).filename().string();
        // Files are chosen by name alone; the check of the compressions below proves that the
        // choice took in both Deflate codes and nothing else.
        if (name.find("zip") == std::string::npos && name.find("deflate") == std::string::npos) continue;
        compare_file(path, 0, seed++, &coverage);
    }
    inflate_use_whole_block(true);
    EXPECT_EQ(coverage.compressions, (std::set<uint32_t>{8, 32946}));
    // Without a strip larger than the limit, the corpus would not exercise the case where the
    // usual setting has to stream as well.
    EXPECT_EQ(coverage.features.count("deflate strip beyond the whole-block limit"), 1u);
}

}  // namespace
