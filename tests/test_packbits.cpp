// PackBits rows: packets, no-op headers, overruns, the WhiteIsZero
// inversion, rows that share a buffer load and the refill rule, also for rows
// longer than the buffer can hold at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/packbits.h"
#include "tests/codec_image.h"
#include "tests/codec_streams.h"

using namespace codec_streams;

namespace {

// Decodes `rows.size()` rows of the rows' length from `file` and expects
// each to come out as written.
void expect_rows(const Bytes &file, const std::vector<Bytes> &rows, const testing::Message &what) {
    CodecImage img(file);
    for (size_t r = 0; r < rows.size(); r++) {
        Bytes out(rows[r].size());
        ASSERT_EQ(decode_packbits(img.image(), out.data(), (uint32_t)out.size()), RC_OK)
            << what << " row " << r;
        ASSERT_EQ(out, rows[r]) << what << " row " << r;
    }
}

}  // namespace

TEST(PackBits, SingleRows) {
    struct Case {
        const char *what;
        uint32_t count, photometric;
        Bytes input, row;
        int32_t rc;
        uint32_t consumed;
    } cases[] = {
        {"literal", 4, 1, {0x03, 1, 2, 3, 4}, {1, 2, 3, 4}, RC_OK, 5},
        {"run", 4, 1, {0xFD, 0xAA}, {0xAA, 0xAA, 0xAA, 0xAA}, RC_OK, 2},
        {"0x80 is a no-op", 4, 1, {0x80, 0xFD, 0x55}, Bytes(4, 0x55), RC_OK, 3},
        {"no-ops between packets", 3, 1, {0x00, 1, 0x80, 0x80, 0xFF, 2}, {1, 2, 2}, RC_OK, 6},
        {"a no-op is not a run value", 2, 1, {0xFF, 0x80, 0x80, 0x00, 7}, {0x80, 0x80}, RC_OK, 2},
        {"no more no-ops than row bytes", 2, 1, {0x80, 0x80, 0x80, 0x01, 1, 2}, {}, RC_DECODE_ERROR, 3},
        {"run past the row", 4, 1, {0xFB, 0x00}, {0, 0, 0, 0}, RC_DECODE_ERROR, 2},
        {"literal past the row", 2, 1, {0x03, 9, 8, 7, 6}, {9, 8}, RC_DECODE_ERROR, 5},
        {"literal then run past the row", 3, 1, {0x01, 5, 6, 0xFE, 7}, {5, 6, 7}, RC_DECODE_ERROR, 5},
        {"WhiteIsZero inverts", 2, 0, {0x00, 0x10, 0x00, 0x20}, {0xEF, 0xDF}, RC_OK, 4},
        {"WhiteIsZero inverts runs", 3, 0, {0xFE, 0x0F}, {0xF0, 0xF0, 0xF0}, RC_OK, 2},
        {"palette does not invert", 2, 3, {0x01, 0x10, 0x20}, {0x10, 0x20}, RC_OK, 3},
    };
    for (const Case &c : cases) {
        CodecImage img(c.input);
        img.dir().photometric = c.photometric;
        Bytes row(c.count + 8, 0xEE);
        EXPECT_EQ(decode_packbits(img.image(), row.data(), c.count), c.rc) << c.what;
        Bytes expected = c.row;
        expected.resize(c.count + 8, 0xEE);  // nothing written past count
        EXPECT_EQ(row, expected) << c.what;
        EXPECT_EQ(img.image()->inPos, c.consumed) << c.what;
    }
}

TEST(PackBits, RowsFollowOneAnotherInTheBuffer) {
    CodecImage img({0x01, 0x11, 0x22, 0xFF, 0x33});
    Bytes row(2);
    ASSERT_EQ(decode_packbits(img.image(), row.data(), 2), RC_OK);
    EXPECT_EQ(row, (Bytes{0x11, 0x22}));
    ASSERT_EQ(decode_packbits(img.image(), row.data(), 2), RC_OK);
    EXPECT_EQ(row, (Bytes{0x33, 0x33}));
    EXPECT_EQ(img.image()->inPos, 5u);
    EXPECT_EQ(img.reads(), std::vector<uint32_t>{4096}) << "both rows from one load";
}

