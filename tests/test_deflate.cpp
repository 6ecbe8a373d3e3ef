// test_deflate.cpp - Deflate units on hand-made streams, each read through
// the exports twice: with the whole-block fast path where the build has it,
// and streamed through zlib. Both must give the same rows and the same
// results, valid, damaged, cut short, overlong, with trailing bytes or with
// byte counts the file does not hold; and memory stays flat on a strip
// beyond the whole-block limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/deflate.h"
#include "host/memory_host.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"
#include "tests/host_session.h"
#include "tests/support/plugin_image.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWidth = 61, kLength = 17;

// Grey rows with runs and noise, so that the coder uses both matches and
// literals.
Bytes pixels(uint32_t width, uint32_t length) {
    Bytes raw(static_cast<size_t>(width) * length);
    uint32_t seed = 12345;
    for (size_t i = 0; i < raw.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        raw[i] = (i / 7) % 3 == 0 ? static_cast<uint8_t>(i / width * 9) : static_cast<uint8_t>(seed >> 24);
    }
    return raw;
}

// A zlib stream of `raw`; with `flushAt`, a full flush after that many
// bytes, which ends the data so far on a byte boundary: `*nextBlock` is
// where the stream goes on.
Bytes zlib_stream(const Bytes &raw, int level, size_t flushAt = 0, size_t *nextBlock = nullptr) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, level), Z_OK);
    Bytes out(compressBound(static_cast<uLong>(raw.size())) + 64);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    zs.next_in = const_cast<Bytef *>(raw.data());
    if (flushAt != 0) {
        zs.avail_in = static_cast<uInt>(flushAt);
        EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
        if (nextBlock != nullptr) *nextBlock = zs.total_out;
    }
    zs.avail_in = static_cast<uInt>(raw.size() - flushAt);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A little-endian grey page of one strip, the strip last in the file.
Bytes page(const Bytes &strip, uint32_t width = kWidth, uint32_t length = kLength, uint32_t compression = 8) {
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(258, 8)
        .short_entry(259, compression)
        .short_entry(262, 1)
        .strips({strip});
    return w.build();
}

// Rewrites the one StripByteCounts value of a page made by page().
void set_byte_count(Bytes &file, uint32_t count) {
    uint32_t ifd;
    std::memcpy(&ifd, file.data() + 4, 4);
    uint16_t entries;
    std::memcpy(&entries, file.data() + ifd, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t *entry = file.data() + ifd + 2 + 12 * i;
        if (entry[0] == 279 % 256 && entry[1] == 279 / 256) std::memcpy(entry + 8, &count, 4);
    }
}

// What reading a page row by row gave: the rows before the first failure,
// and that failure's code and message id (RC_OK and 0 when none failed).
struct Outcome {
    std::vector<Bytes> rows;
    int32_t rc = RC_OK;
    uint32_t id = 0;
    bool operator==(const Outcome &o) const { return rows == o.rows && rc == o.rc && id == o.id; }
};

Outcome read_page(const Bytes &file, uint32_t width, uint32_t length) {
    Outcome outcome;
    MemoryHost host(file);
    uint32_t handle = 0;
    const int32_t init =
        ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs());
    EXPECT_EQ(init, RC_OK);
    if (init != RC_OK) return outcome;
    HostImageSlot info[32] = {};
    EXPECT_EQ(ORFXbuildDIBhead(handle, info), RC_OK);
    host_session::free_header(info[1]);
    const uint32_t stride = (8 * width + 31) / 32 * 4;
    Bytes row(stride);
    for (uint32_t y = 0; y < length; ++y) {
        set_error_id(0);
        const int32_t rc = ORFXread_rows(handle, row.data(), 1, stride, 0, nullptr);
        if (rc != RC_OK) {
            outcome.rc = rc;
            outcome.id = get_error_id();
            break;
        }
        outcome.rows.emplace_back(row.begin(), row.begin() + width);
    }
    EXPECT_EQ(ORFXclose_image(handle), RC_OK);
    return outcome;
}

