// Directory entries, the tag table, value arrays and the derived row size
// and strip count, on hand-built IFDs read from an in-memory host.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/host_session.h"
#include "tests/support/tiff_writer.h"
#include "tiffdir/tiff_directory.h"

namespace {

// TIFF's type codes. A SHORT takes 2 bytes and a LONG 4, and values that fit the entry's 4-byte
// value field are stored there in place of an offset. The bare 5 in some entries below is
// RATIONAL, a pair of LONGs.
constexpr uint16_t SHORT = 3;
constexpr uint16_t LONG = 4;
// What the field holds when the page gives no usable RowsPerStrip: the whole page is then one
// strip.
constexpr uint32_t NO_ROWS_PER_STRIP = 0xFFFFFFFFu;

using host_session::Bytes;

// Copies the 32-bit values out of a block while it is locked. Their number comes from the block's
// size, so comparing the result with an expected list checks the size of the block as well as its
// contents.
std::vector<uint32_t> array_values(uint32_t handle) {
    std::vector<uint32_t> out(global_size(handle) / 4);
    const void *p = global_lock(handle);
    if (p != nullptr && !out.empty()) std::memcpy(out.data(), p, out.size() * 4);
    if (p != nullptr) global_unlock(handle);
    return out;
}

// An IFD that starts with a single StripOffsets value, which no rule on other
// entries looks at: a page without strip offsets is refused.
TiffIfd &add_page(TiffWriter &w) {
    return w.add_ifd().long_entry(273, 8);
}

// Reads hand-built IFDs with read_directory into one `dir`. A test fills a TiffWriter, load puts
// the finished bytes on a memory host, and read_ifd reads one directory from it; read_one does
// both. Each test is framed by a count of live blocks, so an array that is not released fails the
// test that caused it.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The junk makes a field that read_directory forgets to set visible, where zeros might
        // pass for a default. The two handles must be 0, however, because the next read and
        // free_dir_arrays would take junk for blocks to free.
        std::memset(&dir, 0xAB, sizeof dir);
        dir.stripOffsets = 0;
        dir.colorMap = 0;
        blocksBefore = global_live_blocks();
    }
    void TearDown() override {
        // The arrays are freed before the blocks are counted. Clearing the planned allocation
        // failure keeps it from reaching the next test when this one ended early.
        free_dir_arrays(&dir);
        global_fail_nth_alloc(0);
        EXPECT_EQ(global_live_blocks(), blocksBefore);
    }

    // Builds the file and opens it on a memory host.
    void load(TiffWriter &writer) {
        // A second load replaces the earlier host, so `file` always belongs to the bytes loaded
        // last.
        host = std::make_unique<MemoryHost>(writer.build());
        file = host->open_file();
        bigEndian = writer.big_endian();
    }
    // Positions the file at `ifd` and reads it into `dir`.
    int32_t read_ifd(const TiffIfd &ifd, uint32_t baseOffset = 0) {
        // read_directory starts at the file's current position, so the seek is part of the call.
        // IFD offsets count from the start of the TIFF, which lies baseOffset bytes into the
        // host's file.
        MemoryHost::procs()->seek(file, baseOffset + ifd.offset(), 0);
        dir.byteOrder = bigEndian ? BYTE_ORDER_MM : BYTE_ORDER_II;
        dir.bigTiff = 0;  // both as seek_page sets them for a classic file
        // A successful read must leave the id at 0, which can only be checked if no earlier
        // failure is still recorded.
        set_error_id(0);
        return read_directory(file, MemoryHost::procs(), &dir, baseOffset);
    }
    // May be called repeatedly in one test: read_directory itself releases the arrays left in
    // `dir` by the read before.
    int32_t read_one(TiffWriter &writer, const TiffIfd &ifd, uint32_t baseOffset = 0) {
        load(writer);
        return read_ifd(ifd, baseOffset);
    }

    std::unique_ptr<MemoryHost> host;
    uint32_t file = 0;
    bool bigEndian = false;
    TiffDirectory dir;
    uint32_t blocksBefore = 0;
};

TEST_F(DirectoryTest, EmptyIfdGivesEveryDefault) {
    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    // The page count is not taken from the directory. It is set here to show that read_directory
    // keeps it while it resets the other fields.
    dir.pageCount = 7;
    // Every field is read and computed; only the missing strip offsets refuse the page.
    ASSERT_EQ(read_one(w, ifd), RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HEADER);
    EXPECT_EQ(dir.byteOrder, BYTE_ORDER_II);
    EXPECT_EQ(dir.pageCount, 7u);
    EXPECT_EQ(dir.width, 100u);
    EXPECT_EQ(dir.length, 100u);
    EXPECT_EQ(dir.bitsPerSample, 1u);
    EXPECT_EQ(dir.compression, 1u);
    EXPECT_EQ(dir.stripCount, 1u);
    EXPECT_EQ(dir.stripOffset, 0u);
    EXPECT_EQ(dir.stripOffsets, 0u);
    EXPECT_EQ(dir.rowsPerStrip, NO_ROWS_PER_STRIP);
    EXPECT_EQ(dir.photometric, 0u);
    EXPECT_EQ(dir.fillOrder, 1u);
    EXPECT_EQ(dir.xResNum, 300u);
    EXPECT_EQ(dir.xResDen, 1u);
    EXPECT_EQ(dir.yResNum, 300u);
    EXPECT_EQ(dir.yResDen, 1u);
    EXPECT_EQ(dir.colorMap, 0u);
    EXPECT_EQ(dir.samplesPerPixel, 1u);
    EXPECT_EQ(dir.planarConfig, 1u);
    // The default row is 100 pixels of 1 bit: (100 + 7) / 8 = 13 bytes.
    EXPECT_EQ(dir.bytesPerRow, 13u);
    EXPECT_EQ(dir.resolutionUnit, 2u);
    EXPECT_EQ(dir.predictor, 1u);
}

