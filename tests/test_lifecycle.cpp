// test_lifecycle.cpp - the image handle's life: initialisation and its
// failures, page changes, closing and reopening the file, release.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decode/input.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "plugin/image.h"
#include "tests/support/plugin_image.h"
#include "tests/support/tiff_writer.h"
#include "tif_plugin.h"

namespace {

// Distinguishes an imageOut that init never touched from one it set to 0. The failure tests below
// rely on the difference.
constexpr uint32_t kUnwritten = PluginImage::kUnwritten;

// A bilevel uncompressed page of `width` x `length` pixels in one strip.
void add_page(TiffWriter &w, uint32_t width, uint32_t length, uint32_t compression = 1) {
    // Rows are padded to whole bytes: a width of 100 gives (100 + 7) / 8 = 13 bytes.
    uint32_t rowBytes = (width + 7) / 8;
    // BitsPerSample is left out, which in TIFF means 1 bit. The compression value only labels the
    // page, since the strip bytes stay 0x5A whatever it says. A value the decoder refuses is
    // therefore enough to make the directory fail.
    w.add_ifd()
        .short_entry(256, width)
        .short_entry(257, length)
        .short_entry(259, compression)
        .strips({std::vector<uint8_t>(rowBytes * length, 0x5A)});
}

// The index of a width in the list is the page number the tests pass to ORFXset_page. Each page
// has two rows.
std::vector<uint8_t> pages_of_widths(std::vector<uint32_t> widths) {
    TiffWriter w;
    for (uint32_t width : widths) add_page(w, width, 2);
    return w.build();
}

// Counts closes of this one file in the log, so clear_log starts the count again.
uint32_t close_calls(const MemoryHost &host, uint32_t file) {
    uint32_t n = 0;
    for (const MemoryHostCall &c : host.log())
        if (c.op == MemoryHostCall::Close && c.file == file) ++n;
    return n;
}

// The record behind a handle, locked for the object's life.
class Locked {
public:
    // A failed lock leaves image_ null, and the destructor then skips the unlock, so locks and
    // unlocks stay paired.
    explicit Locked(uint32_t handle)
        : handle_(handle), image_(static_cast<TiffImage *>(global_lock(handle))) {}
    ~Locked() {
        if (image_) global_unlock(handle_);
    }
    TiffImage *operator->() const { return image_; }
    TiffImage *get() const { return image_; }

private:
    uint32_t handle_;
    TiffImage *image_;
};

// One image over an in-memory file.
TEST(Lifecycle, InitSetsUpPageZeroAtItsFirstStrip) {
    // The same 16 goes to init as the base offset, so the position check below expects it to be
    // added to the directory's strip offset.
    TiffWriter w(false, 16);
    add_page(w, 64, 3);
    add_page(w, 32, 2);
    PluginImage img(w.build(), PluginImage::Setup::HostOnly);
    // Taken once img exists, so the difference measured later comes from init alone.
    uint32_t before = global_live_blocks();
    ASSERT_EQ(img.init(16), RC_OK);
    EXPECT_NE(img.handle(), kUnwritten);
    EXPECT_EQ(img.page(), 0u);
    {
        // The inner scope ends the lock before ORFXclose_image. Otherwise the destructor would
        // unlock a handle that has already been released.
        Locked image(img.handle());
        ASSERT_NE(image.get(), nullptr);
        EXPECT_EQ(image->hostFileId, img.host().host_file_id());
        EXPECT_EQ(image->file, img.file());
        EXPECT_EQ(image->io, MemoryHost::procs());
        EXPECT_EQ(image->baseOffset, 16u);
        EXPECT_EQ(image->dir.width, 64u);
        EXPECT_EQ(image->dir.pageCount, 2u);
        EXPECT_EQ(image->dibBitCount, 0u);
        EXPECT_EQ(image->dibStride, 0u);
        EXPECT_EQ(image->currentRow, 0u);
        EXPECT_EQ(image->bitBuffer, 0u);
        EXPECT_EQ(image->bitCount, 0);
        EXPECT_EQ(image->refLineOffset, 0u);
        // A position at the buffer's end means that no buffered input is left. Init, a page change
        // and ORFXopen all leave it so.
        EXPECT_EQ(image->inPos, image->inSize);
        EXPECT_NE(image->lzw, nullptr);
        // The first two entries of the line arrays hold the page width, here 64, and are rewritten
        // at each page change.
        EXPECT_EQ(image_line_arrays(image.get())[0], 64);
        EXPECT_EQ(image_line_arrays(image.get())[1], 64);
        // The file stands at the first strip: base offset + strip offset.
        EXPECT_EQ(img.host().position(img.file()), 16u + image->dir.stripOffset);
        EXPECT_EQ(image_check_ready(image.get()), RC_OK);
        EXPECT_NE(image->pageOffsets, 0u);
    }
    // The block, the LZW decoder and the page table are the image's only
    // blocks.
    EXPECT_EQ(global_live_blocks(), before + 3);
    EXPECT_EQ(ORFXclose_image(img.handle()), RC_OK);
    // After a successful release img must no longer hold the handle.
    img.forget();
    EXPECT_EQ(global_live_blocks(), before);
    // Init hands the file over to the image, so the release closes it, and exactly once.
    EXPECT_EQ(close_calls(img.host(), img.file()), 1u);
}

TEST(Lifecycle, BufferAndLineArraysAreSizedFromTheWidth) {
    struct Case {
        uint32_t width, inSize, lineToggle;
    };
    // The sizes fit two rules. The input buffer is twice the width rounded up to a multiple of 4,
    // but at least 4096: 2049 gives 4098, then 4100, while 1728 stays at 4096. lineToggle is twice
    // the width plus 2, so 1728 gives 3458.
    for (Case c : {Case{1728, 4096, 3458}, Case{2048, 4096, 4098}, Case{2049, 4100, 4100},
                   Case{3000, 6000, 6002}, Case{40000, 80000, 80002}}) {
        SCOPED_TRACE(c.width);
        PluginImage img(pages_of_widths({c.width}), PluginImage::Setup::HostOnly);
        ASSERT_EQ(img.init(), RC_OK);
        Locked image(img.handle());
        EXPECT_EQ(image->inSize, c.inSize);
        EXPECT_EQ(image->inPos, c.inSize);
        EXPECT_EQ(image->lineToggle, c.lineToggle);
        // The block is the header, the input buffer and 8 bytes for each unit of lineToggle. For
        // 1728 that is 4096 + 8 * 3458 = 31760 bytes after the header.
        EXPECT_EQ(global_size(img.handle()), IMAGE_HEADER_BYTES + c.inSize + 8 * c.lineToggle);
    }
}

TEST(Lifecycle, TwoPageLife) {
    TiffWriter w;
    add_page(w, 64, 3);
    add_page(w, 32, 5);
    PluginImage img(w.build(), PluginImage::Setup::HostOnly);
    ASSERT_EQ(img.init(), RC_OK);

    ASSERT_EQ(ORFXset_page(img.handle(), 1), RC_OK);
    EXPECT_EQ(img.page(), 1u);
    {
        Locked image(img.handle());
        EXPECT_EQ(image->dir.width, 32u);
        EXPECT_EQ(image->dir.length, 5u);
        EXPECT_EQ(image->dir.pageCount, 2u);
        // The new page starts decoding at its first strip.
        EXPECT_EQ(img.host().position(img.file()), image->dir.stripOffset);
        EXPECT_EQ(image_line_arrays(image.get())[0], 32);
        EXPECT_NE(image->lzw, nullptr);
        // Row 4 and input position 0 are values that a reset would overwrite. They show below that
        // a refused page change alters nothing, and that an accepted one resets both.
        image->currentRow = 4;
        image->inPos = 0;
    }

    // The temporary lock ends with this statement. The pointer is kept only for comparison and is
    // not followed.
    const LzwDecoder *decoder = Locked(img.handle())->lzw;
    // With two pages, 2 is the first number past the end. The negative values must not pass as
    // valid after a conversion to unsigned.
    for (int32_t bad : {2, -1, 1000, INT32_MIN}) {
        SCOPED_TRACE(bad);
        set_error_id(0);
        EXPECT_EQ(ORFXset_page(img.handle(), bad), RC_BAD_PAGE);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
        EXPECT_EQ(img.page(), 1u);
        Locked image(img.handle());
        EXPECT_EQ(image->dir.width, 32u);
        EXPECT_EQ(image->currentRow, 4u);
        // The decoding state stays as it was: input and LZW decoder alike.
        EXPECT_EQ(image->inPos, 0u);
        EXPECT_EQ(image->lzw, decoder);
    }

    // The current page again: its directory is read anew and rows restart.
    img.host().clear_log();
    ASSERT_EQ(ORFXset_page(img.handle(), 1), RC_OK);
    // The log was cleared just before, so these reads belong to the page change and prove that it
    // takes no shortcut for the current page.
    EXPECT_GT(img.host().calls(MemoryHostCall::Read), 0u);
    {
        Locked image(img.handle());
        EXPECT_EQ(image->currentRow, 0u);
        EXPECT_EQ(image->inPos, image->inSize);
    }
    ASSERT_EQ(ORFXset_page(img.handle(), 0), RC_OK);
    EXPECT_EQ(img.page(), 0u);
    Locked image(img.handle());
    EXPECT_EQ(image->dir.width, 64u);
}

TEST(Lifecycle, WiderLaterPageGrowsTheBlockKeepingTheHandle) {
    // Width 100 needs only the 4096-byte minimum and a lineToggle of 202. Width 40000 needs 80000
    // and 80002, so the change to page 1 must enlarge the block.
    PluginImage img(pages_of_widths({100, 40000, 50}), PluginImage::Setup::HostOnly);
    ASSERT_EQ(img.init(), RC_OK);
    {
        Locked image(img.handle());
        EXPECT_EQ(image->inSize, 4096u);
        EXPECT_EQ(image->lineToggle, 202u);
    }
    ASSERT_EQ(ORFXset_page(img.handle(), 1), RC_OK);
    {
        // The record is locked anew after the growth, because the block may have moved and an
        // earlier pointer may be stale.
        Locked image(img.handle());
        ASSERT_NE(image.get(), nullptr);
        EXPECT_EQ(image->dir.width, 40000u);
        EXPECT_EQ(image->inSize, 80000u);
        EXPECT_EQ(image->inPos, 80000u);
        EXPECT_EQ(image->lineToggle, 80002u);
        EXPECT_EQ(image->refLineOffset, 0u);
        EXPECT_EQ(image_line_arrays(image.get())[0], 40000);
        EXPECT_EQ(image_line_arrays(image.get())[1], 40000);
        // A lower bound is enough here: the grown block has to hold 80000 + 8 * 80002 = 720016
        // bytes after the header.
        EXPECT_GE(global_size(img.handle()), IMAGE_HEADER_BYTES + 80000u + 8 * 80002u);
        EXPECT_EQ(image_check_ready(image.get()), RC_OK);
    }
    // A narrower page afterwards keeps the larger block.
    ASSERT_EQ(ORFXset_page(img.handle(), 2), RC_OK);
    Locked image(img.handle());
    // Width 50 alone would need 4096 and 102. The sizes describe the block and stay as they are,
    // while the line arrays take the new width.
    EXPECT_EQ(image->inSize, 80000u);
    EXPECT_EQ(image->lineToggle, 80002u);
    EXPECT_EQ(image_line_arrays(image.get())[0], 50);
    EXPECT_EQ(image_check_ready(image.get()), RC_OK);
}

TEST(Lifecycle, SetPageDirectoryFailureKeepsThePageAndResetsRows) {
    TiffWriter w;
    add_page(w, 64, 3);
    // The second page exists, so its number is accepted. The failure comes later, when its
    // directory is read and compression 7 is refused.
    add_page(w, 64, 3, 7);
    PluginImage img(w.build(), PluginImage::Setup::HostOnly);
    ASSERT_EQ(img.init(), RC_OK);
    {
        Locked image(img.handle());
        // A row other than 0 makes the reset visible.
        image->currentRow = 2;
    }
    set_error_id(0);
    EXPECT_EQ(ORFXset_page(img.handle(), 1), RC_READ_ERROR);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_COMPRESSION);
    // Unlike a number out of range, which leaves the old page in place, a directory failure leaves
    // the requested page as the current one.
    EXPECT_EQ(img.page(), 1u);
    Locked image(img.handle());
    EXPECT_EQ(image->currentRow, 0u);
    EXPECT_EQ(image->inPos, image->inSize);
    EXPECT_NE(image->lzw, nullptr);
}

