// test_rows.cpp - row delivery through the exports: bands stored bottom-up,
// direct and sliced rows, 2-bit widening, strip changes, row seeking,
// progress and cancel, failures and broken host limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "plugin/rows.h"
#include "tests/row_fixtures.h"
#include "tests/support/plugin_image.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PageDesc {
    uint32_t width = 8;
    uint32_t length = 1;
    uint32_t bitsPerSample = 8;
    uint32_t samplesPerPixel = 1;
    uint32_t photometric = 1;
    uint32_t compression = 1;
    uint32_t rowsPerStrip = 0;  // 0: the whole page in one strip
    uint32_t predictor = 1;
    // LZW strip k is old-style when lzwStyles[k % length] is 'o'; nullptr:
    // every strip in the usual form.
    const char *lzwStyles = nullptr;
};

uint32_t row_bytes(const PageDesc &page) {
    return (page.width * page.bitsPerSample * page.samplesPerPixel + 7) / 8;
}

// The rows of a page: row r, byte i holds (r * 7 + i) mod 256.
std::vector<Bytes> numbered_rows(const PageDesc &page) {
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < page.length; ++r) {
        Bytes row(row_bytes(page));
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(r * 7 + i);
        rows.push_back(row);
    }
    return rows;
}

// Codes the rows strip by strip in the page's compression (1, 5 or 32773);
// every strip is followed by bytes that decode as nonsense, so that a
// decoder that runs on past its strip shows.
std::vector<Bytes> encode_strips(const PageDesc &page, const std::vector<Bytes> &rows) {
    const uint32_t perStrip = page.rowsPerStrip != 0 ? page.rowsPerStrip : page.length;
    std::vector<Bytes> strips;
    for (uint32_t first = 0; first < rows.size(); first += perStrip) {
        Bytes raw, coded;
        for (uint32_t r = first; r < first + perStrip && r < rows.size(); ++r) {
            Bytes row = rows[r];
            if (page.predictor == 2)
                for (size_t i = row.size(); i-- > 1;) row[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
            if (page.compression == 32773) {
                Bytes packed = packbits_literals(row);
                coded.insert(coded.end(), packed.begin(), packed.end());
            }
            raw.insert(raw.end(), row.begin(), row.end());
        }
        if (page.compression == 1) coded = raw;
        if (page.compression == 5) {
            const std::string styles = page.lzwStyles != nullptr ? page.lzwStyles : "n";
            const bool old = styles[strips.size() % styles.size()] == 'o';
            coded = old ? old_lzw_literals(raw, false) : lzw_literals(raw, false);
        }
        coded.insert(coded.end(), 8, 0xFF);
        strips.push_back(coded);
    }
    return strips;
}

void add_page(TiffWriter &w, const PageDesc &page, const std::vector<Bytes> &strips) {
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, page.width).short_entry(257, page.length).short_entry(259, page.compression);
    if (page.samplesPerPixel == 3) {
        ifd.entry(258, 3, {page.bitsPerSample, page.bitsPerSample, page.bitsPerSample});
    } else {
        ifd.short_entry(258, page.bitsPerSample);
    }
    ifd.short_entry(262, page.photometric).short_entry(277, page.samplesPerPixel).strips(strips);
    if (page.rowsPerStrip != 0) ifd.short_entry(278, page.rowsPerStrip);
    if (page.predictor != 1) ifd.short_entry(317, page.predictor);
}

Bytes page_file(const PageDesc &page, const std::vector<Bytes> &rows) {
    TiffWriter w;
    add_page(w, page, encode_strips(page, rows));
    return w.build();
}

// Row `r` of a band read into `buffer` (rows delivered bottom-up).
Bytes band_row(const Bytes &buffer, uint32_t rows, uint32_t stride, uint32_t r, uint32_t bytes) {
    const size_t at = static_cast<size_t>(rows - 1 - r) * stride;
    return Bytes(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(at + bytes));
}

std::vector<uint32_t> absolute_seeks(const MemoryHost &host) {
    std::vector<uint32_t> seeks;
    for (const MemoryHostCall &call : host.log())
        if (call.op == MemoryHostCall::Seek && call.arg2 == 0) seeks.push_back(call.arg1);
    return seeks;
}

TEST(ReadRows, RowCountZeroWritesNothing) {
    PageDesc page;
    page.width = 100, page.length = 20;
    PluginImage image(page_file(page, numbered_rows(page)));
    image.read(4, 100);
    Bytes buffer = image.read(0, 100);
    EXPECT_EQ(buffer, Bytes(16, 0xCC));
    EXPECT_EQ(image.current_row(), 4u);
}

TEST(ReadRows, BandIsStoredBottomUp) {
    PageDesc page;
    page.width = 100, page.length = 20;
    const std::vector<Bytes> rows = numbered_rows(page);
    PluginImage image(page_file(page, rows));
    ASSERT_EQ(ORFXset_row(image.handle(), 10), RC_OK);
    Bytes buffer = image.read(3, 100);
    EXPECT_EQ(Bytes(buffer.begin() + 200, buffer.begin() + 300), rows[10]);
    EXPECT_EQ(Bytes(buffer.begin() + 100, buffer.begin() + 200), rows[11]);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), rows[12]);
    EXPECT_EQ(image.current_row(), 13u);
}

TEST(ReadRows, WholeRowsDirectAndSlices) {
    PageDesc page;
    page.width = 800, page.length = 3, page.bitsPerSample = 1;
    const std::vector<Bytes> rows = numbered_rows(page);
    PluginImage image(page_file(page, rows));
    ASSERT_EQ(image.dib_stride(), 100u);

    // A host row longer than the DIB row: decoded in place, no scratch row.
    const uint32_t allocations = global_alloc_calls();
    Bytes wide = image.read(3, 104);
    EXPECT_EQ(global_alloc_calls(), allocations);
    for (uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(band_row(wide, 3, 104, r, 100), rows[r]);
        EXPECT_EQ(band_row(wide, 3, 104, r, 104)[100], 0xCC);
    }

    ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
    Bytes exact = image.read(3, 100);
    for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(band_row(exact, 3, 100, r, 100), rows[r]);

    // Bytes 20 to 59 of each DIB row, 40 bytes apart.
    ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
    Bytes sliced = image.read(3, 40, 20);
    for (uint32_t r = 0; r < 3; ++r)
        EXPECT_EQ(band_row(sliced, 3, 40, r, 40), Bytes(rows[r].begin() + 20, rows[r].begin() + 60));
    EXPECT_EQ(sliced[120], 0xCC);
}

// Planes gathered for host rows longer than the DIB row, for exact ones and
// for slices of it (rows 4 or 6 bytes long, from byte 0 or 2): the image's
// one scratch row holds the planes, not a block per row. The first band
// allocates it; the later ones, no wider, reuse it.
TEST(ReadRows, PlanarRowsGatherTheirPlanesInOneScratchRow) {
    PageDesc plane;
    plane.width = 2, plane.length = 5;
    std::vector<Bytes> planes(3);
    for (uint32_t p = 0; p < 3; ++p)
        for (const Bytes &row : numbered_rows(plane))
            for (uint8_t b : row) planes[p].push_back(static_cast<uint8_t>(b + 50 * p));
    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, plane.width).short_entry(257, plane.length).short_entry(259, 1);
    ifd.entry(258, 3, {8, 8, 8}).short_entry(262, 2).short_entry(277, 3).short_entry(284, 2).strips(planes);
    PluginImage image(w.build());
    ASSERT_EQ(image.dib_stride(), 8u);
    struct Case {
        uint32_t stride, firstByte;
    };
    bool first = true;
    for (const Case c : {Case{4, 0}, Case{6, 0}, Case{4, 2}, Case{8, 0}, Case{12, 0}}) {
        SCOPED_TRACE(testing::Message() << "rowStride " << c.stride << ", firstByte " << c.firstByte);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        const uint32_t allocations = global_alloc_calls();
        const Bytes band = image.read(5, c.stride, c.firstByte);
        EXPECT_EQ(global_alloc_calls() - allocations, first ? 1u : 0u);
        first = false;
        const uint32_t shown = std::min(c.stride, 6 - c.firstByte);
        for (uint32_t r = 0; r < 5; ++r) {
            // Pixel j: blue, green, red from planes 2, 1, 0.
            Bytes expected;
            for (uint32_t j = 0; j < 2; ++j)
                for (uint32_t p = 3; p-- > 0;) expected.push_back(planes[p][2 * r + j]);
            expected = Bytes(expected.begin() + c.firstByte, expected.begin() + c.firstByte + shown);
            EXPECT_EQ(band_row(band, 5, c.stride, r, shown), expected) << "row " << r;
        }
    }
}

