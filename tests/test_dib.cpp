// test_dib.cpp - the DIB header, colour table and resolution that
// ORFXbuildDIBhead hands to the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "plugin/image.h"
#include "tests/host_session.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

// Fill value for the info slots before a header is built. A slot that still holds it was not
// written. In info[1] it also means that no header block is held, which release_header() relies
// on.
constexpr HostImageSlot kUntouched = 0xA5A5A5A5u;

// One page as add_page() writes it. The defaults give an 8 x 4 page of one 1-bit sample with
// neither colour map nor resolution, so a test sets just the fields it is about.
struct PageLayout {
    uint32_t width = 8, length = 4;
    uint32_t samples = 1, bits = 1;
    uint32_t photometric = 1;
    std::vector<uint32_t> colorMap;    // empty: none
    bool mapBeforeBits = false;        // ColorMap entry ahead of BitsPerSample
    std::vector<uint32_t> xRes, yRes;  // numerator, denominator; empty: default
    int32_t unit = -1;                 // -1: no ResolutionUnit entry
};

// Appends one page to `w`; calling it again on the same writer makes a file of several pages. The
// pixels are all zero, since these tests look at the header and not at decoded rows.
void add_page(TiffWriter &w, const PageLayout &s) {
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, s.width).short_entry(257, s.length);
    if (s.mapBeforeBits && !s.colorMap.empty()) ifd.entry(320, 3, s.colorMap);
    // BitsPerSample gets one value per sample for RGB deeper than 1 bit. The 3 x 1 bit page takes
    // the other branch and writes a single value for its three samples.
    if (s.samples == 3 && s.bits > 1)
        ifd.entry(258, 3, {s.bits, s.bits, s.bits});
    else
        ifd.short_entry(258, s.bits);
    ifd.short_entry(262, s.photometric).short_entry(277, s.samples);
    if (!s.xRes.empty()) ifd.rational(282, s.xRes[0], s.xRes[1]);
    if (!s.yRes.empty()) ifd.rational(283, s.yRes[0], s.yRes[1]);
    if (s.unit >= 0) ifd.short_entry(296, (uint32_t)s.unit);
    if (!s.mapBeforeBits && !s.colorMap.empty()) ifd.entry(320, 3, s.colorMap);
    // Samples are packed and the row is rounded up to whole bytes: 9 pixels of 3 x 1 bit are 27
    // bits, so 4 bytes. With 0 bits per sample the strip is empty. The 64-bit product cannot wrap
    // for sizes like these.
    uint64_t rowBytes = ((uint64_t)s.width * s.samples * s.bits + 7) / 8;
    ifd.strips({std::vector<uint8_t>(rowBytes * s.length, 0)});
}

