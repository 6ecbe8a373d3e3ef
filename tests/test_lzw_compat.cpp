// Old-style LZW strips at the codec: how a strip is recognised, strings
// carried from row to row, and damaged streams, which fail within bounds.
// Whole pages of old-style strips are checked against libtiff in the
// differential corpus, and through row delivery in the row tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/lzw_compat.h"
#include "resources/limits.h"
#include "tests/codec_image.h"
#include "tests/row_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t A = 65, B = 66;

// A stream of 9-bit codes, lowest bit first, then `tail`.
Bytes codes(std::initializer_list<uint32_t> list, const Bytes &tail = {}) {
    LsbCodeWriter w;
    for (uint32_t c : list) w.code(c, 9);
    Bytes out = w.bytes();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A decoder at the start of a strip over `stream`.
struct OldLzw {
    explicit OldLzw(const Bytes &stream, uint32_t rowBytes) : img(stream), d(lzw_create(rowBytes, false)) {
        EXPECT_NE(d, nullptr);
        lzw_reset(d);
    }
    ~OldLzw() { lzw_free(d); }
    Bytes row(int32_t expectedRc = RC_OK) {
        Bytes out(d->rowBytes, 0xEE);
        EXPECT_EQ(lzw_compat_decode_row(img.image(), out.data(), d), expectedRc);
        return out;
    }
    CodecImage img;
    LzwDecoder *d;
};

// The first code of every strip is the clear code: 0x80 first in the usual
// form, 0x00 and then a byte whose lowest bit is set in the old one (its
// other bits are the next code's).
TEST(LzwCompat, StripsAreRecognisedByTheirClearCode) {
    const struct {
        Bytes start;
        bool old;
    } cases[] = {
        {{0x00, 0x01}, true},  {{0x00, 0x83}, true},  {{0x80, 0x00}, false},
        {{0x80, 0x41}, false}, {{0x00, 0x00}, false}, {{0x01, 0x01}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.start));
        Bytes file = c.start;
        file.resize(16, 0);
        CodecImage img(file);
        EXPECT_EQ(lzw_old_style_strip(img.image()), c.old);
        EXPECT_EQ(img.image()->inPos, 0u) << "nothing consumed";
    }
    // The usual encoder's first byte, for a strip it wrote.
    EXPECT_FALSE(lzw_old_style_strip(CodecImage(lzw_literals({A, B})).image()));
    EXPECT_TRUE(lzw_old_style_strip(CodecImage(old_lzw_literals({A, B})).image()));
}

// A string that the row cannot take whole carries into the next row; the
// end code ends a row early and leaves the rest of it as it was.
TEST(LzwCompat, StringsCarryAcrossRowsAndTheEndCodeEndsARow) {
    // A, B, AB (258), BA (259): "ABABBA".
    OldLzw lzw(codes({256, A, B, 258, 259, 257}), 4);
    EXPECT_EQ(lzw.row(), (Bytes{A, B, A, B}));
    EXPECT_EQ(lzw.row(), (Bytes{B, A, 0xEE, 0xEE}));
    EXPECT_EQ(lzw.d->code, lzw.d->endCode);

    // The code just past the table: the last string and its first byte.
    OldLzw repeat(codes({256, A, 258, 259, 257}), 3);
    EXPECT_EQ(repeat.row(), (Bytes{A, A, A}));
    EXPECT_EQ(repeat.row(), (Bytes{A, A, A}));
}

// Damaged streams fail the row: codes beyond the table (which a clear code
// empties), and more clear codes in a row than LZW_CLEAR_RUN. Each stream
// goes on to an end code, so that only the damage can fail it.
TEST(LzwCompat, DamagedStreamsFail) {
    // More clear codes in a row than a row takes, then a row's data.
    LsbCodeWriter clears;
    for (uint32_t k = 0; k < LZW_CLEAR_RUN + 10; ++k) clears.code(256, 9);
    clears.code(A, 9).code(257, 9);
    const struct {
        const char *name;
        Bytes stream;
    } cases[] = {
        {"a code past the table", codes({256, A, 259, 257})},
        {"a first code after the clear that is not a literal", codes({256, 258, 257})},
        {"an entry of the table before the last clear", codes({256, A, B, 256, A, 259, 257})},
        {"a run of clear codes", clears.bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OldLzw lzw(c.stream, 64);
        lzw.row(RC_DECODE_ERROR);
    }
}

// A file that ends one bit into a literal 1 gives 257, the end code, from
// the 1 bits behind its end: the row fails as cut short, not as ended.
TEST(LzwCompat, AnEndCodeMadeByTheEndOfTheFileIsACutShortStream) {
    // Code 8 (a literal 1) starts at bit 72: its ninth bit is the first of
    // byte 10, which the file lacks.
    Bytes stream = codes({256, A, B, A, B, A, B, A, 1});
    ASSERT_EQ(stream.size(), 11u);
    stream.resize(10);
    OldLzw lzw(stream, 16);
    set_error_id(0);
    lzw.row(RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_UNEXPECTED_EOF);

    // The same code with all its bits is a literal.
    OldLzw whole(codes({256, A, B, A, B, A, B, A, 1, 257}), 8);
    EXPECT_EQ(whole.row(), (Bytes{A, B, A, B, A, B, A, 1}));
}

}  // namespace
