// test_decode_row.cpp - one row of each compression with its fix-ups:
// photometric inversion, red-blue exchange, the LZW predictor, planar
// assembly, the CCITT byte alignment and photometric interpretation.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/lzw.h"
#include "decode/decode.h"
#include "platform/platform.h"
#include "tests/codec_image.h"
#include "tests/row_fixtures.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Describes a chunky page of `width` pixels in the image's directory.
void set_page(CodecImage &ci, uint32_t compression, uint32_t width, uint32_t bitsPerSample,
              uint32_t samplesPerPixel, uint32_t photometric) {
    TiffDirectory &dir = ci.dir();
    dir.compression = compression;
    dir.width = width;
    dir.length = 1;
    dir.bitsPerSample = bitsPerSample;
    dir.samplesPerPixel = samplesPerPixel;
    dir.photometric = photometric;
    dir.bytesPerRow = (width * bitsPerSample * samplesPerPixel + 7) / 8;
    dir.stripCount = 1;
    dir.predictor = 1;
}

// A row buffer of row_buffer_bytes for the page, filled with `fill`.
Bytes row_for(CodecImage &ci, uint8_t fill) {
    return Bytes(row_buffer_bytes(&ci.dir()), fill);
}

Bytes head(const Bytes &row, size_t n) {
    return Bytes(row.begin(), row.begin() + static_cast<long>(n));
}

TEST(DecodeRow, RejectedCompressionLeavesTheRowAlone) {
    CodecImage ci(Bytes(16, 0x11));
    set_page(ci, 6, 16, 8, 1, 1);
    Bytes row = row_for(ci, 0xAB);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
    EXPECT_EQ(row, Bytes(row.size(), 0xAB));
    EXPECT_TRUE(ci.reads().empty());
}

struct UncompressedCase {
    const char *name;
    uint32_t width, bitsPerSample, samplesPerPixel, photometric;
    Bytes file;
    Bytes expected;  // the whole row buffer afterwards, padding included
};

TEST(DecodeRow, UncompressedFixUps) {
    const UncompressedCase cases[] = {
        // WhiteIsZero is complemented in whole 32-bit units: the two bytes
        // behind the row as well.
        {"bilevel WhiteIsZero", 10, 1, 1, 0, {0x0F, 0xC0}, {0xF0, 0x3F, 0xAA, 0x55}},
        {"grey BlackIsZero", 3, 8, 1, 1, {7, 8, 9}, {7, 8, 9, 0xAA}},
        {"palette", 4, 8, 1, 3, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"RGB", 2, 8, 3, 2, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4, 0x55, 0xAA}},
        // 48-bit pixels are left in file order.
        {"RGB 16-bit", 1, 16, 3, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 0x55, 0xAA}},
    };
    for (const UncompressedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.file;
        file.push_back(0x77);
        CodecImage ci(file);
        set_page(ci, 1, c.width, c.bitsPerSample, c.samplesPerPixel, c.photometric);
        Bytes row = row_for(ci, 0);
        for (size_t i = c.file.size(); i < row.size(); ++i) row[i] = (i % 2 == 0) ? 0x55 : 0xAA;
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
        EXPECT_EQ(row, c.expected);
        // Read straight from the file position, without the input buffer.
        EXPECT_EQ(ci.reads(), std::vector<uint32_t>{(uint32_t)c.file.size()});
        EXPECT_EQ(ci.host().position(ci.image()->file), c.file.size());
    }
}

TEST(DecodeRow, ShortUncompressedReadFailsWithoutFixUp) {
    for (bool error : {false, true}) {
        SCOPED_TRACE(error ? "read error" : "short read");
        CodecImage ci(Bytes{0x0F, 0xC0, 0x00, 0x00});
        set_page(ci, 1, 32, 1, 1, 0);
        if (error) {
            ci.host().fail_read(1);
        } else {
            ci.host().short_read(1, 1);
        }
        set_error_id(0);
        Bytes row = row_for(ci, 0x33);
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_READ_ERROR);
        // A short count is the end of the file.
        EXPECT_EQ(get_error_id(), (uint32_t)(error ? IDS_READ_ERROR : IDS_UNEXPECTED_EOF));
        // Not inverted: what the read delivered, the rest untouched.
        EXPECT_EQ(row, (error ? Bytes{0x33, 0x33, 0x33, 0x33} : Bytes{0x0F, 0x33, 0x33, 0x33}));
    }
}

// A planar RGB page of `width` with the three planes' strips at `offsets`.
void set_planar(CodecImage &ci, uint32_t width, uint32_t rowsPerStrip, uint32_t stripCount,
                const std::vector<uint32_t> &offsets) {
    set_page(ci, 1, width, 8, 3, 2);
    ci.dir().planarConfig = 2;
    ci.dir().rowsPerStrip = rowsPerStrip;
    ci.dir().stripCount = stripCount;
    ci.set_strip_offsets(offsets);
}

