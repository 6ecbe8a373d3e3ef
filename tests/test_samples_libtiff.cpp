// test_samples_libtiff.cpp - pages whose samples are converted (16-bit
// samples, alpha and other extra samples, CMYK) decoded through the exports
// and compared with libtiff's RGBA reader (TIFFReadRGBAImage), composited
// over white, on files written by tifffile, Pillow and tiffcp
// (tests/corpus/make_samples.py).
//
// The composite: libtiff's RGBA reader gives associated colours (it
// premultiplies unassociated ones, LibtiffRgbaIsAssociated measures it), so
// a channel over white is min(255, R + 255 - A).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "tests/host_session.h"
#include "tests/support/test_files.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One line of cases.txt: the page to decode, the file whose libtiff colours it must match, and the
// largest difference allowed in a channel. The two names can differ, so a page libtiff cannot
// convert is checked against another file.
struct Case {
    std::string name, oracle;
    uint32_t tolerance;
};

const std::string &sample_dir() {
    static const std::string dir = test_temp_dir() + "/samples";
    return dir;
}

// The first call writes the corpus and the later ones reuse the list. The flag is set before the
// work, so a failed generation is not tried again: each test then sees an empty list and fails on
// its own assertion.
const std::vector<Case> &sample_cases() {
    static std::vector<Case> cases;
    static bool made = false;
    if (made) return cases;
    made = true;
    if (!write_corpus("make_samples.py", sample_dir())) return cases;
    std::ifstream list(sample_dir() + "/cases.txt");
    // Fields are split at white space, so a name cannot hold a space, and reading ends at the
    // first line that does not parse.
    Case c;
    while (list >> c.name >> c.oracle >> c.tolerance) cases.push_back(c);
    return cases;
}

std::string path_of(const std::string &name) {
    return sample_dir() + "/" + name + ".tif";
}

// The starting values stand for tags the file leaves out, and for a file that does not open.
struct Tags {
    uint32_t width = 0, length = 0;
    uint16_t photometric = 0, compression = 1, predictor = 1, bits = 0, samples = 0, extras = 0;
    bool bigEndian = false, bigTiff = false;
    std::vector<uint32_t> rgba;  // TIFFReadRGBAImage, top row first
};

// False means either that the file did not open or that libtiff could not convert it. In the
// second case the tags are already filled in, and the first test relies on that to recognise a
// CMYK page.
bool read_rgba(const std::string &path, Tags *t) {
    // libtiff keeps its handlers for the whole process, so they stay off for tests that run later
    // too.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);  // no 16-bit CMYK: the oracle is another file
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return false;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t->length);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &t->photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t->compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &t->predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t->bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t->samples);
    // libtiff owns this array. The call needs somewhere to put the pointer, but just the count is
    // used.
    uint16_t *types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &t->extras, &types);
    t->bigEndian = TIFFIsBigEndian(tif) != 0;
    t->bigTiff = TIFFIsBigTIFF(tif) != 0;
    // The cast widens the product to size_t before multiplying, so it does not wrap at 32 bits.
    t->rgba.assign(static_cast<size_t>(t->width) * t->length, 0);
    // Without the oriented call libtiff puts the bottom row first, and row y here would not be row
    // y of the decoded page.
    const bool ok =
        TIFFReadRGBAImageOriented(tif, t->width, t->length, t->rgba.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    return ok;
}

// A channel of libtiff's associated RGBA over white.
uint32_t over_white(uint32_t channel, uint32_t alpha) {
    // A premultiplied 100 with alpha 128 gives 100 + 255 - 128 = 227; alpha 255 leaves the channel
    // as it is, and 0 with alpha 0 gives white. The limit matters when a channel is larger than
    // its alpha. Adding before subtracting keeps the unsigned sum from going below zero.
    return std::min<uint32_t>(255, channel + 255 - alpha);
}

// The page through the exports, one row per band so that rows come top
// down: the DIB bit count and the rows.
host_session::Page decode(const std::string &path, int32_t *initRc) {
    // The host is declared before the session, so it is destroyed after it.
    MemoryHost host(read_file(path));
    host_session::Session session(host, 1);
    const host_session::Decode d = session.run();
    *initRc = d.initRc;
    // Further pages are ignored. With no page the result is a default one, so callers look at
    // initRc first.
    return d.pages.empty() ? host_session::Page{} : d.pages[0];
}