// Both paths; they must agree, and the streaming one is returned.
Outcome read_both_ways(const Bytes &file, uint32_t width = kWidth, uint32_t length = kLength) {
    inflate_use_whole_block(true);
    const Outcome fast = read_page(file, width, length);
    inflate_use_whole_block(false);
    const Outcome streamed = read_page(file, width, length);
    inflate_use_whole_block(true);
    EXPECT_TRUE(fast == streamed) << "the two paths differ: rows " << fast.rows.size() << " / "
                                  << streamed.rows.size() << ", rc " << fast.rc << " / " << streamed.rc;
    return streamed;
}

TEST(Deflate, StreamsGiveTheSameRowsAndResultsOnBothPaths) {
    const Bytes raw = pixels(kWidth, kLength);
    const Bytes good = zlib_stream(raw, 6);
    const uint32_t half = kLength / 2;
    // Stored blocks: one stream byte is one pixel, behind the zlib header
    // (2 bytes) and the block header (5 bytes).
    const Bytes stored = zlib_stream(raw, 0);

    struct Case {
        const char *name;
        Bytes file;
        uint32_t goodRows;  // rows that decode before the failure (kLength: none fails)
        int32_t rc;
        uint32_t id;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", page(good), kLength, RC_OK, 0});
    cases.push_back({"compression 32946", page(good, kWidth, kLength, 32946), kLength, RC_OK, 0});
    {
        // Bytes after the complete stream, counted in the strip: ignored.
        Bytes strip = good;
        strip.insert(strip.end(), 300, 0xA7);
        cases.push_back({"trailing bytes", page(strip), kLength, RC_OK, 0});
    }
    {
        // A stream that would inflate far past the strip's rows: the rows
        // are the first bytes, the rest never decoded.
        Bytes more = raw;
        more.resize(raw.size() + (16u << 20), 0);
        cases.push_back({"overlong stream", page(zlib_stream(more, 9)), kLength, RC_OK, 0});
    }
    {
        // An invalid block type after a full flush at row `half`.
        size_t at = 0;
        Bytes strip = zlib_stream(raw, 6, static_cast<size_t>(half) * kWidth, &at);
        // The flush ends with the empty stored block 00 00 FF FF.
        ASSERT_EQ(strip[at - 1], 0xFF);
        strip[at] = 0xFF;
        cases.push_back({"damaged block", page(strip), half, RC_DECODE_ERROR, 0});
    }
    {
        Bytes header = good;
        header[1] ^= 0x01;  // the header's check bits no longer hold
        cases.push_back({"damaged header", page(header), 0, RC_DECODE_ERROR, 0});
    }
    cases.push_back({"ends before the rows",
                     page(zlib_stream(Bytes(raw.begin(), raw.begin() + half * kWidth + 10), 6)), half,
                     RC_DECODE_ERROR, 0});
    {
        // The file ends inside the strip, in row `half` + 1.
        const size_t keep = 7 + static_cast<size_t>(half + 1) * kWidth + 20;  // stream bytes kept
        Bytes file = page(stored);
        file.resize(file.size() - stored.size() + keep);
        cases.push_back({"cut by the end of the file", file, half + 1, RC_READ_ERROR, IDS_UNEXPECTED_EOF});
    }
    {
        Bytes file = page(good);
        set_byte_count(file, 10);
        cases.push_back({"byte count too small", file, kLength, RC_OK, 0});
        set_byte_count(file, static_cast<uint32_t>(good.size() + 5000));
        cases.push_back({"byte count beyond the file", file, kLength, RC_OK, 0});
        set_byte_count(file, 0xFFFFFFF0u);
        cases.push_back({"byte count beyond any file", file, kLength, RC_OK, 0});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = read_both_ways(c.file);
        ASSERT_EQ(outcome.rows.size(), c.goodRows);
        for (uint32_t y = 0; y < c.goodRows; ++y)
            EXPECT_EQ(outcome.rows[y], Bytes(raw.begin() + y * kWidth, raw.begin() + (y + 1) * kWidth)) << y;
        EXPECT_EQ(outcome.rc, c.rc);
        if (c.rc != RC_OK && c.id != 0) {
            EXPECT_EQ(outcome.id, c.id);
        }
    }
}

// The overlong stream costs no more reading than the strip's rows need.
TEST(Deflate, OverlongStreamReadsNoFurtherThanTheRows) {
    const uint32_t width = 1000, length = 4;
    Bytes raw(static_cast<size_t>(width) * length + (64u << 20), 0);
    const Bytes file = page(zlib_stream(raw, 9), width, length);
    for (bool whole : {true, false}) {
        inflate_use_whole_block(whole);
        PluginImage image(file);
        ASSERT_NE(image.header(), nullptr);
        const uint32_t handle = image.handle();
        MemoryHost &host = image.host();
        host.clear_log();
        Bytes rows(static_cast<size_t>(width) * length, 0xCC);
        EXPECT_EQ(ORFXread_rows(handle, rows.data(), length, width, 0, nullptr), RC_OK);
        EXPECT_EQ(rows, Bytes(rows.size(), 0));
        uint64_t read = 0;
        for (const MemoryHostCall &call : host.log())
            if (call.op == MemoryHostCall::Read) read += call.arg1;
        // The stream is about 64 KiB; 64 MiB of zeros behind the rows are
        // never inflated, and only the first pieces of it read (the whole
        // strip at most, where the fast path tries it first).
        EXPECT_LE(read, static_cast<uint64_t>(file.size()) + 3 * 4096);
    }
    inflate_use_whole_block(true);
}

// A strip within the limit is read in one host read of its byte count; a
// strip beyond it streams in input-buffer loads, its memory flat.
TEST(Deflate, WholeBlockReadsOnlyWithinTheLimit) {
    struct Case {
        uint32_t width, length;
        bool whole;  // read in one read of the strip's byte count
    };
    const Case cases[] = {{500, 200, true}, {3000, 2000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.length));
        const Bytes raw = pixels(c.width, c.length);
        const Bytes strip = zlib_stream(raw, 1);
        const Bytes file = page(strip, c.width, c.length);
        PluginImage image(file);
        ASSERT_NE(image.header(), nullptr);
        const uint32_t handle = image.handle();
        MemoryHost &host = image.host();
        host.clear_log();
        global_peak_bytes();
        const uint32_t stride = (c.width + 3) / 4 * 4;
        Bytes rows(static_cast<size_t>(stride) * 8);
        bool same = true;
        for (uint32_t y = 0; y < c.length; y += 8) {
            ASSERT_EQ(ORFXread_rows(handle, rows.data(), 8, stride, 0, nullptr), RC_OK) << y;
            for (uint32_t r = 0; r < 8; ++r)
                same = same && std::memcmp(rows.data() + static_cast<size_t>(7 - r) * stride,
                                           raw.data() + static_cast<size_t>(y + r) * c.width, c.width) == 0;
        }
        EXPECT_TRUE(same);
        const uint64_t peak = global_peak_bytes();
        bool oneRead = false;
        for (const MemoryHostCall &call : host.log())
            if (call.op == MemoryHostCall::Read && call.arg1 == strip.size()) oneRead = true;
        EXPECT_EQ(oneRead, c.whole && inflate_has_whole_block());
        // Streaming holds zlib's state and window and the input buffer.
        if (!c.whole) {
            EXPECT_LT(peak, 256u * 1024) << "peak block bytes";
        }
    }
}

TEST(Deflate, FloatingPointPredictorIsRefused) {
    TiffWriter w;
    w.add_ifd()
        .short_entry(256, 4)
        .short_entry(257, 1)
        .short_entry(258, 8)
        .short_entry(259, 8)
        .short_entry(262, 1)
        .short_entry(317, 3)
        .strips({zlib_stream(Bytes(4, 1), 6)});
    MemoryHost host(w.build());
    uint32_t handle = 0;
    set_error_id(0);
    EXPECT_EQ(ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
              RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), static_cast<uint32_t>(IDS_BAD_PREDICTOR));
}

}  // namespace
