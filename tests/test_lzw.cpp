// LZW rows: code sequences that exercise the table, the codes not yet in
// it, strings and codes carried from row to row, the end code, the width
// changes, a full table and damaged streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/codec_image.h"
#include "codecs/lzw.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t A = 65, B = 66;

// Packs codes most significant bit first, then zero padding.
class CodeStream {
public:
    CodeStream &add(uint32_t code, uint32_t width = 9) {
        for (uint32_t bit = width; bit-- > 0;) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if (code >> bit & 1) bytes_.back() |= (uint8_t)(0x80 >> bits_ % 8);
            bits_++;
        }
        return *this;
    }
    CodeStream &add(std::initializer_list<uint32_t> codes) {
        for (uint32_t c : codes) add(c);
        return *this;
    }
    // Starts the next code at a byte offset (zero bits in between).
    CodeStream &skip_to(uint32_t byte) {
        bytes_.resize(byte, 0);
        bits_ = byte * 8;
        return *this;
    }
    Bytes bytes() const {
        Bytes out = bytes_;
        out.resize(out.size() + 16, 0);
        return out;
    }

private:
    Bytes bytes_;
    uint32_t bits_ = 0;
};

// A decoder over a stream, as at the start of a strip.
class Lzw {
public:
    Lzw(const CodeStream &codes, uint32_t rowBytes) : img_(codes.bytes()), d_(lzw_create(rowBytes)) {
        EXPECT_NE(d_, nullptr);
    }
    ~Lzw() { lzw_free(d_); }
    LzwDecoder *operator->() { return d_; }
    LzwDecoder *get() { return d_; }
    // Decodes one row into a buffer of 0xEE bytes.
    Bytes row(int32_t expectedRc = RC_OK) {
        Bytes out(d_->rowBytes, 0xEE);
        EXPECT_EQ(lzw_decode_row(img_.image(), out.data(), d_), expectedRc);
        return out;
    }

private:
    CodecImage img_;
    LzwDecoder *d_;
};

Bytes text(const std::string &s, uint32_t size) {
    Bytes out(s.begin(), s.end());
    out.resize(size, 0xEE);
    return out;
}

// The width at which a code is read while nextCode is `next`.
uint32_t width_at(uint32_t next) {
    return next < 511 ? 9 : next < 1023 ? 10 : next < 2047 ? 11 : 12;
}

// Adds the clear code, then literals byte_of(0), byte_of(1), ... each at the
// width it is read at, until nextCode reaches `target` (each literal but the
// first adds an entry). Returns the literals.
template <typename ByteOf>
Bytes literals_until(CodeStream &codes, uint32_t target, ByteOf byte_of) {
    codes.add(256);
    Bytes literals;
    uint32_t next = 258;
    for (uint32_t i = 0; next < target; i++) {
        const uint8_t b = byte_of(i);
        codes.add(b, width_at(next));
        literals.push_back(b);
        if (i > 0) next++;
    }
    return literals;
}

// Fills entries 258..266 with the strings AB, ABC, ... ABCDEFGHIJ and
// nextCode with 267.
void spell_a_to_j(LzwDecoder *d) {
    d->prefix[258] = 'A';
    d->suffix[258] = 'B';
    for (uint32_t code = 259; code <= 266; code++) {
        d->prefix[code] = code - 1;
        d->suffix[code] = (uint8_t)('A' + code - 257);
    }
    d->nextCode = 267;
}

}  // namespace

TEST(Lzw, CreateAndReset) {
    uint32_t before = global_live_blocks();
    LzwDecoder *d = lzw_create(123);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(global_live_blocks(), before + 1);
    EXPECT_EQ(d->rowBytes, 123u);
    EXPECT_EQ(d->clearCode, 256u);
    EXPECT_EQ(d->endCode, 257u);
    EXPECT_EQ(d->codeWidth, 9u);
    EXPECT_EQ(d->initialWidth, 9u);
    EXPECT_EQ(d->codeLimit, 512u);
    EXPECT_EQ(d->nextCode, 0u);

    // A reset keeps the table and its fill, and empties the reader.
    d->codeBits = 0x12345678;
    d->codeBitCount = 7;
    d->pending = 3;
    d->heldOver = 1;
    d->oldCode = 300;
    d->codeWidth = 11;
    d->codeLimit = 2048;
    d->nextCode = 1500;
    d->tableFull = 1;
    d->code = 77;
    d->prefix[300] = 65;
    lzw_reset(d);
    EXPECT_EQ(d->codeBits, 0u);
    EXPECT_EQ(d->codeBitCount, 0);
    EXPECT_EQ(d->pending, 0u);
    EXPECT_EQ(d->heldOver, 0u);
    EXPECT_EQ(d->oldCode, 0u);
    EXPECT_EQ(d->codeWidth, 9u);
    EXPECT_EQ(d->codeLimit, 512u);
    EXPECT_EQ(d->nextCode, 1500u);
    EXPECT_EQ(d->tableFull, 1u);
    EXPECT_EQ(d->code, 77u);
    EXPECT_EQ(d->prefix[300], 65u);

    lzw_free(d);
    EXPECT_EQ(global_live_blocks(), before);
    lzw_free(nullptr);
    lzw_reset(nullptr);
}

