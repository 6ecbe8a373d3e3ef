// test_alloc_failures.cpp - every memory block a host session asks for fails
// in turn: the image record, the directory's arrays (StripOffsets, the
// BitsPerSample triple, the resolutions, ColorMap), the table of page
// positions and its growth, the LZW decoder, the block grown for a wider
// page, the DIB header, the scratch rows of ORFXread_rows and ORFXset_row,
// the planar row, the band of tiled and planar pages and the buffer of a
// transposed page. The session acts as a patient host: each failed call
// is checked (code, message, what it must leave behind) and then made
// again. In the end every page must have decoded exactly as in a run
// without failures, the file must be closed and every block freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/deflate.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/host_session.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using host_session::Bytes;
using host_session::free_header;
using host_session::kMark;
using host_session::seed_file;

constexpr uint32_t kUnwritten = 0xC0FFEE;
constexpr HostImageSlot kNoAddress = 0x5151;
constexpr uint32_t kBand = 4;

struct Fixture {
    const char *name;
    bool colorMap;          // a ColorMap (or Deflate byte counts) whose block fails is left out silently
    bool streamed = false;  // Deflate units streamed through zlib, not decoded whole
};

// An RGB page whose every directory value that needs an array has one: three
// BitsPerSample values, both resolutions and three strips.
Bytes rgb_with_arrays() {
    TiffWriter w(true);
    const uint32_t width = 7, length = 9, rowsPerStrip = 3;
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t s = 0; s < length / rowsPerStrip; ++s) {
        std::vector<uint8_t> strip(width * 3 * rowsPerStrip);
        for (size_t i = 0; i < strip.size(); ++i) strip[i] = (uint8_t)(i * 7 + s * 50);
        strips.push_back(strip);
    }
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .entry(258, 3, {8, 8, 8})
        .short_entry(259, 1)
        .short_entry(262, 2)
        .short_entry(277, 3)
        .short_entry(278, rowsPerStrip)
        .rational(282, 300, 1)
        .rational(283, 150, 2)
        .strips(strips);
    return w.build();
}

// Enough small pages that the table of page positions grows while they are
// counted.
Bytes many_pages() {
    TiffWriter w(false);
    for (uint32_t page = 0; page < 40; ++page) {
        w.add_ifd()
            .short_entry(256, 3 + page % 5)
            .short_entry(257, 2)
            .short_entry(258, 8)
            .short_entry(262, 1)
            .strips({std::vector<uint8_t>(2 * (3 + page % 5), (uint8_t)(page * 9))});
    }
    return w.build();
}

Bytes fixture_bytes(const Fixture &f) {
    const std::string name = f.name;
    if (name == "rgb-arrays") return rgb_with_arrays();
    if (name == "many-pages") return many_pages();
    return seed_file(f.name);
}

// Every allocation a session makes, one failing at a time.
class AllocSession {
public:
    AllocSession(const Bytes &bytes, bool narrow) : host_(bytes), narrow_(narrow) {}

    // The decoded rows of every page, or empty after a check failed.
    std::vector<Bytes> run(const Fixture &fixture) {
        init();
        if (handle_ == 0) return {};
        std::vector<Bytes> pages;
        for (uint32_t p = 0; (p == 0 || p < pageCount_) && !testing::Test::HasFatalFailure(); ++p) {
            if (p > 0) set_page(p);
            pages.push_back(read_page());
        }
        EXPECT_EQ(ORFXclose_image(handle_), RC_OK);
        EXPECT_EQ(host_.open_files(), 0u);
        if (!failed_ && !fixture.colorMap) ADD_FAILURE() << "no call failed and no ColorMap was left out";
        return pages;
    }

    bool failed_ = false;  // some call reported the planned failure

private:
    // Runs an export with the slot marked; returns its code and the id.
    template <typename F>
    int32_t call(F f, uint32_t *id) {
        set_error_id(kMark);
        const int32_t rc = f();
        *id = get_error_id();
        if (rc != RC_OK) failed_ = true;
        return rc;
    }