TEST(SamplesLibtiff, EveryCaseMatchesLibtiffRgbaOverWhite) {
    const std::vector<Case> &cases = sample_cases();
    ASSERT_FALSE(cases.empty());
    std::set<std::string> features;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tags file, oracle;
        // The read comes first in the condition because it fills in the photometric value tested
        // next. A file that does not open keeps photometric 0 and still fails here.
        ASSERT_TRUE(read_rgba(path_of(c.name), &file) || file.photometric == PHOTOMETRIC_SEPARATED);
        ASSERT_TRUE(read_rgba(path_of(c.oracle), &oracle));
        int32_t rc = 0;
        const host_session::Page page = decode(path_of(c.name), &rc);
        ASSERT_EQ(rc, RC_OK);
        ASSERT_TRUE(page.complete);
        // WhiteIsZero is 0 and BlackIsZero is 1, so both grey kinds pass this test and are
        // expected as 8-bit rows; the other photometric values are expected as 24-bit rows.
        const bool grey = file.photometric <= PHOTOMETRIC_MINISBLACK;
        ASSERT_EQ(page.bits, grey ? 8u : 24u);
        // The loops below index the oracle's pixels with the page's own size, so the sizes must
        // agree before any pixel is read.
        ASSERT_EQ(page.width, oracle.width);
        ASSERT_EQ(page.length, oracle.length);
        // Rows are padded to four bytes: five 24-bit pixels are 120 bits, (120 + 31) / 32 = 4
        // words, so 16 bytes.
        const uint32_t stride = (page.bits * page.width + 31) / 32 * 4;

        uint32_t worst = 0;
        // A row with a difference over the tolerance is finished and then ends the comparison,
        // which keeps a wholly wrong page from reporting every row.
        for (uint32_t y = 0; y < page.length && worst <= c.tolerance; ++y) {
            const uint8_t *dib = page.rows.data() + static_cast<size_t>(y) * stride;
            for (uint32_t x = 0; x < page.width; ++x) {
                const uint32_t want = oracle.rgba[static_cast<size_t>(y) * page.width + x];
                const uint32_t a = TIFFGetA(want);
                const uint32_t rgb[3] = {over_white(TIFFGetR(want), a), over_white(TIFFGetG(want), a),
                                         over_white(TIFFGetB(want), a)};
                for (uint32_t ch = 0; ch < (grey ? 1u : 3u); ++ch) {
                    // DIB pixels are stored blue, green, red, while ch counts from red: channel 0
                    // is byte 3x + 2 and channel 2 is byte 3x. A grey page has one byte, compared
                    // with libtiff's red.
                    const uint32_t got = grey ? dib[x] : dib[3 * x + 2 - ch];
                    const uint32_t diff = got > rgb[ch] ? got - rgb[ch] : rgb[ch] - got;
                    if (diff > worst) worst = diff;
                    if (diff > c.tolerance) {
                        ADD_FAILURE() << "row " << y << " pixel " << x << " channel " << ch << ": got " << got
                                      << ", libtiff " << rgb[ch];
                        // This leaves the channel loop alone, so a bad pixel is reported once and
                        // the next pixel is still compared.
                        break;
                    }
                }
            }
        }
        // What the corpus covers is gathered from the tags actually read, not from the case names.
        // The number after "predictor" is the sample depth, and the one after "extras" is the
        // photometric value.
        features.insert("compression " + std::to_string(file.compression));
        if (file.predictor == 2) features.insert("predictor " + std::to_string(file.bits));
        features.insert(file.bigEndian ? "big-endian" : "little-endian");
        features.insert("photometric " + std::to_string(file.photometric) + " x " +
                        std::to_string(file.bits));
        if (file.extras > 0) features.insert("extras " + std::to_string(file.photometric));
        if (file.bigTiff) {
            features.insert("bigtiff");
            features.insert("bigtiff compression " + std::to_string(file.compression));
            if (file.bigEndian) features.insert("bigtiff big-endian");
        }
    }
    // A corpus that loses a format would still pass the comparisons above, so each combination
    // listed here must have been met at least once.
    for (const char *feature : {"compression 1",
                                "compression 5",
                                "compression 32773",
                                "predictor 8",
                                "predictor 16",
                                "big-endian",
                                "little-endian",
                                "photometric 0 x 16",
                                "photometric 1 x 8",
                                "photometric 1 x 16",
                                "photometric 2 x 8",
                                "photometric 2 x 16",
                                "photometric 5 x 8",
                                "photometric 5 x 16",
                                "extras 1",
                                "extras 2",
                                "extras 5",
                                "bigtiff",
                                "bigtiff compression 5",
                                "bigtiff big-endian"})
        EXPECT_EQ(features.count(feature), 1u) << feature;
}

