// CCITT decoders on real files: a rendered text page and a wide page of long
// runs, written by Pillow and tiffcp as Modified Huffman, Group 3 1-D and
// 2-D (with and without fill bits), Group 4, fill order 2 and in several strips, decoded
// row by row and strip by strip and compared with the page's own bits.
//
// The encoders code bit 1 of the stored data as a black run whatever the
// photometric value, and the decoders give it back as 1 except on
// WhiteIsZero pages, where black runs become 0. Every file here holds the
// bits of a Pillow bilevel image (1 = white): decoded as the BlackIsZero
// pages most of them are (or with photometric 2, white runs cleared as
// well), the rows are the stored bits, the complement of the page's PBM
// bits (1 = black); decoded as WhiteIsZero, they are the PBM bits.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/ccitt.h"
#include "tests/ccitt_image.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

namespace {

const char *const PAGE_SCRIPT = R"PY(
import sys
from PIL import Image, ImageDraw, ImageFont

def text_page(w, h):
    img = Image.new("1", (w, h), 1)
    d = ImageDraw.Draw(img)
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22)
    except Exception:
        font = ImageFont.load_default()
    y, k = 4, 0
    while y < h - 26:
        d.text((6 + (k % 7) * 3, y), "Line %d: The quick brown fox jumps over the lazy dog. 0123456789 "
               "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz ()[]{}<>!?" % k, font=font, fill=0)
        y, k = y + 26, k + 1
    d.rectangle((w - 40, 0, w - 1, h - 1), fill=0)
    d.line((0, h - 1, w - 1, h - 1), fill=0)
    d.point((0, 0), fill=0)
    return img

def wide_page(w, h):
    img = Image.new("1", (w, h), 1)
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, w - 1, 7), fill=0)           # black runs of the whole width
    d.rectangle((100, 16, 2900, 23), fill=0)        # a black run of 2801 pixels
    d.rectangle((0, 24, w - 2, 31), fill=0)         # up to the last pixel but one
    for x in range(0, w, 97):
        d.line((x, 32, x + 40, h - 1), fill=0)
    d.point((w - 1, h - 1), fill=0)
    return img

out = sys.argv[1]
for name, img in (("text", text_page(1733, 260)), ("wide", wide_page(5200, 48))):
    base = out + "/" + name
    img.save(base + ".pbm")
    img.save(base + "_raw.tif")
    img.save(base + "_pil_mh.tif", compression="tiff_ccitt")
    img.save(base + "_pil_g3.tif", compression="group3")
    img.save(base + "_pil_g4.tif", compression="group4")
)PY";

struct Variant {
    const char *name;
    const char *page;            // "text" or "wide"
    const char *source;          // "raw", "raw_white" (photometric set to 0) or a Pillow file
    const char *tiffcp;          // tiffcp options; nullptr: the Pillow file itself
    uint32_t decodePhotometric;  // 2: decode with white runs cleared; else the file's own
};

const Variant VARIANTS[] = {
    {"PillowModifiedHuffman", "text", "pil_mh", nullptr, 0},
    {"PillowGroup3", "text", "pil_g3", nullptr, 0},
    {"PillowGroup4", "text", "pil_g4", nullptr, 0},
    {"TiffcpGroup3OneStrip", "text", "raw", "-c g3 -r 260", 0},
    {"TiffcpGroup3Fill", "text", "raw", "-c g3:fill", 0},
    {"TiffcpGroup3ManyStrips", "text", "raw", "-c g3 -r 7", 0},
    {"TiffcpGroup3FillOrder2", "text", "raw", "-c g3 -f lsb2msb -r 16", 0},
    {"TiffcpGroup3TwoD", "text", "raw", "-c g3:2d -r 7", 0},
    {"TiffcpGroup3TwoDOneStrip", "text", "raw", "-c g3:2d -r 260", 0},
    {"TiffcpGroup3TwoDFill", "text", "raw", "-c g3:2d:fill", 0},
    {"TiffcpGroup3TwoDFillOrder2", "text", "raw", "-c g3:2d:fill -f lsb2msb -r 16", 0},
    {"TiffcpGroup3TwoDWhiteCleared", "text", "raw", "-c g3:2d -r 33", 2},
    {"TiffcpGroup4", "text", "raw", "-c g4", 0},
    {"TiffcpGroup4OneStrip", "text", "raw", "-c g4 -r 260", 0},
    {"TiffcpGroup4FillOrder2", "text", "raw", "-c g4 -f lsb2msb -r 16", 0},
    {"TiffcpGroup4WhiteIsZero", "text", "raw_white", "-c g4 -r 50", 0},
    {"TiffcpGroup4WhiteCleared", "text", "raw", "-c g4 -r 33", 2},
    {"TiffcpGroup3FillWhiteCleared", "text", "raw", "-c g3:fill -r 33", 2},
    {"WidePillowModifiedHuffman", "wide", "pil_mh", nullptr, 0},
    {"WideTiffcpGroup3Fill", "wide", "raw", "-c g3:fill -r 10", 0},
    {"WideTiffcpGroup3TwoD", "wide", "raw", "-c g3:2d:fill -r 10", 0},
    {"WideTiffcpGroup4", "wide", "raw", "-c g4 -r 10", 0},
};