    void expect_no_memory(const char *what, int32_t rc, uint32_t id) {
        EXPECT_EQ(rc, RC_NO_MEMORY) << what;
        EXPECT_EQ(id, (uint32_t)IDS_NO_MEMORY) << what;
    }

    uint32_t current_row() {
        auto *image = static_cast<TiffImage *>(global_lock(handle_));
        const uint32_t row = image != nullptr ? image->currentRow : 0xFFFFFFFF;
        global_unlock(handle_);
        return row;
    }

    void init() {
        const uint32_t liveBefore = global_live_blocks();
        for (int attempt = 0; attempt < 2; ++attempt) {
            handle_ = kUnwritten;
            const uint32_t file = host_.open_file();
            uint32_t id;
            const int32_t rc = call(
                [&] {
                    return ORFXinit_image(host_.host_file_id(), &handle_, file, 0, 0, MemoryHost::procs());
                },
                &id);
            if (rc == RC_OK) return;
            EXPECT_EQ(attempt, 0) << "init failed again without a planned failure";
            EXPECT_EQ(id, (uint32_t)IDS_NO_MEMORY) << "init";
            if (rc == RC_READ_ERROR) {
                // A directory array: nothing was allocated for the image yet.
                EXPECT_EQ(handle_, kUnwritten);
            } else {
                // The record, the page table or the LZW decoder: no handle
                // is left behind.
                EXPECT_EQ(rc, RC_NO_MEMORY);
                EXPECT_EQ(handle_, 0u);
            }
            EXPECT_EQ(host_.open_files(), 0u) << "init failed without closing the file";
            EXPECT_EQ(global_live_blocks(), liveBefore) << "init failed without freeing its blocks";
        }
        handle_ = 0;
    }

    void set_page(uint32_t page) {
        uint32_t id;
        const int32_t rc = call([&] { return ORFXset_page(handle_, (int32_t)page); }, &id);
        if (rc == RC_OK) return;
        EXPECT_EQ(id, (uint32_t)IDS_NO_MEMORY) << "set_page";
        EXPECT_TRUE(rc == RC_NO_MEMORY || rc == RC_READ_ERROR) << "set_page returned " << rc;
        uint32_t current = 0;
        EXPECT_EQ(ORFXget_page(handle_, &current), RC_OK);
        EXPECT_EQ(current, page);
        // The page is not ready: rows are refused or decode without harm,
        // never from a missing decoder or a block too small for the page.
        std::vector<HostImageSlot> info(21, 0);
        if (ORFXbuildDIBhead(handle_, info.data()) == RC_OK) {
            free_header(info[1]);
            std::vector<uint8_t> row(1 << 16, 0);
            ORFXset_row(handle_, 0);
            ORFXread_rows(handle_, row.data(), 1, (uint32_t)row.size(), 0, nullptr);
        }
        EXPECT_EQ(ORFXset_page(handle_, (int32_t)page), RC_OK) << "set_page failed again";
    }