// Without a PhotometricInterpretation entry three 8-bit samples are RGB;
// every other page keeps WhiteIsZero, and a given value always holds.
TEST_F(DirectoryTest, MissingPhotometricIsRgbOnlyForThreeEightBitSamples) {
    // One page without, or with, a PhotometricInterpretation entry. The cases change samples and
    // bits one at a time, so that neither three samples nor 8 bits alone is enough for RGB.
    struct Case {
        uint32_t samples, bits;
        int32_t photometric;  // -1: no entry
        uint32_t expected;
    };
    const Case cases[] = {
        {3, 8, -1, 2}, {1, 8, -1, 0}, {1, 1, -1, 0}, {3, 4, -1, 0}, {3, 8, 1, 1}, {3, 8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.samples << " x " << c.bits << " bits, photometric " << c.photometric);
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        ifd.short_entry(256, 4).short_entry(257, 2).short_entry(277, c.samples);
        // Three samples get one BitsPerSample value each, stored as an array outside the entry; a
        // single sample keeps its value in the entry itself.
        if (c.samples == 3)
            ifd.entry(258, SHORT, {c.bits, c.bits, c.bits});
        else
            ifd.short_entry(258, c.bits);
        if (c.photometric >= 0) ifd.short_entry(262, (uint32_t)c.photometric);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(dir.photometric, c.expected);
    }
}

TEST_F(DirectoryTest, PlainEntriesTakeTheirLow16Bits) {
    TiffWriter w;
    TiffIfd &ifd = add_page(w);
    // In a little-endian file the value is in the first two bytes, the low half of the number, so
    // 4464 must be read and 0xABCD ignored.
    ifd.raw_entry(256, SHORT, 1, 0xABCD0000 + 4464)  // a SHORT: the last two bytes are not its value
        .long_entry(257, 50)
        .short_entry(262, 2)  // RGB: a palette of three samples is refused
        .short_entry(266, 2)
        .long_entry(277, 0x10003)  // LONGs other than the dimensions keep their low 16 bits
        .long_entry(296, 0x10003)
        .short_entry(254, 1)  // ignored tags
        .short_entry(279, 9)
        .long_entry(33432, 5);
    ASSERT_EQ(read_one(w, ifd), RC_OK);
    EXPECT_EQ(dir.width, 4464u);
    EXPECT_EQ(dir.length, 50u);
    EXPECT_EQ(dir.photometric, 2u);
    EXPECT_EQ(dir.fillOrder, 2u);
    EXPECT_EQ(dir.samplesPerPixel, 3u);
    EXPECT_EQ(dir.resolutionUnit, 3u);
    // Three samples of 1 bit make 13392 bits, or 1674 bytes, which also shows that the row size
    // uses the final sample count.
    EXPECT_EQ(dir.bytesPerRow, (4464u * 3 + 7) / 8);
}

TEST_F(DirectoryTest, BigEndianValuesBecomePlainNumbers) {
    TiffWriter w(true);
    TiffIfd &ifd = w.add_ifd();
    // A SHORT 800 is stored as 03 20 00 00; only its first two bytes are the
    // value, so junk in the last two must not reach the field.
    ifd.raw_entry(256, SHORT, 1, 0x0320FFFF).long_entry(257, 65535).raw_entry(273, SHORT, 1, 0x1234ABCD);
    load(w);
    const std::vector<uint8_t> &bytes = host->bytes();
    // An IFD begins with a 2-byte entry count, and each entry after it takes 12 bytes.
    const uint32_t entry = ifd.offset() + 2;
    // The stored bytes are checked first. Otherwise a writer that quietly wrote little-endian
    // values, or left out the junk, would make the rest of the test prove nothing.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + entry, bytes.begin() + entry + 12),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x03, 0x20, 0xFF, 0xFF}));
    ASSERT_EQ(read_ifd(ifd), RC_OK);
    EXPECT_EQ(dir.width, 800u);
    EXPECT_EQ(dir.length, 65535u);
    EXPECT_EQ(dir.stripOffset, 0x1234u);
    EXPECT_EQ(dir.bytesPerRow, 100u);
}

TEST_F(DirectoryTest, ReadDirEntryAdvancesAndFailsOnShortEntry) {
    TiffWriter w(true);
    TiffIfd &ifd = w.add_ifd();
    ifd.long_entry(273, 0x01020304).raw_entry(292, SHORT, 1, 0x00050000);
    load(w);
    uint32_t position = ifd.offset() + 2;
    DirEntry e;
    ASSERT_EQ(read_dir_entry(file, MemoryHost::procs(), &position, &e, BYTE_ORDER_MM), RC_OK);
    // The position moves by one entry: 2 bytes of count and 12 of entry give 14.
    EXPECT_EQ(position, ifd.offset() + 14);
    EXPECT_EQ(e.tag, 273);
    EXPECT_EQ(e.type, LONG);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.value, 0x01020304u);
    ASSERT_EQ(read_dir_entry(file, MemoryHost::procs(), &position, &e, BYTE_ORDER_MM), RC_OK);
    // The SHORT is stored as 00 05 00 00, so the value must come out as 5 and not as 0x00050000.
    EXPECT_EQ(e.value, 5u);

    set_error_id(0);
    // Only 11 bytes remain from here, one fewer than an entry needs.
    position = (uint32_t)host->bytes().size() - 11;
    EXPECT_EQ(read_dir_entry(file, MemoryHost::procs(), &position, &e, BYTE_ORDER_MM), RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
}

TEST_F(DirectoryTest, LongDimensionsAbove16BitsRefuseThePage) {
    // Pairs on both sides of the limit: 65535 is the largest dimension accepted, and 65536 the
    // first one refused. Cutting to 16 bits would make that 0, and 70000 would become 4464, a page
    // that looks valid but is wrong.
    struct Case {
        bool bigEndian;
        uint16_t tag;
        uint32_t value;
        uint32_t id;  // 0: accepted
    };
    const Case cases[] = {
        {false, 256, 65535, 0},
        {true, 257, 65535, 0},
        {false, 256, 65536, IDS_BAD_HEADER},
        {true, 256, 70000, IDS_BAD_HEADER},
        {false, 257, 70000, IDS_BAD_HEADER},
        {true, 257, 0xFFFFFFFF, IDS_BAD_HEADER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << " = " << c.value << (c.bigEndian ? " MM" : " II"));
        TiffWriter w(c.bigEndian);
        TiffIfd &ifd = add_page(w);
        // SamplesPerPixel follows the dimension on purpose: if it is still at its default
        // afterwards, the read stopped at the refused entry.
        ifd.long_entry(c.tag, c.value).short_entry(277, 3);
        EXPECT_EQ(read_one(w, ifd), c.id == 0 ? RC_OK : RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), c.id);
        if (c.id == 0) {
            EXPECT_EQ(c.tag == 256 ? dir.width : dir.length, c.value);
        } else {
            EXPECT_EQ(c.tag == 256 ? dir.width : dir.length, 100u);  // the refused value is not kept
            EXPECT_EQ(dir.samplesPerPixel, 1u);                      // the read stops there
        }
    }
}