void PrintTo(const Variant &v, std::ostream *os) {
    *os << v.name;
}

struct Bitmap {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, 1 = black
};

Bitmap read_pbm(const std::string &path) {
    Bitmap page;
    const std::vector<uint8_t> bytes = read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    size_t pos = 0;
    std::vector<uint32_t> numbers;
    if (text.compare(0, 2, "P4") != 0) return page;
    pos = 2;
    while (numbers.size() < 2 && pos < text.size()) {
        while (pos < text.size() && isspace((unsigned char)text[pos])) ++pos;
        size_t end = pos;
        while (end < text.size() && isdigit((unsigned char)text[end])) ++end;
        numbers.push_back((uint32_t)std::stoul(text.substr(pos, end - pos)));
        pos = end;
    }
    ++pos;  // the single white space before the data
    page.width = numbers[0];
    page.height = numbers[1];
    page.bits.assign(bytes.begin() + pos, bytes.end());
    return page;
}

class CcittFiles : public testing::TestWithParam<Variant> {
protected:
    static void SetUpTestSuite() {
        const std::string python = python_with_pillow();
        if (python.empty() || !have_program("tiffcp") || !have_program("tiffset")) {
            skipReason_ = "needs Pillow, tiffcp and tiffset";
            return;
        }
        dir_ = test_temp_dir() + "/ccitt_files";
        const std::string script = dir_ + "_page.py";
        write_file(script, std::vector<uint8_t>(PAGE_SCRIPT, PAGE_SCRIPT + std::string(PAGE_SCRIPT).size()));
        bool ok = run_command("mkdir -p '" + dir_ + "'") &&
                  run_command(python + " '" + script + "' '" + dir_ + "'");
        for (const char *page : {"text", "wide"}) {
            const std::string base = dir_ + "/" + page;
            ok = ok && run_command("cp '" + base + "_raw.tif' '" + base + "_raw_white.tif'") &&
                 run_command("tiffset -s 262 0 '" + base + "_raw_white.tif'");
        }
        for (const Variant &v : VARIANTS) {
            if (!v.tiffcp) continue;
            const std::string base = dir_ + "/" + v.page;
            ok = ok && run_command(std::string("tiffcp ") + v.tiffcp + " '" + base + "_" + v.source +
                                   ".tif' '" + dir_ + "/" + v.name + ".tif'");
        }
        if (!ok) skipReason_ = "could not make the test files";
    }

    static std::string path_of(const Variant &v) {
        return v.tiffcp ? dir_ + "/" + v.name + ".tif" : dir_ + "/" + v.page + "_" + v.source + ".tif";
    }

    static std::string dir_;
    static std::string skipReason_;
};
std::string CcittFiles::dir_;
std::string CcittFiles::skipReason_;

