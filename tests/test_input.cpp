// Strip addressing, the input buffer's capacity and refills, and the word
// readers in both fill orders.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "tests/codec_image.h"

namespace {

// Checks how the decoder reaches its input: the bit-reversal table, the buffer size for a given
// width, the file position of a strip, and the word readers that empty the buffer and refill it.
// Most tests build a CodecImage over bytes in memory, set directory fields or the read position
// directly and then call the function under test. The log of host reads shows when a load happened
// and how large it was, which the returned words alone would not tell.
std::vector<uint8_t> counting_bytes(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    // The i / 256 term makes bytes one buffer apart differ: byte i + 4096 is 16 higher than byte
    // i, modulo 256, so data from the wrong load is noticed.
    for (uint32_t i = 0; i < n; i++) bytes[i] = (uint8_t)(i * 7 + i / 256);
    return bytes;
}

}  // namespace

TEST(BitReverse, ReversesTheBitsOfEveryByte) {
    EXPECT_EQ(bitReverse[0x01], 0x80);
    EXPECT_EQ(bitReverse[0x0F], 0xF0);
    // 0x35 is 00110101, which reads 10101100 backwards, or 0xAC.
    EXPECT_EQ(bitReverse[0x35], 0xAC);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t expected = 0;
        // Bit 0 goes to 0x80 and bit 7 to 0x01, so the expected value is worked out without the
        // table.
        for (uint32_t bit = 0; bit < 8; bit++)
            if (i & (1u << bit)) expected |= 0x80u >> bit;
        EXPECT_EQ(bitReverse[i], expected) << i;
    }
}

TEST(InputCapacity, FixedUpTo2048ThenTwiceTheWidthInWholeWords) {
    // The capacity is twice the width, rounded up to a multiple of 4 and at least 4096: 2049 gives
    // 4098 and then 4100. For 0x7FFFFFFF the doubled width is 0xFFFFFFFE, and rounding that up
    // would overflow 32 bits to 0, so the result stops at 0xFFFFFFFC.
    struct Case {
        uint32_t width, capacity;
    } cases[] = {{1, 4096},
                 {2048, 4096},
                 {2049, 4100},
                 {3000, 6000},
                 {32767, 65536},
                 {40000, 80000},
                 {0x7FFFFFFF, 0xFFFFFFFC},
                 {0xFFFFFFFF, 0xFFFFFFFC}};
    for (const Case &c : cases) EXPECT_EQ(input_capacity(c.width), c.capacity) << c.width;
}

TEST(StripStart, PicksTheEntryOfTheStripOrAFallback) {
    // Five strips in each of three planes. Entry i is 100 + 10 * i, so the first strip of the
    // second plane, index 5, lies at 150.
    const std::vector<uint32_t> fifteen = {100, 110, 120, 130, 140, 150, 160, 170,
                                           180, 190, 200, 210, 220, 230, 240};
    // With one strip and planar value 1 the index is ignored and stripOffset, 5000 here, is used.
    // Otherwise the index picks an array entry; an index past the strips or past the array falls
    // back to the first entry, and a missing array falls back to stripOffset.
    struct Case {
        const char *what;
        uint32_t stripCount, planar;
        std::vector<uint32_t> offsets;  // empty: no StripOffsets array
        uint32_t index, expected;       // relative to the base offset
    } cases[] = {
        {"one strip, index 0", 1, 1, {}, 0, 5000},
        {"one strip, any index", 1, 1, {}, 7, 5000},
        {"stripCount 0 reads as one", 0, 1, {}, 3, 5000},
        {"five strips, index 3", 5, 1, {100, 110, 120, 130, 140}, 3, 130},
        {"five strips, index past the last", 5, 1, {100, 110, 120, 130, 140}, 5, 100},
        {"planar, second plane's first strip", 5, 2, fifteen, 5, 150},
        {"planar, last strip", 5, 2, fifteen, 14, 240},
        {"planar, index past the planes", 5, 2, fifteen, 15, 100},
        {"planar single strip uses the array", 1, 2, {300, 400, 500}, 2, 500},
        {"array shorter than the strips", 5, 1, {100, 110, 120}, 4, 100},
        {"planar single strip without array", 1, 2, {}, 1, 5000},
    };
    for (const Case &c : cases) {
        CodecImage img({});
        img.image()->baseOffset = 64;
        img.dir().stripCount = c.stripCount;
        img.dir().planarConfig = c.planar;
        // The sample count sets the number of planes: 5 strips * 3 samples make index 14 the last
        // valid one and 15 the first beyond.
        img.dir().samplesPerPixel = c.planar == 2 ? 3 : 1;
        img.dir().stripOffset = 5000;
        // An empty list here means that no array is set at all. An array that is set but has no
        // entries is the next test.
        if (!c.offsets.empty()) img.set_strip_offsets(c.offsets);
        // The base offset is added on each path, fallbacks included: index 3 of the five strips
        // gives 64 + 130 = 194.
        EXPECT_EQ(strip_start(img.image(), c.index), 64 + c.expected) << c.what;
    }
}

