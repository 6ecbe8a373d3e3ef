// test_limits.cpp - small files that claim huge things: the widest pages,
// rows of many megabytes, arrays of billions of entries, offsets at the end
// of 32 bits, strips and rows per strip of 0 or 65535. Each gets its code and
// message, no arithmetic wraps into a wrong place, and the memory one image
// holds at any time stays within a small multiple of its page's width and
// row size plus the file's own size, never what a damaged count claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/host_session.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

using host_session::Bytes;
using host_session::free_header;
using host_session::id_fits_code;
using host_session::kMark;

// One damaged or extreme file and what initialisation answers.
struct Case {
    const char *name;
    std::function<Bytes()> file;
    int32_t initRc;
    uint32_t initId;       // kMark: none stored
    uint32_t width;        // the page the image is sized for (0: no image)
    uint32_t bytesPerRow;  // its decoded row size
    uint32_t baseOffset = 0;
};

// A one-page little-endian file: `entries` adds the page's entries.
Bytes page(const std::function<void(TiffIfd &)> &entries) {
    TiffWriter w;
    entries(w.add_ifd());
    return w.build();
}

const Bytes kZeros(64, 0);

std::vector<Case> cases() {
    return {
        {"widest and longest Group 4 page",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 65535).short_entry(257, 65535).short_entry(259, 4).long_entry(278, 65535);
                 d.strips({kZeros});
             });
         },
         RC_OK, kMark, 65535, 8192},
        {"widest page of four 16-bit samples, uncompressed",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 65535).short_entry(257, 65535).short_entry(258, 16).short_entry(262, 2);
                 d.short_entry(277, 4).long_entry(278, 65535).strips({kZeros});
             });
         },
         RC_OK, kMark, 65535, 524280},
        {"row of more than 16 MiB",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 65535).short_entry(258, 8).short_entry(277, 65535).strips({kZeros});
             });
         },
         RC_READ_ERROR, IDS_BAD_BITS_PER_SAMPLE, 0, 0},
        {"StripOffsets claims 2^30 LONG entries",
         [] { return page([](TiffIfd &d) { d.short_entry(256, 8).raw_entry(273, 4, 0x40000000, 8); }); },
         RC_READ_ERROR, IDS_NO_MEMORY, 0, 0},
        {"StripOffsets claims 2^32 - 1 SHORT entries",
         [] { return page([](TiffIfd &d) { d.short_entry(256, 8).raw_entry(273, 3, 0xFFFFFFFF, 8); }); },
         RC_READ_ERROR, IDS_NO_MEMORY, 0, 0},
        {"StripOffsets array running past 4 GiB",
         [] { return page([](TiffIfd &d) { d.short_entry(256, 8).raw_entry(273, 4, 16, 0xFFFFFFF0); }); },
         RC_READ_ERROR, IDS_NO_MEMORY, 0, 0},
        {"BitsPerSample triple past the end of the file",
         [] { return page([](TiffIfd &d) { d.raw_entry(258, 3, 3, 0xFFFFFFFE).short_entry(277, 3); }); },
         RC_READ_ERROR, IDS_NO_MEMORY, 0, 0},
        {"XResolution at the last offset",  // read as the default resolution
         [] { return page([](TiffIfd &d) { d.raw_entry(282, 5, 1, 0xFFFFFFFC).strips({kZeros}); }); }, RC_OK,
         kMark, 100, 13},
        {"ColorMap of 16-bit palette samples",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 16).short_entry(257, 4).short_entry(258, 16).short_entry(262, 3);
                 d.raw_entry(320, 3, 3 * 65536, 8).strips({kZeros});
             });
         },
         RC_OK, kMark, 16, 32},
        {"ColorMap past the end of the file",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 16).short_entry(257, 4).short_entry(258, 8).short_entry(262, 3);
                 d.raw_entry(320, 3, 768, 0x7FFFFFF0).strips({kZeros});
             });
         },
         RC_OK, kMark, 16, 16},
        {"RowsPerStrip 0 on a PackBits page",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 40).short_entry(257, 30).short_entry(259, 32773).long_entry(278, 0);
                 d.strips({kZeros, kZeros});
             });
         },
         RC_OK, kMark, 40, 5},
        {"65535 strips of one row, two offsets",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 40).short_entry(257, 65535).short_entry(259, 32773).long_entry(278, 1);
                 d.strips({kZeros, kZeros});
             });
         },
         RC_OK, kMark, 40, 5},
        {"width and length 0",
         [] { return page([](TiffIfd &d) { d.short_entry(256, 0).short_entry(257, 0).strips({kZeros}); }); },
         RC_OK, kMark, 0, 0},
        {"strip at the last offset",
         [] {
             return page([](TiffIfd &d) {
                 d.short_entry(256, 4000).short_entry(257, 9).short_entry(278, 9).long_entry(273, 0xFFFFFFFF);
             });
         },
         RC_OK, kMark, 4000, 500},
        {"first directory at the last offset", [] { return TiffWriter().first_offset(0xFFFFFFF8).build(); },
         RC_READ_ERROR, IDS_READ_ERROR, 0, 0},
        {"65535 entries in a short file",
         [] {
             Bytes bytes = page([](TiffIfd &d) { d.short_entry(256, 8); });
             bytes[8] = 0xFF;
             bytes[9] = 0xFF;
             return bytes;
         },
         RC_READ_ERROR, IDS_READ_ERROR, 0, 0},
        {"base offset near 4 GiB", [] { return page([](TiffIfd &d) { d.short_entry(256, 8); }); },
         RC_READ_ERROR, IDS_READ_ERROR, 0, 0, 0xFFFFFF00},
    };
}