TEST_P(CcittFiles, RowsMatchThePage) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    const Variant &v = GetParam();
    const Bitmap expected = read_pbm(dir_ + "/" + v.page + ".pbm");
    ASSERT_GT(expected.width, 0u);

    // The layout of the file, read by libtiff.
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path_of(v).c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t width = 0, length = 0, rowsPerStrip = 0, group3Options = 0;
    uint16_t compression = 0, photometric = 0, fillOrder = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (compression == 3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &group3Options);
    std::vector<uint32_t> offsets;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
        offsets.push_back((uint32_t)TIFFGetStrileOffset(tif, s));
    TIFFClose(tif);
    ASSERT_EQ(width, expected.width);
    ASSERT_EQ(length, expected.height);
    ASSERT_TRUE(compression == 2 || compression == 3 || compression == 4) << compression;
    if (rowsPerStrip > length) rowsPerStrip = length;
    ASSERT_GT(rowsPerStrip, 0u);
    if (v.tiffcp && std::string(v.tiffcp).find("-r 260") == std::string::npos) {
        EXPECT_GT(offsets.size(), 1u) << "meant to have several strips";
    }

    const uint32_t decodePhotometric = v.decodePhotometric == 2 ? 2 : photometric;
    CcittImage page(read_file(path_of(v)), width, decodePhotometric);
    page.image()->dir.fillOrder = fillOrder;
    page.image()->dir.compression = compression;

    const uint32_t bytes = (width + 7) / 8;
    const uint8_t lastMask = (uint8_t)(0xFF << ((8 - width % 8) % 8));
    const uint8_t invert = decodePhotometric != 0 ? 0xFF : 0x00;
    uint32_t badRows = 0;
    for (uint32_t r = 0; r < length; ++r) {
        if (r % rowsPerStrip == 0) page.start_strip(offsets.at(r / rowsPerStrip));
        if (compression == 2) {
            // Modified Huffman rows begin at a byte boundary.
            TiffImage *image = page.image();
            const int32_t drop = image->bitCount % 8;
            image->bitBuffer <<= drop;
            image->bitCount -= drop;
        }
        int32_t rc = 0;
        std::vector<uint8_t> row = compression == 4           ? page.row_2d(&rc)
                                   : (group3Options & 1) != 0 ? page.row_g3_2d(&rc)
                                                              : page.row_1d(&rc);
        EXPECT_EQ(rc, RC_OK) << "row " << r;
        bool same = true;
        for (uint32_t k = 0; k < bytes; ++k) {
            const uint8_t mask = k + 1 == bytes ? lastMask : 0xFF;
            if (((row[k] ^ invert ^ expected.bits[(size_t)r * bytes + k]) & mask) != 0) same = false;
        }
        if (!same && badRows++ < 5) ADD_FAILURE() << "row " << r << " differs from the page";
    }
    EXPECT_EQ(badRows, 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, CcittFiles, testing::ValuesIn(VARIANTS),
                         [](const testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.name);
                         });

// A hand-built Group 3 page whose rows carry EOLs and stray bits before the
// next EOL: a zero-length white code after a full row, a lone 1 bit, and the
// codes of a row longer than the page. libtiff and Pillow skip them, and so
// do the decoders.
TEST(CcittStrayBits, Group3RowsDecodeLikeLibtiffAndPillow) {
    const std::string EOL = "000000000001", W0 = "00110101", W3 = "1000", W4 = "1011", W11 = "01000",
                      B2 = "11", B12 = "0000111";
    std::string bits =
        EOL + W4 + B12 + W0 + EOL + W3 + B2 + W11 + "1" + EOL + W4 + B12 + W3 + B2 + EOL + W3 + B2 + W11;
    for (int k = 0; k < 6; ++k) bits += EOL;
    const std::vector<uint8_t> strip = pack_bits(bits);
    const uint32_t width = 16, length = 4;
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(258, 1)
        .short_entry(259, 3)
        .short_entry(262, 0)
        .strips({strip});
    const std::string path = test_temp_dir() + "/g3_stray_bits.tif";
    write_file(path, w.build());

    // Both read 1 bits as black.
    const std::vector<uint8_t> black = {0x0F, 0xFF, 0x18, 0x00, 0x0F, 0xFF, 0x18, 0x00};
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> theirs(black.size());
    const tmsize_t n = TIFFReadEncodedStrip(tif, 0, theirs.data(), (tmsize_t)theirs.size());
    TIFFClose(tif);
    EXPECT_EQ(n, (tmsize_t)theirs.size());
    EXPECT_EQ(theirs, black) << "libtiff";
    const std::string python = python_with_pillow();
    if (!python.empty()) {
        const std::string pbm = path + ".pbm";
        ASSERT_TRUE(run_command(python + " -c \"from PIL import Image; Image.open('" + path + "').save('" +
                                pbm + "')\""));
        EXPECT_EQ(read_pbm(pbm).bits, black) << "Pillow";
    }

    CcittImage page(strip, width, 0);
    page.image()->dir.compression = 3;
    for (uint32_t r = 0; r < length; ++r) {
        int32_t rc = 0;
        const std::vector<uint8_t> row = page.row_1d(&rc);
        EXPECT_EQ(rc, RC_OK) << "row " << r;
        EXPECT_EQ(row[0] ^ 0xFF, black[2 * r]) << "row " << r;
        EXPECT_EQ(row[1] ^ 0xFF, black[2 * r + 1]) << "row " << r;
    }
}

}  // namespace