TEST(ReadRows, TwoBitPixelsWidenToFourBits) {
    PageDesc page;
    page.width = 8, page.length = 2, page.bitsPerSample = 2;
    PluginImage image(page_file(page, {{0xE4, 0x1B}, {0x00, 0xFF}}));
    ASSERT_EQ(image.dib_stride(), 4u);

    struct Case {
        uint32_t stride, firstByte;
        Bytes row0;  // the host's row for page row 0
    };
    const Case cases[] = {
        {4, 0, {0x32, 0x10, 0x01, 0x23}},
        // An odd stride leaves the last byte alone; below 2 nothing is written.
        {3, 0, {0x32, 0x10, 0xCC}},
        {1, 0, {0xCC}},
        // firstByte selects bytes of the widened row.
        {2, 1, {0x10, 0x01}},
        {2, 2, {0x01, 0x23}},
        // Past the DIB row: what the scratch row holds (zeros behind the row).
        {8, 0, {0x32, 0x10, 0x01, 0x23, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.stride << " firstByte " << c.firstByte);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        Bytes buffer = image.read(2, c.stride, c.firstByte);
        EXPECT_EQ(band_row(buffer, 2, c.stride, 0, c.stride), c.row0);
    }
    ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
    EXPECT_EQ(band_row(image.read(2, 4), 2, 4, 1, 4), (Bytes{0x00, 0x00, 0x33, 0x33}));
}

TEST(ReadRows, LayoutsWithoutADibFormAreRefused) {
    struct Case {
        uint32_t bitsPerSample, samplesPerPixel, compression;
    };
    // 3 x 1 bit (a 4-bit DIB), grey with a 4-bit extra sample (an 8-bit
    // DIB), one 24-bit or 32-bit sample (not three 8-bit ones), three
    // 12-bit samples, and CCITT pages that claim more than one bit per
    // pixel (their decoders write bilevel rows only).
    for (const Case &c : {Case{1, 3, 1}, Case{4, 2, 1}, Case{24, 1, 1}, Case{32, 1, 32773}, Case{12, 3, 1},
                          Case{8, 1, 4}, Case{4, 1, 3}, Case{2, 1, 2}}) {
        SCOPED_TRACE(testing::Message()
                     << c.samplesPerPixel << " x " << c.bitsPerSample << " compression " << c.compression);
        PageDesc odd;
        odd.width = 2, odd.length = 3, odd.bitsPerSample = c.bitsPerSample, odd.compression = c.compression;
        odd.samplesPerPixel = c.samplesPerPixel, odd.photometric = c.samplesPerPixel == 3 ? 2 : 1;
        PageDesc grey;
        grey.width = 4, grey.length = 2;
        const std::vector<Bytes> greyRows = numbered_rows(grey);
        TiffWriter w;
        add_page(w, odd, encode_strips(odd, numbered_rows(odd)));
        add_page(w, grey, encode_strips(grey, greyRows));
        // Opening the file and the DIB header are as before.
        PluginImage image(w.build());
        const uint32_t stride = image.dib_stride();
        ASSERT_GT(stride, 0u);

        set_error_id(0);
        Bytes buffer = image.read(3, stride, 0, nullptr, RC_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_BITS_PER_SAMPLE);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3 * stride), Bytes(3 * stride, 0xCC));
        EXPECT_EQ(image.current_row(), 0u);
        set_error_id(0);
        EXPECT_EQ(ORFXset_row(image.handle(), 1), RC_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_BITS_PER_SAMPLE);

        // The other page reads as ever.
        ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
        image.build_header();
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        buffer = image.read(2, 4);
        for (uint32_t r = 0; r < 2; ++r) EXPECT_EQ(band_row(buffer, 2, 4, r, 4), greyRows[r]);
    }
}

TEST(ReadRows, PlanesThatAreNotThreeBytesAreRefused) {
    struct Case {
        uint32_t compression, bitsPerSample, samplesPerPixel;
    };
    // Planes that are not three 8-bit ones, uncompressed and compressed:
    // grey with an 8-bit extra sample, 16-bit RGB. (Several samples of
    // fewer than 8 bits have no conversion at all: a Bits/Sample refusal.)
    for (const Case &c : {Case{1, 8, 2}, Case{5, 8, 2}, Case{1, 16, 3}}) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression << ", " << c.samplesPerPixel
                                        << " x " << c.bitsPerSample);
        PageDesc page;
        page.width = 4, page.length = 2, page.compression = c.compression;
        page.bitsPerSample = c.bitsPerSample, page.samplesPerPixel = c.samplesPerPixel;
        page.photometric = c.samplesPerPixel == 3 ? 2 : 1;
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        ifd.short_entry(256, page.width).short_entry(257, page.length).short_entry(259, page.compression);
        ifd.entry(258, 3, std::vector<uint32_t>(c.samplesPerPixel == 3 ? 3 : 1, c.bitsPerSample));
        ifd.short_entry(262, page.photometric).short_entry(277, page.samplesPerPixel).short_entry(284, 2);
        PageDesc plane = page;
        plane.samplesPerPixel = 1;
        std::vector<Bytes> strips;
        for (uint32_t s = 0; s < c.samplesPerPixel; ++s)
            strips.push_back(encode_strips(plane, numbered_rows(plane))[0]);
        ifd.strips(strips);
        PluginImage image(w.build());
        ASSERT_EQ(image.handle() != 0 ? image.record()->dir.planarConfig : 0, 2u);
        const uint32_t stride = image.dib_stride();

        set_error_id(0);
        Bytes buffer = image.read(2, stride, 0, nullptr, RC_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PLANAR);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2 * stride), Bytes(2 * stride, 0xCC));
        set_error_id(0);
        EXPECT_EQ(ORFXset_row(image.handle(), 1), RC_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PLANAR);
    }
}

TEST(ReadRows, BandedPagesRefuseWhatTheirBandCannotHoldOrTheFileLacks) {
    // A tiled or planar page whose band would pass the limit, or a
    // transposed page beyond the turn buffer's, is refused with the memory
    // message before anything is decoded; units whose data
    // the file does not hold end the row as cut short. The second page of
    // each file reads as ever.
    struct Case {
        const char *name;
        std::function<void(TiffIfd &)> entries;
        int32_t rc;
        uint32_t id;
    };
    const Case cases[] = {
        {"a row of tiles over the limit",
         [](TiffIfd &d) {
             d.short_entry(256, 65535).short_entry(257, 4).short_entry(322, 65535).short_entry(323, 512);
             d.entry(258, 3, {8, 8, 8}).short_entry(262, 2).short_entry(277, 3).long_entry(324, 8);
         },
         RC_NO_MEMORY, IDS_NO_MEMORY},
        {"a strip of each plane over the limit",
         [](TiffIfd &d) {
             d.short_entry(256, 6000).short_entry(257, 6000).short_entry(259, 5).entry(258, 3, {8, 8, 8});
             d.short_entry(262, 2).short_entry(277, 3).short_entry(284, 2).entry(273, 4, {8, 8, 8});
         },
         RC_NO_MEMORY, IDS_NO_MEMORY},
        {"a page too large to turn",
         [](TiffIfd &d) {
             d.short_entry(256, 30000).short_entry(257, 3000).entry(258, 3, {8, 8, 8}).short_entry(262, 2);
             d.short_entry(274, 6).short_entry(277, 3).long_entry(273, 8);
         },
         RC_NO_MEMORY, IDS_NO_MEMORY},
        {"a tile past the end of the file",
         [](TiffIfd &d) {
             d.short_entry(256, 20).short_entry(257, 2).short_entry(322, 16).short_entry(323, 16);
             d.short_entry(258, 8).short_entry(262, 1).entry(324, 4, {8, 0x7FFFFF00});
         },
         RC_READ_ERROR, IDS_UNEXPECTED_EOF},
        {"an LZW plane cut short",
         [](TiffIfd &d) {
             d.short_entry(256, 20).short_entry(257, 2).short_entry(259, 5).entry(258, 3, {8, 8, 8});
             d.short_entry(262, 2).short_entry(277, 3).short_entry(284, 2);
             d.entry(273, 4, {0x7FFFFF00, 0x7FFFFF00, 0x7FFFFF00});
         },
         RC_READ_ERROR, IDS_UNEXPECTED_EOF},
    };
    PageDesc grey;
    grey.width = 4, grey.length = 2;
    const std::vector<Bytes> greyRows = numbered_rows(grey);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        c.entries(w.add_ifd());
        add_page(w, grey, encode_strips(grey, greyRows));
        PluginImage image(w.build());
        const uint32_t stride = image.dib_stride();
        set_error_id(0);
        image.read(2, stride, 0, nullptr, c.rc);
        EXPECT_EQ(get_error_id(), c.id);
        if (c.rc == RC_NO_MEMORY) {
            set_error_id(0);
            EXPECT_EQ(ORFXset_row(image.handle(), 1), RC_NO_MEMORY);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
        }
        ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
        image.build_header();
        const Bytes buffer = image.read(2, 4);
        for (uint32_t r = 0; r < 2; ++r) EXPECT_EQ(band_row(buffer, 2, 4, r, 4), greyRows[r]);
    }
}