// An image over an in-memory file, and the header it was last given.
struct Dib {
    // A failed init does not stop the constructor: it is kept in `rc`, which a test checks before
    // it goes on. The slots are filled here so that each one written later by the header call can
    // be told from the rest.
    explicit Dib(std::vector<uint8_t> bytes) : host(std::move(bytes)) {
        uint32_t file = host.open_file();
        rc = ORFXinit_image(host.host_file_id(), &handle, file, 0, 0, MemoryHost::procs());
        for (HostImageSlot &slot : info) slot = kUntouched;
    }
    explicit Dib(const PageLayout &layout) : Dib(build(layout)) {}
    static std::vector<uint8_t> build(const PageLayout &layout) {
        TiffWriter w;
        add_page(w, layout);
        return w.build();
    }
    // The header block is freed first, then the image is closed if it was ever opened. `host` is a
    // member, so it is destroyed after this body and is still there while the image closes.
    ~Dib() {
        release_header();
        if (rc == RC_OK) ORFXclose_image(handle);
    }
    // Frees the block of an earlier call before asking for a new one, so a test may call this
    // repeatedly. It also puts info[1] back to kUntouched, so a failed call can be seen to leave
    // that slot alone.
    int32_t build_header() {
        release_header();
        return ORFXbuildDIBhead(handle, info);
    }
    // The header block is the host's once handed over: the test frees it.
    void release_header() {
        // Nothing to free when no header was built, when the last build left the slot alone, or
        // when the address is 0. Resetting the slot below keeps a second call from freeing the
        // same block twice.
        if (info[1] == kUntouched || info[1] == 0) return;
        host_session::free_header(info[1]);
        info[1] = kUntouched;
    }
    // Reads through the address in info[1], so it needs a successful build_header() first. The
    // reference dies with the block, at the next build_header() or release_header().
    const BitmapInfoHeader &header() const { return *reinterpret_cast<const BitmapInfoHeader *>(info[1]); }
    // The colour table follows the 40-byte header in 4-byte entries: entry 3 starts at byte 52.
    // The caller keeps `i` below the number of colours.
    const uint8_t *entry(uint32_t i) const { return reinterpret_cast<const uint8_t *>(info[1]) + 40 + 4 * i; }
    // The image handle is a global memory block holding a TiffImage. The fields are copied out
    // while it is locked, and the unlock balances the lock so that the image's lock count is
    // unchanged.
    std::pair<uint32_t, uint32_t> dib_fields() {
        auto *image = static_cast<TiffImage *>(global_lock(handle));
        std::pair<uint32_t, uint32_t> fields{image->dibBitCount, image->dibStride};
        global_unlock(handle);
        return fields;
    }

    MemoryHost host;
    uint32_t handle = 0;
    int32_t rc = 0;
    HostImageSlot info[24];
};

// The rule by which the expected colour table is computed. None goes with pages that have no
// table, so nothing is compared; Zero expects black entries.
enum class Palette { None, BlackWhite, Grey2, Grey16, Grey17, Grey256, Map, Zero };

// Colour map for `n` colours: red i, green 0x40 + i, blue 0x80 + i in the
// upper bytes, with low bytes that must be dropped.
std::vector<uint32_t> ramp_map(uint32_t n) {
    // All reds come first, then all greens, then all blues. For n = 2 the values are 00FF 01FF
    // 407F 417F 8001 8101 in hex.
    std::vector<uint32_t> map(3 * n);
    for (uint32_t i = 0; i < n; ++i) {
        map[i] = (i << 8) | 0xFF;
        // With 256 colours green passes 16 bits from i = 192 on (0x40 + 0xC0 = 0x100), and blue
        // from i = 128. The expected colour is cast to 8 bits after the shift, so it wraps to 0
        // there.
        map[n + i] = ((0x40 + i) << 8) | 0x7F;
        map[2 * n + i] = ((0x80 + i) << 8) | 0x01;
    }
    return map;
}

