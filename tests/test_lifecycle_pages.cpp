// test_lifecycle_pages.cpp - page changes seen from the host: a later page
// wider than the first decodes as libtiff decodes it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/host_session.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

// A page much wider than page 0, compressed by tiffcp, decodes after the page
// change as libtiff decodes it: the block has grown to the page's width.
TEST(LifecyclePages, WiderLaterPageDecodesLikeLibtiff) {
    // The compressed pages come from tiffcp, so without the program there is nothing to compare.
    if (!have_program("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    struct Case {
        const char *codec;
        uint32_t bits;
        uint32_t photometric;
    };
    // Photometric 0 stores white as 0, and 1 stores black as 0. The pair covers a bilevel page and
    // an 8-bit grey one.
    for (Case c : {Case{"g4", 1, 0}, Case{"packbits", 8, 1}}) {
        SCOPED_TRACE(c.codec);
        const uint32_t width = 3000, length = 24;
        TiffWriter w;
        for (uint32_t pageWidth : {100u, width}) {
            uint32_t rowBytes = (pageWidth * c.bits + 7) / 8;
            std::vector<uint8_t> pixels(rowBytes * length);
            // Mixes bytes of 0xFF, 0 and 0x3C. In row 0, x = 0 gives 0xFF, x = 1 gives 0 and x = 3
            // gives 0x3C. Dividing by y + 1 makes the rows differ.
            for (uint32_t y = 0; y < length; ++y)
                for (uint32_t x = 0; x < rowBytes; ++x)
                    pixels[y * rowBytes + x] = (uint8_t)(x * 7 / (y + 1) % 5 == 0 ? 0xFF
                                                         : (x + y) % 3            ? 0
                                                                                  : 0x3C);
            w.add_ifd()
                .short_entry(256, pageWidth)
                .short_entry(257, length)
                .short_entry(258, c.bits)
                .short_entry(262, c.photometric)
                .strips({pixels});
        }
        std::string plain = test_temp_dir() + "/wide_plain_" + c.codec + ".tif";
        std::string packed = test_temp_dir() + "/wide_" + c.codec + ".tif";
        write_file(plain, w.build());
        // Eight rows per strip split the 24 rows into three strips, so decoding has to cross strip
        // borders.
        ASSERT_TRUE(
            run_command("tiffcp -c " + std::string(c.codec) + " -r 8 '" + plain + "' '" + packed + "'"));

        // What libtiff makes of page 1, in DIB terms: white is 1 at 1 bit.
        uint32_t rowBytes = (width * c.bits + 7) / 8;
        std::vector<uint8_t> want(rowBytes * length);
        {
            TIFF *tif = TIFFOpen(packed.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            // libtiff counts directories from 0, so 1 is the same page that ORFXset_page selects
            // below.
            ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
            for (uint32_t y = 0; y < length; ++y)
                ASSERT_EQ(TIFFReadScanline(tif, &want[y * rowBytes], y, 0), 1);
            TIFFClose(tif);
        }
        // Only the page with white stored as 0 needs inverting to match the DIB.
        if (c.photometric == 0)
            for (uint8_t &b : want) b = (uint8_t)~b;

        MemoryHost host(read_file(packed));
        uint32_t handle = 0;
        ASSERT_EQ(ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
                  RC_OK);
        // The page changes before the header is built, so the header describes the wide page.
        ASSERT_EQ(ORFXset_page(handle, 1), RC_OK);
        HostImageSlot info[24] = {};
        ASSERT_EQ(ORFXbuildDIBhead(handle, info), RC_OK);
        // The test needs the call but not the header, so its block is freed at once.
        host_session::free_header(info[1]);
        ASSERT_EQ(ORFXset_row(handle, 0), RC_OK);
        // DIB rows are padded to 4 bytes: 3000 pixels at 1 bit take 375 bytes and a stride of 376.
        uint32_t stride = (width * c.bits + 31) / 32 * 4;
        std::vector<uint8_t> dib(stride * length);
        int32_t rc = ORFXread_rows(handle, dib.data(), length, stride, 0, nullptr);
        // The image is released before rc is checked, so a failed read does not leave it open.
        ASSERT_EQ(ORFXclose_image(handle), RC_OK);
        ASSERT_EQ(rc, RC_OK);
        for (uint32_t y = 0; y < length; ++y) {
            SCOPED_TRACE(y);
            // DIB rows run from bottom to top: image row 0 is the last of the 24 in the buffer.
            const uint8_t *got = &dib[(length - 1 - y) * stride];
            // Whole bytes, then the pixels of a partial last byte.
            uint32_t whole = width * c.bits / 8;
            ASSERT_EQ(std::vector<uint8_t>(got, got + whole),
                      std::vector<uint8_t>(&want[y * rowBytes], &want[y * rowBytes] + whole));
            uint32_t tailBits = width * c.bits % 8;
            if (tailBits != 0) {
                // Keeps the leading tailBits bits: 3 would give 0xE0. At width 3000 both cases end
                // on a whole byte, so this serves other widths.
                uint8_t mask = (uint8_t)(0xFF00 >> tailBits);
                EXPECT_EQ(got[whole] & mask, want[y * rowBytes + whole] & mask);
            }
        }
    }
}

}  // namespace