// Initialisation failures close the host's file exactly once, free what
// they allocated and leave imageOut alone (directory failures) or 0.
TEST(Lifecycle, InitFailuresCloseTheFileOnce) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t rc;
        uint32_t id;
    };
    TiffWriter badMark;
    // The two mark bytes differ, while a TIFF header repeats one byte, 0x49 or 0x4D, so this is
    // neither byte order.
    badMark.mark(0x494D);
    add_page(badMark, 8, 1);
    TiffWriter lzwPage;
    add_page(lzwPage, 8, 1, 7);
    // Four bytes hold the mark and the number 42 but end before the 4-byte offset of the first
    // directory, so the header cannot be read whole.
    std::vector<uint8_t> shortHeader = {0x49, 0x49, 42, 0};
    std::vector<Case> cases = {
        {"byte order 0x49 0x4D", badMark.build(), RC_BAD_BYTE_ORDER, IDS_BAD_BYTE_ORDER},
        {"compression 7", lzwPage.build(), RC_READ_ERROR, IDS_BAD_COMPRESSION},
        {"short header", shortHeader, RC_READ_ERROR, IDS_READ_ERROR},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t before = global_live_blocks();
        PluginImage img(c.bytes, PluginImage::Setup::HostOnly);
        set_error_id(0);
        EXPECT_EQ(img.init(), c.rc);
        EXPECT_EQ(get_error_id(), c.id);
        // These three cases fail before init stores anything through imageOut.
        EXPECT_EQ(img.handle(), kUnwritten);
        EXPECT_EQ(close_calls(img.host(), img.file()), 1u);
        EXPECT_EQ(img.host().open_files(), 0u);
        // img is still alive at this point, so the blocks must have been freed by init itself and
        // not by a later cleanup.
        EXPECT_EQ(global_live_blocks(), before);
    }
}