// A case for the row size. After a refusal the field holds 1, its value before the row size is
// worked out.
struct RowSizeCase {
    uint32_t width, samples, bits;
    int32_t rc;
    uint32_t bytesPerRow;
};

TEST_F(DirectoryTest, RowSizeCountsEverySampleAndRefusesHugeRows) {
    // A row is width x samples x bits, rounded up to bytes: 801 bits give 101. The limit is 16 MiB
    // inclusive: 32768 x 64 x 64 bits are exactly that, while 65535 x 257 samples of 8 bits give
    // 16842495 bytes, just over it. The larger products need more than 32 bits, so they also test
    // the width of the arithmetic.
    const RowSizeCase cases[] = {
        {800, 1, 1, RC_OK, 100},
        {801, 1, 1, RC_OK, 101},
        {100, 3, 8, RC_OK, 300},
        {0, 1, 1, RC_OK, 0},
        {32768, 64, 64, RC_OK, 0x1000000},    // exactly 16 MiB
        {32768, 32768, 8, RC_READ_ERROR, 1},  // 2^33 bits: would wrap to 0 in 32 bits
        {65535, 65535, 65535, RC_READ_ERROR, 1},
        {65535, 257, 8, RC_READ_ERROR, 1},
    };
    for (const RowSizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.samples << " x " << c.bits);
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        ifd.short_entry(256, c.width).short_entry(277, c.samples).short_entry(258, c.bits);
        EXPECT_EQ(read_one(w, ifd), c.rc);
        EXPECT_EQ(dir.bytesPerRow, c.bytesPerRow);
        EXPECT_EQ(get_error_id(), c.rc == RC_OK ? 0u : (uint32_t)IDS_BAD_BITS_PER_SAMPLE);
    }
}

// A BitsPerSample entry and its outcome. A refused entry leaves the field at its default of 1.
struct BitsCase {
    bool bigEndian;
    uint16_t type;
    std::vector<uint32_t> values;
    int32_t rc;
    uint32_t bits;  // the field afterwards
};

TEST_F(DirectoryTest, BitsPerSampleCounts) {
    // The values must agree with each other, but their number need not match SamplesPerPixel,
    // which is 1 on these pages: two, four and five equal values are accepted. One value that
    // differs refuses the page, wherever it stands. Two SHORTs fit in the value field and three do
    // not, so both ways of storing them are covered.
    const BitsCase cases[] = {
        {false, SHORT, {8}, RC_OK, 8},
        {false, SHORT, {8, 8, 8}, RC_OK, 8},
        {true, SHORT, {8, 8, 8}, RC_OK, 8},
        {true, LONG, {16, 16, 16}, RC_OK, 16},
        {false, SHORT, {8, 8, 4}, RC_READ_ERROR, 1},
        {false, SHORT, {8, 8}, RC_OK, 8},
        {true, SHORT, {8, 8, 8, 8}, RC_OK, 8},
        {false, SHORT, {16, 16, 16, 16, 16}, RC_OK, 16},
        {true, SHORT, {16, 16, 16, 8}, RC_READ_ERROR, 1},
        {false, SHORT, {8, 16}, RC_READ_ERROR, 1},
    };
    for (const BitsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.values.size() << (c.bigEndian ? " MM" : " II"));
        TiffWriter w(c.bigEndian);
        TiffIfd &ifd = add_page(w);
        ifd.entry(258, c.type, c.values);
        EXPECT_EQ(read_one(w, ifd), c.rc);
        EXPECT_EQ(dir.bitsPerSample, c.bits);
        EXPECT_EQ(get_error_id(), c.rc == RC_OK ? 0u : (uint32_t)IDS_BAD_BITS_PER_SAMPLE);
    }
}

TEST_F(DirectoryTest, BitsPerSampleCountZeroTakesTheValueField) {
    TiffWriter w;
    TiffIfd &ifd = add_page(w);
    // A count of 0 names no value at all, yet the value field is used as if the count were 1.
    ifd.raw_entry(258, SHORT, 0, 4);
    ASSERT_EQ(read_one(w, ifd), RC_OK);
    EXPECT_EQ(dir.bitsPerSample, 4u);
}

// One option check. `field` points to the member to look at, so a single table can test different
// fields. It is looked at after a refusal too: a refused compression or predictor stays in the
// field.
struct OptionCase {
    const char *name;
    std::vector<std::pair<uint16_t, uint32_t>> entries;  // SHORT entries, in file order
    uint32_t id;                                         // 0: accepted
    uint32_t TiffDirectory::*field;
    uint32_t fieldAfter;
};