TEST(ReadRows, TiledPagesHoldOneRowOfTilesAndStripPagesNoBand) {
    // A 40 x 40 grey page in 16 x 8 tiles holds one row of tiles (three
    // tiles of 8 rows of 16 bytes, and 16 bytes of slack) while it is read
    // in bands of any size, and frees it at the page change; a single-strip
    // page of any size needs no band at all.
    TiffWriter w;
    w.blob_base(0x40000);
    TiffIfd &tiled = w.add_ifd();
    tiled.short_entry(256, 40).short_entry(257, 40).short_entry(258, 8).short_entry(262, 1);
    tiled.short_entry(322, 16).short_entry(323, 8);
    std::vector<uint32_t> offsets;
    for (uint32_t t = 0; t < 15; ++t) offsets.push_back(w.place(Bytes(128, static_cast<uint8_t>(t))));
    tiled.entry(324, 4, offsets);
    PageDesc big;
    big.width = 3000, big.length = 40;
    add_page(w, big, encode_strips(big, numbered_rows(big)));
    PluginImage image(w.build());
    const uint32_t stride = image.dib_stride();
    for (uint32_t band : {1u, 7u, 32u}) {
        ASSERT_EQ(ORFXset_row(image.handle(), 3), RC_OK);
        const Bytes rows = image.read(band, stride);
        // Row 3 + i lies in tile row (3 + i) / 8; its first pixel in tile 0 of that row.
        for (uint32_t i = 0; i < band; ++i)
            EXPECT_EQ(rows[static_cast<size_t>(band - 1 - i) * stride], (3 + i) / 8 * 3) << "band " << band;
        ASSERT_NE(image.record()->band, 0u);
        EXPECT_EQ(global_size(image.record()->band), 3u * 8 * 16 + 16);
    }
    ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
    EXPECT_EQ(image.record()->band, 0u);
    image.build_header();
    image.read(40, image.dib_stride());
    EXPECT_EQ(image.record()->band, 0u);
    EXPECT_EQ(image.record()->turn, 0u);
}

TEST(ReadRows, FillOrder2ReversesTheBitsOfUncompressedAndPackBitsStrips) {
    // Two 8-bit grey pixels 1 and 3, stored with the bits of every strip
    // byte reversed: PackBits headers included, and before the WhiteIsZero
    // complement.
    struct Case {
        const char *name;
        uint32_t compression, photometric;
        Bytes strip, row;
    };
    const Case cases[] = {
        {"uncompressed", 1, 1, {0x80, 0xC0}, {1, 3}},
        {"uncompressed WhiteIsZero", 1, 0, {0x80, 0xC0}, {0xFE, 0xFC}},
        {"PackBits literal", 32773, 1, {0x80, 0x80, 0xC0}, {1, 3}},
        {"PackBits run", 32773, 1, {0xFF, 0xC0}, {3, 3}},  // header 0xFF: a run of 2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        w.add_ifd()
            .short_entry(256, 2)
            .short_entry(257, 2)
            .short_entry(258, 8)
            .short_entry(259, c.compression)
            .short_entry(262, c.photometric)
            .short_entry(266, 2)
            .strips({c.strip, c.strip})
            .short_entry(278, 1);
        PluginImage image(w.build());
        Bytes band = image.read(2, 4);
        for (uint32_t r = 0; r < 2; ++r) EXPECT_EQ(band_row(band, 2, 4, r, 2), c.row) << "row " << r;
    }
}

// The DIB row that row `fileRow` of a chunky page becomes: WhiteIsZero
// complemented, RGB as BGR, 2-bit pixels widened to 4 bits; the bytes
// behind the last pixel's byte are padding, 0.
Bytes dib_row(const PageDesc &page, const Bytes &fileRow, uint32_t dibStride) {
    Bytes row = fileRow;
    if (page.photometric == 0)
        for (uint8_t &b : row) b = static_cast<uint8_t>(~b);
    if (page.samplesPerPixel == 3)
        for (size_t i = 0; i + 2 < row.size(); i += 3) std::swap(row[i], row[i + 2]);
    if (page.bitsPerSample == 2) {
        Bytes wide;
        for (uint32_t k = 0; k < (4 * page.width + 7) / 8; ++k) {
            const uint32_t pair = k % 2 == 0 ? row[k / 2] >> 4 : row[k / 2] & 0x0F;
            wide.push_back(static_cast<uint8_t>((((pair >> 2) & 3) << 4) | (pair & 3)));
        }
        row = wide;
    }
    row.resize(dibStride, 0);
    return row;
}

// Whatever the host's buffer held, every delivered row's padding is 0: on
// every path (the late fix-up of short uncompressed rows, rows decoded in
// place, planes interleaved, rows copied or widened from the scratch row),
// after the complement of WhiteIsZero rows, which works on whole 32-bit
// units, and the colour swap.
TEST(ReadRows, PaddingOfEveryDeliveredRowIsZero) {
    struct Case {
        const char *name;
        uint32_t width, bitsPerSample, samplesPerPixel, photometric, compression;
        uint32_t stride, firstByte;  // stride 0: the DIB row size
    };
    const Case cases[] = {
        {"WhiteIsZero, uncompressed", 5, 8, 1, 0, 1, 0, 0},
        {"WhiteIsZero, uncompressed, long rows", 2049, 8, 1, 0, 1, 0, 0},
        {"WhiteIsZero, LZW", 5, 8, 1, 0, 5, 0, 0},
        {"WhiteIsZero, PackBits", 5, 8, 1, 0, 32773, 0, 0},
        {"WhiteIsZero, LZW, host rows wider", 5, 8, 1, 0, 5, 12, 0},
        {"WhiteIsZero, 1 bit", 9, 1, 1, 0, 1, 0, 0},
        {"WhiteIsZero, 2 bits widened", 5, 2, 1, 0, 1, 0, 0},
        {"WhiteIsZero, LZW, a slice", 5, 8, 1, 0, 5, 4, 4},
        {"WhiteIsZero, LZW, a slice of padding only", 5, 8, 1, 0, 5, 2, 6},
        {"RGB, uncompressed", 5, 8, 3, 2, 1, 0, 0},
        {"RGB, LZW", 5, 8, 3, 2, 5, 0, 0},
        {"planar RGB", 5, 8, 3, 2, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PageDesc page;
        page.width = c.width, page.length = 6, page.rowsPerStrip = 4;
        page.bitsPerSample = c.bitsPerSample, page.samplesPerPixel = c.samplesPerPixel;
        page.photometric = c.photometric, page.compression = c.compression;
        const std::vector<Bytes> rows = numbered_rows(page);
        const bool planar = std::string(c.name) == "planar RGB";
        Bytes file;
        if (planar) {
            // Every row's pixels in three planes, one strip each.
            std::vector<Bytes> planes(3);
            for (const Bytes &row : rows)
                for (size_t i = 0; i < row.size(); ++i) planes[i % 3].push_back(row[i]);
            TiffWriter w;
            w.add_ifd()
                .short_entry(256, page.width)
                .short_entry(257, page.length)
                .short_entry(259, 1)
                .entry(258, 3, {8, 8, 8})
                .short_entry(262, 2)
                .short_entry(277, 3)
                .short_entry(284, 2)
                .strips(planes);
            file = w.build();
        } else {
            file = page_file(page, rows);
        }
        PluginImage image(file);
        const uint32_t dibStride = image.dib_stride();
        const uint32_t stride = c.stride != 0 ? c.stride : dibStride;
        ASSERT_GT(dibStride * 8,
                  (page.bitsPerSample == 2 ? 4 : page.bitsPerSample * page.samplesPerPixel) * page.width)
            << "the DIB row has padding";
        // Twice into the same buffer, as a host that reuses its band does.
        Bytes buffer(static_cast<size_t>(page.length) * stride, 0xCC);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
            ASSERT_EQ(ORFXread_rows(image.handle(), buffer.data(), page.length, stride, c.firstByte, nullptr),
                      RC_OK);
            for (uint32_t r = 0; r < page.length; ++r) {
                const Bytes dib = dib_row(page, rows[r], dibStride);
                const uint32_t count = std::min(stride, dibStride - c.firstByte);
                EXPECT_EQ(band_row(buffer, page.length, stride, r, count),
                          Bytes(dib.begin() + c.firstByte, dib.begin() + c.firstByte + count))
                    << "row " << r;
            }
        }
    }
}