TEST(DibHeader, BitCountColourTableAndRowSize) {
    struct Case {
        const char *name;
        PageLayout page;
        uint32_t bitCount, colours, stride;
        Palette palette;
        uint32_t mapEntries;  // entries from the map; the rest are black
        uint32_t mapStride;   // distance between reds, greens and blues
    };
    auto page = [](uint32_t width, uint32_t samples, uint32_t bits, uint32_t photometric,
                   std::vector<uint32_t> map = {}) {
        PageLayout s;
        s.width = width;
        s.samples = samples;
        s.bits = bits;
        s.photometric = photometric;
        s.colorMap = std::move(map);
        return s;
    };
    // The six map values are two colours, so entries 0 and 1 come from the map and the other 254
    // of the 8-bit table must be black.
    PageLayout early = page(10, 1, 8, 3, ramp_map(2));
    early.mapBeforeBits = true;  // read with 1 bit per sample: 6 values
    // The stride is the row in bits rounded up to 32: 9 pixels at 4 bits are 36 bits, so 8 bytes,
    // and 5 pixels at 24 bits are 120 bits, so 16 bytes. A map counts at 1, 2 and 4 bits when the
    // photometric value is 3, but at 8 bits also when it is 1.
    std::vector<Case> cases = {
        {"bilevel 800", page(800, 1, 1, 0, ramp_map(2)), 1, 2, 100, Palette::BlackWhite, 0, 0},
        {"width 1 bilevel", page(1, 1, 1, 1), 1, 2, 4, Palette::BlackWhite, 0, 0},
        {"1-bit palette", page(8, 1, 1, 3, ramp_map(2)), 1, 2, 4, Palette::Map, 2, 2},
        {"1-bit palette without a map", page(8, 1, 1, 3), 1, 2, 4, Palette::BlackWhite, 0, 0},
        {"1-bit map, photometric 1", page(8, 1, 1, 1, ramp_map(2)), 1, 2, 4, Palette::BlackWhite, 0, 0},
        {"2-bit grey", page(8, 1, 2, 1), 4, 16, 4, Palette::Grey2, 0, 0},
        {"2-bit WhiteIsZero", page(8, 1, 2, 0), 4, 16, 4, Palette::Grey2, 0, 0},
        {"2-bit palette", page(8, 1, 2, 3, ramp_map(4)), 4, 16, 4, Palette::Map, 4, 4},
        {"2-bit palette without a map", page(8, 1, 2, 3), 4, 16, 4, Palette::Grey2, 0, 0},
        {"2-bit map, photometric 1", page(8, 1, 2, 1, ramp_map(4)), 4, 16, 4, Palette::Grey2, 0, 0},
        {"2 x 1 bit", page(8, 2, 1, 1), 4, 16, 4, Palette::Grey2, 0, 0},
        {"3 x 1 bit", page(9, 3, 1, 2), 4, 16, 8, Palette::Grey16, 0, 0},
        {"4-bit grey", page(9, 1, 4, 1), 4, 16, 8, Palette::Grey17, 0, 0},
        {"4-bit WhiteIsZero", page(9, 1, 4, 0), 4, 16, 8, Palette::Grey17, 0, 0},
        {"4-bit palette", page(9, 1, 4, 3, ramp_map(16)), 4, 16, 8, Palette::Map, 16, 16},
        {"4-bit palette without a map", page(9, 1, 4, 3), 4, 16, 8, Palette::Grey16, 0, 0},
        {"4-bit map, photometric 1", page(9, 1, 4, 1, ramp_map(16)), 4, 16, 8, Palette::Grey17, 0, 0},
        {"8-bit grey", page(10, 1, 8, 1), 8, 256, 12, Palette::Grey256, 0, 0},
        {"8-bit map, photometric 1", page(10, 1, 8, 1, ramp_map(256)), 8, 256, 12, Palette::Map, 256, 256},
        {"map read before bits", early, 8, 256, 12, Palette::Map, 2, 2},
        {"RGB 8-bit width 5", page(5, 3, 8, 2), 24, 0, 16, Palette::None, 0, 0},
        {"16-bit grey", page(5, 1, 16, 1), 24, 0, 16, Palette::None, 0, 0},
        {"0 bits per sample", page(5, 1, 0, 1), 0, 1, 0, Palette::Zero, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dib dib(c.page);
        ASSERT_EQ(dib.rc, RC_OK);
        ASSERT_EQ(dib.build_header(), RC_OK);
        const BitmapInfoHeader &h = dib.header();
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, (int32_t)c.page.width);
        EXPECT_EQ(h.biHeight, (int32_t)c.page.length);
        EXPECT_EQ(h.biPlanes, 1u);
        EXPECT_EQ(h.biBitCount, c.bitCount);
        EXPECT_EQ(h.biCompression, 0u);
        EXPECT_EQ(h.biSizeImage, c.stride * c.page.length);
        EXPECT_EQ(h.biClrUsed, c.colours);
        EXPECT_EQ(h.biClrImportant, 0u);
        // The block must be exactly the header and its table: 40 + 4 * 256 = 1064 bytes for 256
        // colours, and 40 bytes where there is no table.
        uint32_t block = global_handle(&h);
        EXPECT_EQ(global_size(block), 40 + 4 * c.colours);
        EXPECT_EQ(dib.dib_fields(), std::make_pair(c.bitCount, c.stride));

        for (uint32_t i = 0; i < c.colours; ++i) {
            SCOPED_TRACE(i);
            const uint8_t *e = dib.entry(i);
            uint8_t want[3] = {0, 0, 0};  // red, green, blue
            switch (c.palette) {
                case Palette::BlackWhite:
                    want[0] = want[1] = want[2] = i == 1 ? 255 : 0;
                    break;
                // 2-bit pixels keep their values 0 to 3 when widened to 4
                // bits; the entries above them are those of the 4-bit ramp.
                case Palette::Grey2:
                    // The ramp is not monotonic: entry 3 is 255, and entry 4 falls back to 68 on a
                    // grey page or to 64 on a palette page without a map.
                    want[0] = want[1] = want[2] =
                        (uint8_t)(i < 4 ? 85 * i : (c.page.photometric <= 1 ? 17 : 16) * i);
                    break;
                case Palette::Grey16:
                    // Steps of 16 end at 240, short of white, unlike the steps of 17 below, which
                    // end at 255.
                    want[0] = want[1] = want[2] = (uint8_t)(16 * i);
                    break;
                // Grey pages: black to white.
                case Palette::Grey17:
                    want[0] = want[1] = want[2] = (uint8_t)(17 * i);
                    break;
                case Palette::Grey256:
                    want[0] = want[1] = want[2] = (uint8_t)i;
                    break;
                case Palette::Map:
                    // Entries past the end of the map keep the black set above.
                    if (i < c.mapEntries) {
                        const std::vector<uint32_t> &m = c.page.colorMap;
                        want[0] = (uint8_t)(m[i] >> 8);
                        want[1] = (uint8_t)(m[c.mapStride + i] >> 8);
                        want[2] = (uint8_t)(m[2 * c.mapStride + i] >> 8);
                    }
                    break;
                default:
                    break;
            }
            // Table entries are stored blue, green, red and a zero byte, the reverse of the order
            // in `want`.
            EXPECT_EQ(e[0], want[2]);
            EXPECT_EQ(e[1], want[1]);
            EXPECT_EQ(e[2], want[0]);
            EXPECT_EQ(e[3], 0u);
        }
    }
}

