// Real strips: files written by tiffcp with LZW (with and without the
// horizontal predictor) and PackBits, in both byte orders and fill orders,
// decoded strip by strip through strip_start, the input buffer and the
// decoders, and compared byte for byte with libtiff's decoding of the same
// strips.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/packbits.h"
#include "decode/decode.h"
#include "tests/codec_image.h"
#include "tests/support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bits are per sample, and photometric is the TIFF tag's number. The last field can be left
// out of an initialiser, which gives the mixed pattern.
struct Source {
    uint32_t width, height, samples, bits, photometric;
    bool flat = false;  // every byte 0x40: the longest strings LZW makes
};

// An uncompressed source image: flat stretches (long LZW strings, PackBits
// runs), gradients and noise (a full LZW table, literal packets).
std::string write_source(const Source &s, const std::string &name) {
    // The suffix keeps the source apart from tiffcp's output, which uses the same case name. An
    // empty result reports a failure to the caller.
    std::string path = test_temp_dir() + "/" + name + "-src.tif";
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return "";
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The source is a single strip; the strips under test are cut by tiffcp's -r argument.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.height);
    const uint32_t rowBytes = (s.width * s.samples * s.bits + 7) / 8;
    // Seeded from the size, so a case has the same noise in each run and a failure can be
    // repeated.
    std::mt19937 rng(s.width * 31 + s.height);
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < s.height; y++) {
        for (uint32_t x = 0; x < rowBytes; x++) {
            // The row is split into four quarters, and the pattern in each moves on every seven
            // rows. In a 300-byte row, bytes 0 to 74 are part 0 in rows 0 to 6 and part 1 in rows
            // 7 to 13, so a strip mixes data that packs well and badly.
            uint32_t part = (x * 4 / rowBytes + y / 7) % 4;
            // The casts keep the low byte: row 35 of the flat part gives 7 * 40 = 280, stored as
            // 24.
            row[x] = s.flat      ? 0x40
                     : part == 0 ? (uint8_t)(y / 5 * 40)
                     : part == 1 ? (uint8_t)(x / 3 + y)
                     : part == 2 ? (uint8_t)rng()
                                 : (uint8_t)((x / 16 % 2) * 0xFF);
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return "";
        }
    }
    TIFFClose(tif);
    return path;
}

struct Case {
    const char *name;
    Source source;
    const char *tiffcpArgs;
    uint32_t inSize;  // 0: the capacity the width gives
};

// GoogleTest finds this overload by the type's namespace and uses it to describe a parameter.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name << " (tiffcp " << c.tiffcpArgs << ")";
}

class LibtiffStrips : public ::testing::TestWithParam<Case> {};

// Two readers work on the same tiffcp file: libtiff supplies the tags and the expected bytes,
// while the directory filled in by hand drives the decoders under test. No directory parser of the
// program takes part.
TEST_P(LibtiffStrips, DecodeLikeLibtiff) {
    const Case &c = GetParam();
    if (!have_program("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    std::string src = write_source(c.source, c.name);
    ASSERT_FALSE(src.empty());
    std::string path = test_temp_dir() + "/" + c.name + ".tif";
    ASSERT_TRUE(run_command("tiffcp " + std::string(c.tiffcpArgs) + " " + src + " " + path));

    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t width = 0, length = 0, rowsPerStrip = 0;
    uint16_t compression = 1, fillOrder = 1, photometric = 1, predictor = 1, samples = 1, bits = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // libtiff knows this tag through the codec that uses it, so PackBits files are not asked and
    // keep 1, no prediction.
    if (compression == 5) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    uint64_t *offsets64 = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets64));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    // libtiff hands out 64-bit offsets in an array it owns. They are copied and narrowed to 32
    // bits, which is enough for these small files.
    std::vector<uint32_t> offsets(offsets64, offsets64 + strips);
    const uint32_t bytesPerRow = (width * samples * bits + 7) / 8;

    // With 4096 the buffer is smaller than one row of the wide cases, 3000 * 3 = 9000 bytes, so a
    // row cannot be loaded whole.
    CodecImage img(read_file(path), c.inSize ? c.inSize : input_capacity(width));
    TiffDirectory &dir = img.dir();
    dir.width = width;
    dir.length = length;
    dir.compression = compression;
    dir.fillOrder = fillOrder;
    dir.photometric = photometric;
    dir.predictor = predictor;
    dir.samplesPerPixel = samples;
    dir.bitsPerSample = bits;
    dir.bytesPerRow = bytesPerRow;
    dir.rowsPerStrip = rowsPerStrip;
    dir.stripCount = strips;
    // With one strip the directory field holds the offset itself; with more, the offsets go in as
    // a table.
    if (strips == 1)
        dir.stripOffset = offsets[0];
    else
        img.set_strip_offsets(offsets);
    // One decoder serves the whole file, sized for this row length and reset at each strip.
    LzwDecoder *lzw = lzw_create(bytesPerRow);
    ASSERT_NE(lzw, nullptr);

    Bytes expected(TIFFStripSize(tif)), ours(bytesPerRow + 3);
    for (uint32_t s = 0; s < strips; s++) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, expected.data(), (tmsize_t)expected.size());
        ASSERT_GT(n, 0) << "strip " << s;
        // The row count comes from what libtiff decoded, since the last strip may be short: 40
        // rows in strips of 7 leave 5, so 1500 bytes of 300-byte rows.
        const uint32_t rows = (uint32_t)n / bytesPerRow;
        // Strips are compressed independently, so both the input position and the LZW state start
        // afresh here. Neither is touched between rows, because an LZW string can run on into the
        // next row.
        img.seek(strip_start(img.image(), s));
        lzw_reset(lzw);
        for (uint32_t r = 0; r < rows; r++) {
            int32_t rc = compression == 5 ? lzw_decode_row(img.image(), ours.data(), lzw)
                                          : decode_packbits(img.image(), ours.data(), bytesPerRow);
            ASSERT_EQ(rc, RC_OK) << c.name << " strip " << s << " row " << r;
            // libtiff's bytes have the prediction undone already, so it is undone here too. Going
            // left to right in place, each byte adds the restored one a pixel earlier: grey 10, 2,
            // 3 becomes 10, 12, 15. The first pixel is stored as it is.
            if (predictor == 2)
                for (uint32_t i = samples; i < bytesPerRow; i++)
                    ours[i] = (uint8_t)(ours[i] + ours[i - samples]);
            // The PackBits decoder inverts WhiteIsZero rows as it writes them.
            const uint8_t invert = compression == 32773 && photometric == 0 ? 0xFF : 0;
            const uint8_t *want = expected.data() + (size_t)r * bytesPerRow;
            for (uint32_t i = 0; i < bytesPerRow; i++)
                ASSERT_EQ(ours[i], want[i] ^ invert)
                    << c.name << " strip " << s << " row " << r << " byte " << i;
        }
    }
    lzw_free(lzw);
    TIFFClose(tif);
}