TEST_F(DirectoryTest, OptionChecks) {
    // The order of entries matters for PlanarConfiguration, which is judged by the BitsPerSample
    // known when it is met. Planar 3 after 8 bits is refused; the same value before 8 bits meets
    // the default of 1 bit and is ignored, so the field stays 1. At 0 bits even planar 2 is
    // ignored.
    const OptionCase cases[] = {
        {"compression 1", {{259, 1}}, 0, &TiffDirectory::compression, 1},
        {"compression 2", {{259, 2}}, 0, &TiffDirectory::compression, 2},
        {"compression 3", {{259, 3}}, 0, &TiffDirectory::compression, 3},
        {"compression 4", {{259, 4}}, 0, &TiffDirectory::compression, 4},
        {"compression 5", {{259, 5}}, 0, &TiffDirectory::compression, 5},
        {"compression 32773", {{259, 32773}}, 0, &TiffDirectory::compression, 32773},
        {"compression 7", {{259, 7}}, IDS_BAD_COMPRESSION, &TiffDirectory::compression, 7},
        {"compression 6", {{259, 6}}, IDS_BAD_COMPRESSION, &TiffDirectory::compression, 6},
        {"compression 0", {{259, 0}}, IDS_BAD_COMPRESSION, &TiffDirectory::compression, 0},
        {"photometric 3", {{262, 3}}, 0, &TiffDirectory::photometric, 3},
        {"photometric 4", {{262, 4}}, IDS_BAD_PHOTOMETRIC, &TiffDirectory::photometric, 4},
        {"CMYK", {{262, 5}, {277, 4}}, 0, &TiffDirectory::photometric, 5},
        {"CMYK, an ink set of 4",
         {{262, 5}, {277, 4}, {332, 2}},
         IDS_BAD_PHOTOMETRIC,
         &TiffDirectory::inkSet,
         2},
        {"CMYK of 3 samples", {{262, 5}, {277, 3}}, IDS_BAD_PHOTOMETRIC, &TiffDirectory::photometric, 5},
        {"palette and an extra sample",
         {{262, 3}, {277, 2}},
         IDS_BAD_PHOTOMETRIC,
         &TiffDirectory::photometric,
         3},
        {"ExtraSamples: an unassociated alpha", {{338, 2}}, 0, &TiffDirectory::alpha, 2},
        {"ExtraSamples: unspecified", {{338, 0}}, 0, &TiffDirectory::extraSamples, 1},
        {"planar 2, 8 bits", {{258, 8}, {284, 2}}, 0, &TiffDirectory::planarConfig, 2},
        {"planar 3, 8 bits", {{258, 8}, {284, 3}}, IDS_BAD_PHOTOMETRIC, &TiffDirectory::planarConfig, 3},
        {"planar 3, bilevel", {{284, 3}}, 0, &TiffDirectory::planarConfig, 1},
        {"planar 3 before 8 bits", {{284, 3}, {258, 8}}, 0, &TiffDirectory::planarConfig, 1},
        {"planar 2, 0 bits", {{258, 0}, {284, 2}}, 0, &TiffDirectory::planarConfig, 1},
        {"group3 4", {{292, 4}}, 0, &TiffDirectory::group3Options, 4},
        {"group3 1", {{292, 1}}, 0, &TiffDirectory::group3Options, 1},
        {"group3 5", {{292, 5}}, 0, &TiffDirectory::group3Options, 5},
        {"predictor 2", {{317, 2}}, 0, &TiffDirectory::predictor, 2},
        {"predictor 3", {{317, 3}}, IDS_BAD_PREDICTOR, &TiffDirectory::predictor, 3},
        {"predictor 0", {{317, 0}}, IDS_BAD_PREDICTOR, &TiffDirectory::predictor, 0},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        // Written in the order given, and read back in it, which the planar cases depend on.
        for (const auto &e : c.entries) ifd.short_entry(e.first, e.second);
        EXPECT_EQ(read_one(w, ifd), c.id == 0 ? RC_OK : RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), c.id);
        // The member c.field is taken first and then applied to dir, so this reads the field which
        // the case names.
        EXPECT_EQ(dir.*c.field, c.fieldAfter);
    }
}

TEST_F(DirectoryTest, Group3OptionsKeepsAllThirtyTwoBits) {
    TiffWriter w;
    TiffIfd &ifd = add_page(w);
    ifd.long_entry(292, 0x10001);  // bit 16 with bit 0: kept whole
    ASSERT_EQ(read_one(w, ifd), RC_OK);
    // Cut to 16 bits like other LONG entries, the value would be 1.
    EXPECT_EQ(dir.group3Options, 0x10001u);
}

TEST_F(DirectoryTest, FailedReadKeepsEarlierEntriesAndDefaultsAfter) {
    TiffWriter w;
    TiffIfd &ifd = w.add_ifd();
    // The refused compression stands between entries on purpose: width and offsets come before it
    // and must be kept, and the length comes after it and must not be applied.
    ifd.short_entry(256, 800).entry(273, LONG, {10, 20, 30}).short_entry(259, 6).short_entry(257, 50);
    EXPECT_EQ(read_one(w, ifd), RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_COMPRESSION);
    EXPECT_EQ(dir.width, 800u);
    EXPECT_EQ(dir.compression, 6u);
    EXPECT_EQ(dir.length, 100u);     // entry after the failure not applied
    EXPECT_EQ(dir.bytesPerRow, 1u);  // not computed
    EXPECT_EQ(array_values(dir.stripOffsets), (std::vector<uint32_t>{10, 20, 30}));  // still owned
}

