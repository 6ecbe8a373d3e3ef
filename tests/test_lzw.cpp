// LZW rows: code sequences that exercise the table, the codes not yet in
// it, strings and codes carried from row to row, the end code, the width
// changes, a full table and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "tests/codec_image.h"
#include "tests/codec_streams.h"

using namespace codec_streams;

namespace {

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

TEST(Lzw, CreateReportsAFailedAllocation) {
    global_fail_nth_alloc(1);
    EXPECT_EQ(lzw_create(10), nullptr);
    global_fail_nth_alloc(0);
}

TEST(Lzw, CodeSequences) {
    // In a case's codes: the next code starts the next 32-bit word, as a
    // strip after an end code does.
    constexpr uint32_t NEXT_WORD = ~0u;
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
        {"two clear codes at the start", {256, 256, A, B, 258, 257}, 4, {{"ABAB", RC_OK}}},
        {"three clear codes mid-strip", {256, A, 256, 256, 256, B, 258, 257}, 4, {{"ABBB", RC_OK}}},
        {"a second clear after a held clear",
         {256, A, B, 256, 256, B, A, 258, 257},
         2,
         {{"AB", RC_OK}, {"BA", RC_OK}, {"BA", RC_OK}}},
        {"end code after two clears", {256, A, 256, 256, 257}, 3, {{"A", RC_OK}}},
        // The reset at the end code keeps the table; the next strip begins
        // without a clear code and names entries of the last one.
        {"strip without a clear code",
         {256, A, B, 258, 257, NEXT_WORD, 259, 258, A, 257},
         4,
         {{"ABAB", RC_OK}, {"BAAB", RC_OK}, {"A", RC_OK}}},
    };
    for (const Case &c : cases) {
        CodeStream codes;
        for (uint32_t code : c.codes) {
            if (code == NEXT_WORD)
                codes.next_word();
            else
                codes.add(code);
        }
        for (bool history : {true, false}) {
            Lzw lzw(codes, c.rowBytes, history);
            for (size_t r = 0; r < c.rows.size(); r++)
                EXPECT_EQ(lzw.row(c.rows[r].second), text(c.rows[r].first, c.rowBytes))
                    << c.what << (history ? "" : " (no history)") << ", row " << r;
        }
    }
}

