// test_bigtiff.cpp - hand-built BigTIFF pages through the exports: a page
// whose entries, counts and offsets fit 32 bits opens and decodes like a
// classic one (inline SHORT arrays, a LONG8 in the value field, LONG8
// arrays, an inline RATIONAL); one that needs more is refused with
// IDS_BAD_HEADER. Files written by tifffile and tiffcp -8 are compared
// with libtiff in test_samples_libtiff.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/memory_host.h"
#include "platform/error_slot.h"
#include "tests/host_session.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A little- or big-endian BigTIFF file of one IFD at 16, entries as given
// (each with its 8-byte value field), then the data.
struct BigEntry {
    uint16_t tag, type;
    uint64_t count;
    Bytes field;  // 8 bytes
};

class BigWriter {
public:
    explicit BigWriter(bool big) : big_(big) {}
    Bytes put(uint64_t v, int size) const {
        Bytes b(size);
        for (int i = 0; i < size; ++i) b[i] = uint8_t(v >> (big_ ? 8 * (size - 1 - i) : 8 * i));
        return b;
    }
    // A value field holding values of `size` bytes each.
    Bytes field(std::vector<uint64_t> values, int size) const {
        Bytes f;
        for (uint64_t v : values) {
            const Bytes b = put(v, size);
            f.insert(f.end(), b.begin(), b.end());
        }
        f.resize(8, 0);
        return f;
    }
    Bytes build(const std::vector<BigEntry> &entries, const Bytes &data,
                uint64_t entryCount = UINT64_MAX) const {
        Bytes file = {uint8_t(big_ ? 'M' : 'I'), uint8_t(big_ ? 'M' : 'I')};
        append(&file, put(43, 2));
        append(&file, put(8, 2));
        append(&file, put(0, 2));
        append(&file, put(16, 8));
        append(&file, put(entryCount != UINT64_MAX ? entryCount : entries.size(), 8));
        for (const BigEntry &e : entries) {
            append(&file, put(e.tag, 2));
            append(&file, put(e.type, 2));
            append(&file, put(e.count, 8));
            append(&file, e.field);
        }
        append(&file, put(0, 8));
        append(&file, data);
        return file;
    }
    // Where the data begins for `n` entries.
    static uint32_t data_at(uint32_t n) { return 16 + 8 + 20 * n + 8; }

private:
    static void append(Bytes *to, const Bytes &b) { to->insert(to->end(), b.begin(), b.end()); }
    bool big_;
};

constexpr uint16_t SHORT = 3, LONG = 4, RATIONAL = 5, LONG8 = 16;

// A 3 x 2 RGB page of two strips; StripOffsets as the caller lays it out.
std::vector<BigEntry> rgb_page(const BigWriter &w, BigEntry offsets) {
    return {
        {256, SHORT, 1, w.field({3}, 2)},
        {257, LONG, 1, w.field({2}, 4)},
        {258, SHORT, 3, w.field({8, 8, 8}, 2)},
        {262, SHORT, 1, w.field({2}, 2)},
        offsets,
        {277, SHORT, 1, w.field({3}, 2)},
        {278, LONG8, 1, w.field({1}, 8)},
        {282, RATIONAL, 1, w.field({720, 10}, 4)},
    };
}

const Bytes kPixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