TEST_F(DirectoryTest, EntryCountOrEntryCutOffIsAReadError) {
    {
        TiffWriter w;
        w.first_offset(0x100);  // beyond the end of the file
        w.add_ifd();
        load(w);
        // The test goes to the bad position itself, so reading the entry count is what fails,
        // before any entry is reached.
        MemoryHost::procs()->seek(file, 0x100, 0);
        dir.byteOrder = BYTE_ORDER_II;
        set_error_id(0);
        EXPECT_EQ(read_directory(file, MemoryHost::procs(), &dir, 0), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
    }
    {
        TiffWriter w(true);
        TiffIfd &ifd = w.add_ifd();
        ifd.short_entry(256, 640).short_entry(257, 480);
        load(w);
        // This counts reads, so it relies on read_directory taking the entry count and each entry
        // in a read of its own. If that pattern changes, the cut moves and the numbers here must
        // follow.
        host->short_read(3, 6);  // entry count, first entry, then half of the second
        EXPECT_EQ(read_ifd(ifd), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
        // The whole first entry was applied; the half entry was dropped and the length is still
        // the default.
        EXPECT_EQ(dir.width, 640u);
        EXPECT_EQ(dir.length, 100u);
    }
}

// A page with some LONG entries before its StripOffsets and some after, and the three fields that
// follow from them. The split is needed because RowsPerStrip acts at the moment it is read, on
// what is known by then.
struct StripCase {
    const char *name;
    std::vector<std::pair<uint16_t, uint32_t>> before;  // LONG entries before StripOffsets
    uint32_t offsets;                                   // StripOffsets count
    std::vector<std::pair<uint16_t, uint32_t>> after;
    uint32_t length, rowsPerStrip, stripCount;
};

TEST_F(DirectoryTest, RowsPerStripRuleAndStripCount) {
    // RowsPerStrip is limited to the length known so far, and also cuts the length to itself if no
    // offset array has been read yet. So 20 rows before five offsets turn a length of 100 into 20
    // and one strip; after them the length stays 100 and makes five. Strips are rounded up: 100
    // rows by 30 give 4. The LONG 0x10014 is limited to 100, where its low 16 bits would have
    // given 20.
    const StripCase cases[] = {
        {"one offset cuts the length", {{257, 100}, {278, 20}}, 1, {}, 20, 20, 1},
        {"rule applied after one offset", {{257, 100}}, 1, {{278, 20}}, 20, 20, 1},
        {"five offsets keep the length", {{257, 100}}, 5, {{278, 20}}, 100, 20, 5},
        {"rule applied before five offsets", {{257, 100}, {278, 20}}, 5, {}, 20, 20, 1},
        {"partial last strip", {{257, 100}}, 4, {{278, 30}}, 100, 30, 4},
        {"rows clamped to the length", {{257, 100}, {278, 300}}, 1, {}, 100, 100, 1},
        {"clamped to the default length", {{278, 300}, {257, 500}}, 5, {}, 500, 100, 5},
        {"no RowsPerStrip", {{257, 100}}, 3, {}, 100, NO_ROWS_PER_STRIP, 1},
        {"RowsPerStrip 0", {{257, 100}}, 1, {{278, 0}}, 100, NO_ROWS_PER_STRIP, 1},
        {"length 0", {{257, 0}}, 1, {{278, 20}}, 0, NO_ROWS_PER_STRIP, 1},
        {"length 0, several offsets", {{257, 0}}, 3, {{278, 20}}, 0, NO_ROWS_PER_STRIP, 1},
        {"LONG rows above 16 bits", {{257, 100}}, 2, {{278, 0x10014}}, 100, 100, 1},
    };
    for (const StripCase &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        for (const auto &e : c.before) ifd.long_entry(e.first, e.second);
        std::vector<uint32_t> offsets;
        // The offsets 1000, 1100 and so on all differ, so the check of stripOffset shows that the
        // first one was taken.
        for (uint32_t i = 0; i < c.offsets; ++i) offsets.push_back(1000 + i * 100);
        ifd.entry(273, LONG, offsets);
        for (const auto &e : c.after) ifd.long_entry(e.first, e.second);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(dir.length, c.length);
        EXPECT_EQ(dir.rowsPerStrip, c.rowsPerStrip);
        EXPECT_EQ(dir.stripCount, c.stripCount);
        // One strip, whatever the number of offsets, starts at the first.
        EXPECT_EQ(dir.stripOffset, 1000u);
        free_dir_arrays(&dir);
    }
}

TEST_F(DirectoryTest, RowsPerStripShortInBigEndianFileTakesLow16Bits) {
    TiffWriter w(true);
    TiffIfd &ifd = add_page(w);
    // The first two bytes are 0x0014, which is 20. The page has a single offset, so the length is
    // cut to 20 as well.
    ifd.raw_entry(278, SHORT, 1, 0x0014FFFF);
    ASSERT_EQ(read_one(w, ifd), RC_OK);
    EXPECT_EQ(dir.rowsPerStrip, 20u);
    EXPECT_EQ(dir.length, 20u);
}

TEST_F(DirectoryTest, StripOffsetsSingleValueOrArray) {
    {
        SCOPED_TRACE("three LONGs, big-endian, base offset 100");
        // The entry gives the array's place relative to the TIFF, so the base of 100 must be added
        // to find it. The strip offsets read there are kept as stored, without the base.
        TiffWriter w(true, 100);
        TiffIfd &ifd = w.add_ifd();
        ifd.entry(273, LONG, {0x00010203, 0x11223344, 0xA0B0C0D0});
        ASSERT_EQ(read_one(w, ifd, 100), RC_OK);
        EXPECT_EQ(array_values(dir.stripOffsets),
                  (std::vector<uint32_t>{0x00010203, 0x11223344, 0xA0B0C0D0}));
        EXPECT_EQ(dir.stripOffset, 0x00010203u);
    }
    {
        SCOPED_TRACE("three SHORTs, big-endian");
        TiffWriter w(true);
        TiffIfd &ifd = w.add_ifd();
        // Two-byte values are put in the machine's byte order and then widened, because the array
        // in `dir` always holds 32-bit numbers. 0xFFFE must stay 65534 and not become negative.
        ifd.entry(273, SHORT, {0x0102, 0xFFFE, 7});
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(array_values(dir.stripOffsets), (std::vector<uint32_t>{0x0102, 0xFFFE, 7}));
    }
    {
        SCOPED_TRACE("one SHORT");
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        // A single value needs no block: it goes straight to stripOffset, and the junk in the
        // upper half is ignored.
        ifd.raw_entry(273, SHORT, 1, 0xFFFF0040);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(dir.stripOffset, 0x40u);
        EXPECT_EQ(dir.stripOffsets, 0u);
    }
    {
        SCOPED_TRACE("one LONG after an array: the array is freed");
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        // When a tag is repeated, the later entry wins. The array of the first has to be released,
        // or its handle would be lost.
        ifd.entry(273, LONG, {1, 2}).long_entry(273, 0x12345678);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(dir.stripOffset, 0x12345678u);
        EXPECT_EQ(dir.stripOffsets, 0u);
        EXPECT_EQ(global_live_blocks(), blocksBefore);
    }
    // Here the value field holds the data, not an offset. In the big-endian file each SHORT must
    // be swapped by itself: swapping the four bytes as one number would exchange the two offsets.
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "two SHORTs in the value field, big-endian" : "two SHORTs in the value field");
        TiffWriter w(big);
        TiffIfd &ifd = w.add_ifd();
        ifd.entry(273, SHORT, {0x0140, 0x8002});  // the writer puts them in the value field
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(array_values(dir.stripOffsets), (std::vector<uint32_t>{0x0140, 0x8002}));
        EXPECT_EQ(dir.stripOffset, 0x0140u);
    }
}

