// libtiff, as an independent reader, reads the files the fixture writer
// makes. Apart from test_tiff_writer.cpp, whose byte-exact tests also run in
// the Windows build, which has no libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The handler is global to libtiff, so warnings stay off for the rest of the process. Errors go
// through a separate handler and are still reported.
void quiet_libtiff() {
    TIFFSetWarningHandler(nullptr);
}

// Libtiff, as an independent reader, sees the pixels and fields the writer laid out.
TEST(TiffWriter, LibtiffReadsStrippedFiles) {
    quiet_libtiff();
    const uint32_t width = 5, height = 6, rowsPerStrip = 2;
    // Rows step by 40 while a row spans only 12, so all 30 pixels differ and a misplaced row or
    // strip shows. The largest, at x 4, y 5, is 200 + 12 + 1 = 213, which fits a byte.
    auto pixel = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(y * 40 + x * 3 + 1); };
    for (bool big : {false, true}) {
        // StripOffsets as SHORT (3) and as LONG (4). SHORT works because these small files keep
        // every offset below 65536.
        for (uint16_t offsetType : {uint16_t(3), uint16_t(4)}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + " StripOffsets type " + std::to_string(offsetType));
            std::vector<Bytes> strips;
            for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
                Bytes s;
                // Needs height to be a multiple of rowsPerStrip, as no short last strip is
                // handled: 6 rows give 3 strips of 10 bytes.
                for (uint32_t y = y0; y < y0 + rowsPerStrip; ++y)
                    for (uint32_t x = 0; x < width; ++x) s.push_back(pixel(x, y));
                strips.push_back(s);
            }
            TiffWriter w(big);
            w.add_ifd()
                .short_entry(256, width)
                .long_entry(257, height)
                .short_entry(258, 8)
                .short_entry(259, 1)
                .short_entry(262, 1)
                .strips(strips, offsetType)
                .short_entry(277, 1)
                .short_entry(278, rowsPerStrip)
                .rational(282, 150, 2)
                .rational(283, 72, 1)
                .short_entry(296, 2);
            // Compression and RowsPerStrip are left out, so libtiff falls back on its defaults: no
            // compression and one strip for the whole image.
            w.add_ifd()
                .short_entry(256, 3)
                .short_entry(257, 1)
                .entry(258, 3, {8, 8, 8})
                .short_entry(262, 2)
                .strips({{10, 20, 30, 40, 50, 60, 70, 80, 90}})
                .short_entry(277, 3);
            std::string path =
                test_temp_dir() + "/libtiff_" + (big ? "mm" : "ii") + std::to_string(offsetType) + ".tif";
            write_file(path, w.build());

            TIFF *tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            EXPECT_EQ(TIFFIsBigEndian(tif) != 0, big);
            EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
            // TIFFGetField leaves its target alone when a tag is absent, so a lost field shows up
            // as 0. The variable types must match what libtiff stores through the pointers.
            uint32_t w32 = 0, h32 = 0;
            uint16_t bps = 0;
            float xres = 0, yres = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w32);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h32);
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
            TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
            TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
            EXPECT_EQ(w32, width);
            EXPECT_EQ(h32, height);
            EXPECT_EQ(bps, 8);
            // 150/2 must be divided out, and the differing 72 shows a swap of the two resolutions.
            EXPECT_FLOAT_EQ(xres, 75.0f);
            EXPECT_FLOAT_EQ(yres, 72.0f);
            EXPECT_EQ(TIFFNumberOfStrips(tif), 3u);
            Bytes row(TIFFScanlineSize(tif));
            ASSERT_EQ(row.size(), width);
            // Rows 0 to 5 in order cross into a new strip at rows 2 and 4, so all three offsets
            // are used.
            for (uint32_t y = 0; y < height; ++y) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
                for (uint32_t x = 0; x < width; ++x)
                    EXPECT_EQ(row[x], pixel(x, y)) << "pixel " << x << "," << y;
            }

            // Follows the next-IFD link; the calls below then apply to the second image.
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
            uint16_t spp = 0;
            TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
            EXPECT_EQ(spp, 3);
            Bytes rgb(TIFFScanlineSize(tif));
            // 3 pixels of 3 one-byte samples, so row 0 is the whole strip.
            ASSERT_EQ(rgb.size(), 9u);
            ASSERT_EQ(TIFFReadScanline(tif, rgb.data(), 0, 0), 1);
            EXPECT_EQ(rgb, (Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90}));
            TIFFClose(tif);
        }
    }
}

}  // namespace
