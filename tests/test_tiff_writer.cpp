// Tests of the fixture writer: exact bytes in both byte orders and at a base
// offset, chaining, strips, blobs, cut-off IFDs. test_tiff_writer_libtiff.cpp
// has libtiff read what it makes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The IFD used by the byte-exact tests: inline SHORT, LONG and two SHORTs,
// out-of-line SHORT array and RATIONAL, and a raw entry.
void add_sample_ifd(TiffWriter &w) {
    w.add_ifd()
        .short_entry(256, 3)
        .long_entry(257, 0x01020304)
        .entry(258, 3, {8, 8, 8})
        .rational(282, 72, 1)
        .raw_entry(320, 3, 6, 0x12345678)
        .entry(259, 3, {1, 2});
}

const Bytes kSampleLittle = {
    0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,  // header
    0x06, 0x00,                                      // 6 entries
    0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01,
    0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x02, 0x01, 0x03, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x56, 0x00, 0x00, 0x00,                          // -> 86
    0x1A, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5C, 0x00, 0x00, 0x00,  // -> 92
    0x40, 0x01, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x03, 0x01,
    0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,  // next IFD
    0x08, 0x00, 0x08, 0x00, 0x08, 0x00,                                                  // at 86
    0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                                      // at 92
};

const Bytes kSampleBig = {
    0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x06, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04,
    0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x56, 0x01, 0x1A, 0x00, 0x05, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5C, 0x01, 0x40, 0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x12, 0x34,
    0x56, 0x78, 0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x01,
};

TEST(TiffWriter, SampleIfdByteForByte) {
    for (bool big : {false, true}) {
        for (uint32_t base : {0u, 100u}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + "-endian, base " + std::to_string(base));
            TiffWriter w(big, base);
            add_sample_ifd(w);
            Bytes expected(base, 0xEE);
            const Bytes &body = big ? kSampleBig : kSampleLittle;
            expected.insert(expected.end(), body.begin(), body.end());
            EXPECT_EQ(w.build(), expected);
        }
    }
}

uint32_t le16(const Bytes &b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8;
}
uint32_t le32(const Bytes &b, size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

TEST(TiffWriter, ChainedIfdsWithStrips) {
    TiffWriter w;
    TiffIfd &first = w.add_ifd();
    first.short_entry(256, 2).strips({{0xAA, 0xBB}, {0xCC}});
    TiffIfd &second = w.add_ifd();
    second.strips({{1, 2, 3}}, 3);
    Bytes f = w.build();

    // IFD 0 at 8: 3 entries, next offset at 46, then the two offset and
    // count arrays, then the strips; IFD 1 follows directly at 69.
    EXPECT_EQ(first.offset(), 8u);
    EXPECT_EQ(second.offset(), 69u);
    ASSERT_EQ(f.size(), 102u);
    EXPECT_EQ(le32(f, 4), 8u);
    EXPECT_EQ(le16(f, 8), 3u);
    EXPECT_EQ(le16(f, 22), 273u);
    EXPECT_EQ(le16(f, 24), 4u);
    EXPECT_EQ(le32(f, 26), 2u);
    EXPECT_EQ(le32(f, 30), 50u);
    EXPECT_EQ(le16(f, 34), 279u);
    EXPECT_EQ(le32(f, 38), 2u);
    EXPECT_EQ(le32(f, 42), 58u);
    EXPECT_EQ(le32(f, 46), 69u);
    EXPECT_EQ(le32(f, 50), 66u);
    EXPECT_EQ(le32(f, 54), 68u);
    EXPECT_EQ(le32(f, 58), 2u);
    EXPECT_EQ(le32(f, 62), 1u);
    EXPECT_EQ(Bytes(f.begin() + 66, f.begin() + 69), (Bytes{0xAA, 0xBB, 0xCC}));
    // IFD 1: a SHORT strip offset and a LONG count, both inline.
    EXPECT_EQ(le16(f, 69), 2u);
    EXPECT_EQ(Bytes(f.begin() + 71, f.begin() + 83),
              (Bytes{0x11, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 99, 0, 0, 0}));
    EXPECT_EQ(Bytes(f.begin() + 83, f.begin() + 95),
              (Bytes{0x17, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 3, 0, 0, 0}));
    EXPECT_EQ(le32(f, 95), 0u);
    EXPECT_EQ(Bytes(f.begin() + 99, f.end()), (Bytes{1, 2, 3}));
}

TEST(TiffWriter, HeaderAndLinkOverrides) {
    TiffWriter w(true, 0);
    w.mark(0x494D).version(43).first_offset(0x1234);
    w.add_ifd().next_offset(500);  // empty IFD at 8
    w.add_ifd().next_offset(8);    // loops back
    Bytes f = w.build();
    ASSERT_EQ(f.size(), 8u + 6 + 6);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x49, 0x4D, 0x00, 0x2B}));
    EXPECT_EQ(be32(f, 4), 0x1234u);
    EXPECT_EQ(be32(f, 10), 500u);
    EXPECT_EQ(be32(f, 16), 8u);

    TiffWriter none;
    EXPECT_EQ(none.build(), (Bytes{0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0}));
}