// Host rows that take a slice of the DIB row (firstByte, a short stride)
// get the same bytes as the whole row, pixels cut at either end included.
TEST(SamplesLibtiff, SlicesOfConvertedRowsMatchTheWholeRow) {
    // This call also writes the files that path_of names, so the test can run alone.
    ASSERT_FALSE(sample_cases().empty());
    for (const char *name : {"rgb16_le", "rgb8a_unassoc_be_lzw2", "grey16a_assoc_le", "cmyk8a_be_packbits"}) {
        SCOPED_TRACE(name);
        MemoryHost host(read_file(path_of(name)));
        host_session::Session session(host, 1);
        ASSERT_EQ(session.init(), RC_OK);
        host_session::Page page;
        ASSERT_TRUE(session.dib(&page));
        session.read_page(&page);
        ASSERT_TRUE(page.complete);
        const uint32_t stride = session.stride(page);
        // In a 24-bit row, 1, 2, 7 and 100 start inside a pixel and 3 starts on a boundary; the
        // strides cut the far end in the same way.
        for (uint32_t firstByte : {1u, 2u, 3u, 7u, 100u}) {
            for (uint32_t rowStride : {1u, 2u, 5u, 8u}) {
                // The remainder keeps the row on the page. The rows also go backwards: on a page
                // of 20 rows, 1 + 8 reads row 9 and the next round, 2 + 1, reads row 3.
                const uint32_t row = (firstByte + rowStride) % page.length;
                // The filler shows which bytes the call left alone.
                Bytes slice(rowStride, 0xEE);
                ASSERT_EQ(ORFXset_row(session.handle, row), RC_OK);
                ASSERT_EQ(ORFXread_rows(session.handle, slice.data(), 1, rowStride, firstByte, nullptr),
                          RC_OK);
                const uint8_t *whole = page.rows.data() + static_cast<size_t>(row) * stride;
                // Pixel bytes without the padding. For five 24-bit pixels this is 15 and the
                // stride is 16: byte 15 must be 0, and byte 16 must keep the filler.
                const uint32_t dibBytes = page.width * page.bits / 8;
                for (uint32_t i = 0; i < rowStride; ++i) {
                    const uint32_t k = firstByte + i;
                    // The row's padding is 0; bytes past the DIB row are the host's.
                    EXPECT_EQ(slice[i], k < dibBytes ? whole[k]
                                        : k < stride ? 0
                                                     : 0xEE)
                        << "firstByte " << firstByte << " stride " << rowStride << " byte " << i;
                }
            }
        }
        session.close();
    }
}

// The composite rule above takes libtiff's RGBA as associated colours: for
// unassociated alpha its colours are the samples premultiplied,
// (c x a + 127) / 255, and for associated alpha the samples themselves.
TEST(SamplesLibtiff, LibtiffRgbaIsAssociated) {
    ASSERT_FALSE(sample_cases().empty());
    for (const char *name : {"rgb8a_unassoc_le", "rgb8a_assoc_le"}) {
        SCOPED_TRACE(name);
        // The search is for the longer word because "assoc" occurs in both names.
        const bool unassociated = std::string(name).find("unassoc") != std::string::npos;
        Tags t;
        ASSERT_TRUE(read_rgba(path_of(name), &t));
        // The file is opened a second time to get the stored samples, which the RGBA reader has
        // already converted.
        TIFF *tif = TIFFOpen(path_of(name).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        Bytes row(TIFFScanlineSize(tif));
        uint32_t checked = 0;
        for (uint32_t y = 0; y < t.length; ++y) {
            ASSERT_GE(TIFFReadScanline(tif, row.data(), y, 0), 0);
            for (uint32_t x = 0; x < t.width; ++x) {
                // Four 8-bit samples to a pixel, alpha last. Red stands for the three colours.
                const uint32_t c = row[4 * x], a = row[4 * x + 3];
                // Adding 127 rounds to the nearest value: 3 with alpha 128 is 384 / 255, about
                // 1.5, and (384 + 127) / 255 gives 2.
                const uint32_t want = unassociated ? (c * a + 127) / 255 : c;
                const uint32_t rgba = t.rgba[static_cast<size_t>(y) * t.width + x];
                ASSERT_EQ(TIFFGetR(rgba), want) << y << "," << x;
                ASSERT_EQ(TIFFGetA(rgba), a) << y << "," << x;
                ++checked;
            }
        }
        TIFFClose(tif);
        EXPECT_EQ(checked, t.width * t.length);
    }
}

}  // namespace