TEST(DecodeRow, PlanarRowIsInterleavedAsBgrAndKeepsThePosition) {
    Bytes file(400, 0);
    file[100] = 10, file[101] = 20;
    file[200] = 30, file[201] = 40;
    file[300] = 50, file[301] = 60;
    CodecImage ci(file);
    set_planar(ci, 2, 0xFFFFFFFF, 1, {100, 200, 300});
    ci.image()->io->seek(ci.image()->file, 7, 0);
    Bytes row = row_for(ci, 0xEE);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
    EXPECT_EQ(head(row, 6), (Bytes{50, 30, 10, 60, 40, 20}));
    EXPECT_EQ(row[6], 0xEE);  // neither inverted nor swapped beyond the row
    EXPECT_EQ(ci.host().position(ci.image()->file), 7u);
}

TEST(DecodeRow, PlanarRowIsReadFromItsStripInEachPlane) {
    // 4 strips of 16 rows per plane; row 37 is row 5 of strip 2, so its
    // plane rows start 5 x width bytes into strips 2, 6 and 10.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 12; ++i) offsets.push_back(1000 * (i + 1));
    Bytes file(13000, 0);
    const uint32_t width = 3;
    const uint32_t planeStarts[3] = {3000 + 5 * width, 7000 + 5 * width, 11000 + 5 * width};
    for (uint32_t p = 0; p < 3; ++p)
        for (uint32_t j = 0; j < width; ++j)
            file[planeStarts[p] + j] = static_cast<uint8_t>(10 * (p + 1) + j);
    CodecImage ci(file);
    set_planar(ci, width, 16, 4, offsets);
    ci.image()->currentRow = 37;
    ci.image()->io->seek(ci.image()->file, 123, 0);
    ci.host().clear_log();
    Bytes row = row_for(ci, 0);
    ASSERT_EQ(decode_row(ci.image(), row.data()), RC_OK);
    EXPECT_EQ(head(row, 9), (Bytes{30, 20, 10, 31, 21, 11, 32, 22, 12}));

    std::vector<uint32_t> absoluteSeeks;
    for (const MemoryHostCall &call : ci.host().log())
        if (call.op == MemoryHostCall::Seek && call.arg2 == 0) absoluteSeeks.push_back(call.arg1);
    EXPECT_EQ(absoluteSeeks, (std::vector<uint32_t>{planeStarts[0], planeStarts[1], planeStarts[2], 123}));
}

TEST(DecodeRow, PlanarPageOfOneSampleReadsLikeAChunkyPage) {
    CodecImage ci(Bytes{1, 2, 3, 4, 5, 6});
    set_page(ci, 1, 3, 8, 1, 1);
    ci.dir().planarConfig = 2;
    Bytes row = row_for(ci, 0);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
    EXPECT_EQ(head(row, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(ci.host().position(ci.image()->file), 3u);
}

TEST(DecodeRow, PlanarScratchFailureLeavesTheRow) {
    CodecImage ci(Bytes(400, 9));
    set_planar(ci, 2, 0xFFFFFFFF, 1, {100, 200, 300});
    Bytes row = row_for(ci, 0xEE);
    set_error_id(0);
    global_fail_nth_alloc(1);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_NO_MEMORY);
    global_fail_nth_alloc(0);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(row, Bytes(row.size(), 0xEE));
}

struct LzwCase {
    const char *name;
    uint32_t width, samplesPerPixel, photometric, predictor;
    Bytes decoded;   // what the LZW data hold
    Bytes expected;  // the row after the fix-ups
};

TEST(DecodeRow, LzwPredictorThenPhotometricFixUps) {
    const LzwCase cases[] = {
        {"grey BlackIsZero", 4, 1, 1, 2, {10, 1, 1, 1}, {10, 11, 12, 13}},
        {"RGB summed then swapped", 2, 3, 2, 2, {10, 20, 30, 1, 2, 3}, {30, 20, 10, 33, 22, 11}},
        {"grey WhiteIsZero summed then inverted", 2, 1, 0, 2, {10, 1}, {245, 244}},
        {"sums wrap modulo 256", 3, 1, 1, 2, {200, 100, 100}, {200, 44, 144}},
        {"no predictor", 2, 3, 2, 1, {10, 20, 30, 1, 2, 3}, {30, 20, 10, 3, 2, 1}},
    };
    for (const LzwCase &c : cases) {
        SCOPED_TRACE(c.name);
        CodecImage ci(lzw_literals(c.decoded));
        set_page(ci, 5, c.width, 8, c.samplesPerPixel, c.photometric);
        ci.dir().predictor = c.predictor;
        ci.image()->lzw = lzw_create(ci.dir().bytesPerRow);
        ASSERT_NE(ci.image()->lzw, nullptr);
        Bytes row = row_for(ci, 0);
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
        EXPECT_EQ(head(row, c.expected.size()), c.expected);
        lzw_free(ci.image()->lzw);
    }
}

TEST(DecodeRow, LzwFixUpsApplyToADamagedRow) {
    // Clear, 10, then a code far beyond the table: the row keeps 10 and is
    // still inverted.
    BitWriter w;
    w.code(256, 9).code(10, 9).code(400, 9).code(257, 9);
    CodecImage ci(w.align().bytes());
    set_page(ci, 5, 2, 8, 1, 0);
    ci.image()->lzw = lzw_create(ci.dir().bytesPerRow);
    Bytes row = row_for(ci, 0);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_DECODE_ERROR);
    EXPECT_EQ(head(row, 2), (Bytes{245, 0xFF}));
    lzw_free(ci.image()->lzw);
}