// Every read of initialisation failed in turn: either the read is one whose
// result is not examined, or init fails with the file closed once and
// nothing leaked.
TEST(Lifecycle, EveryFailedReadOfInitCleansUp) {
    TiffWriter w;
    // The three BitsPerSample values take 6 bytes and the resolution 8. Neither fits the 4-byte
    // value field of a directory entry, so both are stored elsewhere in the file and must be
    // fetched. A strip is 16 pixels * 3 bytes * 2 rows = 96 bytes.
    w.add_ifd()
        .short_entry(256, 16)
        .short_entry(257, 4)
        .entry(258, 3, {8, 8, 8})
        .short_entry(277, 3)
        .short_entry(262, 2)
        .short_entry(278, 2)
        .rational(282, 72, 1)
        .strips({std::vector<uint8_t>(96), std::vector<uint8_t>(96)});
    // The second page gives init a further directory to follow when it counts the pages.
    add_page(w, 8, 1);
    std::vector<uint8_t> bytes = w.build();

    uint32_t reads;
    {
        // An undisturbed run counts the reads, so the loop below covers each of them without a
        // fixed number.
        PluginImage probe(bytes, PluginImage::Setup::HostOnly);
        ASSERT_EQ(probe.init(), RC_OK);
        reads = probe.host().calls(MemoryHostCall::Read);
    }
    ASSERT_GT(reads, 5u);
    bool sawPageCountFailure = false;
    for (uint32_t nth = 1; nth <= reads; ++nth) {
        SCOPED_TRACE(nth);
        uint32_t before = global_live_blocks();
        PluginImage img(bytes, PluginImage::Setup::HostOnly);
        // Each pass has a host of its own, so nth counts from the first read of this init.
        img.host().fail_read(nth);
        set_error_id(0);
        int32_t rc = img.init();
        if (rc == RC_OK) continue;
        EXPECT_EQ(rc, RC_READ_ERROR);
        // A read that fails while a value array is loaded may be reported with IDS_NO_MEMORY,
        // though the return code is still RC_READ_ERROR.
        EXPECT_TRUE(get_error_id() == IDS_READ_ERROR || get_error_id() == IDS_NO_MEMORY) << get_error_id();
        EXPECT_TRUE(img.handle() == kUnwritten || img.handle() == 0);
        // A failure in page 0's directory leaves imageOut unwritten. A 0 shows that init had got
        // past it and failed while counting the pages.
        if (img.handle() == 0) sawPageCountFailure = true;
        EXPECT_EQ(close_calls(img.host(), img.file()), 1u);
        EXPECT_EQ(global_live_blocks(), before);
    }
    EXPECT_TRUE(sawPageCountFailure);
}