    // Builds the DIB header; false when it cannot be built even on a retry.
    bool dib() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<HostImageSlot> info(21, kNoAddress);
            uint32_t id;
            const int32_t rc = call([&] { return ORFXbuildDIBhead(handle_, info.data()); }, &id);
            width_ = (uint32_t)info[3];
            length_ = (uint32_t)info[4];
            pageCount_ = (uint32_t)info[20];
            if (rc == RC_OK) {
                const auto *header = reinterpret_cast<const uint8_t *>(info[1]);
                const uint32_t bits = header[14] | header[15] << 8;
                stride_ = (bits * width_ + 31) / 32 * 4;
                free_header(info[1]);
                return true;
            }
            EXPECT_EQ(attempt, 0) << "buildDIBhead failed again";
            expect_no_memory("buildDIBhead", rc, id);
            // Everything but the header's address is written.
            EXPECT_EQ(info[1], kNoAddress);
            EXPECT_NE(info[2], kNoAddress);
            EXPECT_NE(info[20], kNoAddress);
        }
        return false;
    }

    void set_row(uint32_t row) {
        uint32_t id;
        const uint32_t before = current_row();
        const int32_t rc = call([&] { return ORFXset_row(handle_, row); }, &id);
        if (rc == RC_OK) return;
        expect_no_memory("set_row", rc, id);
        EXPECT_EQ(current_row(), before) << "a failed set_row moved currentRow";
        EXPECT_EQ(ORFXset_row(handle_, row), RC_OK) << "set_row failed again";
    }

    // Rows first .. first + count - 1 into `out` (bottom-up, as delivered).
    void read_band(uint32_t first, uint32_t count, uint32_t rowBytes, uint8_t *out) {
        std::vector<uint8_t> buffer((size_t)count * rowBytes, 0xA5);
        uint32_t id;
        const int32_t rc =
            call([&] { return ORFXread_rows(handle_, buffer.data(), count, rowBytes, 0, nullptr); }, &id);
        if (rc != RC_OK) {
            expect_no_memory("read_rows", rc, id);
            // The scratch row: nothing delivered. A planar row: the rows
            // before it are delivered and counted, and no more.
            const uint32_t delivered = current_row() - first;
            EXPECT_LT(delivered, count);
            for (size_t i = 0; i < (size_t)(count - delivered) * rowBytes; ++i)
                if (buffer[i] != 0xA5) {
                    ADD_FAILURE() << "a failed row was written";
                    break;
                }
            set_row(first);
            std::fill(buffer.begin(), buffer.end(), 0xA5);
            EXPECT_EQ(ORFXread_rows(handle_, buffer.data(), count, rowBytes, 0, nullptr), RC_OK)
                << "read_rows failed again";
        }
        std::copy(buffer.begin(), buffer.end(), out);
    }

    // Every row in bands, then a jump back into the middle of the page.
    Bytes read_page() {
        if (!dib()) return {};
        const uint32_t rowBytes = narrow_ && stride_ > 1 ? stride_ - 1 : stride_;
        Bytes rows((size_t)length_ * rowBytes + (size_t)kBand * rowBytes);
        set_row(0);
        for (uint32_t row = 0; row < length_; row += kBand) {
            const uint32_t count = std::min(kBand, length_ - row);
            read_band(row, count, rowBytes, rows.data() + (size_t)row * rowBytes);
        }
        const uint32_t jump = length_ / 2 + 1;
        if (jump < length_) {
            set_row(jump);
            const uint32_t count = std::min(kBand, length_ - jump);
            read_band(jump, count, rowBytes, rows.data() + (size_t)length_ * rowBytes);
        }
        return rows;
    }

    MemoryHost host_;
    bool narrow_;
    uint32_t handle_ = 0;
    uint32_t width_ = 0, length_ = 0, pageCount_ = 0, stride_ = 0;
};

const Fixture kFixtures[] = {
    {"palette8-lzw", true},           // ColorMap, StripOffsets, LZW decoder
    {"rgb-lzw-pred-mm", false},       // BitsPerSample triple, predictor
    {"rgb-arrays", false},            // resolutions, strips, big-endian arrays
    {"rgb-planar", false},            // the planar row block
    {"grey2-packbits", false},        // 2-bit rows always widen through the scratch row
    {"multipage", true},              // page changes; a palette page
    {"multipage-g4-lzw", false},      // a wider page grows the block; decoder re-created per page
    {"many-pages", false},            // the page table grows while the pages are counted
    {"rgb-planar-lzw-tiles", false},  // the band of a row of tiles, kept between calls
    {"grey8-lzw-orient6", false},     // the buffer of a page turned whole
    {"bilevel-g4-orient3", false},    // the band of a strip taken bottom-up
    {"grey8-deflate", true, true},    // zlib's state and window, byte counts
    {"rgb-deflate-tiles", true},      // the whole-block buffer, or zlib where it fails
};

