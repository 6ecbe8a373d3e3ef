// CCITT row decoders on hand-coded rows: one-dimensional rows (Modified
// Huffman, Group 3 1-D), Group 4 rows against their reference line, run
// clearing, and the bounds that end rows of damaged data.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecs/ccitt.h"
#include "resources/limits.h"
#include "tests/ccitt_image.h"

namespace {

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;  // [first, end) pixel ranges

// A row of `width` pixels that is all 1 except for the pixels in `cleared`.
std::vector<uint8_t> row_with(uint32_t width, const Spans &cleared) {
    std::vector<uint8_t> row((width + 7) / 8, 0xFF);
    for (const auto &span : cleared)
        for (uint32_t p = span.first; p < span.second; ++p) row[p / 8] &= (uint8_t) ~(0x80 >> (p % 8));
    return row;
}

// Codes used below.
const std::string W0 = "00110101", W1 = "000111", W2 = "0111", W3 = "1000", W4 = "1011", W10 = "00111",
                  W13 = "000011", W16 = "101010", W192 = "010111", W1728 = "010011011",
                  W2560 = "000000011111";
const std::string B0 = "0000110111", B2 = "11", B3 = "10", B4 = "011", B5 = "0011", B6 = "0010", B7 = "00011",
                  B8 = "000101", B12 = "0000111", B20 = "00001101000", B64 = "0000001111";
const std::string EOL = "000000000001";
const std::string V0 = "1", VR3 = "0000011", PASS = "0001", HORIZONTAL = "001";

// ---- clear_run ---------------------------------------------------------------

TEST(CcittClearRun, ClearsExactlyTheRun) {
    struct Case {
        int32_t start, count;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {0, 0, {0xFF, 0xFF, 0xFF}},  {3, 2, {0xE7, 0xFF, 0xFF}},  {5, 3, {0xF8, 0xFF, 0xFF}},
        {6, 12, {0xFC, 0x00, 0x3F}}, {0, 16, {0x00, 0x00, 0xFF}}, {8, 1, {0xFF, 0x7F, 0xFF}},
        {0, 1, {0x7F, 0xFF, 0xFF}},  {7, 1, {0xFE, 0xFF, 0xFF}},  {2, -4, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> row(3, 0xFF);
        clear_run(row.data(), c.start, c.count);
        EXPECT_EQ(row, c.expected) << "start " << c.start << " count " << c.count;
        // Pixels that are already 0 stay 0.
        std::vector<uint8_t> zero(3, 0x00);
        clear_run(zero.data(), c.start, c.count);
        EXPECT_EQ(zero, std::vector<uint8_t>(3, 0x00)) << "start " << c.start << " count " << c.count;
    }
}

// ---- one-dimensional rows ------------------------------------------------------

TEST(CcittRow1d, MakeUp1728PlusTwoClearsTheColourOfThePhotometric) {
    const std::string stream = W1728 + W2;
    for (uint32_t photometric : {0u, 2u}) {
        CcittImage page(pack_bits(stream, '1'), 1730, photometric);
        int32_t rc = 0;
        const std::vector<uint8_t> row = page.row_1d(&rc);
        EXPECT_EQ(rc, RC_OK);
        // White pixels come out 1 with WhiteIsZero, 0 otherwise; the six bits
        // behind the last pixel stay 1.
        EXPECT_EQ(row, photometric == 0 ? row_with(1730, {}) : row_with(1730, {{0, 1730}}))
            << "photometric " << photometric;
        EXPECT_EQ(row[216], photometric == 0 ? 0xFF : 0x3F);
    }
}

struct Row1dCase {
    const char *name;
    uint32_t width;
    uint32_t photometric;
    std::string stream;
    std::vector<Spans> rows;  // cleared pixels of each row decoded in turn
};

TEST(CcittRow1d, RowsDecodeInTurn) {
    const Row1dCase cases[] = {
        {"row beginning with black", 16, 0, W0 + B3 + W13, {{{0, 3}}}},
        {"photometric 2 clears white", 16, 2, W0 + B3 + W13, {{{3, 16}}}},
        {"final run past the row; the next row follows that run",
         10,
         0,
         W4 + B20 + W2 + B8,
         {{{4, 10}}, {{2, 10}}}},
        {"fill bits and EOL before rows",
         8,
         0,
         "0000000" + EOL + W3 + B5 + "00000000000" + EOL + W1 + B7,
         {{{3, 8}}, {{1, 8}}}},
        {"EOL in the middle of a row starts the next row",
         16,
         0,
         W3 + B2 + EOL + W4 + B12,
         {{{3, 5}}, {{4, 16}}}},
        {"EOL after a black make-up code", 200, 0, W2 + B64 + EOL + W192 + W4 + B4, {{}, {{196, 200}}}},
        {"make-up codes add up beyond 2560", 5200, 0, W2560 + W2560 + W10 + B64 + B6, {{{5130, 5200}}}},
        {"width 8n ends at the byte boundary", 16, 0, W4 + B12 + W16, {{{4, 16}}, {}}},
        {"width 8n, white cleared", 16, 2, W16 + W0 + B2 + W13 + B0 + W1, {{{0, 16}}, {{2, 16}}}},
    };
    for (const Row1dCase &c : cases) {
        SCOPED_TRACE(c.name);
        CcittImage page(pack_bits(c.stream + "1111111111111111", '1'), c.width, c.photometric);
        for (size_t r = 0; r < c.rows.size(); ++r) {
            int32_t rc = 0;
            EXPECT_EQ(page.row_1d(&rc), row_with(c.width, c.rows[r])) << "row " << r;
            EXPECT_EQ(rc, RC_OK);
        }
    }
}

// The reader's state carries from row to row: the bits behind a row's last
// code stay in the record, and a row that meets an EOL leaves it there.
TEST(CcittRow1d, ReaderKeepsTheBitsBehindTheRow) {
    const std::string next = W3 + B2 + EOL + "111";  // the 21 bits behind row 1's 11
    CcittImage page(pack_bits(W4 + B12 + next + "1111111111111111", '1'), 16);
    page.row_1d();
    EXPECT_EQ(page.image()->bitCount, 32 - 11);
    EXPECT_EQ(page.image()->bitBuffer, (uint32_t)std::stoul(next, nullptr, 2) << 11);
    EXPECT_EQ(page.row_1d(), row_with(16, {{3, 5}}));
    EXPECT_EQ(page.image()->bitCount, 15);
    EXPECT_EQ(page.image()->bitBuffer >> 20, 1u) << "the EOL is still unread";
}

// Data that codes zero-length runs without end, or no data at all: every row
// ends and returns RC_OK; the zero-length runs keep the row's pre-fill (with
// no data the decoder sees the 1 bits that stand in for the missing bytes,
// and decode_row fails such rows as cut short).
TEST(CcittRow1d, RowsOfDamagedDataEnd) {
    std::string zeroRuns;
    for (int k = 0; k < 4000; ++k) zeroRuns += W0 + B0;
    const std::vector<std::vector<uint8_t>> files = {pack_bits(zeroRuns), {}};
    for (const std::vector<uint8_t> &file : files) {
        CcittImage page(file, 16);
        for (int r = 0; r < 3; ++r) {
            int32_t rc = 0;
            const std::vector<uint8_t> row = page.row_1d(&rc);
            if (!file.empty()) {
                EXPECT_EQ(row, row_with(16, {}));
            }
            EXPECT_EQ(rc, RC_OK);
        }
        // Each row stopped after a bounded number of codes (of at most 10 bits).
        const int64_t consumed = (int64_t)page.image()->inPos * 8 - page.image()->bitCount;
        EXPECT_LE(consumed, 3 * (int64_t)ccitt_row_budget(16) * 10);
    }
}

// Group 3 two-dimensional rows that cannot be decoded fail, each within its
// budget: a row with no EOL (so no tag bit) within its budget of bits or
// of fill, a 2-D row that
// meets an EOL before its end or steps past the width, a 1-D row whose
// runs would outgrow the coding line.
TEST(CcittRowG3TwoD, DamagedRowsFail) {
    std::string zeroRuns;
    for (int k = 0; k < 40; ++k) zeroRuns += W0 + B0;
    struct Case {
        const char *name;
        std::string stream;
    };
    const Case cases[] = {
        {"no EOL within the row's budget", std::string(ccitt_row_budget(16) + 8, '1')},
        {"zero bits beyond the row's budget", std::string(8 * ccitt_row_budget(16) + 8, '0')},
        {"an EOL where a 2-D step should be", EOL + "0" + EOL},
        {"a 2-D step past the width", EOL + "0" + VR3},
        {"a 2-D row that stops short", EOL + "0" + HORIZONTAL + W3 + B2 + EOL + "1"},
        {"zero runs beyond the line's entries", EOL + "1" + zeroRuns},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CcittImage page(pack_bits(c.stream + "1111111111111111" + EOL + "1" + W4 + B12, '1'), 16);
        page.image()->dir.compression = 3;
        page.image()->dir.group3Options = 1;
        int32_t rc = 0;
        page.row_g3_2d(&rc);
        EXPECT_EQ(rc, RC_DECODE_ERROR);
        // Whatever the failed row left, the reference line is ended.
        const int32_t *ref = page.ref_line();
        uint32_t k = 0;
        while (k < 34 && ref[k] < 16) ++k;
        EXPECT_LT(k, 33u);
        EXPECT_EQ(ref[k + 1], 16);
    }
}

// Group 3 rows that carry EOLs start behind their EOL: bits between the end
// of one row and the next EOL are skipped. Strips without EOLs go on from
// the bit behind the row, and Modified Huffman rows never skip.
TEST(CcittRow1d, Group3RowsStartBehindTheirEol) {
    const std::string W11 = "01000";
    struct Case {
        const char *name;
        uint32_t compression;
        std::string stream;
        std::vector<Spans> rows;
    };
    const Case cases[] = {
        {"a zero-length code after the row is full",
         3,
         EOL + W4 + B12 + W0 + EOL + W3 + B2 + W11,
         {{{4, 16}}, {{3, 5}}}},
        {"stray bits, then fill bits",
         3,
         EOL + W4 + B12 + "1" + "0000" + EOL + W3 + B2 + W11,
         {{{4, 16}}, {{3, 5}}}},
        {"codes of a row longer than the page",
         3,
         EOL + W4 + B12 + W3 + B2 + W11 + EOL + W3 + B2 + W11,
         {{{4, 16}}, {{3, 5}}}},
        {"a row that ends at a mid-row EOL",
         3,
         EOL + W3 + B2 + EOL + W3 + B2 + W11 + W0 + EOL + W4 + B12,
         {{{3, 5}}, {{3, 5}}, {{4, 16}}}},
        {"no EOLs: the next row follows the last code", 3, W4 + B12 + W3 + B2 + W11, {{{4, 16}}, {{3, 5}}}},
        {"Modified Huffman follows the last code", 2, W4 + B12 + W3 + B2 + W11, {{{4, 16}}, {{3, 5}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CcittImage page(pack_bits(c.stream + "1111111111111111", '1'), 16);
        page.image()->dir.compression = c.compression;
        for (size_t r = 0; r < c.rows.size(); ++r) {
            int32_t rc = 0;
            EXPECT_EQ(page.row_1d(&rc), row_with(16, c.rows[r])) << "row " << r;
            EXPECT_EQ(rc, RC_OK);
        }
    }
}

// A strip's first row tells whether its rows carry EOLs: a strip without
// EOLs after one with them decodes as before.
TEST(CcittRow1d, EachStripSeesItsOwnEols) {
    std::vector<uint8_t> file = pack_bits(EOL + W4 + B12 + W0 + EOL + W4 + B12, '1');
    const uint32_t second = (uint32_t)file.size();
    const std::vector<uint8_t> plain = pack_bits(W4 + B12 + W4 + B12 + "1111111111111111", '1');
    file.insert(file.end(), plain.begin(), plain.end());
    CcittImage page(file, 16);
    page.image()->dir.compression = 3;
    for (uint32_t strip : {0u, second}) {
        page.start_strip(strip);
        for (int r = 0; r < 2; ++r) {
            int32_t rc = 0;
            EXPECT_EQ(page.row_1d(&rc), row_with(16, {{4, 16}})) << "strip at " << strip << " row " << r;
            EXPECT_EQ(rc, RC_OK);
        }
    }
}

// Rows with EOLs followed by bits that never reach one: each row gives up
// after the row's budget of bits with RC_DECODE_ERROR, and no row reads on
// without bound.
TEST(CcittRow1d, NoEolAfterStrayBitsFailsTheRow) {
    CcittImage page(pack_bits(EOL + W4 + B12 + std::string(2000, '1')), 16);
    page.image()->dir.compression = 3;
    int32_t rc = 0;
    EXPECT_EQ(page.row_1d(&rc), row_with(16, {{4, 16}}));
    EXPECT_EQ(rc, RC_OK);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(page.row_1d(&rc), row_with(16, {}));
        EXPECT_EQ(rc, RC_DECODE_ERROR);
    }
    const int64_t consumed = (int64_t)page.image()->inPos * 8 - page.image()->bitCount;
    EXPECT_LE(consumed, 28 + 3 * (int64_t)ccitt_row_budget(16));
}

// ---- Group 4 rows ----------------------------------------------------------------

// Reads the first `n` entries of a line.
std::vector<int32_t> entries(const int32_t *line, size_t n) {
    return std::vector<int32_t>(line, line + n);
}

// A line's search always ends: it has an entry >= width with one more entry
// behind it, inside the array.
bool line_ends(const int32_t *line, uint32_t lineToggle, int32_t width) {
    for (uint32_t k = 0; k + 1 < lineToggle; ++k)
        if (line[k] >= width) return true;
    return false;
}

TEST(CcittRow2d, AllWhiteRowCodedV0) {
    for (uint32_t photometric : {0u, 2u}) {
        CcittImage page(pack_bits(V0, '1'), 16, photometric);
        int32_t rc = 0;
        EXPECT_EQ(page.row_2d(&rc), photometric == 0 ? row_with(16, {}) : row_with(16, {{0, 16}}));
        EXPECT_EQ(rc, RC_OK);
        EXPECT_EQ(page.image()->refLineOffset, page.image()->lineToggle);
        EXPECT_EQ(page.ref_line()[0], 16);
        EXPECT_EQ(page.image()->bitCount, 15);  // one bit of the first word consumed
    }
}

// Row 1: horizontal white 2, black 3, then V0, against the all-white line;
// row 2: pass then V0 against row 1's line [2, 5, 16]. The lines swap back.
TEST(CcittRow2d, TwoRowsSwapTheLines) {
    CcittImage page(pack_bits(HORIZONTAL + W2 + B3 + V0 + PASS + V0, '1'), 16);
    int32_t rc = 0;
    EXPECT_EQ(page.row_2d(&rc), row_with(16, {{2, 5}}));
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(page.image()->refLineOffset, page.image()->lineToggle);
    EXPECT_EQ(entries(page.ref_line(), 3), (std::vector<int32_t>{2, 5, 16}));

    EXPECT_EQ(page.row_2d(&rc), row_with(16, {}));
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(page.image()->refLineOffset, 0u);
    EXPECT_EQ(page.ref_line()[0], 16);
}

struct Row2dCase {
    const char *name;
    uint32_t width;
    uint32_t photometric;
    std::vector<int32_t> ref;  // the reference line (empty: all white)
    std::string stream;
    Spans cleared;
    int32_t rc;
    std::vector<int32_t> line;  // the coding line, the new reference line
};

TEST(CcittRow2d, CodingSteps) {
    const Row2dCase cases[] = {
        {"row beginning with black: horizontal with white 0",
         16,
         0,
         {},
         HORIZONTAL + W0 + B3 + V0,
         {{0, 3}},
         RC_OK,
         {0, 3, 16}},
        {"V0 V0 V0 over [0, 1, width]", 16, 0, {0, 1, 16, 16}, V0 + V0 + V0, {{0, 1}}, RC_OK, {0, 1, 16}},
        {"pass then V0 over [2, 5, width]", 16, 2, {2, 5, 16, 16}, PASS + V0, {{0, 16}}, RC_OK, {16}},
        {"VR3 on b1 = width overshoots the row", 10, 2, {}, VR3, {{0, 10}}, RC_DECODE_ERROR, {13}},
        {"pass past width", 16, 0, {4, 20, 16, 16}, PASS, {}, RC_DECODE_ERROR, {16, 16}},
    };
    for (const Row2dCase &c : cases) {
        SCOPED_TRACE(c.name);
        CcittImage page(pack_bits(c.stream, '1'), c.width, c.photometric);
        for (size_t k = 0; k < c.ref.size(); ++k) page.ref_line()[k] = c.ref[k];
        int32_t rc = 0;
        EXPECT_EQ(page.row_2d(&rc), row_with(c.width, c.cleared));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(page.image()->refLineOffset, page.image()->lineToggle);
        EXPECT_EQ(entries(page.ref_line(), c.line.size()), c.line);
        EXPECT_TRUE(line_ends(page.ref_line(), page.image()->lineToggle, (int32_t)c.width));
    }
}

// Seven 0 bits (EOL, EOFB, fill) and the extension code fail the row at once:
// no bit of the code consumed, the lines not swapped.
TEST(CcittRow2d, UndecodableModeCodesFailTheRow) {
    for (const std::string &code : {std::string("0000000"), std::string("0000001")}) {
        SCOPED_TRACE(code);
        CcittImage page(pack_bits(V0 + code + "11111111", '1'), 16);
        int32_t rc = 0;
        page.row_2d(&rc);
        ASSERT_EQ(rc, RC_OK);
        const uint32_t offset = page.image()->refLineOffset;
        EXPECT_EQ(page.row_2d(&rc), row_with(16, {}));
        EXPECT_EQ(rc, RC_DECODE_ERROR);
        EXPECT_EQ(page.image()->refLineOffset, offset);
        EXPECT_EQ(page.image()->bitCount, 15);
        EXPECT_EQ(page.image()->bitBuffer >> 25, std::stoul(code, nullptr, 2));
    }
}

// Damaged data that would never end the row, or a reference line that does
// not end: the row stops with RC_DECODE_ERROR inside the arrays, and the next
// reference line ends again, so the rows after it end too.
TEST(CcittRow2d, RowsOfDamagedDataEnd) {
    std::string zeroRuns, stalledPasses, allV0, allVR3;
    for (int k = 0; k < 2000; ++k) zeroRuns += HORIZONTAL + W0 + B0;
    for (int k = 0; k < 2000; ++k) stalledPasses += PASS;
    for (int k = 0; k < 2000; ++k) allV0 += V0;
    for (int k = 0; k < 2000; ++k) allVR3 += VR3;
    struct Case {
        const char *name;
        std::string stream;
        int32_t fill;              // when not 0, every entry of both arrays first
        std::vector<int32_t> ref;  // then written over the reference line's first entries
    };
    const Case cases[] = {
        {"horizontal steps of two zero runs", zeroRuns, 0, {}},
        {"passes that move a0 back", stalledPasses, 0, {5, 3, 16, 16}},
        {"reference line without an end", allV0, 1, {}},
        {"reference line of extreme values", allVR3, INT32_MIN, {INT32_MAX}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CcittImage page(pack_bits(c.stream, '1'), 16);
        const uint32_t toggle = page.image()->lineToggle;
        if (c.fill != 0)
            for (uint32_t k = 0; k < 2 * toggle; ++k) image_line_arrays(page.image())[k] = c.fill;
        for (size_t k = 0; k < c.ref.size(); ++k) page.ref_line()[k] = c.ref[k];
        for (int r = 0; r < 3; ++r) {
            int32_t rc = 0;
            page.row_2d(&rc);
            if (r == 0) {
                EXPECT_EQ(rc, RC_DECODE_ERROR);
            }
            EXPECT_TRUE(line_ends(page.ref_line(), toggle, 16)) << "row " << r;
        }
        // The rows stopped long before the data ran out.
        const int64_t consumed = (int64_t)page.image()->inPos * 8 - page.image()->bitCount;
        EXPECT_LT(consumed, (int64_t)c.stream.size() / 2);
    }
}

// Line arrays too small for the width, or a reference line offset that is
// neither array's start: the row is refused before any line is touched.
TEST(CcittRow2d, RefusesLinesThatDoNotFitTheArrays) {
    CcittImage page(pack_bits(V0, '1'), 16);
    const uint32_t toggle = page.image()->lineToggle;
    const std::vector<int32_t> before = entries(image_line_arrays(page.image()), 2 * toggle);
    std::vector<uint8_t> row(16, 0x00);
    EXPECT_EQ(decode_row_2d(page.image(), row.data(), 100), RC_DECODE_ERROR);
    EXPECT_EQ(row, row_with(128, {{104, 128}})) << "the row's 13 bytes are still pre-filled";
    page.image()->refLineOffset = 7;
    EXPECT_EQ(decode_row_2d(page.image(), row.data(), 16), RC_DECODE_ERROR);
    EXPECT_EQ(page.image()->refLineOffset, 7u);
    EXPECT_EQ(entries(image_line_arrays(page.image()), 2 * toggle), before);
}

// ---- fast decoders against their plain twins ---------------------------------

// A stream of codes drawn mostly from the ones a page holds (V0 most often,
// vertical, pass and horizontal modes with short runs, EOLs), with random
// bits between them now and then, so that rows end, fail and run on.
std::string random_stream(uint32_t seed, bool twoD, size_t codes) {
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    const std::string modes[] = {V0,       V0,       V0,  V0,        "011", "010",
                                 "000011", "000010", VR3, "0000010", PASS,  HORIZONTAL};
    const std::string whites[] = {W0, W1, W2, W3, W4, W10, W13, W16, W192 + W3, W1728 + W0, W2560 + W2};
    const std::string blacks[] = {B0, B2, B3, B4, B5, B6, B7, B8, B12, B20, B64 + B2};
    std::string stream;
    for (size_t k = 0; k < codes; ++k) {
        const uint32_t pick = next(100);
        if (pick < 3) {
            for (uint32_t b = next(24); b > 0; --b) stream += next(2) ? '1' : '0';
        } else if (pick < 5) {
            stream += EOL;
        } else if (twoD) {
            const std::string &mode = modes[next(12)];
            stream += mode;
            if (mode == HORIZONTAL) {
                const bool blackFirst = next(2) != 0;
                stream += blackFirst ? blacks[next(11)] : whites[next(11)];
                stream += blackFirst ? whites[next(11)] : blacks[next(11)];
            }
        } else {
            stream += next(2) ? whites[next(11)] : blacks[next(11)];
        }
    }
    return stream + std::string(64, '1');
}

// The fast and the plain decoder, each on its own copy of the same page,
// give the same rows, results, reader state and lines, row after row.
using RowDecoder = int32_t (*)(TiffImage *, uint8_t *, uint32_t);

void expect_twins_agree(const std::string &stream, uint32_t width, uint32_t photometric,
                        RowDecoder fastDecoder, RowDecoder plainDecoder, int rows) {
    CcittImage fast(pack_bits(stream, '1'), width, photometric);
    CcittImage plain(pack_bits(stream, '1'), width, photometric);
    const uint32_t arrayEntries = 2 * fast.image()->lineToggle;
    for (int r = 0; r < rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        int32_t fastRc = 0, plainRc = 0;
        const std::vector<uint8_t> fastRow = fast.decode(fastDecoder, &fastRc);
        const std::vector<uint8_t> plainRow = plain.decode(plainDecoder, &plainRc);
        ASSERT_EQ(fastRow, plainRow);
        ASSERT_EQ(fastRc, plainRc);
        ASSERT_EQ(fast.image()->inPos, plain.image()->inPos);
        ASSERT_EQ(fast.image()->bitCount, plain.image()->bitCount);
        ASSERT_EQ(fast.image()->bitBuffer, plain.image()->bitBuffer);
        ASSERT_EQ(fast.image()->refLineOffset, plain.image()->refLineOffset);
        ASSERT_EQ(fast.image()->eolRows, plain.image()->eolRows);
        ASSERT_EQ(entries(image_line_arrays(fast.image()), arrayEntries),
                  entries(image_line_arrays(plain.image()), arrayEntries));
    }
}

TEST(CcittTwins, FastRowsMatchThePlainRows) {
    for (bool twoD : {false, true})
        for (uint32_t width : {1u, 7u, 16u, 61u, 200u, 1728u, 2480u})
            for (uint32_t photometric : {0u, 1u})
                for (uint32_t seed = 0; seed < 6; ++seed) {
                    SCOPED_TRACE((twoD ? "2-D width " : "1-D width ") + std::to_string(width) +
                                 " photometric " + std::to_string(photometric) + " seed " +
                                 std::to_string(seed));
                    expect_twins_agree(random_stream(seed * 31 + width, twoD, 600 + width), width,
                                       photometric, twoD ? decode_row_2d : decode_row_1d,
                                       twoD ? decode_row_2d_plain : decode_row_1d_plain, 40);
                }
}

// Group 3 strips: the 1-D decoder's EOL handling belongs to the compression.
TEST(CcittTwins, Group3RowsMatchThePlainRows) {
    for (uint32_t seed = 0; seed < 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string stream = EOL + random_stream(seed, false, 800);
        CcittImage fast(pack_bits(stream, '1'), 200);
        CcittImage plain(pack_bits(stream, '1'), 200);
        fast.image()->dir.compression = COMPRESS_CCITT_G3;
        plain.image()->dir.compression = COMPRESS_CCITT_G3;
        for (int r = 0; r < 40; ++r) {
            int32_t fastRc = 0, plainRc = 0;
            ASSERT_EQ(fast.decode(decode_row_1d, &fastRc), plain.decode(decode_row_1d_plain, &plainRc)) << r;
            ASSERT_EQ(fastRc, plainRc);
            ASSERT_EQ(fast.image()->inPos, plain.image()->inPos);
            ASSERT_EQ(fast.image()->bitBuffer, plain.image()->bitBuffer);
            ASSERT_EQ(fast.image()->eolRows, plain.image()->eolRows);
        }
    }
}

// Group 3 two-dimensional pages: each row an EOL and a tag bit, then
// one-dimensional codes or two-dimensional ones against the row above.
TEST(CcittTwins, Group3TwoDimensionalRowsMatchThePlainRows) {
    for (uint32_t width : {16u, 200u, 1728u})
        for (uint32_t seed = 0; seed < 6; ++seed) {
            SCOPED_TRACE("width " + std::to_string(width) + " seed " + std::to_string(seed));
            std::string stream;
            for (uint32_t r = 0; r < 40; ++r) {
                const bool twoD = (seed + r * 7) % 3 != 0;
                const std::string codes = random_stream(seed * 1000 + r, twoD, 20 + width / 8);
                stream += EOL + (twoD ? "0" : "1") + codes.substr(0, codes.size() - 64);
            }
            expect_twins_agree(stream + std::string(64, '1'), width, 0, decode_row_g3_2d,
                               decode_row_g3_2d_plain, 40);
        }
}

// The packed tables hold each plain entry and its code's length, in every entry.
TEST(CcittTwins, PackedTablesHoldThePlainEntries) {
    for (uint32_t k = 0; k < 4096; ++k) {
        ASSERT_EQ(whiteCodes[k] & 0xFF, whiteLookup[k]) << k;
        ASSERT_EQ(whiteCodes[k] >> 8, whiteCodeBits[whiteLookup[k]]) << k;
    }
    for (uint32_t k = 0; k < 8192; ++k) {
        ASSERT_EQ(blackCodes[k] & 0xFF, blackLookup[k]) << k;
        ASSERT_EQ(blackCodes[k] >> 8, blackCodeBits[blackLookup[k]]) << k;
    }
    const uint8_t modeBits[10] = {0, 4, 3, 1, 3, 6, 7, 3, 6, 7};
    for (uint32_t k = 0; k < 128; ++k) {
        ASSERT_EQ(modeCodes[k] & 15, modeTable[k]) << k;
        if (modeTable[k] < 10) {
            ASSERT_EQ(modeCodes[k] >> 4, modeBits[modeTable[k]]) << k;
        }
    }
}

}  // namespace