// Image memory allowed for a page: a fixed share (the LZW decoder's code
// table, the record's fixed fields, the DIB header), the input buffer and
// line arrays (18 bytes a pixel), the LZW staging row, a scratch row and a
// planar row, plus arrays no larger than the file holds.
constexpr uint64_t kFixedBytes = 256 * 1024;
uint64_t memory_bound(uint64_t width, uint64_t bytesPerRow, size_t fileBytes) {
    return kFixedBytes + 20 * width + 4 * bytesPerRow + 2ull * fileBytes;
}

// A host's session over the image: page 0 from its first row, a jump to its
// last row, a page that does not exist, release. Every code must be one
// the call may give, with its message.
void exercise(uint32_t handle, uint32_t *widthOut, uint32_t *bytesPerRowOut) {
    auto *image = static_cast<TiffImage *>(global_lock(handle));
    ASSERT_NE(image, nullptr);
    *widthOut = image->dir.width;
    *bytesPerRowOut = image->dir.bytesPerRow;
    global_unlock(handle);

    auto expect = [](const char *what, int32_t rc, std::initializer_list<int32_t> allowed) {
        const uint32_t id = get_error_id();
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), rc), allowed.end()) << what << " returned " << rc;
        EXPECT_TRUE(id_fits_code(rc, id)) << what << " returned " << rc << " with id " << id;
        set_error_id(kMark);
    };
    set_error_id(kMark);
    std::vector<HostImageSlot> info(21, 0);
    const int32_t dibRc = ORFXbuildDIBhead(handle, info.data());
    expect("buildDIBhead", dibRc, {RC_OK});
    if (dibRc != RC_OK) return;
    const uint32_t width = (uint32_t)info[3], length = (uint32_t)info[4];
    const uint32_t bits = reinterpret_cast<const uint8_t *>(info[1])[14];
    free_header(info[1]);
    const uint32_t stride = (uint32_t)(((uint64_t)bits * width + 31) / 32 * 4);

    std::vector<uint8_t> rows((size_t)stride * 2 + 4, 0);
    const std::initializer_list<int32_t> rowCodes = {RC_OK, RC_READ_ERROR, RC_DECODE_ERROR, RC_UNSUPPORTED};
    expect("set_row 0", ORFXset_row(handle, 0), rowCodes);
    expect("read_rows", ORFXread_rows(handle, rows.data(), 2, stride, 0, nullptr), rowCodes);
    if (length > 0) {
        expect("set_row last", ORFXset_row(handle, length - 1), rowCodes);
        expect("read_rows last", ORFXread_rows(handle, rows.data(), 1, stride, 0, nullptr), rowCodes);
    }
    // A narrow host row goes through the scratch row.
    expect("set_row 0", ORFXset_row(handle, 0), rowCodes);
    expect("read_rows narrow", ORFXread_rows(handle, rows.data(), 1, 1, 0, nullptr), rowCodes);
    expect("set_page past the last", ORFXset_page(handle, INT32_MAX), {RC_BAD_PAGE});
}