// A page with several value arrays, and a wider second page, so that init
// and set_page allocate all they can.
std::vector<uint8_t> allocating_file() {
    TiffWriter w;
    // An 8-bit palette has 256 entries for each of three colours, 768 values in all.
    std::vector<uint32_t> map(768, 0x8000);
    w.add_ifd()
        .short_entry(256, 16)
        .short_entry(257, 4)
        .entry(258, 3, {8, 8, 8})
        .short_entry(277, 3)
        .short_entry(262, 2)
        .short_entry(278, 2)
        .rational(282, 72, 1)
        .rational(283, 72, 1)
        .entry(320, 3, map)
        .strips({std::vector<uint8_t>(96), std::vector<uint8_t>(96)});
    // At 1 bit, 5000 pixels take 625 bytes, so two rows fill a strip of 1250. The width needs a
    // 10000-byte input buffer against page 0's 4096, which forces the block to grow. The ColorMap
    // has 3 * 2 values.
    w.add_ifd()
        .short_entry(256, 5000)
        .short_entry(257, 4)
        .short_entry(278, 2)
        .entry(320, 3, {1, 2, 3, 4, 5, 6})
        .strips({std::vector<uint8_t>(1250), std::vector<uint8_t>(1250)});
    return w.build();
}

TEST(Lifecycle, EveryFailedAllocationOfInitCleansUp) {
    std::vector<uint8_t> bytes = allocating_file();
    uint32_t allocations;
    {
        PluginImage probe(bytes, PluginImage::Setup::HostOnly);
        // The counter keeps running across tests, so only the difference belongs to this init.
        uint32_t start = global_alloc_calls();
        ASSERT_EQ(probe.init(), RC_OK);
        allocations = global_alloc_calls() - start;
    }
    ASSERT_GE(allocations, 5u);
    uint32_t noMemory = 0;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        uint32_t before = global_live_blocks();
        {
            PluginImage img(bytes, PluginImage::Setup::HostOnly);
            // Armed just before init and disarmed straight after, so that no other allocation is
            // made to fail.
            global_fail_nth_alloc(nth);
            set_error_id(0);
            int32_t rc = img.init();
            global_fail_nth_alloc(0);
            if (rc == RC_OK) {
                // Only the ColorMap may fail without failing the page.
                Locked image(img.handle());
                EXPECT_EQ(image->dir.colorMap, 0u);
                continue;
            }
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
            // Arrays loaded with the directory fail as RC_READ_ERROR, the image's own blocks as
            // RC_NO_MEMORY. The message is IDS_NO_MEMORY for both.
            EXPECT_TRUE(rc == RC_READ_ERROR || rc == RC_NO_MEMORY) << rc;
            if (rc == RC_NO_MEMORY) {
                // The block, the page table or the LZW decoder: imageOut
                // holds no handle.
                ++noMemory;
                EXPECT_EQ(img.handle(), 0u);
            } else {
                EXPECT_EQ(img.handle(), kUnwritten);
            }
            EXPECT_EQ(close_calls(img.host(), img.file()), 1u);
        }
        EXPECT_EQ(global_live_blocks(), before);
    }
    // The count is exact: a further allocation in init that fails with RC_NO_MEMORY must raise it.
    EXPECT_EQ(noMemory, 3u);
}