// The low byte must be cut off, not rounded: 0x00FF has to give 0, where rounding would give 1.
// The value 0xFFFF makes the map a 16-bit one.
TEST(DibHeader, PaletteTakesTheUpperByteOfEachColour) {
    std::vector<uint32_t> map(48, 0);
    map[0] = 0xFFFF;   // red 0
    map[16] = 0x00FF;  // green 0
    map[32] = 0x00FF;  // blue 0
    map[1] = 0x1234;
    PageLayout s;
    s.bits = 4;
    s.photometric = 3;
    s.colorMap = map;
    Dib dib(s);
    ASSERT_EQ(dib.build_header(), RC_OK);
    const uint8_t *e0 = dib.entry(0);
    EXPECT_EQ(e0[2], 255u);  // red
    EXPECT_EQ(e0[1], 0u);
    EXPECT_EQ(e0[0], 0u);
    EXPECT_EQ(dib.entry(1)[2], 0x12u);
}

// A map whose values are all below 256 holds 8-bit colours; one value of
// 256 or more makes every value 16 bits wide, read by its upper byte.
TEST(DibHeader, PaletteOfValuesBelow256IsEightBit) {
    struct Case {
        const char *name;
        uint32_t bits;
        uint32_t last;  // the map's last value (the last blue)
        bool eightBit;
    };
    const Case cases[] = {
        {"4-bit, last 255", 4, 255, true}, {"4-bit, last 256", 4, 256, false},
        {"8-bit, last 255", 8, 255, true}, {"8-bit, last 0xFFFF", 8, 0xFFFF, false},
        {"1-bit, last 255", 1, 255, true}, {"1-bit, last 256", 1, 256, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = 1u << c.bits;
        std::vector<uint32_t> map(3 * n);
        for (uint32_t i = 0; i < 3 * n; ++i) map[i] = (37 * i + 11) % 256;
        // Only this value can reach 256, and it sits at the very end, so the width can't be judged
        // from the first values. With 256 here the whole table turns black except for the last
        // blue, which is 1.
        map[3 * n - 1] = c.last;
        PageLayout s;
        s.bits = c.bits;
        s.photometric = 3;
        s.colorMap = map;
        Dib dib(s);
        ASSERT_EQ(dib.build_header(), RC_OK);
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const uint8_t *e = dib.entry(i);
            const uint32_t shift = c.eightBit ? 0 : 8;
            EXPECT_EQ(e[2], (uint8_t)(map[i] >> shift));          // red
            EXPECT_EQ(e[1], (uint8_t)(map[n + i] >> shift));      // green
            EXPECT_EQ(e[0], (uint8_t)(map[2 * n + i] >> shift));  // blue
        }
    }
}