// Source fields run width, height, samples, bits, photometric, flat. Many heights are not
// multiples of the -r value, so the last strip is short: 33 rows in tens end with a strip of 3.
const Case kCases[] = {
    {"lzw_gray_le", {300, 40, 1, 8, 1}, "-c lzw -r 7 -L", 0},
    {"lzw_gray_be", {300, 40, 1, 8, 1}, "-c lzw -r 7 -B", 0},
    {"lzw_rgb_one_row_strips", {200, 12, 3, 8, 2}, "-c lzw -r 1 -B", 0},
    {"lzw_big_strips", {2500, 24, 1, 8, 1}, "-c lzw -r 24 -L", 0},
    {"lzw_bilevel_fill_order_2", {1000, 30, 1, 1, 0}, "-c lzw -r 8 -f lsb2msb", 0},
    // FillOrder 2 strips of many buffer loads: every load reversed whole,
    // and PackBits' loads behind the bytes they keep.
    {"lzw_big_strips_fill_order_2", {2500, 24, 1, 8, 1}, "-c lzw -r 24 -f lsb2msb", 0},
    {"packbits_big_strips_fill_order_2", {2500, 24, 1, 8, 1}, "-c packbits -r 24 -f lsb2msb", 0},
    {"lzw_predictor_gray", {640, 33, 1, 8, 1}, "-c lzw:2 -r 10 -L", 0},
    {"lzw_predictor_rgb", {333, 21, 3, 8, 2}, "-c lzw:2 -r 4 -B", 0},
    {"lzw_wide_rgb", {3000, 10, 3, 8, 2}, "-c lzw -r 3 -L", 0},
    {"packbits_gray_le", {300, 40, 1, 8, 1}, "-c packbits -r 7 -L", 0},
    {"packbits_gray_be", {301, 40, 1, 8, 1}, "-c packbits -r 1 -B", 0},
    {"packbits_white_is_zero", {1000, 50, 1, 1, 0}, "-c packbits -r 9", 0},
    {"packbits_rgb_default_strips", {500, 60, 3, 8, 2}, "-c packbits", 0},
    {"packbits_wide_rgb", {3000, 9, 3, 8, 2}, "-c packbits -r 3 -B", 0},
    // A page wider than the one that sized the buffer.
    {"packbits_wider_than_buffer", {3000, 9, 3, 8, 2}, "-c packbits -r 4 -L", 4096},
    {"lzw_wider_than_buffer", {3000, 9, 3, 8, 2}, "-c lzw -r 4 -L", 4096},
    // Strings that grow longer than a row; in 5-byte rows, the last string
    // of each 35-byte strip starts in the strip's second-last row.
    {"lzw_flat", {97, 70, 1, 8, 1, true}, "-c lzw -r 7 -L", 0},
    {"lzw_flat_narrow", {5, 70, 1, 8, 1, true}, "-c lzw -r 7 -B", 0},
    {"packbits_flat", {1000, 20, 3, 8, 2, true}, "-c packbits -r 5 -B", 0},
};

INSTANTIATE_TEST_SUITE_P(Tiffcp, LibtiffStrips, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // The case name becomes part of the test name, so it must be unique
                             // and made of letters, digits and underscores. It also names the
                             // files in the temporary directory.
                             return std::string(info.param.name);
                         });

}  // namespace