TEST(Lzw, CreateReportsAFailedAllocation) {
    global_fail_nth_alloc(1);
    EXPECT_EQ(lzw_create(10), nullptr);
    global_fail_nth_alloc(0);
}

TEST(Lzw, CodeSequences) {
    struct Case {
        const char *what;
        std::vector<uint32_t> codes;
        uint32_t rowBytes;
        std::vector<std::pair<std::string, int32_t>> rows;
    } cases[] = {
        {"table entry", {256, A, B, 258, 257}, 4, {{"ABAB", RC_OK}}},
        {"code at nextCode", {256, A, 258, 257}, 3, {{"AAA", RC_OK}}},
        {"code at nextCode + 1", {256, A, 259, 257}, 3, {{"AAA", RC_OK}}},
        {"code at nextCode + 2", {256, A, 260, 257}, 3, {{"A", RC_DECODE_ERROR}}},
        {"held code", {256, A, B, 258, 257}, 2, {{"AB", RC_OK}, {"AB", RC_OK}}},
        {"held literal", {256, A, 258, A, 257}, 3, {{"AAA", RC_OK}, {"A", RC_OK}}},
        {"string split over rows",
         {256, A, B, A, 258, 260, 257},
         2,
         {{"AB", RC_OK}, {"AA", RC_OK}, {"BA", RC_OK}}},
        {"end code mid-row", {256, A, B, 257}, 6, {{"AB", RC_OK}}},
        {"clear code mid-strip", {256, A, B, 256, B, 258, 257}, 4, {{"ABBB", RC_OK}}},
        {"end code right after clear", {256, A, 256, 257}, 3, {{"A", RC_OK}}},
    };
    for (const Case &c : cases) {
        CodeStream codes;
        for (uint32_t code : c.codes) codes.add(code);
        Lzw lzw(codes, c.rowBytes);
        for (size_t r = 0; r < c.rows.size(); r++)
            EXPECT_EQ(lzw.row(c.rows[r].second), text(c.rows[r].first, c.rowBytes))
                << c.what << ", row " << r;
    }
}

TEST(Lzw, TableAndCarryOverState) {
    {
        // The code not yet in the table becomes the entry it names.
        Lzw lzw(CodeStream().add({256, A, 258, 257}), 3);
        lzw.row();
        EXPECT_EQ(lzw->prefix[258], A);
        EXPECT_EQ(lzw->suffix[258], A);
    }
    {
        // A full row still reads one code, which waits for the next row.
        Lzw lzw(CodeStream().add({256, A, B, 258}), 2);
        lzw.row();
        EXPECT_EQ(lzw->heldOver, 1u);
        EXPECT_EQ(lzw->code, 258u);
    }
    {
        // The end code resets the decoder and drops the rest of its word:
        // the next strip data starts with the next 32-bit word.
        CodeStream codes;
        codes.add({256, A, B, 257});  // 36 bits: the end code ends in the second word
        codes.skip_to(8).add({256, 67, 257});
        Lzw lzw(codes, 4);
        EXPECT_EQ(lzw.row(), text("AB", 4));
        EXPECT_EQ(lzw->codeBitCount, 0);
        EXPECT_EQ(lzw->codeBits, 0u);
        EXPECT_EQ(lzw->heldOver, 0u);
        EXPECT_EQ(lzw->codeWidth, 9u);
        EXPECT_EQ(lzw.row(), text("C", 4));
    }
}

TEST(Lzw, LongStringFillsSeveralRows) {
    // Entries 258..266 spell ABCDEFGHIJ; code 266 starts a 4-byte row.
    Lzw lzw(CodeStream().add({266, 'K', 257}), 4);
    spell_a_to_j(lzw.get());
    EXPECT_EQ(lzw.row(), text("ABCD", 4));
    EXPECT_EQ(lzw->pending, 6u);
    EXPECT_EQ(lzw.row(), text("EFGH", 4));
    EXPECT_EQ(lzw.row(), text("IJK", 4));
}