// Rows are delivered only in the form of a DIB header built for the page's
// depth, and only the page's own rows: a read that would deliver nothing
// in the host's form, or rows the page does not have, fails with
// RC_READ_ERROR and "Error processing TIFF Image Lines.".
TEST(ReadRows, ReadsOutOfOrderAreRefused) {
    PageDesc grey, bilevel;
    grey.width = 12, grey.length = 6;
    bilevel.width = 16, bilevel.bitsPerSample = 1, bilevel.length = 6;
    const std::vector<Bytes> greyRows = numbered_rows(grey), bilevelRows = numbered_rows(bilevel);
    TiffWriter w;
    add_page(w, grey, encode_strips(grey, greyRows));
    add_page(w, bilevel, encode_strips(bilevel, bilevelRows));
    add_page(w, grey, encode_strips(grey, greyRows));
    PluginImage image(w.build(), PluginImage::Setup::Init);
    ASSERT_EQ(image.rc(), RC_OK);
    const auto refused = [&](uint32_t rows, uint32_t expectedRow) {
        set_error_id(0);
        const Bytes buffer = image.read(rows, 12, 0, nullptr, RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_LINE_ERROR);
        EXPECT_EQ(buffer, Bytes(buffer.size(), 0xCC));
        EXPECT_EQ(image.current_row(), expectedRow);
    };
    {
        SCOPED_TRACE("before any DIB header");
        refused(2, 0);
    }
    ASSERT_NE(image.build_header(), nullptr);
    {
        SCOPED_TRACE("a page of another depth, its header not built");
        ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        refused(2, 0);
    }
    {
        SCOPED_TRACE("a page of the same depth, its header not built: delivered as before");
        ASSERT_EQ(ORFXset_page(image.handle(), 2), RC_OK);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        EXPECT_EQ(band_row(image.read(1, 12), 1, 12, 0, 12), greyRows[0]);
    }
    {
        SCOPED_TRACE("a band past the last row: the page's rows, then the refusal");
        ASSERT_EQ(ORFXset_row(image.handle(), 4), RC_OK);
        set_error_id(0);
        const Bytes buffer = image.read(5, 12, 0, nullptr, RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_LINE_ERROR);
        EXPECT_EQ(band_row(buffer, 5, 12, 0, 12), greyRows[4]);
        EXPECT_EQ(band_row(buffer, 5, 12, 1, 12), greyRows[5]);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3 * 12), Bytes(3 * 12, 0xCC));
        EXPECT_EQ(image.current_row(), 6u);
    }
    {
        SCOPED_TRACE("at the end of the page");
        refused(1, 6);
    }
    {
        SCOPED_TRACE("a row past the page, which ORFXset_row accepts");
        ASSERT_EQ(ORFXset_row(image.handle(), 9), RC_OK);
        refused(1, 9);
    }
}

struct StripCase {
    const char *name;
    uint32_t compression, predictor;
    const char *lzwStyles;  // as in PageDesc
};
// Each strip's LZW form is found at its first row: a page whose strips
// alternate between the two decodes each with its own decoder.
const StripCase kStripCases[] = {
    {"uncompressed", 1, 1, nullptr}, {"PackBits", 32773, 1, nullptr},
    {"LZW", 5, 1, nullptr},          {"LZW predictor", 5, 2, nullptr},
    {"old-style LZW", 5, 1, "o"},    {"LZW strips of both forms, predictor", 5, 2, "on"}};

// The page of a strip case: rows of 12 bytes, 50 of them, 10 to a strip.
PageDesc strip_page(const StripCase &c) {
    PageDesc page;
    page.width = 12, page.length = 50, page.rowsPerStrip = 10;
    page.compression = c.compression, page.predictor = c.predictor, page.lzwStyles = c.lzwStyles;
    return page;
}

TEST(ReadRows, StripChangesResetTheDecodingState) {
    for (const StripCase &c : kStripCases) {
        SCOPED_TRACE(c.name);
        const PageDesc page = strip_page(c);
        const std::vector<Bytes> rows = numbered_rows(page);
        PluginImage image(page_file(page, rows));
        image.host().clear_log();

        Bytes band = image.read(25, 12);
        for (uint32_t r = 0; r < 25; ++r) EXPECT_EQ(band_row(band, 25, 12, r, 12), rows[r]) << "row " << r;
        EXPECT_EQ(absolute_seeks(image.host()),
                  (std::vector<uint32_t>{strip_start(image.record(), 1), strip_start(image.record(), 2)}));

        // The state carries over into the next call.
        band = image.read(25, 12);
        for (uint32_t r = 0; r < 25; ++r)
            EXPECT_EQ(band_row(band, 25, 12, r, 12), rows[25 + r]) << "row " << 25 + r;
    }
}

TEST(ReadRows, RefusedPageChangeKeepsTheDecodingState) {
    // A host that overshoots "next page" reads on from where it was, without
    // a row seek; the rows must go on from the LZW string table and the
    // PackBits input that the page had built up.
    for (const StripCase &c : kStripCases) {
        if (c.compression == 1) continue;
        SCOPED_TRACE(c.name);
        PageDesc page = strip_page(c);
        page.rowsPerStrip = 0;
        const std::vector<Bytes> rows = numbered_rows(page);
        PluginImage image(page_file(page, rows));
        image.read(5, 12);
        for (int32_t badPage : {1, -1, INT32_MAX}) {
            set_error_id(0);
            EXPECT_EQ(ORFXset_page(image.handle(), badPage), RC_BAD_PAGE);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
        }
        Bytes band = image.read(5, 12);
        for (uint32_t r = 0; r < 5; ++r)
            EXPECT_EQ(band_row(band, 5, 12, r, 12), rows[5 + r]) << "row " << 5 + r;
        EXPECT_EQ(image.current_row(), 10u);
    }
}

TEST(SetRow, CompressedPagesDecodeForwardFromTheStripStart) {
    for (const StripCase &c : kStripCases) {
        if (c.compression == 1) continue;
        SCOPED_TRACE(c.name);
        const PageDesc page = strip_page(c);
        const std::vector<Bytes> rows = numbered_rows(page);
        PluginImage image(page_file(page, rows));
        image.read(3, 12);

        for (uint32_t target : {19u, 20u, 0u, 49u, 31u}) {
            SCOPED_TRACE(target);
            image.host().clear_log();
            ASSERT_EQ(ORFXset_row(image.handle(), target), RC_OK);
            EXPECT_EQ(absolute_seeks(image.host()),
                      std::vector<uint32_t>{strip_start(image.record(), target / 10)});
            EXPECT_EQ(image.current_row(), target);
            EXPECT_EQ(band_row(image.read(1, 12), 1, 12, 0, 12), rows[target]);
        }
    }
}

TEST(SetRow, FarPastThePageDecodesNoFurtherThanItsEnd) {
    // A faulty host asks for rows far beyond the page: the skip ends with
    // the page's last row, so the call costs at most one page's decoding.
    // It answers RC_OK; reading rows from there is refused.
    for (const StripCase &c : kStripCases) {
        if (c.compression == 1) continue;
        for (uint32_t perStrip : {0u, 10u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", rows per strip " << perStrip);
            PageDesc page = strip_page(c);
            page.rowsPerStrip = perStrip;
            const std::vector<Bytes> rows = numbered_rows(page);
            PluginImage image(page_file(page, rows));
            for (uint32_t row : {50u, 51u, 10000000u, 0xFFFFFFFFu}) {
                SCOPED_TRACE(row);
                image.host().clear_log();
                EXPECT_EQ(ORFXset_row(image.handle(), row), RC_OK);
                EXPECT_LE(image.host().calls(MemoryHostCall::Read), 2u);
                EXPECT_EQ(image.current_row(), row);
            }
            // The page is still there for a host that comes back to it.
            ASSERT_EQ(ORFXset_row(image.handle(), 48), RC_OK);
            Bytes band = image.read(2, 12);
            EXPECT_EQ(band_row(band, 2, 12, 0, 12), rows[48]);
            EXPECT_EQ(band_row(band, 2, 12, 1, 12), rows[49]);
        }
    }
}

TEST(SetRow, UncompressedPagesSeekOnce) {
    PageDesc page;
    page.width = 100, page.length = 50, page.rowsPerStrip = 10;
    const std::vector<Bytes> rows = numbered_rows(page);
    PluginImage image(page_file(page, rows));
    image.host().clear_log();
    ASSERT_EQ(ORFXset_row(image.handle(), 25), RC_OK);
    const std::vector<MemoryHostCall> &log = image.host().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, MemoryHostCall::Seek);
    EXPECT_EQ(log[0].arg1, strip_start(image.record(), 2));
    EXPECT_EQ(log[0].arg2, 0u);
    EXPECT_EQ(log[1].op, MemoryHostCall::Seek);
    EXPECT_EQ(log[1].arg1, 500u);
    EXPECT_EQ(log[1].arg2, 1u);
    EXPECT_EQ(image.current_row(), 25u);
    EXPECT_EQ(band_row(image.read(1, 100), 1, 100, 0, 100), rows[25]);
}