// Unit 2 multiplies the numerator by 39.37, units 1 and 3 by 100, and the result is then divided
// by the denominator.
TEST(DibHeader, ResolutionInPixelsPerMetre) {
    struct Case {
        std::vector<uint32_t> x, y;
        int32_t unit;
        int32_t xWant, yWant;
    };
    // The product is cut to an integer first: 72 x 39.37 = 2834.64 gives 2834. In floating point
    // 3000 x 39.37 lands just under 118110, so 118109 / 10 gives 11810. Results too large for 32
    // bits keep their low 32 bits: 0xFFFFFFFF * 100 / 50 is 0x1FFFFFFFE, which reads as -2.
    std::vector<Case> cases = {
        {{300, 1}, {72, 1}, 2, 11811, 2834},
        {{100, 1}, {3000, 10}, 2, 3936, 11810},  // truncated before the division
        {{118, 1}, {300, 2}, 3, 11800, 15000},
        {{118, 1}, {7, 0}, 1, 11800, 700},  // a 0 denominator reads as 1
        {{}, {}, -1, 11811, 11811},         // 300/1 inch
        {{0xFFFFFFFF, 1}, {1, 3}, 2, (int32_t)(uint32_t)(uint64_t)(0xFFFFFFFF * 39.37), 13},
        // Numerators above 42,949,672 without the 32-bit wrap of x 100.
        {{118110000, 1000000}, {42949673, 100}, 3, 11811, 42949673},
        {{0xFFFFFFFF, 1000}, {0xFFFFFFFF, 50}, 1, 429496729, (int32_t)(uint32_t)(0xFFFFFFFFull * 100 / 50)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xWant << " " << c.yWant);
        PageLayout s;
        s.xRes = c.x;
        s.yRes = c.y;
        s.unit = c.unit;
        Dib dib(s);
        ASSERT_EQ(dib.build_header(), RC_OK);
        EXPECT_EQ(dib.header().biXPelsPerMeter, c.xWant);
        EXPECT_EQ(dib.header().biYPelsPerMeter, c.yWant);
    }
}

// A resolution the directory cannot read opens the page with 300 dpi.
TEST(DibHeader, UnreadableResolutionGivesTheDefault) {
    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, 8).short_entry(257, 2).short_entry(282, 72);  // a SHORT in the value field
    ifd.raw_entry(283, 5, 1, 0x7FFFFF00);                              // a pair beyond the end
    ifd.short_entry(296, 2).strips({std::vector<uint8_t>(2, 0)});
    Dib dib(w.build());
    ASSERT_EQ(dib.rc, RC_OK);
    ASSERT_EQ(dib.build_header(), RC_OK);
    // 300 x 39.37 = 11811. Had the SHORT 72 been taken as the resolution, this would be 2834.
    EXPECT_EQ(dib.header().biXPelsPerMeter, 11811);
    EXPECT_EQ(dib.header().biYPelsPerMeter, 11811);
}