TEST(StripStart, EmptyArrayWhileSeveralStripsFallsBackToStripOffset) {
    CodecImage img({});
    img.dir().stripCount = 4;
    img.dir().stripOffset = 77;
    img.set_strip_offsets({});
    EXPECT_EQ(strip_start(img.image(), 2), 77u);
}

TEST(WordReaders, ByteOrderAndFillOrder) {
    // The two readers differ in byte order: read_word16 puts the first byte on top, read_word32 at
    // the bottom. Fill order 2 reverses the bits within each byte and leaves the byte order alone,
    // so 01 0F 35 80 becomes 80 F0 AC 01 and reads as 0x01ACF080.
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t fillOrder;
        bool wide;
        uint32_t expected;
    } cases[] = {
        {{0x12, 0x34}, 1, false, 0x1234},
        {{0x12, 0x34, 0x56, 0x78}, 1, true, 0x78563412},
        {{0x01, 0x80}, 2, false, 0x8001},
        {{0x0F, 0x35}, 2, false, 0xF0AC},
        {{0x01, 0x0F, 0x35, 0x80}, 2, true, 0x01ACF080},
    };
    for (const Case &c : cases) {
        CodecImage img(c.bytes);
        // Set before the first read, because the bits are reversed while the buffer is being
        // filled.
        img.dir().fillOrder = c.fillOrder;
        uint32_t value = c.wide ? read_word32(img.image()) : read_word16(img.image());
        EXPECT_EQ(value, c.expected) << std::hex << c.expected;
        EXPECT_EQ(img.image()->inPos, c.wide ? 4u : 2u);
    }
}

TEST(WordReaders, RefillAWholeBufferFromTheCurrentPositionWhenEmpty) {
    std::vector<uint8_t> file = counting_bytes(10000);
    CodecImage img(file);
    img.seek(100);
    // Cleared after the seek so that the log holds only the loads made by the readers.
    img.host().clear_log();
    auto word16_at = [&](uint32_t at) { return (uint32_t)(file[at] << 8 | file[at + 1]); };

    EXPECT_EQ(read_word16(img.image()), word16_at(100));
    EXPECT_EQ(img.reads(), std::vector<uint32_t>{4096});
    // Starts at 1 because one word was read above; 2048 words of 2 bytes use up the 4096 bytes
    // exactly.
    for (uint32_t i = 1; i < 2048; i++) read_word16(img.image());
    EXPECT_EQ(img.reads().size(), 1u) << "2048 words come from one load";
    EXPECT_EQ(read_word16(img.image()), word16_at(100 + 4096)) << "the 2049th word starts the next load";
    EXPECT_EQ(img.reads(), (std::vector<uint32_t>{4096, 4096}));

    // read_word32 follows the same rule.
    img.seek(0);
    img.host().clear_log();
    for (uint32_t i = 0; i < 1024; i++) read_word32(img.image());
    EXPECT_EQ(img.reads().size(), 1u);
    uint32_t v = read_word32(img.image());
    EXPECT_EQ(v, (uint32_t)(file[4096] | file[4097] << 8 | file[4098] << 16 | file[4099] << 24));
    EXPECT_EQ(img.reads().size(), 2u);
}