TEST_F(DirectoryTest, PageWithoutStripOffsetsIsRefused) {
    // Written as raw entries, because the cases need counts and types that the writer's ordinary
    // calls would not produce.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    struct Case {
        const char *name;
        std::vector<Entry> entries;
    };
    // An entry of count 0 gives no offset, and also takes away one that was read before it. The
    // tiled page keeps the default size of 100 x 100, which needs 7 x 7 tiles of 16 x 16, but it
    // lists a single offset.
    const Case cases[] = {
        {"no StripOffsets", {{257, LONG, 1, 100}, {278, LONG, 1, 25}}},
        {"StripOffsets of count 0", {{273, LONG, 0, 0x40}}},
        {"a tiled page", {{322, SHORT, 1, 16}, {323, SHORT, 1, 16}, {324, LONG, 1, 8}, {325, LONG, 1, 64}}},
        {"offsets, then an entry of count 0", {{273, LONG, 1, 8}, {273, SHORT, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        TiffIfd &ifd = w.add_ifd();
        for (const Entry &e : c.entries) ifd.raw_entry(e.tag, e.type, e.count, e.value);
        EXPECT_EQ(read_one(w, ifd), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HEADER);
        EXPECT_EQ(dir.stripOffsets, 0u);
    }
}

TEST_F(DirectoryTest, UnreadableResolutionLeavesTheDefault) {
    struct Case {
        const char *name;
        uint16_t type;
        uint32_t count, value;
    };
    // Offset 8 is the IFD itself: readable bytes, but a value field holds no offset.
    const Case cases[] = {
        {"a SHORT in the value field", SHORT, 1, 8}, {"two SHORTs in the value field", SHORT, 2, 8},
        {"a LONG in the value field", LONG, 1, 8},   {"a pair beyond the end", 5, 1, 0x7FFFFF00},
        {"a pair past 4 GiB", 5, 1, 0xFFFFFFFC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t tag : {282, 283}) {
            TiffWriter w;
            TiffIfd &ifd = add_page(w);
            // Both resolutions are first given good values, then one is given again unreadably. It
            // must fall back to 300 and not keep the 72 or 96 read before, while the other keeps
            // its value.
            ifd.rational(282, 72, 1)
                .rational(283, 96, 1)
                .raw_entry(tag, c.type, c.count, c.value)
                .short_entry(256, 9);
            EXPECT_EQ(read_one(w, ifd), RC_OK);
            EXPECT_EQ(get_error_id(), 0u);
            EXPECT_EQ(dir.xResNum, tag == 282 ? 300u : 72u);
            EXPECT_EQ(dir.yResNum, tag == 283 ? 300u : 96u);
            EXPECT_EQ(dir.xResDen, 1u);
            EXPECT_EQ(dir.yResDen, 1u);
            EXPECT_EQ(dir.width, 9u);  // the read went on
        }
    }
    // The same pair one byte short: the default, not the memory message.
    TiffWriter w;
    TiffIfd &ifd = add_page(w);
    ifd.raw_entry(283, 5, 1, w.place({1, 2, 3, 4, 5, 6, 7}));
    // The counter shows that a resolution is read without allocating a block, so a failed read
    // here cannot be mistaken for a lack of memory.
    const uint32_t calls = global_alloc_calls();
    EXPECT_EQ(read_one(w, ifd), RC_OK);
    EXPECT_EQ(dir.yResNum, 300u);
    EXPECT_EQ(global_alloc_calls(), calls);
}

TEST_F(DirectoryTest, ResolutionPairs) {
    TiffWriter w(true);
    TiffIfd &ifd = add_page(w);
    const uint32_t pair = w.place({0, 0, 0, 96, 0, 0, 0, 2});
    // A denominator of 0 becomes 1, which keeps later divisions defined. Three SHORTs take 6 bytes
    // and so do not fit the value field; the entry therefore holds an offset, and the pair 96 / 2
    // is read from it in spite of the type.
    ifd.rational(282, 72, 0).raw_entry(283, SHORT, 3, pair);  // type and count not looked at
    ASSERT_EQ(read_one(w, ifd), RC_OK);
    EXPECT_EQ(dir.xResNum, 72u);
    EXPECT_EQ(dir.xResDen, 1u);
    EXPECT_EQ(dir.yResNum, 96u);
    EXPECT_EQ(dir.yResDen, 2u);
}

// A ColorMap is three tables of 2^bits values, so 4 bits need 48 values, 2 bits 12 and 1 bit 6.
// The number is taken from the BitsPerSample known at that entry, not from the entry's own count.
TEST_F(DirectoryTest, ColorMapSizedByBitsPerSampleAtThatMoment) {
    std::vector<uint32_t> map(48);
    // The values differ from each other and, after the first few digits, in their two bytes as
    // well: entry 1 is 0x8101, which would read as 0x0181 if the bytes were not swapped correctly.
    for (uint32_t i = 0; i < 48; ++i) map[i] = 0x0101 * i + 0x8000;
    {
        SCOPED_TRACE("48 SHORTs for 4 bits, big-endian");
        TiffWriter w(true);
        TiffIfd &ifd = add_page(w);
        ifd.short_entry(258, 4).entry(320, SHORT, map);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(array_values(dir.colorMap), map);
    }
    {
        SCOPED_TRACE("before BitsPerSample: 6 values");
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        // BitsPerSample is still at its default of 1 when the map is met, so only 6 of the 48
        // values are kept, even though 4 bits follow.
        ifd.entry(320, SHORT, map).short_entry(258, 4);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(array_values(dir.colorMap), std::vector<uint32_t>(map.begin(), map.begin() + 6));
    }
    {
        SCOPED_TRACE("second ColorMap replaces the first");
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        // The first map is read for 1 bit and the second for 2 bits, so the size of 12 shows which
        // one remains; the count of blocks then shows that the first was released.
        ifd.entry(320, SHORT, map).short_entry(258, 2).entry(320, SHORT, map);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(array_values(dir.colorMap).size(), 12u);
        free_dir_arrays(&dir);
        EXPECT_EQ(global_live_blocks(), blocksBefore);
    }
    {
        SCOPED_TRACE("beyond the end of the file, or for 16 bits: absent");
        TiffWriter w;
        TiffIfd &ifd = add_page(w);
        ifd.short_entry(258, 4).raw_entry(320, SHORT, 48, 0x7FFFFF00).short_entry(256, 33);
        ASSERT_EQ(read_one(w, ifd), RC_OK);
        EXPECT_EQ(dir.colorMap, 0u);
        EXPECT_EQ(dir.width, 33u);  // the read went on

        TiffWriter w16;
        TiffIfd &ifd16 = add_page(w16);
        // At 16 bits no map is loaded, although the entry itself can be read. The unchanged
        // counter shows that the decision is made before a block is asked for.
        ifd16.short_entry(258, 16).entry(320, SHORT, map);
        const uint32_t calls = global_alloc_calls();
        ASSERT_EQ(read_one(w16, ifd16), RC_OK);
        EXPECT_EQ(dir.colorMap, 0u);
        EXPECT_EQ(global_alloc_calls(), calls);
    }
}

// An array entry whose count or address the file cannot satisfy, given raw so that the writer does
// not correct it.
struct UnreadableCase {
    const char *name;
    uint16_t tag, type;
    uint32_t count, value;
    uint32_t baseOffset;
};

TEST_F(DirectoryTest, ArraysTheFileCannotHoldAreRefusedBeforeAllocating) {
    // The cases also test the arithmetic. 0xFFFFFFFF LONGs need almost 16 GiB, which does not fit
    // in 32 bits. Four LONGs at 0xFFFFFFFA end past 4 GiB. 0xFFFFFFF0 plus the base of 0x20 wraps
    // to 0x10, an address inside the file, so without a check for the wrap unrelated bytes would
    // be read as the array.
    const UnreadableCase cases[] = {
        {"BitsPerSample beyond the end", 258, SHORT, 3, 0x7FFFFF00, 0},
        {"StripOffsets beyond the end", 273, LONG, 3, 0x7FFFFF00, 0},
        {"StripOffsets count far larger than the file", 273, LONG, 0x10000000, 8, 0},
        {"StripOffsets count too large for any block", 273, LONG, 0xFFFFFFFF, 8, 0},
        {"StripOffsets running past 4 GiB", 273, LONG, 4, 0xFFFFFFFA, 0},
        {"address wraps with the base offset", 273, SHORT, 3, 0xFFFFFFF0, 0x20},
    };
    for (const UnreadableCase &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w(false, c.baseOffset);
        TiffIfd &ifd = w.add_ifd();
        ifd.raw_entry(c.tag, c.type, c.count, c.value);
        load(w);
        // Taken after load, so that only allocations made by the read itself are counted. A count
        // from the file must not be able to claim memory before it is compared with the file's
        // size.
        const uint32_t calls = global_alloc_calls();
        EXPECT_EQ(read_ifd(ifd, c.baseOffset), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
        EXPECT_EQ(global_alloc_calls(), calls);
        EXPECT_EQ(dir.stripOffsets, 0u);
    }
}

TEST_F(DirectoryTest, NextPageStartsFromDefaultsAndFreesArrays) {
    TiffWriter w;
    TiffIfd &page0 = w.add_ifd();
    page0.short_entry(258, 4)
        .entry(273, LONG, {100, 200, 300})
        .long_entry(278, 10)
        .short_entry(317, 2)
        .entry(320, SHORT, std::vector<uint32_t>(48, 7));
    TiffIfd &page1 = w.add_ifd();
    page1.short_entry(256, 16).long_entry(273, 40);
    load(w);
    ASSERT_EQ(read_ifd(page0), RC_OK);
    EXPECT_EQ(dir.predictor, 2u);
    EXPECT_EQ(dir.stripOffset, 100u);
    EXPECT_NE(dir.stripOffsets, 0u);
    EXPECT_NE(dir.colorMap, 0u);
    // The two blocks are the StripOffsets array and the ColorMap.
    EXPECT_EQ(global_live_blocks(), blocksBefore + 2);

    // Nothing is freed between the two reads: read_directory has to release the first page's
    // arrays before it resets the fields, or the handles would be lost.
    ASSERT_EQ(read_ifd(page1), RC_OK);
    EXPECT_EQ(global_live_blocks(), blocksBefore);
    EXPECT_EQ(dir.stripOffsets, 0u);
    EXPECT_EQ(dir.colorMap, 0u);
    EXPECT_EQ(dir.stripOffset, 40u);
    EXPECT_EQ(dir.predictor, 1u);
    EXPECT_EQ(dir.bitsPerSample, 1u);
    EXPECT_EQ(dir.rowsPerStrip, NO_ROWS_PER_STRIP);
    EXPECT_EQ(dir.width, 16u);
    // 16 pixels of 1 bit take 2 bytes; with the 4 bits of the page before, they would take 8.
    EXPECT_EQ(dir.bytesPerRow, 2u);
}

TEST_F(DirectoryTest, EachAllocationFailingOnceGivesItsAnswer) {
    TiffWriter w(true);
    TiffIfd &ifd = w.add_ifd();
    // The three arrays are the entries that need blocks, and they come in the order in which the
    // failures are planned below. The width is last, to show whether the read got to the end.
    ifd.entry(258, SHORT, {4, 4, 4})
        .entry(273, LONG, {100, 200})
        .rational(282, 72, 1)
        .rational(283, 72, 1)
        .entry(320, SHORT, std::vector<uint32_t>(48, 9))
        .short_entry(256, 21);
    load(w);
    uint32_t calls = global_alloc_calls();
    ASSERT_EQ(read_ifd(ifd), RC_OK);
    // A first read without failures measures how many allocations there are, so the loop below
    // reaches each of them once.
    const uint32_t allocations = global_alloc_calls() - calls;
    ASSERT_EQ(allocations, 3u);  // BitsPerSample, StripOffsets, ColorMap; the resolutions need no block
    free_dir_arrays(&dir);

    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        global_fail_nth_alloc(nth);
        const int32_t rc = read_ifd(ifd);
        // Turned off straight after the read, so that a failure that did not trigger cannot hit an
        // allocation made later.
        global_fail_nth_alloc(0);
        if (nth < allocations) {
            EXPECT_EQ(rc, RC_READ_ERROR);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
            EXPECT_EQ(dir.stripOffsets != 0, nth > 2);  // arrays read before stay owned
        } else {
            EXPECT_EQ(rc, RC_OK);  // a ColorMap that cannot be read is only absent
            EXPECT_EQ(dir.colorMap, 0u);
            EXPECT_EQ(dir.width, 21u);
        }
        free_dir_arrays(&dir);
        EXPECT_EQ(global_live_blocks(), blocksBefore);
    }
}

// Pages as the host sees them: refused by their directory through
// ORFXinit_image and ORFXset_page, or decoded from where their strip
// offsets point.
Bytes grey_rows(uint32_t bytes, uint8_t first) {
    // The bytes count up from `first` and wrap after 255, so a row that is shifted, repeated or
    // read from the wrong place does not compare equal.
    Bytes rows(bytes);
    for (uint32_t i = 0; i < bytes; ++i) rows[i] = (uint8_t)(first + i);
    return rows;
}

TEST(PageDirectory, RefusedPagesGiveTheBadHeaderMessage) {
    // The faulty entries are a function and not a finished file, because each case writes them
    // into two files: once as the only page and once as the second page.
    struct Case {
        const char *name;
        std::function<void(TiffIfd &)> entries;
    };
    // The tile and plane cases come down to counts. A page of 32 x 16 has two tiles of 16 x 16,
    // and 32 x 32 has four, so one and three offsets are too few. The last page has three planes
    // with one strip each, as no RowsPerStrip is given, but only two offsets.
    const Case cases[] = {
        {"2480 x 70000", [](TiffIfd &d) { d.long_entry(256, 2480).long_entry(257, 70000); }},
        {"70000 wide", [](TiffIfd &d) { d.long_entry(256, 70000).long_entry(257, 2); }},
        {"no StripOffsets",
         [](TiffIfd &d) { d.short_entry(256, 8).short_entry(257, 2).short_entry(279, 2); }},
        // Tile tables that do not describe the page's tiles.
        {"tile sides 0",
         [](TiffIfd &d) {
             d.short_entry(256, 16).short_entry(257, 16).short_entry(322, 0).short_entry(323, 0);
             d.long_entry(324, 8).long_entry(325, 256);
         }},
        {"tile length missing",
         [](TiffIfd &d) {
             d.short_entry(256, 16).short_entry(257, 16).short_entry(322, 16).long_entry(324, 8);
         }},
        {"tile 70000 wide",
         [](TiffIfd &d) {
             d.short_entry(256, 16).short_entry(257, 16).long_entry(322, 70000).short_entry(323, 16);
             d.long_entry(324, 8);
         }},
        {"fewer tile offsets than tiles",
         [](TiffIfd &d) {
             d.short_entry(256, 32).short_entry(257, 16).short_entry(322, 16).short_entry(323, 16);
             d.long_entry(324, 8).entry(325, 4, {256, 256});
         }},
        {"more tile byte counts than tiles",
         [](TiffIfd &d) {
             d.short_entry(256, 32).short_entry(257, 16).short_entry(322, 16).short_entry(323, 16);
             d.entry(324, 4, {8, 8}).entry(325, 4, {256, 256, 256});
         }},
        {"tile offsets in StripOffsets, one short",
         [](TiffIfd &d) {
             d.short_entry(256, 32).short_entry(257, 32).short_entry(322, 16).short_entry(323, 16);
             d.entry(273, 4, {8, 8, 8});
         }},
        {"compressed planes without a plane's strips",
         [](TiffIfd &d) {
             d.short_entry(256, 8).short_entry(257, 2).short_entry(259, 5).short_entry(277, 3);
             d.short_entry(284, 2).entry(273, 4, {8, 8});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffWriter w;
        TiffIfd &page0 = w.add_ifd();
        // A good page of 8 x 2 grey bytes. It has to decode in full, which shows that a bad later
        // page does not spoil the pages before it.
        page0.short_entry(256, 8).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1);
        page0.strips({grey_rows(16, 0)});
        TiffIfd &page1 = w.add_ifd();
        page1.short_entry(258, 8).short_entry(262, 1);
        c.entries(page1);
        TiffWriter alone;
        c.entries(alone.add_ifd().short_entry(258, 8).short_entry(262, 1));

        MemoryHost host(alone.build());
        host_session::Session first(host);
        EXPECT_EQ(first.run().initRc, RC_READ_ERROR);
        // The error must be set by the last call the session made, the one that refused the file.
        EXPECT_EQ(first.result.calls.back().id, (uint32_t)IDS_BAD_HEADER);
        // A failed init must also close the file it opened, since the host gets no image to close.
        EXPECT_EQ(host.open_files(), 0u);

        MemoryHost two(w.build());
        host_session::Session later(two);
        later.run();
        ASSERT_EQ(later.result.initRc, RC_OK);
        ASSERT_EQ(later.result.pages.size(), 2u);
        EXPECT_TRUE(later.result.pages[0].complete);
        const host_session::Call *setPage = nullptr;
        // The loop runs to the end and so keeps the last set_page call. The pointer stays valid
        // because `later` outlives it.
        for (const host_session::Call &call : later.result.calls)
            if (call.what == "set_page") setPage = &call;
        ASSERT_NE(setPage, nullptr);
        EXPECT_EQ(setPage->rc, RC_READ_ERROR);
        EXPECT_EQ(setPage->id, (uint32_t)IDS_BAD_HEADER);
    }
}

namespace {

// The file holds one page, which decodes in full to `rows`.
void expect_one_page(const Bytes &file, const Bytes &rows) {
    // Runs a whole host session on the file. The page count is asserted first because the checks
    // after it index page 0, and `complete` is checked so that a decode that stopped early is
    // reported as such.
    MemoryHost host(file);
    host_session::Session s(host, 1);
    s.run();
    ASSERT_EQ(s.result.pages.size(), 1u);
    EXPECT_TRUE(s.result.pages[0].complete);
    EXPECT_EQ(s.result.pages[0].rows, rows);
}

}  // namespace

TEST(PageDirectory, StripsStartWhereTheirOffsetsSay) {
    const Bytes rows = grey_rows(16, 0x40);  // 8 x 2 grey pixels
    {
        SCOPED_TRACE("several offsets for one strip: the first");
        TiffWriter w;
        const uint32_t data = w.place(rows);
        // The second offset points to bytes that do not occur in the picture. Without RowsPerStrip
        // the first strip holds both rows, so any 0xEE in the result means that the second offset
        // was used.
        const uint32_t junk = w.place(Bytes(16, 0xEE));
        w.add_ifd().short_entry(256, 8).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1).entry(
            273, LONG, {data, junk});
        expect_one_page(w.build(), rows);
    }
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "two SHORT offsets in the value field, big-endian"
                         : "two SHORT offsets in the value field");
        TiffWriter w(big);
        TiffIfd &ifd = w.add_ifd();
        ifd.short_entry(256, 8).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1);
        // One row per strip. The two SHORT offsets fill the value field exactly, so the rows come
        // out right only if both are taken from the entry, and in the right order.
        ifd.strips({Bytes(rows.begin(), rows.begin() + 8), Bytes(rows.begin() + 8, rows.end())}, SHORT);
        // RowsPerStrip follows the offsets on purpose: read before the array, it would cut the
        // length to 1 and the second row would be missing.
        ifd.short_entry(278, 1);
        expect_one_page(w.build(), rows);
    }
}