TEST(Lifecycle, EveryFailedAllocationOfSetPageLeavesAUsableRecord) {
    std::vector<uint8_t> bytes = allocating_file();
    uint32_t allocations;
    {
        PluginImage probe(bytes, PluginImage::Setup::HostOnly);
        ASSERT_EQ(probe.init(), RC_OK);
        // Counting starts after init, so nth below refers to allocations of the page change only.
        uint32_t start = global_alloc_calls();
        ASSERT_EQ(ORFXset_page(probe.handle(), 1), RC_OK);
        allocations = global_alloc_calls() - start;
    }
    // StripOffsets, ColorMap, the larger block, the LZW decoder.
    ASSERT_GE(allocations, 4u);
    uint32_t noMemory = 0;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        uint32_t before = global_live_blocks();
        {
            PluginImage img(bytes, PluginImage::Setup::HostOnly);
            ASSERT_EQ(img.init(), RC_OK);
            global_fail_nth_alloc(nth);
            set_error_id(0);
            int32_t rc = ORFXset_page(img.handle(), 1);
            global_fail_nth_alloc(0);
            // The page number moves to 1 even when an allocation of the change fails.
            EXPECT_EQ(img.page(), 1u);
            if (rc != RC_OK) {
                EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
                EXPECT_TRUE(rc == RC_READ_ERROR || rc == RC_NO_MEMORY) << rc;
            }
            if (rc == RC_NO_MEMORY) {
                ++noMemory;
                // Decoding refuses until a page change succeeds.
                {
                    Locked image(img.handle());
                    set_error_id(0);
                    // The record remembers that it is incomplete. Each check stores the message
                    // again, which is why the id was cleared first.
                    EXPECT_EQ(image_check_ready(image.get()), RC_NO_MEMORY);
                    EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
                }
                // Opening needs no complete record, so it succeeds while decoding is still
                // refused.
                EXPECT_EQ(ORFXopen(img.handle(), 0), RC_OK);
                // Asking for the same page again repeats the allocations that failed, and this is
                // how the record recovers. Width 5000 then gives 2 * 5000 + 2 = 10002.
                ASSERT_EQ(ORFXset_page(img.handle(), 1), RC_OK);
                Locked image(img.handle());
                EXPECT_EQ(image_check_ready(image.get()), RC_OK);
                EXPECT_EQ(image->lineToggle, 10002u);
            }
            EXPECT_EQ(ORFXclose_image(img.handle()), RC_OK);
            img.forget();
        }
        EXPECT_EQ(global_live_blocks(), before);
    }
    // The block's growth and the LZW decoder.
    EXPECT_EQ(noMemory, 2u);
}