TEST(WordReaders, ShortLoadIsFilledWithOnesAndNoted) {
    // The second load gets only 5 bytes: the rest of the buffer reads as 1
    // bits, not as the first load's bytes, and input_past_end tells a reader
    // that consumed them (held bits of a look-ahead not counted).
    std::vector<uint8_t> file = counting_bytes(4096 + 5);
    CodecImage img(file);
    // 1024 words of 4 bytes drain the first, complete load, so the next read triggers the short
    // one.
    for (uint32_t i = 0; i < 1024; i++) read_word32(img.image());
    EXPECT_FALSE(input_past_end(img.image(), 0));
    EXPECT_EQ(read_word16(img.image()), (uint32_t)(file[4096] << 8 | file[4097]));
    EXPECT_EQ(read_word16(img.image()), (uint32_t)(file[4098] << 8 | file[4099]));
    // inShort counts the bytes that loads failed to deliver, here 4096 - 5 = 4091. Four of the
    // five real bytes are used so far, so the end is not yet passed.
    EXPECT_EQ(img.image()->inShort, 4096u - 5);
    EXPECT_FALSE(input_past_end(img.image(), 0));
    // Half real, half filler: the fifth byte of the load comes first and a byte of 1 bits follows.
    EXPECT_EQ(read_word16(img.image()), (uint32_t)(file[4100] << 8 | 0xFF));
    EXPECT_TRUE(input_past_end(img.image(), 0));
    // The second argument is the number of bits taken from the buffer but not yet used. Eight held
    // bits are exactly the one filler byte, so nothing beyond the end has been consumed.
    EXPECT_FALSE(input_past_end(img.image(), 8)) << "the byte past the end is still held";
    EXPECT_EQ(read_word16(img.image()), 0xFFFFu);

    // Loads after the end bring nothing that counts, and emptying the buffer
    // (a seek for decoding) forgets the end.
    for (uint32_t i = 0; i < 2048; i++) read_word16(img.image());
    // Four words of the short load were already read, so 2044 remain and the last four reads need
    // a third load. It delivers nothing and adds its full 4096 to the count.
    EXPECT_EQ(img.image()->inShort, 2 * 4096u - 5);
    EXPECT_TRUE(input_past_end(img.image(), 16));
    img.seek(0);
    EXPECT_EQ(read_word16(img.image()), (uint32_t)(file[0] << 8 | file[1]));
    EXPECT_FALSE(input_past_end(img.image(), 0));
}

TEST(WordReaders, NeverReadOutsideTheBufferWhateverInPosHolds) {
    // Positions no aligned reader reaches: the word is taken byte by byte,
    // the buffer refilled where it ends, so the stream stays continuous.
    std::vector<uint8_t> file = counting_bytes(8192);
    // 4095, 4093 and 4094 leave fewer bytes than the word needs; 4097 and 0xFFFFFFFF lie beyond
    // the buffer and count as empty.
    struct Case {
        uint32_t inPos;
        bool wide;
    } cases[] = {{4095, false}, {4093, true}, {4094, true}, {4097, false}, {0xFFFFFFFF, true}};
    for (const Case &c : cases) {
        CodecImage img(file);
        // The values 0xA0 to 0xAF stand apart from the file's first bytes 0, 7, 14 and 21, so it
        // is clear which side of the refill a byte came from.
        for (uint32_t i = 0; i < 4096; i++) img.buf()[i] = (uint8_t)(0xA0 + i % 16);
        img.image()->inPos = c.inPos;
        uint32_t stale = c.inPos < 4096 ? 4096 - c.inPos : 0;  // bytes still in the buffer
        std::vector<uint8_t> expected;
        for (uint32_t i = 0; i < stale; i++) expected.push_back((uint8_t)(0xA0 + (c.inPos + i) % 16));
        // The refill starts at the beginning of the file, as nothing has been loaded yet. For
        // inPos 4095 the word is 0xAF followed by file byte 0, giving 0xAF00.
        for (uint32_t i = 0; expected.size() < (c.wide ? 4u : 2u); i++) expected.push_back(file[i]);
        uint32_t value = c.wide ? read_word32(img.image()) : read_word16(img.image());
        uint32_t want =
            c.wide ? (uint32_t)(expected[0] | expected[1] << 8 | expected[2] << 16 | expected[3] << 24)
                   : (uint32_t)(expected[0] << 8 | expected[1]);
        EXPECT_EQ(value, want) << "inPos " << c.inPos;
        // Only the bytes taken after the refill count: a wide read at 4093 uses three old bytes
        // and one new one, so it ends at 1.
        EXPECT_EQ(img.image()->inPos, (c.wide ? 4u : 2u) - stale) << "inPos " << c.inPos;
    }
}

TEST(RefillInput, ReversesTheWholeBufferForFillOrder2) {
    // The part a short read did not fill holds 1 bits either way.
    CodecImage img({0x01, 0x02});
    img.dir().fillOrder = 2;
    // A leftover byte would show as 0x0F, or as 0xF0 once reversed; 0xFF proves that the filler
    // replaced it.
    img.buf()[2] = 0x0F;
    refill_input(img.image());
    EXPECT_EQ(img.buf()[0], 0x80);
    EXPECT_EQ(img.buf()[1], 0x40);
    EXPECT_EQ(img.buf()[2], 0xFF);
    EXPECT_EQ(img.image()->inPos, 0u);
}