TEST(AllocFailures, EveryAllocationOfASessionFailsInTurn) {
    for (const Fixture &fixture : kFixtures) {
        inflate_use_whole_block(!fixture.streamed);
        for (bool narrow : {false, true}) {
            const Bytes bytes = fixture_bytes(fixture);
            ASSERT_FALSE(bytes.empty()) << fixture.name;
            const uint32_t liveBefore = global_live_blocks();

            const uint32_t callsBefore = global_alloc_calls();
            AllocSession cleanRun(bytes, narrow);
            const std::vector<Bytes> clean = cleanRun.run({fixture.name, true});
            const uint32_t allocations = global_alloc_calls() - callsBefore;
            ASSERT_FALSE(cleanRun.failed_) << fixture.name;
            ASSERT_FALSE(clean.empty()) << fixture.name;
            ASSERT_GT(allocations, 3u) << fixture.name;

            for (uint32_t nth = 1; nth <= allocations; ++nth) {
                SCOPED_TRACE(std::string(fixture.name) + (narrow ? " narrow rows" : " whole rows") +
                             ", allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
                AllocSession session(bytes, narrow);
                global_fail_nth_alloc(nth);
                const std::vector<Bytes> pages = session.run(fixture);
                global_fail_nth_alloc(0);
                EXPECT_EQ(pages, clean);
                EXPECT_EQ(global_live_blocks(), liveBefore) << "blocks leaked";
                if (testing::Test::HasFailure()) return;
            }
        }
    }
    inflate_use_whole_block(true);
}

// A record whose LZW decoder could not be re-created at a page change must
// not decode: reading and seeking answer RC_NO_MEMORY until a page change
// succeeds.
TEST(AllocFailures, MissingDecoderRefusesRowsUntilThePageIsReadAgain) {
    const Bytes bytes = seed_file("multipage-g4-lzw");
    MemoryHost host(bytes);
    const uint32_t liveBefore = global_live_blocks();
    uint32_t handle = 0;
    ASSERT_EQ(ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
              RC_OK);

    // The last allocation of a page change is its decoder.
    const uint32_t before = global_alloc_calls();
    ASSERT_EQ(ORFXset_page(handle, 1), RC_OK);
    const uint32_t perChange = global_alloc_calls() - before;
    ASSERT_GE(perChange, 1u);
    global_fail_nth_alloc(perChange);
    set_error_id(kMark);
    EXPECT_EQ(ORFXset_page(handle, 1), RC_NO_MEMORY);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    global_fail_nth_alloc(0);

    std::vector<uint8_t> rows(64 * 11, 0xA5);
    set_error_id(kMark);
    EXPECT_EQ(ORFXset_row(handle, 3), RC_NO_MEMORY);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    set_error_id(kMark);
    EXPECT_EQ(ORFXread_rows(handle, rows.data(), 2, 32, 0, nullptr), RC_NO_MEMORY);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
    EXPECT_EQ(rows, std::vector<uint8_t>(64 * 11, 0xA5));

    EXPECT_EQ(ORFXset_page(handle, 1), RC_OK);
    HostImageSlot info[21] = {};
    ASSERT_EQ(ORFXbuildDIBhead(handle, info), RC_OK);
    host_session::free_header(info[1]);
    EXPECT_EQ(ORFXset_row(handle, 0), RC_OK);
    EXPECT_EQ(ORFXread_rows(handle, rows.data(), 11, 32, 0, nullptr), RC_OK);
    EXPECT_EQ(ORFXclose_image(handle), RC_OK);
    EXPECT_EQ(global_live_blocks(), liveBefore);
}

}  // namespace