// A row that lies beyond 32 bits of file is never reached by a relative seek
// that the host would wrap round: the seek goes to the last position, and
// reading there comes up short.
TEST(SetRow, UncompressedRowPastFourGigabytesSeeksToTheEnd) {
    TiffWriter tw;
    tw.add_ifd()
        .short_entry(256, 60000)
        .short_entry(257, 30000)
        .entry(258, 3, {8, 8, 8})
        .short_entry(259, 1)
        .short_entry(262, 2)
        .short_entry(277, 3)
        .long_entry(273, 0x80000000u)
        .long_entry(278, 30000);
    PluginImage image(tw.build());
    image.host().clear_log();
    ASSERT_EQ(ORFXset_row(image.handle(), 25000), RC_OK);
    const std::vector<MemoryHostCall> &log = image.host().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].arg1, 0x80000000u);
    EXPECT_EQ(log[0].arg2, 0u);
    EXPECT_EQ(log[1].op, MemoryHostCall::Seek);
    EXPECT_EQ(log[1].arg1, 0xFFFFFFFFu);
    EXPECT_EQ(log[1].arg2, 0u);
    image.read(1, 180000, 0, nullptr, RC_READ_ERROR);
}

// Strips of a bilevel page of width 8 coded by hand: each strip holds three
// white rows and a black one, and is followed by stray bytes.
Bytes ccitt_page(uint32_t compression, uint32_t photometric, uint32_t strips) {
    const std::string eol = compression == 3 ? "000000000001" : "";
    // Group 4: white rows as V0 against a white reference line, the black
    // row in horizontal mode (white 0, black 8). One-dimensional: white 8,
    // or white 0 and black 8.
    const std::string white = compression == 4 ? "1" : eol + "10011";
    const std::string black = compression == 4 ? "001 00110101 000101" : eol + "00110101 000101";
    std::vector<Bytes> data;
    for (uint32_t s = 0; s < strips; ++s) {
        BitWriter w;
        for (int r = 0; r < 4; ++r) {
            w.bits(r < 3 ? white : black);
            if (compression == 2) w.align();
        }
        Bytes strip = w.align().bytes();
        strip.insert(strip.end(), {0x0F, 0xFF, 0x00, 0x5A});
        data.push_back(strip);
    }
    TiffWriter tw;
    tw.add_ifd()
        .short_entry(256, 8)
        .short_entry(257, 4 * strips)
        .short_entry(259, compression)
        .short_entry(262, photometric)
        .strips(data)
        .short_entry(278, 4);
    return tw.build();
}

TEST(ReadRows, CcittStripsAndSeeks) {
    for (uint32_t compression : {2u, 3u, 4u}) {
        for (uint32_t photometric : {0u, 1u}) {
            SCOPED_TRACE(testing::Message()
                         << "compression " << compression << " photometric " << photometric);
            PluginImage image(ccitt_page(compression, photometric, 3));
            // The black row's samples are 1 and the white rows' 0: WhiteIsZero
            // complements them, BlackIsZero shows them as they are.
            const uint8_t blackRow = photometric == 0 ? 0x00 : 0xFF;
            auto expected = [blackRow](uint32_t r) { return r % 4 == 3 ? blackRow : 0xFF ^ blackRow; };
            Bytes band = image.read(12, 4);
            for (uint32_t r = 0; r < 12; ++r) EXPECT_EQ(band_row(band, 12, 4, r, 1)[0], expected(r)) << r;
            for (uint32_t target : {7u, 4u, 11u, 2u}) {
                ASSERT_EQ(ORFXset_row(image.handle(), target), RC_OK);
                Bytes two = image.read(target < 11 ? 2 : 1, 4);
                EXPECT_EQ(band_row(two, target < 11 ? 2 : 1, 4, 0, 1)[0], expected(target)) << target;
                if (target < 11) {
                    EXPECT_EQ(band_row(two, 2, 4, 1, 1)[0], expected(target + 1)) << target;
                }
            }
        }
    }
}

TEST(ReadRows, CcittRowsLeaveThePhotometricAsTheDirectorySaysIt) {
    TiffWriter w;
    for (int page = 0; page < 2; ++page) {
        w.add_ifd().short_entry(256, 8).short_entry(257, 1).short_entry(259, 4).short_entry(262, 1).strips(
            {BitWriter().bits("1").align().bytes()});
    }
    PluginImage image(w.build());
    // A white run's samples are 0: black on a BlackIsZero page.
    EXPECT_EQ(image.read(1, 4)[0], 0x00);
    EXPECT_EQ(image.record()->dir.photometric, 1u);
    ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
    EXPECT_EQ(image.read(1, 4)[0], 0x00);
    EXPECT_EQ(image.record()->dir.photometric, 1u);
}

// Every path of a band allocates at most the image's one scratch row,
// however many rows and strips it covers: none when the rows decode
// straight into host rows longer than the DIB row, or when the image has
// its scratch row already; one for the first band that needs it (exact
// rows, slices, widened 2-bit rows). Planar pages are counted in the
// planar test above.
TEST(ReadRows, ABandAllocatesAtMostOneScratchRowOnEveryPath) {
    struct Case {
        const char *name;
        Bytes file;
        bool widened;  // 2-bit pixels into a 4-bit DIB: always through the scratch row
    };
    auto page_of = [](uint32_t width, uint32_t bits, uint32_t samples, uint32_t photometric,
                      uint32_t compression, uint32_t predictor) {
        PageDesc page;
        page.width = width, page.length = 12, page.bitsPerSample = bits, page.samplesPerPixel = samples;
        page.photometric = photometric, page.compression = compression, page.predictor = predictor;
        page.rowsPerStrip = 3;
        return page_file(page, numbered_rows(page));
    };
    const Case cases[] = {
        {"grey", page_of(40, 8, 1, 1, 1, 1), false},
        {"white-is-zero", page_of(40, 8, 1, 0, 1, 1), false},
        {"rgb", page_of(20, 8, 3, 2, 1, 1), false},
        {"2-bit", page_of(16, 2, 1, 1, 1, 1), true},
        {"lzw with predictor", page_of(40, 8, 1, 1, 5, 2), false},
        {"packbits rgb", page_of(20, 8, 3, 2, 32773, 1), false},
        {"group 4", ccitt_page(4, 0, 3), false},
    };
    for (const Case &c : cases) {
        PluginImage image(c.file);
        const uint32_t dib = image.dib_stride();
        ASSERT_GT(dib, 0u) << c.name;
        const uint32_t length = image.record()->dir.length;
        bool kept = false;
        for (uint32_t stride : {dib + 4, dib, dib / 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", rowStride " << stride << " of " << dib);
            ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
            const uint32_t before = global_alloc_calls();
            image.read(length, stride);
            const bool needed = stride <= dib || c.widened;
            EXPECT_EQ(global_alloc_calls() - before, needed && !kept ? 1u : 0u);
            kept = kept || needed;
            EXPECT_EQ(image.current_row(), length);
        }
    }
}

// The scratch row an image keeps across bands: zero for every band (a
// slice of a narrow page's rows leaves no bytes behind in a wider page's),
// grown when a wider page needs more, kept as it was when growing fails
// (reported as short of memory), and freed with the image.
TEST(ReadRows, TheKeptScratchRowGrowsWithThePageAndGoesWithTheImage) {
    PageDesc narrow, wide;
    narrow.width = 8, narrow.length = 3;
    wide.width = 600, wide.length = 3;
    const std::vector<Bytes> narrowRows = numbered_rows(narrow), wideRows = numbered_rows(wide);
    TiffWriter w;
    add_page(w, narrow, encode_strips(narrow, narrowRows));
    add_page(w, wide, encode_strips(wide, wideRows));
    const uint32_t liveBefore = global_live_blocks();
    {
        PluginImage image(w.build());
        // Slices of the DIB row go through the scratch row.
        const Bytes first = image.read(3, 4, 2);
        for (uint32_t r = 0; r < 3; ++r)
            EXPECT_EQ(band_row(first, 3, 4, r, 4),
                      Bytes(narrowRows[r].begin() + 2, narrowRows[r].begin() + 6));
        const uint32_t narrowSize = image.record()->scratchSize;
        EXPECT_GE(narrowSize, scratch_row_bytes(&image.record()->dir));

        ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
        ASSERT_NE(image.build_header(), nullptr);
        set_error_id(0);
        global_fail_nth_alloc(1);
        image.read(3, 300, 200, nullptr, RC_NO_MEMORY);
        global_fail_nth_alloc(0);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
        EXPECT_EQ(image.record()->scratchSize, narrowSize);
        EXPECT_EQ(image.current_row(), 0u);

        const uint32_t calls = global_alloc_calls();
        const Bytes grown = image.read(3, 300, 200);
        EXPECT_EQ(global_alloc_calls() - calls, 1u);
        EXPECT_GE(image.record()->scratchSize, scratch_row_bytes(&image.record()->dir));
        for (uint32_t r = 0; r < 3; ++r)
            EXPECT_EQ(band_row(grown, 3, 300, r, 300),
                      Bytes(wideRows[r].begin() + 200, wideRows[r].begin() + 500));

        // Back on the narrow page, the wide page's bytes are gone from the
        // scratch row: the slice past the narrow row's end is zero.
        ASSERT_EQ(ORFXset_page(image.handle(), 0), RC_OK);
        ASSERT_NE(image.build_header(), nullptr);
        const Bytes again = image.read(3, 6, 4);
        for (uint32_t r = 0; r < 3; ++r) {
            Bytes expected(narrowRows[r].begin() + 4, narrowRows[r].end());
            expected.resize(6, 0);
            EXPECT_EQ(band_row(again, 3, 6, r, 6), expected) << "row " << r;
        }
        EXPECT_GT(global_live_blocks(), liveBefore);
    }
    EXPECT_EQ(global_live_blocks(), liveBefore);
}