// Slot 2 is 0, slots 3 and 4 hold the page's width and length, and slot 20 the number of pages.
// The slots sampled in the loop must keep their fill value.
TEST(DibHeader, InfoSlotsAndTheLockedHeaderBlock) {
    TiffWriter w;
    PageLayout s;
    s.width = 321;
    s.length = 7;
    add_page(w, s);
    add_page(w, s);
    add_page(w, s);
    Dib dib(w.build());
    ASSERT_EQ(dib.build_header(), RC_OK);
    EXPECT_EQ(dib.info[2], 0u);
    EXPECT_EQ(dib.info[3], 321u);
    EXPECT_EQ(dib.info[4], 7u);
    EXPECT_EQ(dib.info[20], 3u);
    for (uint32_t slot : {0u, 5u, 19u, 21u}) EXPECT_EQ(dib.info[slot], kUntouched) << slot;
    // The block is handed over locked once: one unlock releases it.
    uint32_t block = global_handle(reinterpret_cast<void *>(dib.info[1]));
    ASSERT_NE(block, 0u);
    EXPECT_FALSE(global_unlock(block));
    // Puts back the lock taken off above, so the destructor frees the block in the state it was
    // handed over in.
    global_lock(block);
}

TEST(DibHeader, HeaderBlockFailureWritesAllButTheAddress) {
    PageLayout s;
    s.width = 800;
    s.length = 3;
    Dib dib(s);
    // Counted after the image is open, so the comparison covers just what the failed header call
    // allocates and must give back.
    uint32_t before = global_live_blocks();
    // Makes the next allocation fail; passing 0 further down switches this off again before the
    // header is built a second time.
    global_fail_nth_alloc(1);
    // Cleared so that an id left by an earlier call cannot satisfy the check below.
    set_error_id(0);
    EXPECT_EQ(dib.build_header(), RC_NO_MEMORY);
    global_fail_nth_alloc(0);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(global_live_blocks(), before);
    EXPECT_EQ(dib.info[1], kUntouched);
    EXPECT_EQ(dib.info[2], 0u);
    EXPECT_EQ(dib.info[3], 800u);
    EXPECT_EQ(dib.info[4], 3u);
    EXPECT_EQ(dib.info[20], 1u);
    // The bit count and stride are set even though the call failed: 800 pixels at 1 bit are 100
    // bytes.
    EXPECT_EQ(dib.dib_fields(), std::make_pair(1u, 100u));
    // The image stays usable.
    EXPECT_EQ(dib.build_header(), RC_OK);
}

TEST(DibHeader, PageChangeKeepsTheDibFieldsUntilTheNextHeader) {
    TiffWriter w;
    PageLayout bilevel;
    bilevel.width = 800;
    PageLayout rgb;
    rgb.width = 5;
    rgb.samples = 3;
    rgb.bits = 8;
    rgb.photometric = 2;
    add_page(w, bilevel);
    add_page(w, rgb);
    Dib dib(w.build());
    ASSERT_EQ(dib.build_header(), RC_OK);
    EXPECT_EQ(dib.dib_fields(), std::make_pair(1u, 100u));
    // Pages count from 0, so this selects the RGB page. The stored bit count and stride still
    // describe the bilevel page until build_header() runs again.
    ASSERT_EQ(ORFXset_page(dib.handle, 1), RC_OK);
    EXPECT_EQ(dib.dib_fields(), std::make_pair(1u, 100u));
    ASSERT_EQ(dib.build_header(), RC_OK);
    EXPECT_EQ(dib.dib_fields(), std::make_pair(24u, 16u));
    EXPECT_EQ(global_size(global_handle(&dib.header())), 40u);
}

}  // namespace