// A stream of nothing but clear codes, also where a short read leaves the
// buffer holding them: the row fails instead of reading on without end.
TEST(Lzw, ClearCodesAloneFailTheRow) {
    CodeStream codes;
    for (int i = 0; i < 13000; i++) codes.add(256);  // more than three rows take
    for (bool history : {true, false}) {
        Lzw lzw(codes, 4, history);
        for (int r = 0; r < 3; r++) EXPECT_EQ(lzw.row(RC_DECODE_ERROR), text("", 4)) << history;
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
    // The 12-bit clear code is followed by the 'Q' or by a second clear
    // code, 9 bits wide; with and without string history.
    for (bool secondClear : {false, true}) {
        for (bool history : {true, false}) {
            SCOPED_TRACE(std::string(secondClear ? "second clear" : "one clear") +
                         (history ? "" : ", no history"));
            CodeStream codes;
            Bytes expected =
                literals_until(codes, 4095, [](uint32_t i) { return (uint8_t)(i * 13 + i / 256); });
            // Full: 12-bit codes, no new entries, 4095 by the rule for the
            // code not yet in the table (the last string and its first byte).
            codes.add('Z', 12).add(4095, 12);
            expected.insert(expected.end(), {'Z', 'Z', 'Z'});
            const uint32_t fullRow = (uint32_t)expected.size();
            codes.add(256, 12);
            if (secondClear) codes.add(256);
            codes.add({'Q', 'R', 258, 257});
            Lzw lzw(codes, fullRow, history);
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
    }
}

namespace {

// How random_strip writes a strip. Rates are per 1,000 codes.
struct StripShape {
    uint32_t breaks = 2;       // end or clear codes (half each)
    uint32_t fullBreaks = 20;  // the same while the table is full
    uint32_t literals = 400;   // literals; the rest entries, 50 of them the code just past the table
    uint32_t span = 64;        // entries picked among the `span` newest; 0: among all
};

// A strip as an encoder might write it, following the decoder's own table
// and width: after each clear code a literal, then literals, entries
// (shape.span near the top of the table make long strings; any entry makes
// the codes of a full table that stays in use) and the code just past the
// table, end and clear codes at the shape's rates, and after each end code
// the next strip's data from the next 32-bit word.
Bytes random_strip(std::mt19937 &rng, uint32_t codes, const StripShape &shape = StripShape()) {
    CodeStream out;
    uint32_t next = 258, width = 9;
    bool full = false, afterClear = true;
    out.add(256);
    for (uint32_t i = 0; i < codes; ++i) {
        const uint32_t pick = rng() % 1000;
        if (pick < shape.breaks || (full && pick < shape.fullBreaks)) {
            out.add(pick % 2 ? 256u : 257u, width);
            if (pick % 2 == 0) out.next_word().add(256);
            next = 258, width = 9, full = false, afterClear = true;
            continue;
        }
        uint32_t code;
        if (afterClear || pick < shape.literals || next == 258) {
            code = rng() % 256;
        } else if (pick < 950) {
            const uint32_t made = next - 258;
            const uint32_t span = shape.span != 0 && made > shape.span ? shape.span : made;
            code = next - 1 - rng() % span;
        } else {
            code = next;  // the string of the code before and its first byte
        }
        out.add(code, width);
        if (!afterClear && !full) {
            ++next;
            if (next == (1u << width) - 1) {
                if (width < 12)
                    ++width;
                else
                    full = true;
            }
        }
        afterClear = false;
    }
    out.add(257, width);
    return out.bytes();
}

}  // namespace

namespace {

// The decoders' whole state after the same row: the string and code carried
// over, the table's size and width, the bit reader and both tables.
void expect_same_state(const LzwDecoder *with, const LzwDecoder *without, const std::string &where) {
    ASSERT_EQ(with->pending, without->pending) << where;
    ASSERT_EQ(with->heldOver, without->heldOver) << where;
    ASSERT_EQ(with->code, without->code) << where;
    ASSERT_EQ(with->oldCode, without->oldCode) << where;
    ASSERT_EQ(with->nextCode, without->nextCode) << where;
    ASSERT_EQ(with->codeWidth, without->codeWidth) << where;
    ASSERT_EQ(with->tableFull, without->tableFull) << where;
    ASSERT_EQ(with->codeBits, without->codeBits) << where;
    ASSERT_EQ(with->codeBitCount, without->codeBitCount) << where;
    ASSERT_EQ(0, std::memcmp(with->prefix, without->prefix, sizeof with->prefix)) << where;
    ASSERT_EQ(0, std::memcmp(with->suffix, without->suffix, sizeof with->suffix)) << where;
}

// Decodes the next row with both decoders, each over its own copy of the
// strip, and expects the same result, row, input position and state.
void decode_row_alike(CodecImage &withImage, CodecImage &withoutImage, LzwDecoder *with, LzwDecoder *without,
                      const std::string &where) {
    Bytes rowWith(with->rowBytes, 0xEE), rowWithout(without->rowBytes, 0xEE);
    ASSERT_EQ(lzw_decode_row(withImage.image(), rowWith.data(), with),
              lzw_decode_row(withoutImage.image(), rowWithout.data(), without))
        << where;
    ASSERT_EQ(rowWith, rowWithout) << where;
    ASSERT_EQ(withImage.image()->inPos, withoutImage.image()->inPos) << where;
    expect_same_state(with, without, where);
}

}  // namespace

TEST(Lzw, ResetStartsTheNextStripAfresh) {
    // Strip 1 stops in the middle of a string (bytes held for the next row,
    // a code held, codes wider than 9 bits); after a reset there, strips 2
    // and 3 must decode as in a fresh decoder, one row each. Strip 2 spells
    // a, aa, ..., 11 a's with the code just past the table each time.
    // Strip 3, begun without a clear code after the end code's own reset,
    // writes 70 literals over the history bytes that strip 2 was decoded
    // into, then names strip 2's entries of 10 and 11 a's: their strings
    // come from the table, which a reset keeps, not from the bytes now in
    // their place.
    std::mt19937 rng(3);
    const Bytes first = random_strip(rng, 2000);
    constexpr uint32_t ROW = 96;
    CodeStream next;
    std::string strip2 = "a", strip3;
    next.add({256, 'a'});
    for (uint32_t code = 258; code <= 267; ++code) {
        next.add(code);
        strip2 += std::string(code - 256, 'a');
    }
    next.add(257).next_word();
    for (uint32_t i = 0; i < 70; ++i) {
        next.add('A' + i % 26);
        strip3 += (char)('A' + i % 26);
    }
    next.add({266, 267, 257});
    strip3 += std::string(21, 'a');
    for (bool history : {true, false}) {
        SCOPED_TRACE(history ? "with history" : "without history");
        CodecImage used(first), fresh(next.bytes()), afterReset(next.bytes());
        const uint32_t before = global_live_blocks();
        LzwDecoder *a = lzw_create(ROW, history);
        LzwDecoder *b = lzw_create(ROW, history);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(global_live_blocks(), before + 2);
        Bytes row(ROW);
        uint32_t r = 0;
        while (r < 1000 && !(b->pending > 0 && b->heldOver == 1 && b->codeWidth > 9)) {
            ASSERT_EQ(lzw_decode_row(used.image(), row.data(), b), RC_OK);
            ++r;
        }
        ASSERT_LT(r, 1000u) << "strip 1 never left a string and a code held";
        lzw_reset(b);
        for (const std::string &strip : {strip2, strip3}) {
            Bytes rowA(ROW, 0xEE), rowB(ROW, 0xEE);
            EXPECT_EQ(lzw_decode_row(fresh.image(), rowA.data(), a), RC_OK);
            EXPECT_EQ(lzw_decode_row(afterReset.image(), rowB.data(), b), RC_OK);
            EXPECT_EQ(rowA, text(strip, ROW)) << "fresh decoder";
            EXPECT_EQ(rowB, rowA) << "reset decoder";
        }
        lzw_free(a);
        lzw_free(b);
        EXPECT_EQ(global_live_blocks(), before);
    }
    lzw_free(nullptr);
    lzw_reset(nullptr);
}

TEST(Lzw, WithAndWithoutHistoryDecodeAlike) {
    // The decoder made without a history is the plain twin of the fast
    // loop over the history. Both must give the same rows and the same
    // state from the same strips, damaged ones included.
    std::mt19937 rng(5);
    const uint32_t rowSizes[] = {1, 2, 3, 7, 16, 100, 255, 256, 999, 4096, 9000};
    for (int round = 0; round < 60; ++round) {
        const uint32_t codes = round % 5 == 0 ? 40000 : 500 + rng() % 6000;
        Bytes strip = random_strip(rng, codes);
        if (round % 3 == 1) {
            for (int i = 0; i < 1 + round % 7; ++i) strip[rng() % strip.size()] ^= (uint8_t)(1u << rng() % 8);
        } else if (round % 3 == 2) {
            // Noise after a clear code.
            for (size_t i = 2; i < strip.size(); ++i) strip[i] = (uint8_t)rng();
        }
        const uint32_t rowBytes = rowSizes[round % (sizeof rowSizes / sizeof rowSizes[0])];
        CodecImage withImage(strip), withoutImage(strip);
        LzwDecoder *with = lzw_create(rowBytes, true);
        LzwDecoder *without = lzw_create(rowBytes, false);
        ASSERT_NE(with, nullptr);
        ASSERT_NE(without, nullptr);
        // Enough rows for the whole strip and some of what follows it.
        const uint32_t rows = (uint32_t)std::min<uint64_t>(3000, 30ull * codes / rowBytes + 2);
        for (uint32_t r = 0; r < rows; ++r) {
            const std::string where = "round " + std::to_string(round) + " (" + std::to_string(rowBytes) +
                                      "-byte rows), row " + std::to_string(r);
            decode_row_alike(withImage, withoutImage, with, without, where);
            if (testing::Test::HasFatalFailure()) return;
        }
        lzw_free(with);
        lzw_free(without);
    }
}

TEST(Lzw, WideRowsDecodeAlikeWithAndWithoutHistory) {
    // Rows over 64 KiB are decoded through the history in pieces, the
    // string and code at each cut carried as between rows; the decoder made
    // without a history writes every string from the links straight into
    // the row. Both must give the same rows and state, on whole, damaged
    // and noisy streams.
    std::mt19937 rng(17);
    const uint32_t rowSizes[] = {65536, 65537, 66000, 140001};
    for (int round = 0; round < 12; ++round) {
        Bytes strip = random_strip(rng, 60000 + rng() % 40000);
        if (round % 3 == 1) {
            for (int i = 0; i < 3; ++i) strip[rng() % strip.size()] ^= (uint8_t)(1u << rng() % 8);
        } else if (round % 3 == 2) {
            for (size_t i = 2 + strip.size() / 2; i < strip.size(); ++i) strip[i] = (uint8_t)rng();
        }
        const uint32_t rowBytes = rowSizes[round % 4];
        CodecImage withImage(strip), withoutImage(strip);
        LzwDecoder *with = lzw_create(rowBytes, true);
        LzwDecoder *without = lzw_create(rowBytes, false);
        ASSERT_NE(with, nullptr);
        ASSERT_NE(without, nullptr);
        for (uint32_t r = 0; r < 8; ++r) {
            const std::string where = "round " + std::to_string(round) + ", row " + std::to_string(r);
            decode_row_alike(withImage, withoutImage, with, without, where);
            if (testing::Test::HasFatalFailure()) return;
        }
        lzw_free(with);
        lzw_free(without);
    }
}

TEST(Lzw, FullTableKeptPastTheHistoryDecodesAlike) {
    // An encoder that never sends a clear code keeps a full table for the
    // rest of the strip: its codes go on naming entries made long before,
    // while the history fills and moves many times over. Every entry made
    // before a move and used after it must still give its own string, on
    // rows short and long, with codes that pick any entry (short strings,
    // mostly from their heads) and the newest ones (long strings, copied
    // from the history).
    std::mt19937 rng(29);
    int round = 0;
    for (uint32_t span : {0u, 64u}) {
        for (uint32_t rowBytes : {1000u, 4096u, 30000u}) {
            StripShape shape;
            shape.breaks = 0;
            shape.fullBreaks = 0;
            shape.literals = 0;
            shape.span = span;
            // The table is full after some 3,800 codes and stays full.
            Bytes strip = random_strip(rng, 66000, shape);
            if (round++ % 3 == 2) strip[strip.size() * 3 / 4] ^= 0x10;
            CodecImage withImage(strip), withoutImage(strip);
            LzwDecoder *with = lzw_create(rowBytes, true);
            LzwDecoder *without = lzw_create(rowBytes, false);
            ASSERT_NE(with, nullptr);
            ASSERT_NE(without, nullptr);
            uint64_t bytes = 0;
            for (uint32_t r = 0; r < 40000; ++r) {
                const std::string where = "span " + std::to_string(span) + ", " + std::to_string(rowBytes) +
                                          "-byte rows, row " + std::to_string(r);
                decode_row_alike(withImage, withoutImage, with, without, where);
                if (testing::Test::HasFatalFailure()) return;
                bytes += rowBytes;
                // Up to the end code, or the damage.
                if ((with->code == with->endCode && with->heldOver == 0)) break;
            }
            // Far more than the history holds, so that it moved many times.
            EXPECT_GT(bytes, 400u * 1024) << "span " << span << ", " << rowBytes << "-byte rows";
            lzw_free(with);
            lzw_free(without);
        }
    }
}