// Progress: a grey page of 8 rows of 300 bytes, counted in bytes (total
// 2400) unless a case says otherwise.
class Progress : public testing::Test {
protected:
    static int32_t HOSTCALL record(uint32_t context, uint32_t percent, uint32_t userData) {
        calls.push_back({context, percent, userData, watched->done, watched->accumulated});
        return cancelAt != 0 && calls.size() >= cancelAt ? 0 : 1;
    }
    void SetUp() override {
        calls.clear();
        cancelAt = 0;
        progress = ProgressInfo{record, 1000, 2400, 0, 0, 77, 55};
        watched = &progress;
    }
    std::vector<uint32_t> percents() const {
        std::vector<uint32_t> out;
        for (const Call &call : calls) out.push_back(call.percent);
        return out;
    }
    struct Call {
        uint32_t context, percent, userData, done, accumulated;
    };
    static std::vector<Call> calls;
    static size_t cancelAt;
    static ProgressInfo *watched;
    ProgressInfo progress{};
    PageDesc page = [] {
        PageDesc s;
        s.width = 300, s.length = 8;
        return s;
    }();
};
std::vector<Progress::Call> Progress::calls;
size_t Progress::cancelAt = 0;
ProgressInfo *Progress::watched = nullptr;

// The procedure runs once more than threshold bytes have come since it last
// ran, and with the page's last row; done is then exactly what has been
// delivered, and the count of bytes starts again from 0.
TEST_F(Progress, DoneIsWhatHasBeenDeliveredAndReachesTotalWithTheLastRow) {
    PluginImage image(page_file(page, numbered_rows(page)));
    image.read(7, 300, 0, &progress);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].percent, 50u);
    EXPECT_EQ(calls[0].done, 1200u);
    EXPECT_EQ(calls[0].accumulated, 0u);
    EXPECT_EQ(calls[0].context, 55u);
    EXPECT_EQ(calls[0].userData, 77u);
    // Rows 5 to 7 are counted, the procedure not yet due.
    EXPECT_EQ(progress.done, 2100u);
    EXPECT_EQ(progress.accumulated, 900u);
    // Row 8 makes 1200 bytes since the last call, and ends the page.
    image.read(1, 300, 0, &progress);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].percent, 100u);
    EXPECT_EQ(progress.done, 2400u);
    EXPECT_EQ(progress.accumulated, 0u);
}

TEST_F(Progress, TheNaturalThresholdOfAPercentCountsEveryRowOnce) {
    // Rows larger than total / 100: the procedure runs after every row, and
    // each report is exactly the rows delivered, up to 100 with the last.
    PageDesc narrow;
    narrow.width = 30, narrow.length = 80;
    PluginImage image(page_file(narrow, numbered_rows(narrow)));
    const uint32_t total = 32 * 80;
    progress = ProgressInfo{record, total / 100, total, 0, 0, 0, 0};
    for (int band = 0; band < 8; ++band) image.read(10, 32, 0, &progress);
    ASSERT_EQ(calls.size(), 80u);
    for (uint32_t n = 1; n <= 80; ++n) {
        EXPECT_EQ(calls[n - 1].done, 32 * n) << "row " << n;
        EXPECT_EQ(calls[n - 1].percent, n * 100 / 80) << "row " << n;
    }
}