TEST(Lifecycle, CloseKeepAndOpen) {
    PluginImage img(pages_of_widths({64}), PluginImage::Setup::HostOnly);
    ASSERT_EQ(img.init(), RC_OK);
    // Copied out under the lock because it is compared later, when the record is no longer locked.
    uint32_t stripAt;
    {
        Locked image(img.handle());
        stripAt = image->dir.stripOffset;
    }
    img.host().clear_log();
    EXPECT_EQ(ORFXclose_keep(img.handle()), RC_OK);
    // The second call finds the file already closed and succeeds without another close.
    EXPECT_EQ(ORFXclose_keep(img.handle()), RC_OK);
    EXPECT_EQ(img.host().calls(MemoryHostCall::Close), 1u);
    EXPECT_EQ(close_calls(img.host(), img.file()), 1u);
    {
        Locked image(img.handle());
        // A file of 0 marks it as closed. ORFXopen and the release act on this value.
        EXPECT_EQ(image->file, 0u);
    }

    // A failing open leaves the file closed.
    img.host().fail_open(true);
    set_error_id(0);
    EXPECT_EQ(ORFXopen(img.handle(), 0), RC_OPEN_FAILED);
    EXPECT_EQ(get_error_id(), (uint32_t)IDS_CANNOT_OPEN);
    {
        Locked image(img.handle());
        EXPECT_EQ(image->file, 0u);
    }
    img.host().fail_open(false);

    img.host().clear_log();
    {
        Locked image(img.handle());
        // Reopening must keep the row but discard buffered input, so both get values that show the
        // difference.
        image->currentRow = 3;
        image->inPos = 0;
    }
    EXPECT_EQ(ORFXopen(img.handle(), 0), RC_OK);
    ASSERT_EQ(img.host().calls(MemoryHostCall::Open), 1u);
    // This refers into the host's log, so it may be used only until the next clear_log.
    const MemoryHostCall &open = img.host().log().front();
    EXPECT_EQ(open.op, MemoryHostCall::Open);
    EXPECT_EQ(open.arg1, img.host().host_file_id());
    EXPECT_EQ(open.arg2, 0u);
    uint32_t reopened;
    {
        Locked image(img.handle());
        reopened = image->file;
        EXPECT_NE(reopened, 0u);
        EXPECT_EQ(reopened, open.file);
        EXPECT_EQ(image->currentRow, 3u);
        EXPECT_EQ(image->inPos, image->inSize);
        EXPECT_EQ(img.host().position(reopened), stripAt);
    }

    // Open again: no open, only the seek to the first strip.
    img.host().clear_log();
    {
        Locked image(img.handle());
        image->inPos = 0;
    }
    EXPECT_EQ(ORFXopen(img.handle(), 0), RC_OK);
    EXPECT_EQ(img.host().calls(MemoryHostCall::Open), 0u);
    ASSERT_EQ(img.host().calls(MemoryHostCall::Seek), 1u);
    EXPECT_EQ(img.host().log().back().arg1, stripAt);
    EXPECT_EQ(img.host().log().back().arg2, 0u);
    {
        Locked image(img.handle());
        EXPECT_EQ(image->inPos, image->inSize);
    }

    // Release after close_keep closes nothing more.
    EXPECT_EQ(ORFXclose_keep(img.handle()), RC_OK);
    img.host().clear_log();
    EXPECT_EQ(ORFXclose_image(img.handle()), RC_OK);
    EXPECT_EQ(img.host().calls(MemoryHostCall::Close), 0u);
    img.forget();
}