TEST(ValueArrays, SwapAndWidenInPlace) {
    uint8_t shorts[] = {0x12, 0x34, 0xAB, 0xCD};
    // The second argument counts values, not bytes: 2 SHORTs are 4 bytes, and the 2 LONGs below
    // are 8.
    swap_shorts(shorts, 2);
    EXPECT_EQ(std::vector<uint8_t>(shorts, shorts + 4), (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
    uint8_t longs[] = {1, 2, 3, 4, 5, 6, 7, 8};
    swap_longs(longs, 2);
    EXPECT_EQ(std::vector<uint8_t>(longs, longs + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));

    // The block has room for five 32-bit values, while the SHORTs fill only its first 10 bytes.
    // Widening in place must therefore not overwrite values still to be read: storing entry 0 as 4
    // bytes would already cover the second SHORT. 0xFFFF and 0x8000 show that the upper half is
    // filled with zeros and not with the sign.
    uint32_t block[5] = {};
    const uint16_t values[5] = {1, 0xFFFF, 0x8000, 3, 0x1234};
    std::memcpy(block, values, sizeof values);
    widen_shorts(block, 5);
    EXPECT_EQ(std::vector<uint32_t>(block, block + 5), (std::vector<uint32_t>{1, 0xFFFF, 0x8000, 3, 0x1234}));
}

}  // namespace