TEST(BigTiff, PagesThatFitDecodeLikeClassicOnes) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const BigWriter w(big);
        const uint32_t at = BigWriter::data_at(8);
        // Two strips through a LONG8 array after the pixels, and through two
        // LONGs in the value field.
        Bytes data = kPixels;
        const Bytes array = w.field({at, at + 9}, 8);  // only the first 8 bytes
        const Bytes second = w.put(at + 9, 8);
        data.insert(data.end(), array.begin(), array.end());
        data.insert(data.end(), second.begin(), second.end());
        const std::vector<std::pair<const char *, BigEntry>> layouts = {
            {"LONG8 array", {273, LONG8, 2, w.field({at + 18}, 8)}},
            {"two LONGs in the field", {273, LONG, 2, w.field({at, at + 9}, 4)}},
        };
        for (const auto &layout : layouts) {
            SCOPED_TRACE(layout.first);
            MemoryHost host(w.build(rgb_page(w, layout.second), data));
            host_session::Session session(host, 1);
            const host_session::Decode d = session.run();
            ASSERT_EQ(d.initRc, RC_OK);
            ASSERT_EQ(d.pages.size(), 1u);
            const host_session::Page &page = d.pages[0];
            ASSERT_TRUE(page.complete);
            ASSERT_EQ(page.bits, 24u);
            // Rows top first, each RGB pixel as BGR.
            const Bytes want = {3,  2,  1,  6,  5,  4,  9,  8,  7,  0, 0, 0,
                                12, 11, 10, 15, 14, 13, 18, 17, 16, 0, 0, 0};
            EXPECT_EQ(Bytes(page.rows.begin(), page.rows.begin() + 9), Bytes(want.begin(), want.begin() + 9));
            EXPECT_EQ(Bytes(page.rows.begin() + 12, page.rows.begin() + 21),
                      Bytes(want.begin() + 12, want.begin() + 21));
        }
    }
}

// Whatever the page needs beyond 32 bits of file position (an entry count,
// a value count, a strip offset in an array or in the value field, the
// offset of a value array) refuses it with IDS_BAD_HEADER; an entry the
// page does not use may hold anything.
TEST(BigTiff, PagesBeyondFourGibibytesAreRefusedAsABadHeader) {
    for (bool big : {false, true}) {
        const BigWriter w(big);
        const uint32_t at = BigWriter::data_at(8);
        const uint64_t far = 1ull << 32;
        Bytes data = kPixels;
        const Bytes offsets = w.field({at, far + at + 9}, 8);
        const Bytes second = w.put(far + at + 9, 8);
        data.insert(data.end(), offsets.begin(), offsets.end());
        data.insert(data.end(), second.begin(), second.end());
        struct Case {
            const char *name;
            std::vector<BigEntry> entries;
            uint64_t entryCount;
            int32_t rc;
        };
        std::vector<BigEntry> unused = rgb_page(w, {273, LONG, 2, w.field({at, at + 9}, 4)});
        unused.push_back({33432, 2, far + 5, w.field({far}, 8)});  // Copyright: an ASCII beyond 4 GiB
        const Case cases[] = {
            {"a strip past 4 GiB in a LONG8 array", rgb_page(w, {273, LONG8, 2, w.field({at + 18}, 8)}),
             UINT64_MAX, RC_READ_ERROR},
            {"a LONG8 strip offset past 4 GiB", rgb_page(w, {273, LONG8, 1, w.field({far}, 8)}), UINT64_MAX,
             RC_READ_ERROR},
            {"the array past 4 GiB", rgb_page(w, {273, LONG8, 2, w.field({far + at}, 8)}), UINT64_MAX,
             RC_READ_ERROR},
            {"a value count past 32 bits", rgb_page(w, {273, LONG, far + 2, w.field({at, at + 9}, 4)}),
             UINT64_MAX, RC_READ_ERROR},
            {"an entry count past 32 bits", rgb_page(w, {273, LONG, 2, w.field({at, at + 9}, 4)}), far + 8,
             RC_READ_ERROR},
            {"an unused entry past 4 GiB", unused, UINT64_MAX, RC_OK},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
            MemoryHost host(w.build(c.entries, data, c.entryCount));
            uint32_t handle = 0;
            set_error_id(0);
            const int32_t rc =
                ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs());
            EXPECT_EQ(rc, c.rc);
            if (rc == RC_OK) {
                ORFXclose_image(handle);
                continue;
            }
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HEADER);
            EXPECT_EQ(host.open_files(), 0u);
        }
    }
}

}  // namespace