TEST(Lzw, EndCodeAfterAStringThatSpillsIntoTheLastRows) {
    // The strip's last string fills the end of one row and the next two
    // rows; the end code that follows is read while the first of them is
    // full, and must not drop the rest of the string.
    Lzw lzw(CodeStream().add({266, 257}), 4);
    lzw->rowBytes = 2;
    spell_a_to_j(lzw.get());
    Bytes expected[] = {{'A', 'B'}, {'C', 'D'}, {'E', 'F'}, {'G', 'H'}, {'I', 'J'}};
    for (const Bytes &row : expected) EXPECT_EQ(lzw.row(), row);
    EXPECT_EQ(lzw->pending, 0u);
    EXPECT_EQ(lzw->heldOver, 0u) << "the end code reset the decoder after the string";
    EXPECT_EQ(lzw->codeBitCount, 0);
}

TEST(Lzw, DamagedStreams) {
    // A fresh decoder has an empty table (nextCode 0): a strip that does not
    // begin with a clear code fails at its first code above 1.
    for (uint32_t first : {2u, A, 300u, 511u}) {
        Lzw lzw(CodeStream().add({first, 257}), 4);
        lzw.row(RC_DECODE_ERROR);
    }
    {
        // An entry whose prefix is not below its own code.
        Lzw lzw(CodeStream().add({290, 257}), 4);
        lzw->nextCode = 300;
        lzw->prefix[290] = 290;
        EXPECT_EQ(lzw.row(RC_DECODE_ERROR), text("", 4));
    }
    {
        // The same met through the code not yet in the table, which walks
        // the previous code's string.
        Lzw lzw(CodeStream().add({300, 257}), 4);
        lzw->nextCode = 300;
        lzw->oldCode = 269;
        lzw->prefix[269] = 280;
        EXPECT_EQ(lzw.row(RC_DECODE_ERROR), text("", 4));
    }
}

TEST(Lzw, TableNeverGrowsPastItsEnd) {
    // A strip that ends without an end code leaves nextCode where it was; a
    // damaged next strip without a clear code then adds entries above the
    // 9-bit limit, and they stop at the table's end.
    CodeStream codes;
    for (int i = 0; i < 20; i++) codes.add(A + i);
    codes.add(257);
    Lzw lzw(codes, 20);
    lzw->nextCode = 4090;
    Bytes expected(20);
    for (int i = 0; i < 20; i++) expected[i] = (uint8_t)(A + i);
    EXPECT_EQ(lzw.row(), expected);
    EXPECT_LE(lzw->nextCode, 4095u);
    EXPECT_EQ(lzw->tableFull, 1u);
}

TEST(Lzw, WidthGrowsOneCodeEarly) {
    // After the clear code each literal but the first adds an entry; once
    // nextCode reaches 511, 1023 or 2047 the next code is one bit wider.
    std::mt19937 rng(1);
    for (uint32_t target : {511u, 1023u, 2047u}) {
        CodeStream codes;
        const Bytes literals = literals_until(codes, target, [&](uint32_t) { return (uint8_t)rng(); });
        codes.add(258, width_at(target)).add(257, width_at(target + 1));
        Lzw lzw(codes, (uint32_t)literals.size());
        EXPECT_EQ(lzw.row(), literals);
        EXPECT_EQ(lzw->nextCode, target);
        EXPECT_EQ(lzw->codeWidth, width_at(target)) << target;
        EXPECT_EQ(lzw->heldOver, 1u);
        lzw->rowBytes = 4;
        EXPECT_EQ(lzw.row(), (Bytes{literals[0], literals[1], 0xEE, 0xEE})) << target;
    }
}

TEST(Lzw, FullTableUntilTheNextClearCode) {
    CodeStream codes;
    Bytes expected = literals_until(codes, 4095, [](uint32_t i) { return (uint8_t)(i * 13 + i / 256); });
    // Full: 12-bit codes, no new entries, 4095 by the rule for the code not
    // yet in the table (the last string and its first byte).
    codes.add('Z', 12).add(4095, 12);
    expected.insert(expected.end(), {'Z', 'Z', 'Z'});
    const uint32_t fullRow = (uint32_t)expected.size();
    codes.add(256, 12).add({'Q', 'R', 258, 257});
    Lzw lzw(codes, fullRow);
    EXPECT_EQ(lzw.row(), expected);
    EXPECT_EQ(lzw->tableFull, 1u);
    EXPECT_EQ(lzw->nextCode, 4095u);
    EXPECT_EQ(lzw->codeWidth, 12u);
    EXPECT_EQ(lzw->heldOver, 1u);  // the clear code
    lzw->rowBytes = 4;
    EXPECT_EQ(lzw.row(), (Bytes{'Q', 'R', 'Q', 'R'}));
    EXPECT_EQ(lzw->tableFull, 0u);
    EXPECT_EQ(lzw->nextCode, 260u);
    EXPECT_EQ(lzw->codeWidth, 9u);
}
