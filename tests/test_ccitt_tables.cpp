// The CCITT code tables against the code tables of ITU-T T.4, written out
// here in the recommendation's own layout (run length, white code, black
// code), independently of the lists the tables are built from.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/ccitt.h"
#include "tests/ccitt_image.h"

namespace {

struct RunCodes {
    int run;
    const char *white;
    const char *black;
};

// clang-format off
// Terminating codes.
const RunCodes TERMINATING[64] = {
    {0, "00110101", "0000110111"},    {1, "000111", "010"},
    {2, "0111", "11"},                {3, "1000", "10"},
    {4, "1011", "011"},               {5, "1100", "0011"},
    {6, "1110", "0010"},              {7, "1111", "00011"},
    {8, "10011", "000101"},           {9, "10100", "000100"},
    {10, "00111", "0000100"},         {11, "01000", "0000101"},
    {12, "001000", "0000111"},        {13, "000011", "00000100"},
    {14, "110100", "00000111"},       {15, "110101", "000011000"},
    {16, "101010", "0000010111"},     {17, "101011", "0000011000"},
    {18, "0100111", "0000001000"},    {19, "0001100", "00001100111"},
    {20, "0001000", "00001101000"},   {21, "0010111", "00001101100"},
    {22, "0000011", "00000110111"},   {23, "0000100", "00000101000"},
    {24, "0101000", "00000010111"},   {25, "0101011", "00000011000"},
    {26, "0010011", "000011001010"},  {27, "0100100", "000011001011"},
    {28, "0011000", "000011001100"},  {29, "00000010", "000011001101"},
    {30, "00000011", "000001101000"}, {31, "00011010", "000001101001"},
    {32, "00011011", "000001101010"}, {33, "00010010", "000001101011"},
    {34, "00010011", "000011010010"}, {35, "00010100", "000011010011"},
    {36, "00010101", "000011010100"}, {37, "00010110", "000011010101"},
    {38, "00010111", "000011010110"}, {39, "00101000", "000011010111"},
    {40, "00101001", "000001101100"}, {41, "00101010", "000001101101"},
    {42, "00101011", "000011011010"}, {43, "00101100", "000011011011"},
    {44, "00101101", "000001010100"}, {45, "00000100", "000001010101"},
    {46, "00000101", "000001010110"}, {47, "00001010", "000001010111"},
    {48, "00001011", "000001100100"}, {49, "01010010", "000001100101"},
    {50, "01010011", "000001010010"}, {51, "01010100", "000001010011"},
    {52, "01010101", "000000100100"}, {53, "00100100", "000000110111"},
    {54, "00100101", "000000111000"}, {55, "01011000", "000000100111"},
    {56, "01011001", "000000101000"}, {57, "01011010", "000001011000"},
    {58, "01011011", "000001011001"}, {59, "01001010", "000000101011"},
    {60, "01001011", "000000101100"}, {61, "00110010", "000001011010"},
    {62, "00110011", "000001100110"}, {63, "00110100", "000001100111"},
};

// Make-up codes.
const RunCodes MAKE_UP[27] = {
    {64, "11011", "0000001111"},          {128, "10010", "000011001000"},
    {192, "010111", "000011001001"},      {256, "0110111", "000001011011"},
    {320, "00110110", "000000110011"},    {384, "00110111", "000000110100"},
    {448, "01100100", "000000110101"},    {512, "01100101", "0000001101100"},
    {576, "01101000", "0000001101101"},   {640, "01100111", "0000001001010"},
    {704, "011001100", "0000001001011"},  {768, "011001101", "0000001001100"},
    {832, "011010010", "0000001001101"},  {896, "011010011", "0000001110010"},
    {960, "011010100", "0000001110011"},  {1024, "011010101", "0000001110100"},
    {1088, "011010110", "0000001110101"}, {1152, "011010111", "0000001110110"},
    {1216, "011011000", "0000001110111"}, {1280, "011011001", "0000001010010"},
    {1344, "011011010", "0000001010011"}, {1408, "011011011", "0000001010100"},
    {1472, "010011000", "0000001010101"}, {1536, "010011001", "0000001011010"},
    {1600, "010011010", "0000001011011"}, {1664, "011000", "0000001100100"},
    {1728, "010011011", "0000001100101"},
};

// Extended make-up codes, the same for white and black runs.
struct SharedCode {
    int run;
    const char *code;
};
const SharedCode EXTENDED[13] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// clang-format on
const char *const EOL = "000000000001";

// One code of a colour's list, with the code index the tables use for it.
struct Code {
    std::string bits;
    uint32_t index;
};

std::vector<Code> colour_codes(bool black) {
    std::vector<Code> codes;
    for (const RunCodes &c : TERMINATING) codes.push_back({black ? c.black : c.white, (uint32_t)c.run});
    for (const RunCodes &c : MAKE_UP)
        codes.push_back({black ? c.black : c.white, (uint32_t)(63 + c.run / 64)});
    for (const SharedCode &c : EXTENDED) codes.push_back({c.code, (uint32_t)(63 + c.run / 64)});
    codes.push_back({EOL, CCITT_EOL_INDEX});
    return codes;
}

uint32_t bits_value(const std::string &bits) {
    uint32_t value = 0;
    for (char c : bits) value = value * 2 + (c == '1');
    return value;
}

// Every code of both colours: each entry whose top bits are the code names
// the code, and the length table gives the code's length. The entries that no
// code reaches are exactly those that begin with eight 0 bits and are not
// EOL, and they hold 0.
TEST(CcittTables, LookupsHoldEveryT4Code) {
    for (bool black : {false, true}) {
        SCOPED_TRACE(black ? "black" : "white");
        const uint32_t indexBits = black ? 13 : 12;
        const uint8_t *lookup = black ? blackLookup : whiteLookup;
        const uint8_t *codeBits = black ? blackCodeBits : whiteCodeBits;
        std::vector<bool> reached(1u << indexBits, false);
        for (const Code &code : colour_codes(black)) {
            SCOPED_TRACE(code.bits);
            const uint32_t length = (uint32_t)code.bits.size();
            ASSERT_LE(length, indexBits);
            EXPECT_EQ(codeBits[code.index], length);
            const uint32_t first = bits_value(code.bits) << (indexBits - length);
            for (uint32_t k = first; k < first + (1u << (indexBits - length)); ++k) {
                EXPECT_FALSE(reached[k]) << "entry " << k << " reached twice";
                reached[k] = true;
                ASSERT_EQ(lookup[k], code.index) << "entry " << k;
            }
        }
        uint32_t unreached = 0;
        for (uint32_t k = 0; k < reached.size(); ++k) {
            if (reached[k]) continue;
            ++unreached;
            EXPECT_EQ(k >> (indexBits - 8), 0u) << "entry " << k << " reached by no code";
            EXPECT_EQ(lookup[k], 0) << "entry " << k;
        }
        EXPECT_EQ(unreached, black ? 30u : 15u);
    }
}

// The same codes through the bit reader: one stream per colour holding every
// terminating code alone, every make-up code followed by the terminating code
// for 5, and an EOL followed by it too, so that codes cross the 16-bit refills
// at every offset.
TEST(CcittTables, DecodeRunReadsEveryT4Code) {
    for (bool black : {false, true}) {
        SCOPED_TRACE(black ? "black" : "white");
        const std::string five = black ? TERMINATING[5].black : TERMINATING[5].white;
        std::string stream;
        std::vector<int32_t> expected;
        for (const Code &code : colour_codes(black)) {
            stream += code.bits;
            if (code.index < 64) {
                expected.push_back((int32_t)code.index);
            } else {
                // An EOL read as a run counts as index 104, like a make-up code.
                stream += five;
                expected.push_back((int32_t)(code.index - 63) * 64 + 5);
            }
        }
        stream += "1111111111111111";  // keeps the last refill away from the file's end
        CcittImage page(pack_bits(stream, '1'), 64);
        for (size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(decode_run(page.image(), black ? 1 : 0), expected[k]) << "code " << k;
        // Every bit of the codes consumed, and nothing behind them.
        const int64_t consumed = (int64_t)page.image()->inPos * 8 - page.image()->bitCount;
        EXPECT_EQ(consumed, (int64_t)stream.size() - 16);
    }
}

// Three runs in a row whose sums go past 2560: the make-up codes add up.
TEST(CcittTables, MakeUpCodesAddUpBeyond2560) {
    const std::string white2560 = EXTENDED[12].code;
    const std::string black1728 = MAKE_UP[26].black;
    const std::string stream =
        white2560 + white2560 + TERMINATING[10].white + black1728 + EXTENDED[0].code + TERMINATING[63].black;
    CcittImage page(pack_bits(stream + "1111111111111111", '1'), 64);
    EXPECT_EQ(decode_run(page.image(), 0), 2560 + 2560 + 10);
    EXPECT_EQ(decode_run(page.image(), 1), 1728 + 1792 + 63);
}

struct ModeCase {
    const char *code;
    uint8_t mode;
};

// The two-dimensional mode codes: each 7-bit index that begins with a code
// gives that code's mode; 0000000 gives a value above 10.
TEST(CcittTables, ModeTableHoldsEveryModeCode) {
    const ModeCase modes[] = {
        {"1", 3},      {"011", 4},    {"010", 7},     {"001", 2},     {"0001", 1},
        {"000011", 5}, {"000010", 8}, {"0000011", 6}, {"0000010", 9}, {"0000001", 10},
    };
    std::vector<bool> reached(128, false);
    for (const ModeCase &m : modes) {
        const uint32_t length = (uint32_t)std::string(m.code).size();
        const uint32_t first = bits_value(m.code) << (7 - length);
        for (uint32_t k = first; k < first + (1u << (7 - length)); ++k) {
            EXPECT_FALSE(reached[k]);
            reached[k] = true;
            EXPECT_EQ(modeTable[k], m.mode) << "index " << k << " code " << m.code;
        }
    }
    EXPECT_FALSE(reached[0]);
    EXPECT_GT(modeTable[0], 10);
}

}  // namespace