TEST(PackBits, RefillsWhenTwiceTheRowIsNotUnread) {
    // count 1000: 2001 unread bytes are enough, 2000 are moved to the front
    // and the 2096 bytes behind them read from the file.
    for (uint32_t unread : {2001u, 2000u}) {
        Bytes file(4096);
        for (uint32_t i = 0; i < 4096; i++) file[i] = (uint8_t)(i % 251);
        CodecImage img(file);
        img.seek(0);
        img.host().clear_log();
        const uint32_t start = 4096 - unread;
        // The unread part holds the row: 1000 bytes of literal packets.
        for (uint32_t i = 0; i < start; i++) img.buf()[i] = 0x99;
        for (uint32_t i = 0; i < 1000; i++) {
            img.buf()[start + 2 * i] = 0x00;
            img.buf()[start + 2 * i + 1] = (uint8_t)i;
        }
        img.image()->inPos = start;
        Bytes row(1000);
        ASSERT_EQ(decode_packbits(img.image(), row.data(), 1000), RC_OK) << unread;
        for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(row[i], (uint8_t)i) << unread;
        if (unread == 2001) {
            EXPECT_TRUE(img.reads().empty());
            EXPECT_EQ(img.image()->inPos, start + 2000);
        } else {
            EXPECT_EQ(img.reads(), std::vector<uint32_t>{2096});
            EXPECT_EQ(img.image()->inPos, 2000u);
            EXPECT_EQ(img.buf()[2000], file[0]) << "the load follows the moved bytes";
            EXPECT_EQ(img.buf()[4095], file[2095]);
        }
    }
}

TEST(PackBits, RowsLongerThanTheBufferHoldsDecodeWhole) {
    // Rows of 3000 and 9000 bytes (a 3000-pixel RGB row) in a 4096-byte
    // buffer: the worst case coding (one-byte literals) takes 18000 bytes a
    // row. Random packet mixes put packet boundaries at every place relative
    // to the end of a load.
    std::mt19937 rng(7);
    for (uint32_t count : {3000u, 9000u}) {
        for (int style = 0; style < 3; style++) {
            std::vector<Bytes> rows;
            Bytes file;
            for (int r = 0; r < 5; r++) {
                Bytes row(count);
                for (uint32_t i = 0; i < count; i++) {
                    if (style == 1)
                        row[i] = (uint8_t)rng();
                    else if (style == 2)
                        row[i] = (i / 37) % 3 == 0 ? (uint8_t)(i / 37) : (uint8_t)rng();
                }
                Bytes coded;
                if (style == 0) {
                    for (uint8_t b : row) coded.insert(coded.end(), {0x00, b});  // 2 x count
                } else {
                    coded = pack(row);
                }
                file.insert(file.end(), coded.begin(), coded.end());
                rows.push_back(row);
            }
            expect_rows(file, rows, testing::Message() << count << " style " << style);
        }
    }
}

TEST(PackBits, GarbageInputEndsEveryRowInBounds) {
    // Literal headers of 127 over and over: each row overruns after one
    // packet. No-op headers only: each row gives up after 10 of them. Rows
    // past the end of the file decode the 1 bits that stand in for the
    // missing bytes, and are seen to have run past the end.
    for (uint8_t fill : {0x7F, 0x80}) {
        Bytes file(6000, fill);
        CodecImage img(file);
        Bytes row(16, 0);
        for (int r = 0; r < 200; r++) {
            const int32_t rc = decode_packbits(img.image(), row.data(), 10);
            EXPECT_TRUE(rc == RC_DECODE_ERROR || input_past_end(img.image(), 0)) << (int)fill << " row " << r;
            EXPECT_LE(img.image()->inPos, img.image()->inSize);
        }
        EXPECT_EQ(row[10], 0) << "nothing written past count";
    }
}

// Rows of random packet mixes with no-op headers before every packet, every
// third or every seventh: the no-ops meet the fast path (long rows) and the
// packet-by-packet path (short rows, and rows wider than the buffer), and
// no-ops after a row's last packet open the next row.
TEST(PackBits, NoOpHeadersAnywhereInARow) {
    std::mt19937 rng(11);
    for (uint32_t count : {5u, 300u, 6000u}) {
        for (unsigned every : {1u, 3u, 7u}) {
            std::vector<Bytes> rows;
            Bytes file;
            for (int r = 0; r < 6; r++) {
                Bytes row(count);
                for (uint32_t i = 0; i < count; i++)
                    row[i] = (i / 29) % 2 == 0 ? (uint8_t)(i / 29) : (uint8_t)rng();
                const Bytes coded = pack(row, every);
                file.insert(file.end(), coded.begin(), coded.end());
                rows.push_back(row);
            }
            expect_rows(file, rows, testing::Message() << count << " every " << every);
        }
    }
}

TEST(PackBits, InPosPastTheBufferCountsAsEmpty) {
    CodecImage img({0xFE, 0x42});
    img.image()->inPos = 0xFFFFFFF0u;
    Bytes row(3);
    EXPECT_EQ(decode_packbits(img.image(), row.data(), 3), RC_OK);
    EXPECT_EQ(row, (Bytes{0x42, 0x42, 0x42}));
    EXPECT_EQ(img.reads(), std::vector<uint32_t>{4096});
}