// A hand-built Group 3 two-dimensional page of two strips, its rows mixed
// as no encoder at hand mixes them: 2-D rows after a 1-D row, a 1-D row
// between 2-D rows (which the 2-D rows after it refer to), a horizontal
// step, and a second strip that opens with a 2-D row against a white line.
// libtiff reads it as given, and so do the decoders.
TEST(CcittGroup3TwoD, MixedRowsDecodeLikeLibtiff) {
    const std::string EOL1 = "0000000000011", EOL2 = "0000000000010";  // EOL and tag bit
    const std::string W2 = "0111", W3 = "1000", W4 = "1011", W11 = "01000", B2 = "11", B3 = "10",
                      B12 = "0000111", V0 = "1", VR1 = "011", H = "001";
    const std::string first = EOL1 + W4 + B12 +         // 1-D: white 4, black 12
                              EOL2 + V0 + V0 +          // 2-D: the row above again
                              EOL2 + VR1 + V0 +         // 2-D: white 5, black 11
                              EOL1 + W3 + B2 + W11 +    // 1-D: white 3, black 2, white 11
                              EOL2 + V0 + V0 + V0 +     // 2-D: the 1-D row again
                              EOL2 + H + W2 + B3 + V0;  // 2-D: white 2, black 3, white 11
    const std::string second = "0000" + EOL2 + V0;      // 2-D, fill before the EOL: all white
    const std::vector<uint8_t> black = {0x0F, 0xFF, 0x0F, 0xFF, 0x07, 0xFF, 0x18,
                                        0x00, 0x18, 0x00, 0x38, 0x00, 0x00, 0x00};
    const uint32_t width = 16, length = 7;
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(258, 1)
        .short_entry(259, 3)
        .short_entry(262, 0)
        .short_entry(278, 6)
        .long_entry(292, 1)
        .strips({pack_bits(first + EOL1 + EOL1), pack_bits(second + EOL1 + EOL1)});
    const std::string path = test_temp_dir() + "/g3_2d_mixed.tif";
    const std::vector<uint8_t> file = w.build();
    write_file(path, file);

    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFNumberOfStrips(tif), 2u);
    std::vector<uint8_t> theirs(black.size());
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, theirs.data(), 12), 12);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, theirs.data() + 12, 2), 2);
    const uint32_t offsets[2] = {(uint32_t)TIFFGetStrileOffset(tif, 0),
                                 (uint32_t)TIFFGetStrileOffset(tif, 1)};
    TIFFClose(tif);
    EXPECT_EQ(theirs, black) << "libtiff";

    CcittImage page(file, width, 0);
    page.image()->dir.compression = 3;
    page.image()->dir.group3Options = 1;
    for (uint32_t r = 0; r < length; ++r) {
        if (r % 6 == 0) page.start_strip(offsets[r / 6]);
        int32_t rc = 0;
        const std::vector<uint8_t> row = page.row_g3_2d(&rc);
        EXPECT_EQ(rc, RC_OK) << "row " << r;
        EXPECT_EQ(row[0] ^ 0xFF, black[2 * r]) << "row " << r;
        EXPECT_EQ(row[1] ^ 0xFF, black[2 * r + 1]) << "row " << r;
    }
}