TEST(TiffWriter, CutAfterEntriesEndsTheFile) {
    for (uint32_t base : {0u, 100u}) {
        SCOPED_TRACE(base);
        TiffWriter w(false, base);
        w.add_ifd().short_entry(256, 8).strips({{1, 2, 3, 4, 5}});
        TiffIfd &cut = w.add_ifd();
        cut.short_entry(256, 8).entry(258, 3, {8, 8, 8}).cut_after_entries();
        w.add_ifd().short_entry(256, 9);
        w.place({9, 9});
        Bytes f = w.build();
        // IFD 0 is 8 + 2 + 36 + 4 bytes and 5 strip bytes: IFD 1 at 55, whose
        // two entries end at 55 + 2 + 24; no next offset, array or later IFD.
        EXPECT_EQ(cut.offset(), 55u);
        ASSERT_EQ(f.size(), base + 81u);
        EXPECT_EQ(le32(f, base + 46), 55u);
        EXPECT_EQ(le16(f, base + 55), 2u);
        EXPECT_EQ(le32(f, base + 77), 85u);  // the SHORT array would follow the missing next offset
    }
}

TEST(TiffWriter, BlobsAtFixedOffsets) {
    TiffWriter w(true);
    uint32_t a = w.place({1, 2, 3});
    uint32_t b = w.place({4});
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(b, 0x10003u);
    w.blob_base(0x40);
    uint32_t c = w.place({0xC0, 0xC1});
    EXPECT_EQ(c, 0x40u);
    w.add_ifd().raw_entry(320, 3, 3, a);
    Bytes f = w.build();
    ASSERT_EQ(f.size(), 0x10004u);
    EXPECT_EQ(be32(f, 18), a);
    // Zeros from the end of the IFD (26) up to each blob.
    EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 0x40), Bytes(0x40 - 26, 0));
    EXPECT_EQ(Bytes(f.begin() + 0x40, f.begin() + 0x43), (Bytes{0xC0, 0xC1, 0}));
    EXPECT_EQ(Bytes(f.begin() + 0x10000, f.end()), (Bytes{1, 2, 3, 4}));

    // A blob inside the IFD region is a mistake in the test.
    TiffWriter bad;
    bad.blob_base(10).place({1});
    bad.add_ifd().short_entry(256, 1);
    EXPECT_THROW(bad.build(), std::logic_error);
}

TEST(TiffWriter, ValueTypesInlineAndOutOfLine) {
    TiffWriter w(true);
    w.add_ifd()
        .entry(700, 1, {1, 2, 3, 4})     // 4 BYTEs inline
        .entry(701, 1, {1, 2, 3, 4, 5})  // 5 BYTEs at 74
        .ascii(270, "abc")               // "abc\0" inline
        .entry(273, 4, {7, 8})           // 2 LONGs at 79
        .entry(278, 3, {});              // count 0
    Bytes f = w.build();
    EXPECT_EQ(Bytes(f.begin() + 18, f.begin() + 22), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(be32(f, 30), 74u);
    EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 38), (Bytes{0x00, 0x02}));
    EXPECT_EQ(be32(f, 38), 4u);
    EXPECT_EQ(Bytes(f.begin() + 42, f.begin() + 46), (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(be32(f, 54), 79u);
    EXPECT_EQ(be32(f, 62), 0u);
    EXPECT_EQ(be32(f, 66), 0u);
    ASSERT_EQ(f.size(), 87u);
    EXPECT_EQ(Bytes(f.begin() + 74, f.begin() + 79), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(be32(f, 79), 7u);
    EXPECT_EQ(be32(f, 83), 8u);
    EXPECT_THROW(TiffWriter().add_ifd().entry(282, 5, {72}), std::invalid_argument);
}

}  // namespace