TEST(DecodeRow, LzwWithoutDecoderIsOutOfMemory) {
    CodecImage ci(lzw_literals({1, 2}));
    set_page(ci, 5, 2, 8, 1, 1);
    ci.image()->lzw = nullptr;
    set_error_id(0);
    Bytes row = row_for(ci, 0x44);
    EXPECT_EQ(decode_row(ci.image(), row.data()), RC_NO_MEMORY);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(row, Bytes(row.size(), 0x44));
}

TEST(DecodeRow, PackBitsIsSwappedButNotInvertedAgain) {
    {
        SCOPED_TRACE("RGB");
        CodecImage ci(Bytes{0x02, 1, 2, 3});
        set_page(ci, 32773, 1, 8, 3, 2);
        Bytes row = row_for(ci, 0);
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
        EXPECT_EQ(head(row, 3), (Bytes{3, 2, 1}));
    }
    {
        SCOPED_TRACE("WhiteIsZero");
        CodecImage ci(Bytes{0x00, 0x10, 0x00, 0x20});
        set_page(ci, 32773, 16, 1, 1, 0);
        Bytes row = row_for(ci, 0);
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
        EXPECT_EQ(head(row, 2), (Bytes{0xEF, 0xDF}));
    }
}

// Width 8: two white pixels then six black ones, "0111" then "0010".
constexpr uint8_t kWhiteTwoBlackSix = 0x72;

TEST(DecodeRow, ModifiedHuffmanRowsStartOnAByteBoundary) {
    struct Case {
        int32_t bitCount;
        uint32_t bitBuffer;
        int32_t bitCountAfter;
    };
    // 13 bits: five leftover bits of the previous byte ("11001", which would
    // begin a white run of 5), then the row's byte; the row then refills to
    // 24 bits and uses 8. 16 bits: two whole bytes, nothing dropped, one
    // refill before the black code.
    const Case cases[] = {
        {13, (0x19u << 27) | (uint32_t(kWhiteTwoBlackSix) << 19), 16},
        {16, (uint32_t(kWhiteTwoBlackSix) << 24) | (0x98u << 16), 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bitCount);
        CodecImage ci(Bytes(8, 0x98));
        set_page(ci, 2, 8, 1, 1, 1);
        ci.image()->bitCount = c.bitCount;
        ci.image()->bitBuffer = c.bitBuffer;
        Bytes row = row_for(ci, 0);
        EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
        // BlackIsZero: the samples as stored, the white run 0.
        EXPECT_EQ(row[0], 0x3F);
        EXPECT_EQ(ci.image()->bitCount, c.bitCountAfter);
    }
}

TEST(DecodeRow, CcittRowsAreReadThroughThePhotometric) {
    for (uint32_t compression : {2u, 3u}) {
        for (uint32_t photometric : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << "compression " << compression << " photometric " << photometric);
            CodecImage ci(Bytes{kWhiteTwoBlackSix, 0, 0, 0});
            set_page(ci, compression, 8, 1, 1, photometric);
            Bytes row = row_for(ci, 0);
            EXPECT_EQ(decode_row(ci.image(), row.data()), RC_OK);
            EXPECT_EQ(ci.dir().photometric, photometric);
            // WhiteIsZero rows come out complemented, black 0; every other
            // page has the samples as stored, the white run 0.
            EXPECT_EQ(row[0], photometric == 0 ? 0xC0 : 0x3F);
        }
    }
}

TEST(DecodeRow, RowBufferBytesCoversEveryDecoder) {
    struct Case {
        uint32_t compression, width, bytesPerRow, expected;
    };
    const Case cases[] = {
        {1, 10, 2, 4},
        {1, 32, 4, 4},
        {5, 3, 9, 12},
        {32773, 1, 1, 4},
        {1, 0, 0, 0},
        // A CCITT row is (width + 7) / 8 bytes whatever bytesPerRow says.
        {2, 33, 5, 8},
        {3, 33, 0, 8},
        {4, 100, 1, 16},
        {4, 8, 24, 24},
    };
    for (const Case &c : cases) {
        TiffDirectory dir{};
        dir.compression = c.compression;
        dir.width = c.width;
        dir.bytesPerRow = c.bytesPerRow;
        EXPECT_EQ(row_buffer_bytes(&dir), c.expected) << c.compression << " " << c.width;
    }
}

}  // namespace