TEST_F(Progress, TotalCountsThePageInTheHostsUnits) {
    // Each row is worth an equal share of total, the shares adding up to
    // total exactly: bytes, rows, percent or the widest 32-bit figure, so
    // a page of more than 4 GiB is expressed in rows or any other unit.
    struct Case {
        const char *name;
        uint32_t total;
        std::vector<uint32_t> doneAfterEachRow;
    };
    const Case cases[] = {
        {"bytes", 2400, {300, 600, 900, 1200, 1500, 1800, 2100, 2400}},
        {"rows", 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"percent", 100, {12, 25, 37, 50, 62, 75, 87, 100}},
        {"3 for 8 rows", 3, {0, 0, 1, 1, 1, 2, 2, 3}},
        {"widest",
         0xFFFFFFFFu,
         {536870911, 1073741823, 1610612735, 2147483647, 2684354559, 3221225471, 3758096383, 0xFFFFFFFFu}},
        {"0", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        PluginImage image(page_file(page, numbered_rows(page)));
        progress = ProgressInfo{record, 0, c.total, 0, 0, 0, 0};
        // In bands of 3, 3 and 2 rows: each band goes on from the last.
        for (uint32_t rows : {3u, 3u, 2u}) image.read(rows, 300, 0, &progress);
        ASSERT_EQ(calls.size(), 8u);
        for (size_t r = 0; r < 8; ++r) {
            EXPECT_EQ(calls[r].done, c.doneAfterEachRow[r]) << "row " << r;
            const uint64_t percent = c.total != 0 ? uint64_t{c.doneAfterEachRow[r]} * 100 / c.total : 0;
            EXPECT_EQ(calls[r].percent, percent) << "row " << r;
        }
    }
}

TEST_F(Progress, EdgesOfTheCount) {
    struct Case {
        const char *name;
        bool callback;
        uint32_t threshold, total, done, accumulated, stride, firstRow, rows;
        std::vector<uint32_t> percents;
        uint32_t doneAfter, accumulatedAfter;
    };
    const Case cases[] = {
        {"exactly threshold", true, 1000, 2400, 0, 0, 500, 0, 2, {}, 600, 1000},
        {"done stops at total", true, 100, 2400, 2300, 0, 300, 0, 1, {100}, 2400, 0},
        // done x 100 would overflow 32 bits.
        {"large total", true, 100, 100000000, 37500000, 0, 300, 0, 1, {50}, 50000000, 0},
        {"no callback", false, 1000, 2400, 0, 0, 300, 0, 5, {}, 1500, 1500},
        // accumulated stops at the widest value instead of wrapping to 0.
        {"accumulated saturates", false, 0, 2400, 0, 0xFFFFFF00u, 300, 0, 1, {}, 300, 0xFFFFFFFFu},
        {"threshold 0", true, 0, 2400, 0, 0, 300, 0, 3, {12, 25, 37}, 900, 0},
        {"total 0", true, 100, 0, 0, 0, 300, 0, 2, {0, 0}, 0, 0},
        // Rows read from the middle count as what they are; the last row
        // of the page calls the procedure.
        {"from row 6", true, 1000, 2400, 0, 0, 300, 6, 2, {25}, 600, 0},
        // The host's rows are wider than the DIB row: bytes delivered count
        // for the threshold, the page's share for done.
        {"wide rows", true, 1000, 2400, 0, 0, 400, 0, 3, {37}, 900, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        PluginImage image(page_file(page, numbered_rows(page)));
        ASSERT_EQ(ORFXset_row(image.handle(), c.firstRow), RC_OK);
        progress =
            ProgressInfo{c.callback ? record : nullptr, c.threshold, c.total, c.done, c.accumulated, 0, 0};
        image.read(c.rows, c.stride, 0, &progress);
        EXPECT_EQ(percents(), c.percents);
        EXPECT_EQ(progress.done, c.doneAfter);
        EXPECT_EQ(progress.accumulated, c.accumulatedAfter);
    }
}

TEST_F(Progress, RowsReadAgainNeverTakeDonePastTotal) {
    PluginImage image(page_file(page, numbered_rows(page)));
    progress.threshold = 0;
    image.read(8, 300, 0, &progress);
    ASSERT_EQ(ORFXset_row(image.handle(), 4), RC_OK);
    image.read(4, 300, 0, &progress);
    EXPECT_EQ(progress.done, 2400u);
    EXPECT_EQ(calls.back().percent, 100u);
}

TEST_F(Progress, CancelKeepsTheRowsDelivered) {
    PluginImage image(page_file(page, numbered_rows(page)));
    const std::vector<Bytes> rows = numbered_rows(page);
    progress.threshold = 299;
    cancelAt = 2;
    set_error_id(IDS_BAD_PAGE);
    Bytes buffer = image.read(5, 300, 0, &progress, RC_CANCELLED);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(progress.done, 600u);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
    EXPECT_EQ(image.current_row(), 2u);
    EXPECT_EQ(band_row(buffer, 5, 300, 0, 300), rows[0]);
    EXPECT_EQ(band_row(buffer, 5, 300, 1, 300), rows[1]);
    EXPECT_EQ(band_row(buffer, 5, 300, 2, 300), Bytes(300, 0xCC));
}

TEST(ReadRows, FailingRowsStopTheBand) {
    {
        SCOPED_TRACE("short uncompressed read");
        PageDesc page;
        page.width = 16, page.length = 6;
        const std::vector<Bytes> rows = numbered_rows(page);
        PluginImage image(page_file(page, rows));
        image.host().short_read(4, 3);
        set_error_id(0);
        Bytes buffer = image.read(6, 16, 0, nullptr, RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_UNEXPECTED_EOF);
        EXPECT_EQ(image.current_row(), 3u);
        for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(band_row(buffer, 6, 16, r, 16), rows[r]);
    }
    {
        SCOPED_TRACE("damaged PackBits row");
        PageDesc page;
        page.width = 4, page.length = 3, page.compression = 32773;
        TiffWriter w;
        // Row 1 is a run of 6 bytes in a 4-byte row.
        add_page(w, page, {{0x03, 1, 2, 3, 4, 0xFB, 9, 0x03, 5, 6, 7, 8}});
        PluginImage image(w.build());
        set_error_id(IDS_BAD_PAGE);
        Bytes buffer = image.read(3, 4, 0, nullptr, RC_DECODE_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
        EXPECT_EQ(image.current_row(), 1u);
        EXPECT_EQ(band_row(buffer, 3, 4, 0, 4), (Bytes{1, 2, 3, 4}));
    }
}

TEST(ReadRows, StripsCutShortByTheEndOfTheFile) {
    // Eight rows whose only strip ends the file, in every compression. Whole,
    // every row comes out, the last load running past the strip into the
    // end of the file unnoticed. Cut within row 5's data, rows 0 to 4 come
    // out and row 5 fails as cut short.
    const uint32_t rows = 8, cutRow = 5;
    struct Case {
        const char *name;
        uint32_t compression, bitsPerSample, samplesPerPixel, width;
        std::vector<Bytes> strips;
        uint32_t cut;                // bytes of the last strip that stay
        uint32_t group3Options = 0;  // T4Options, written when not 0
    };
    std::vector<Case> cases;
    {
        // 8-bit grey, 4 pixels a row: raw, PackBits literals, LZW literals
        // (9 bits a code after a clear code; no end code).
        PageDesc page;
        page.width = 4, page.length = rows;
        Bytes raw, packed;
        for (const Bytes &row : numbered_rows(page)) {
            raw.insert(raw.end(), row.begin(), row.end());
            const Bytes p = packbits_literals(row);
            packed.insert(packed.end(), p.begin(), p.end());
        }
        cases.push_back({"uncompressed", 1, 8, 1, 4, {raw}, 4 * cutRow + 2});
        cases.push_back({"PackBits", 32773, 8, 1, 4, {packed}, 5 * cutRow + 3});
        cases.push_back({"LZW", 5, 8, 1, 4, {lzw_literals(raw, false)}, (9 + 36 * cutRow) / 8 + 2});
        cases.push_back(
            {"old-style LZW", 5, 8, 1, 4, {old_lzw_literals(raw, false)}, (9 + 36 * cutRow) / 8 + 2});
        // Planar RGB, 2 pixels a row: the blue plane's strip ends the file.
        PageDesc plane;
        plane.width = 2, plane.length = rows;
        std::vector<Bytes> planes(3);
        for (uint32_t p = 0; p < 3; ++p)
            for (const Bytes &row : numbered_rows(plane)) {
                for (uint8_t b : row) planes[p].push_back(static_cast<uint8_t>(b + 50 * p));
            }
        cases.push_back({"planar", 1, 8, 3, 2, planes, 2 * cutRow + 1});
    }
    {
        // Bilevel, 8 pixels a row of 4 white and 4 black.
        const std::string w4b4 = "1011 011";
        BitWriter mh, g3, g32d, g4;
        for (uint32_t r = 0; r < rows; ++r) {
            mh.bits(w4b4).align();                 // one byte a row
            g3.bits("0000 0000 0001").bits(w4b4);  // EOL first: 19 bits a row
            g4.bits("001").bits(w4b4);             // horizontal mode: 10 bits a row
            // A 1-D row of 20 bits (EOL, tag 1), then 2-D rows of 15 bits
            // (EOL, tag 0, two vertical steps of 0).
            if (r == 0)
                g32d.bits("0000 0000 0001 1").bits(w4b4);
            else
                g32d.bits("0000 0000 0001 0 1 1");
        }
        cases.push_back({"Modified Huffman", 2, 1, 1, 8, {mh.bytes()}, cutRow});
        cases.push_back({"Group 3", 3, 1, 1, 8, {g3.align().bytes()}, (19 * cutRow + 7) / 8});
        cases.push_back({"Group 4", 4, 1, 1, 8, {g4.align().bytes()}, (10 * cutRow + 7) / 8});
        cases.push_back(
            {"Group 3 2-D", 3, 1, 1, 8, {g32d.align().bytes()}, (20 + 15 * (cutRow - 1) + 7) / 8, 1});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        ifd.short_entry(256, c.width).short_entry(257, rows).short_entry(259, c.compression);
        ifd.entry(258, 3, std::vector<uint32_t>(c.samplesPerPixel, c.bitsPerSample));
        ifd.short_entry(262, c.samplesPerPixel == 3 ? 2 : c.bitsPerSample == 1 ? 0 : 1);
        ifd.short_entry(277, c.samplesPerPixel);
        if (c.samplesPerPixel == 3) ifd.short_entry(284, 2);
        if (c.group3Options != 0) ifd.long_entry(292, c.group3Options);
        ifd.strips(c.strips);
        const Bytes file = w.build();
        const Bytes &last = c.strips.back();
        ASSERT_TRUE(std::equal(last.begin(), last.end(), file.end() - static_cast<long>(last.size())))
            << "the strip ends the file";

        PluginImage whole(file);
        const uint32_t stride = whole.dib_stride();
        const Bytes all = whole.read(rows, stride);
        EXPECT_EQ(whole.current_row(), rows);

        PluginImage cut(Bytes(file.begin(), file.end() - static_cast<long>(last.size() - c.cut)));
        set_error_id(0);
        const Bytes band = cut.read(rows, stride, 0, nullptr, RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_UNEXPECTED_EOF);
        EXPECT_EQ(cut.current_row(), cutRow);
        for (uint32_t r = 0; r < cutRow; ++r)
            EXPECT_EQ(band_row(band, rows, stride, r, stride), band_row(all, rows, stride, r, stride))
                << "row " << r;
        if (c.compression != 1) {
            // Skipping to a row behind the cut meets it as well.
            set_error_id(0);
            EXPECT_EQ(ORFXset_row(cut.handle(), cutRow + 1), RC_READ_ERROR);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_UNEXPECTED_EOF);
        }
    }
}

// An LZW strip of literal codes at the widths the decoder reads them: a
// clear code before each run of `runs` literals (9 bits wide, 10 once a run
// has made 253 entries) and an end code after the last. Beside the bytes:
// the bit at which the code of each decoded byte ends, and where each clear
// code and the end code stand.
struct LzwControl {
    uint32_t start, width, bytesBefore;  // first bit, width, decoded bytes before it
};
struct LzwStrip {
    Bytes bytes;
    std::vector<uint32_t> byteEnds;
    std::vector<LzwControl> controls;
};

LzwStrip lzw_with_resets(const Bytes &data, const std::vector<uint32_t> &runs) {
    LzwStrip strip;
    BitWriter w;
    uint32_t bit = 0, width = 9, next = 258;
    auto put = [&](uint32_t code) {
        w.code(code, width);
        bit += width;
    };
    size_t i = 0;
    for (uint32_t run : runs) {
        strip.controls.push_back({bit, width, static_cast<uint32_t>(i)});
        put(256);
        width = 9, next = 258;
        for (uint32_t k = 0; k < run && i < data.size(); ++k, ++i) {
            put(data[i]);
            strip.byteEnds.push_back(bit);
            // Every code but the first after a clear makes an entry; the
            // width grows when the next entry would be the last of its width.
            if (k != 0 && ++next == (1u << width) - 1) ++width;
        }
    }
    strip.controls.push_back({bit, width, static_cast<uint32_t>(i)});
    put(257);
    strip.bytes = w.align().bytes();
    return strip;
}

TEST(ReadRows, LzwStripCutAtEveryByte) {
    // One strip with table resets ends the file; it is cut after every one
    // of its bytes. A row comes out exactly when the file delivered all the
    // bits of its codes; the first row that lacks any fails as cut short,
    // however the 1 bits behind the cut read: a clear code without its last
    // bit reads as the end code, which must not end the row. A whole last
    // row succeeds without the end code behind it.
    const uint32_t width = 5, rows = 100;
    PageDesc page;
    page.width = width, page.length = rows;
    Bytes raw;
    for (const Bytes &row : numbered_rows(page)) raw.insert(raw.end(), row.begin(), row.end());
    const LzwStrip strip = lzw_with_resets(raw, {1, 0, 37, 8, 13, 12, 12, 4, 20, 260, 1, 19, 113});
    ASSERT_EQ(strip.byteEnds.size(), raw.size());
    // The clear codes end at every bit position of a byte. A 9-bit and a
    // 10-bit one inside a row, the first and the end code have their last
    // bit first in a byte: the cut before it leaves all their bits but the
    // last.
    std::set<uint32_t> phases, atByteInRow;
    for (const LzwControl &control : strip.controls) {
        const uint32_t last = control.start + control.width - 1;
        phases.insert(last % 8);
        if (last % 8 == 0 && control.bytesBefore % width != 0) atByteInRow.insert(control.width);
    }
    EXPECT_EQ(phases.size(), 8u);
    EXPECT_EQ(atByteInRow, (std::set<uint32_t>{9, 10}));
    EXPECT_EQ(strip.controls.front().width - 1, 8u);
    EXPECT_EQ((strip.controls.back().start + strip.controls.back().width - 1) % 8, 0u);

    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    ifd.short_entry(256, width).short_entry(257, rows).short_entry(258, 8).short_entry(259, 5);
    ifd.short_entry(262, 1).short_entry(277, 1).strips({strip.bytes});
    const Bytes file = w.build();
    ASSERT_TRUE(std::equal(strip.bytes.begin(), strip.bytes.end(),
                           file.end() - static_cast<long>(strip.bytes.size())));

    PluginImage whole(file);
    const uint32_t stride = whole.dib_stride();
    const Bytes all = whole.read(rows, stride);
    ASSERT_EQ(whole.current_row(), rows);
    for (uint32_t r = 0; r < rows; ++r)
        ASSERT_EQ(band_row(all, rows, stride, r, width), numbered_rows(page)[r]);

    for (uint32_t kept = 0; kept <= strip.bytes.size(); ++kept) {
        SCOPED_TRACE("bytes kept " + std::to_string(kept));
        uint32_t whole_rows = 0;
        while (whole_rows < rows && strip.byteEnds[(whole_rows + 1) * width - 1] <= 8 * kept) ++whole_rows;
        PluginImage cut(Bytes(file.begin(), file.end() - static_cast<long>(strip.bytes.size() - kept)));
        set_error_id(0);
        const Bytes band = cut.read(rows, stride, 0, nullptr, whole_rows == rows ? RC_OK : RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), whole_rows == rows ? 0u : (uint32_t)IDS_UNEXPECTED_EOF);
        EXPECT_EQ(cut.current_row(), whole_rows);
        for (uint32_t r = 0; r < whole_rows; ++r)
            EXPECT_EQ(band_row(band, rows, stride, r, width), band_row(all, rows, stride, r, width))
                << "row " << r;
        if (whole_rows + 1 < rows) {
            // Skipping to a row behind the cut meets it as well.
            set_error_id(0);
            EXPECT_EQ(ORFXset_row(cut.handle(), whole_rows + 1), RC_READ_ERROR);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_UNEXPECTED_EOF);
        }
    }
}

