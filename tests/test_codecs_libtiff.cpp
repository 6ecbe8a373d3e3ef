// The codecs against libtiff on hand-built files: PackBits no-op headers
// and LZW clear codes in a row. Apart from the codec tests so that those run
// in the Windows build too, where libtiff is not at hand.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/packbits.h"
#include "tests/codec_image.h"
#include "tests/codec_streams.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

namespace {

using namespace codec_streams;

// The same strips in a file read by libtiff: it skips the no-ops too.
TEST(PackBits, NoOpHeadersDecodeLikeLibtiff) {
    const uint32_t width = 700, length = 12;
    std::mt19937 rng(5);
    Bytes strip, pixels;
    for (uint32_t y = 0; y < length; y++) {
        Bytes row(width);
        for (uint32_t x = 0; x < width; x++) row[x] = (x / 41 + y) % 3 == 0 ? (uint8_t)y : (uint8_t)rng();
        const Bytes coded = pack(row, 1 + y % 4);
        strip.insert(strip.end(), coded.begin(), coded.end());
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(258, 8)
        .short_entry(259, 32773)
        .short_entry(262, 1)
        .strips({strip});
    const std::string path = test_temp_dir() + "/packbits-noops.tif";
    write_file(path, w.build());
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes theirs(width * length);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, theirs.data(), (tmsize_t)theirs.size()), (tmsize_t)theirs.size());
    TIFFClose(tif);
    ASSERT_EQ(theirs, pixels);

    CodecImage img(strip);
    Bytes out(width);
    for (uint32_t y = 0; y < length; y++) {
        ASSERT_EQ(decode_packbits(img.image(), out.data(), width), RC_OK) << y;
        ASSERT_TRUE(std::equal(out.begin(), out.end(), theirs.begin() + (long)(y * width))) << y;
    }
}

// A strip with two clear codes at its start and two more in its middle,
// read by libtiff and by both decoders.
TEST(Lzw, TwoClearCodesDecodeLikeLibtiff) {
    const uint32_t width = 4, length = 3;
    CodeStream codes;
    codes.add({256, 256, A, B, 258, 'C', 256, 256, 'D', 'E', 258, 259, 'D', 257});
    const Bytes strip = codes.bytes();
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(258, 8)
        .short_entry(259, 5)
        .short_entry(262, 1)
        .strips({strip});
    const std::string path = test_temp_dir() + "/lzw-two-clears.tif";
    write_file(path, w.build());
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes theirs(width * length);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, theirs.data(), (tmsize_t)theirs.size()), (tmsize_t)theirs.size());
    TIFFClose(tif);
    EXPECT_EQ(theirs, text("ABABCDEDEEDD", width * length));
    for (bool history : {true, false}) {
        Lzw lzw(codes, width, history);
        for (uint32_t r = 0; r < length; r++)
            EXPECT_EQ(lzw.row(), Bytes(theirs.begin() + r * width, theirs.begin() + (r + 1) * width))
                << "row " << r << (history ? "" : " (no history)");
    }
}

}  // namespace