TEST(Lifecycle, InvalidHandlesAreRefusedByEveryExport) {
    PluginImage img(pages_of_widths({64}), PluginImage::Setup::HostOnly);
    ASSERT_EQ(img.init(), RC_OK);
    // The number is kept past the release to serve as a stale handle in the loop.
    uint32_t released = img.handle();
    ASSERT_EQ(ORFXclose_image(released), RC_OK);
    img.forget();
    // A live block that is too small to be an image, and one of an image
    // block's size whose fields, all zero, would pass for the sizes of one.
    uint32_t small = global_alloc(BLOCK_FLAGS, 16);
    ASSERT_NE(small, 0u);
    uint32_t zeroed = global_alloc(BLOCK_FLAGS, image_block_bytes(input_capacity(64), line_toggle_for(64)));
    ASSERT_NE(zeroed, 0u);

    for (uint32_t handle : {0u, released, small, zeroed}) {
        SCOPED_TRACE(handle);
        uint32_t page = kUnwritten;
        HostImageSlot info[32] = {};
        // Clears the message after each check, so that every call has to store its own.
        auto expectBad = [](int32_t rc) {
            EXPECT_EQ(rc, RC_BAD_HANDLE);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HANDLE);
            set_error_id(0);
        };
        set_error_id(0);
        expectBad(ORFXset_page(handle, 0));
        expectBad(ORFXget_page(handle, &page));
        expectBad(ORFXopen(handle, 0));
        expectBad(ORFXclose_keep(handle));
        expectBad(ORFXclose_image(handle));
        expectBad(ORFXbuildDIBhead(handle, info));
        // Refused calls must leave the caller's output untouched.
        EXPECT_EQ(page, kUnwritten);
        EXPECT_EQ(info[1], 0u);
    }
    // A refused handle is not left locked.
    EXPECT_FALSE(global_unlock(small));
    EXPECT_FALSE(global_unlock(zeroed));
    global_free(small);
    global_free(zeroed);
}

}  // namespace