TEST(ReadRows, ScratchRowFailures) {
    PageDesc page;
    page.width = 12, page.length = 20, page.rowsPerStrip = 10, page.compression = 32773;
    PluginImage image(page_file(page, numbered_rows(page)));
    set_error_id(0);
    global_fail_nth_alloc(1);
    Bytes buffer = image.read(2, 12, 0, nullptr, RC_NO_MEMORY);
    global_fail_nth_alloc(0);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xCC));
    EXPECT_EQ(image.current_row(), 0u);

    set_error_id(0);
    global_fail_nth_alloc(1);
    EXPECT_EQ(ORFXset_row(image.handle(), 15), RC_NO_MEMORY);
    global_fail_nth_alloc(0);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(image.current_row(), 0u);
}

TEST(SetRow, FailingSkippedRowKeepsCurrentRow) {
    PageDesc page;
    page.width = 4, page.length = 3, page.compression = 32773;
    TiffWriter w;
    add_page(w, page, {{0x03, 1, 2, 3, 4, 0xFB, 9, 0x03, 5, 6, 7, 8}});
    PluginImage image(w.build());
    EXPECT_EQ(ORFXset_row(image.handle(), 2), RC_DECODE_ERROR);
    EXPECT_EQ(image.current_row(), 0u);
}

TEST(ReadRows, BadHandle) {
    Bytes buffer(16);
    set_error_id(0);
    EXPECT_EQ(ORFXread_rows(0, buffer.data(), 1, 16, 0, nullptr), RC_BAD_HANDLE);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HANDLE);
    set_error_id(0);
    EXPECT_EQ(ORFXset_row(0, 0), RC_BAD_HANDLE);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HANDLE);
}

TEST(ReadRows, RequestsPastTheScratchRowReadNothingOutsideIt) {
    // Width 8 bilevel: one byte per row, a 4-byte scratch row.
    PageDesc page;
    page.width = 8, page.length = 1, page.bitsPerSample = 1;
    PluginImage image(page_file(page, {{0x5A}}));
    ASSERT_EQ(scratch_row_bytes(&image.record()->dir), 4u);
    struct Case {
        uint32_t stride, firstByte;
        Bytes row;
    };
    const Case cases[] = {
        {3, 0, {0x5A, 0x00, 0x00}},
        {3, 2, {0x00, 0x00, 0xCC}},  // only the scratch row's last two bytes
        {2, 100, {0xCC, 0xCC}},      // nothing inside the scratch row
        {2, 0xFFFFFFFF, {0xCC, 0xCC}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stride << " from " << c.firstByte);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        Bytes buffer = image.read(1, c.stride, c.firstByte);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.stride), c.row);
    }
}

TEST(ReadRows, StaleDibStrideNeverOverrunsTheHostRow) {
    // Page 0 is 4 pixels wide, page 1 64: until the DIB header is built again
    // dibStride is 4, and a 4-byte host row must not receive a 64-byte row.
    TiffWriter w;
    PageDesc narrow, wide;
    narrow.width = 4;
    wide.width = 64;
    add_page(w, narrow, encode_strips(narrow, numbered_rows(narrow)));
    add_page(w, wide, encode_strips(wide, numbered_rows(wide)));
    PluginImage image(w.build());
    ASSERT_EQ(ORFXset_page(image.handle(), 1), RC_OK);
    const Bytes row0 = numbered_rows(wide)[0];
    for (uint32_t stride : {4u, 8u}) {
        SCOPED_TRACE(stride);
        ASSERT_EQ(ORFXset_row(image.handle(), 0), RC_OK);
        Bytes buffer = image.read(1, stride);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + stride), Bytes(row0.begin(), row0.begin() + stride));
        EXPECT_EQ(Bytes(buffer.begin() + stride, buffer.end()), Bytes(16, 0xCC));
    }
}

TEST(ReadRows, CcittRowsLongerThanBytesPerRowStayInTheScratchRow) {
    // BitsPerSample 0 makes bytesPerRow 0, but a CCITT row of 40 pixels is
    // still 5 bytes: the scratch row would hold them all. A page of 0 bits
    // per pixel has no DIB form, though, and its rows are refused.
    BitWriter bits;
    bits.bits("00101001");  // one white run of 40
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, 40)
        .short_entry(257, 1)
        .short_entry(258, 0)
        .short_entry(259, 2)
        .short_entry(262, 0)
        .strips({bits.align().bytes()});
    PluginImage image(w.build());
    ASSERT_EQ(image.record()->dir.bytesPerRow, 0u);
    ASSERT_EQ(scratch_row_bytes(&image.record()->dir), 8u);
    Bytes buffer = image.read(1, 6, 0, nullptr, RC_UNSUPPORTED);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 7), Bytes(7, 0xCC));
}

TEST(ReadRows, FailedPageChangeLeavesNoUsableDecoder) {
    PageDesc page;
    page.width = 8, page.length = 2;
    TiffWriter w;
    add_page(w, page, encode_strips(page, numbered_rows(page)));
    add_page(w, page, encode_strips(page, numbered_rows(page)));
    PluginImage image(w.build());
    // The page change's one allocation is its LZW decoder.
    global_fail_nth_alloc(1);
    EXPECT_EQ(ORFXset_page(image.handle(), 1), RC_NO_MEMORY);
    global_fail_nth_alloc(0);
    set_error_id(0);
    EXPECT_EQ(ORFXset_row(image.handle(), 0), RC_NO_MEMORY);
    image.read(1, 8, 0, nullptr, RC_NO_MEMORY);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
}

}  // namespace