TEST(Limits, HugeClaimsOfSmallFiles) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.file();
        ASSERT_LT(bytes.size(), 0x20000u) << "the file itself is to be small";
        const uint32_t liveBefore = global_live_blocks();
        global_peak_bytes();

        MemoryHost host(bytes);
        uint32_t handle = 0;
        set_error_id(kMark);
        const int32_t rc = ORFXinit_image(host.host_file_id(), &handle, host.open_file(), c.baseOffset, 0,
                                          MemoryHost::procs());
        EXPECT_EQ(rc, c.initRc);
        EXPECT_EQ(get_error_id(), c.initId);
        if (rc == RC_OK) {
            uint32_t width = 0, bytesPerRow = 0;
            exercise(handle, &width, &bytesPerRow);
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(bytesPerRow, c.bytesPerRow);
            EXPECT_EQ(ORFXclose_image(handle), RC_OK);
        }
        EXPECT_EQ(host.open_files(), 0u);
        EXPECT_EQ(global_live_blocks(), liveBefore);

        const uint64_t peak = global_peak_bytes();
        if (peak != 0) {  // 0: the platform layer does not measure
            EXPECT_LE(peak, memory_bound(c.width, c.bytesPerRow, bytes.size()))
                << "peak image memory " << peak;
        }
    }
}

// The memory an image holds grows with its page's width, linearly: a page
// twice as wide needs at most about twice the memory, and a narrow page
// followed by a wide one holds what the wide one needs, not their sum.
TEST(Limits, MemoryFollowsTheWidth) {
    auto bilevel = [](uint32_t width) {
        TiffWriter w;
        w.add_ifd().short_entry(256, width).short_entry(257, 2).short_entry(259, 32773).strips({kZeros});
        return w.build();
    };
    auto peak_for = [](const Bytes &bytes) {
        global_peak_bytes();
        MemoryHost host(bytes);
        uint32_t handle = 0;
        EXPECT_EQ(ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
                  RC_OK);
        uint32_t width = 0, bytesPerRow = 0;
        exercise(handle, &width, &bytesPerRow);
        ORFXclose_image(handle);
        return global_peak_bytes();
    };
    const uint64_t narrow = peak_for(bilevel(8000)), wide = peak_for(bilevel(16000));
    if (narrow == 0) GTEST_SKIP() << "the platform layer does not measure block sizes";
    EXPECT_GT(wide, narrow);
    EXPECT_LE(wide, 2 * narrow + 4096);
    EXPECT_LE(wide, memory_bound(16000, 2000, 0));

    // Page 1 is wider than page 0: the block grows once to its size.
    TiffWriter w;
    for (uint32_t width : {100u, 16000u, 100u})
        w.add_ifd().short_entry(256, width).short_entry(257, 2).short_entry(259, 32773).strips({kZeros});
    const Bytes pages = w.build();
    global_peak_bytes();
    {
        MemoryHost host(pages);
        uint32_t handle = 0;
        ASSERT_EQ(ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
                  RC_OK);
        for (int32_t p : {1, 2, 1}) {
            EXPECT_EQ(ORFXset_page(handle, p), RC_OK);
            uint32_t width = 0, bytesPerRow = 0;
            exercise(handle, &width, &bytesPerRow);
        }
        ORFXclose_image(handle);
    }
    EXPECT_LE(global_peak_bytes(), wide + 4096);
}

}  // namespace
