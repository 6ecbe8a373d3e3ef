// The TIFF header and the directory chain: seek_page and count_pages over
// an in-memory host file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"
#include "tests/support/tiff_writer.h"
#include "tiffdir/tiff_directory.h"

namespace {

// A file laid out by hand: a header and IFDs at chosen offsets (relative to
// the header at `base`), each with a number of (zeroed) entries and a
// next-IFD offset.
struct Ifd {
    uint32_t offset;
    uint16_t entries;
    uint32_t next;
};

struct ChainFile {
    bool big;
    uint32_t base;
    std::vector<uint8_t> bytes;

    void put(uint32_t pos, uint32_t value, int size) {
        pos += base;
        if (bytes.size() < pos + size) bytes.resize(pos + size, 0);
        for (int i = 0; i < size; ++i) {
            int shift = big ? 8 * (size - 1 - i) : 8 * i;
            bytes[pos + i] = (uint8_t)(value >> shift);
        }
    }
};

std::vector<uint8_t> chain_file(bool big, uint32_t base, uint32_t first, const std::vector<Ifd> &ifds,
                                uint16_t version = 42) {
    ChainFile f{big, base, std::vector<uint8_t>(base, 0xEE)};
    f.put(0, big ? 0x4D4D : 0x4949, 2);
    f.put(2, version, 2);
    f.put(4, first, 4);
    for (const Ifd &ifd : ifds) {
        f.put(ifd.offset, ifd.entries, 2);
        f.put(ifd.offset + 2 + 12 * ifd.entries, ifd.next, 4);
    }
    return f.bytes;
}

struct Opened {
    MemoryHost host;
    uint32_t file;
    explicit Opened(std::vector<uint8_t> bytes) : host(std::move(bytes)), file(host.open_file()) {}
    const HostIoProcs *io() const { return MemoryHost::procs(); }
    uint32_t position() const { return host.position(file); }
    int32_t seek(uint32_t base, uint32_t page, uint16_t *mark = nullptr) {
        return seek_page(file, io(), base, page, mark);
    }
    int32_t count(uint32_t base, bool big, uint32_t *pages) {
        return count_pages(file, io(), base, pages, big);
    }
    int32_t count_listed(uint32_t base, bool big, uint32_t *pages, uint32_t *table) {
        return count_pages(file, io(), base, pages, big, table);
    }
};

// The page table that count_pages gives puts every counted page where the
// walk puts it, and has room for at least that many pages; the table's
// block is then freed.
void expect_table_matches_walk(Opened &f, uint32_t base, uint32_t pages, uint32_t table) {
    if (pages == 0) {
        EXPECT_EQ(table, 0u);
        return;
    }
    ASSERT_NE(table, 0u);
    EXPECT_GE(global_size(table) / 4, pages);
    for (uint32_t page = 0; page < pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        uint16_t walkedMark = 0, listedMark = 0;
        ASSERT_EQ(f.seek(base, page, &walkedMark), RC_OK);
        const uint32_t walked = f.position();
        ASSERT_EQ(seek_listed_page(f.file, f.io(), base, page, &listedMark, table, pages), RC_OK);
        EXPECT_EQ(f.position(), walked);
        EXPECT_EQ(listedMark, walkedMark);
    }
    global_free(table);
}

TEST(SeekPage, AcceptsAnyVersionButBigTiffInBothByteOrders) {
    for (bool big : {false, true}) {
        // 0x2B00 is 43 with its bytes in the other file's order.
        for (uint16_t version : {42, 0, 44, 0x2B00, 0xFFFF}) {
            SCOPED_TRACE(std::to_string(big) + " version " + std::to_string(version));
            Opened f(chain_file(big, 0, 8, {{8, 1, 0}}, version));
            uint16_t mark = 0;
            set_error_id(0);
            EXPECT_EQ(f.seek(0, 0, &mark), RC_OK);
            EXPECT_EQ(mark, big ? BYTE_ORDER_MM : BYTE_ORDER_II);
            EXPECT_EQ(f.position(), 8u);
            EXPECT_EQ(get_error_id(), 0u);
        }
    }
}

// A BigTIFF file: version 43, offset size 8, reserved 0, the first IFD at a
// 64-bit offset, and IFDs of 8-byte entry counts, 20-byte entries and
// 8-byte next-IFD offsets.
struct BigIfd {
    uint32_t offset;
    uint32_t entries;
    uint64_t next;
};
std::vector<uint8_t> bigtiff_file(bool big, uint64_t first, const std::vector<BigIfd> &ifds,
                                  uint32_t offsetSize = 8, uint32_t reserved = 0) {
    ChainFile f{big, 0, {}};
    auto put64 = [&](uint32_t pos, uint64_t value) {
        f.put(pos + (big ? 0 : 4), (uint32_t)(value >> 32), 4);
        f.put(pos + (big ? 4 : 0), (uint32_t)value, 4);
    };
    f.put(0, big ? 0x4D4D : 0x4949, 2);
    f.put(2, 43, 2);
    f.put(4, offsetSize, 2);
    f.put(6, reserved, 2);
    put64(8, first);
    for (const BigIfd &ifd : ifds) {
        put64(ifd.offset, ifd.entries);
        put64(ifd.offset + 8 + 20 * ifd.entries, ifd.next);
    }
    return f.bytes;
}

// Version 43 is BigTIFF: its header is read with a 64-bit first-IFD offset,
// which, like every BigTIFF offset, must fit the host's 32-bit file
// position. A header that does not is refused before any IFD is read, and
// ORFXinit_image closes the file.
TEST(SeekPage, BigTiffHeaderIsReadOrRefused) {
    struct Case {
        const char *name;
        uint64_t first;
        uint32_t offsetSize, reserved;
        int32_t rc;
    };
    const Case cases[] = {
        {"first IFD at 16", 16, 8, 0, RC_OK},
        {"first IFD past 4 GiB", (1ull << 32) + 16, 8, 0, RC_READ_ERROR},
        {"offset size 4", 16, 4, 0, RC_READ_ERROR},
        {"reserved word not 0", 16, 8, 1, RC_READ_ERROR},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
            const std::vector<uint8_t> bytes =
                bigtiff_file(big, c.first, {{16, 0, 0}}, c.offsetSize, c.reserved);
            Opened f(bytes);
            uint16_t mark = 0;
            uint32_t bigTiff = 7;
            set_error_id(0);
            EXPECT_EQ(seek_page(f.file, f.io(), 0, 0, &mark, &bigTiff), c.rc);
            EXPECT_EQ(mark, big ? BYTE_ORDER_MM : BYTE_ORDER_II);
            EXPECT_EQ(bigTiff, 1u);
            if (c.rc == RC_OK) {
                EXPECT_EQ(f.position(), 16u);
                continue;
            }
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HEADER);
            MemoryHost host(bytes);
            uint32_t handle = 0x1234;
            set_error_id(0);
            EXPECT_EQ(
                ORFXinit_image(host.host_file_id(), &handle, host.open_file(), 0, 0, MemoryHost::procs()),
                RC_READ_ERROR);
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HEADER);
            EXPECT_EQ(handle, 0x1234u);
            EXPECT_EQ(host.open_files(), 0u);
        }
    }
}

// A BigTIFF chain: 8-byte counts, 20-byte entries, 8-byte next offsets. A
// next offset past 4 GiB ends the chain (the host cannot seek there), as a
// cut-off next offset does.
TEST(CountPages, BigTiffChainsStepOverWideEntries) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::vector<uint8_t> bytes =
            bigtiff_file(big, 16, {{16, 2, 80}, {80, 1, 200}, {200, 0, 1ull << 32}});
        Opened f(bytes);
        uint32_t pages = 0, table = 0;
        ASSERT_EQ(count_pages(f.file, f.io(), 0, &pages, big, &table), RC_OK);
        EXPECT_EQ(pages, 3u);
        ASSERT_NE(table, 0u);
        const auto *entries = static_cast<const uint32_t *>(global_lock(table));
        EXPECT_EQ(std::vector<uint32_t>(entries, entries + 3), (std::vector<uint32_t>{16, 80, 200}));
        global_unlock(table);
        global_free(table);
        for (uint32_t page : {0u, 1u, 2u}) {
            ASSERT_EQ(seek_page(f.file, f.io(), 0, page, nullptr), RC_OK);
            EXPECT_EQ(f.position(), (std::vector<uint32_t>{16, 80, 200})[page]);
        }
    }
}

TEST(SeekPage, RejectsOtherMarksAfterStoringThem) {
    const struct {
        uint8_t first, second;
        uint16_t stored;
    } cases[] = {
        {0x49, 0x4D, 0x4D49}, {0x4D, 0x49, 0x494D}, {0x69, 0x69, 0x6969}, {0x6D, 0x6D, 0x6D6D}, {0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        std::vector<uint8_t> bytes = chain_file(false, 0, 8, {{8, 0, 0}});
        bytes[0] = c.first;
        bytes[1] = c.second;
        Opened f(bytes);
        uint16_t mark = 0x1234;
        set_error_id(0);
        EXPECT_EQ(f.seek(0, 0, &mark), RC_BAD_BYTE_ORDER);
        EXPECT_EQ(mark, c.stored);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_BYTE_ORDER);
        EXPECT_EQ(f.seek(0, 0, nullptr), RC_BAD_BYTE_ORDER);
    }
}

TEST(SeekPage, ShortHeaderIsAReadError) {
    std::vector<uint8_t> header = chain_file(false, 0, 8, {});
    for (size_t size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        Opened f(std::vector<uint8_t>(header.begin(), header.begin() + size));
        uint16_t mark = 0x1234;
        set_error_id(0);
        EXPECT_EQ(f.seek(0, 0, &mark), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
        EXPECT_EQ(mark, 0x1234);  // not stored when the header is not there
    }
    // A complete header behind a base offset that lies beyond the file.
    Opened f(header);
    EXPECT_EQ(f.seek(4, 0), RC_READ_ERROR);
    Opened failing(header);
    failing.host.fail_read(1);
    EXPECT_EQ(failing.seek(0, 0), RC_READ_ERROR);
}

// With the header at 100, IFD offsets 8 and 500 are file positions 108 and
// 600; the same in both byte orders, with counts and offsets in the file's
// order (3 entries, so a count read in the wrong order would be 0x300).
TEST(SeekPage, OffsetsAreRelativeToTheBase) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        std::vector<uint8_t> bytes = chain_file(big, 100, 8, {{8, 3, 500}, {500, 2, 0}});
        if (big) {  // the count 3 and the offset 8 as the bytes 00 03 and 00 00 00 08
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 104, bytes.begin() + 110),
                      (std::vector<uint8_t>{0, 0, 0, 8, 0, 3}));
        }
        Opened f(bytes);
        EXPECT_EQ(f.seek(100, 0), RC_OK);
        EXPECT_EQ(f.position(), 108u);
        EXPECT_EQ(f.seek(100, 1), RC_OK);
        EXPECT_EQ(f.position(), 600u);
        // Past the end of the chain: still RC_OK, at the base (offset 0).
        EXPECT_EQ(f.seek(100, 2), RC_OK);
        EXPECT_EQ(f.position(), 100u);
        EXPECT_EQ(f.seek(100, 7), RC_OK);
        EXPECT_EQ(f.position(), 100u);
        uint32_t pages = 99;
        EXPECT_EQ(f.count(100, big, &pages), RC_OK);
        EXPECT_EQ(pages, 2u);
    }
}

TEST(SeekPage, PageZeroReadsNoDirectory) {
    // The first IFD is cut off after its entry count: page 0 is still found.
    std::vector<uint8_t> bytes = chain_file(false, 0, 8, {{8, 4, 0}});
    bytes.resize(10);
    Opened f(bytes);
    EXPECT_EQ(f.seek(0, 0), RC_OK);
    EXPECT_EQ(f.host.calls(MemoryHostCall::Read), 1u);
    EXPECT_EQ(f.position(), 8u);
}

TEST(SeekPage, CutOffDirectoryBeforeThePageIsAReadError) {
    std::vector<uint8_t> whole = chain_file(false, 0, 8, {{8, 2, 40}, {40, 1, 0}});
    for (size_t size : {8, 9, 34, 35, 36}) {  // count, and next-IFD offset (at 34) cut off
        SCOPED_TRACE(size);
        Opened f(std::vector<uint8_t>(whole.begin(), whole.begin() + size));
        set_error_id(0);
        EXPECT_EQ(f.seek(0, 1), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
    }
    Opened f(whole);
    EXPECT_EQ(f.seek(0, 1), RC_OK);
    EXPECT_EQ(f.position(), 40u);
}

TEST(CountPages, Chains) {
    const struct {
        const char *name;
        uint32_t first;
        std::vector<Ifd> ifds;
        size_t cut;  // file size; 0: as laid out
        uint32_t pages;
    } cases[] = {
        {"no pages", 0, {}, 0, 0},
        {"one page", 8, {{8, 1, 0}}, 0, 1},
        {"three pages, out of order", 8, {{8, 1, 100}, {100, 0, 40}, {40, 2, 0}}, 0, 3},
        {"last next offset cut off", 8, {{8, 1, 30}, {30, 1, 0}}, 45, 2},
        {"last next offset partly there", 8, {{8, 1, 30}, {30, 1, 0}}, 46, 2},
        {"entry count cut off", 8, {{8, 1, 30}, {30, 1, 0}}, 31, 1},
        {"next offset at the end", 8, {{8, 1, 26}}, 26, 1},
        {"next offset past the end", 8, {{8, 1, 5000}}, 0, 1},
        {"first offset past the end", 7000, {}, 0, 0},
        // Would wrap round to a position before the header.
        {"next offset beyond 4 GiB", 8, {{8, 1, 0xFFFFFFF0u}}, 0, 1},
        {"loop to itself", 8, {{8, 1, 8}}, 0, 1},
        {"loop to the first", 8, {{8, 1, 30}, {30, 0, 40}, {40, 3, 8}}, 0, 3},
        {"loop to the middle", 8, {{8, 1, 30}, {30, 0, 40}, {40, 3, 30}}, 0, 3},
        {"last loops to itself", 8, {{8, 1, 30}, {30, 0, 40}, {40, 3, 40}}, 0, 3},
    };
    for (bool big : {false, true}) {
        for (uint32_t base : {0u, 100u}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II") + " base " + std::to_string(base));
                std::vector<uint8_t> bytes = chain_file(big, base, c.first, c.ifds);
                if (c.cut) bytes.resize(base + c.cut);
                Opened f(bytes);
                uint32_t pages = 99;
                set_error_id(0);
                EXPECT_EQ(f.count(base, big, &pages), RC_OK);
                EXPECT_EQ(pages, c.pages);
                EXPECT_EQ(get_error_id(), 0u);

                uint32_t table = 99;
                EXPECT_EQ(f.count_listed(base, big, &pages, &table), RC_OK);
                EXPECT_EQ(pages, c.pages);
                expect_table_matches_walk(f, base, pages, table);
            }
        }
    }
}

// Loops of every length behind tails of every length end with the number of
// distinct IFDs, after a bounded number of reads.
TEST(CountPages, LoopsOfAnyShape) {
    for (uint32_t tail = 0; tail < 12; ++tail) {
        for (uint32_t loop = 1; loop < 12; ++loop) {
            std::vector<Ifd> ifds;
            uint32_t n = tail + loop;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t next = i + 1 < n ? i + 1 : tail;  // the last goes back into the loop
                ifds.push_back({8 + 20 * i, 1, 8 + 20 * next});
            }
            Opened f(chain_file(true, 0, 8, ifds));
            uint32_t pages = 0;
            ASSERT_EQ(f.count(0, true, &pages), RC_OK);
            EXPECT_EQ(pages, n) << "tail " << tail << " loop " << loop;
            EXPECT_LE(f.host.calls(MemoryHostCall::Read), 1 + 2 * 6 * n);

            uint32_t table = 0;
            ASSERT_EQ(f.count_listed(0, true, &pages, &table), RC_OK);
            EXPECT_EQ(pages, n);
            expect_table_matches_walk(f, 0, pages, table);
        }
    }
}

TEST(CountPages, FailedReadIsAnErrorShortReadEndsTheCount) {
    std::vector<uint8_t> bytes = chain_file(false, 0, 8, {{8, 1, 30}, {30, 1, 60}, {60, 1, 0}});
    // Reads: header, then count and next offset of each IFD.
    for (uint32_t nth = 2; nth <= 7; ++nth) {
        SCOPED_TRACE(nth);
        Opened failing(bytes);
        failing.host.fail_read(nth);
        uint32_t pages = 99;
        set_error_id(0);
        EXPECT_EQ(failing.count(0, false, &pages), RC_READ_ERROR);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);

        // A short read of an entry count drops that IFD; of a next offset,
        // it ends the chain after that IFD.
        Opened shortened(bytes);
        shortened.host.short_read(nth, 1);
        set_error_id(0);
        EXPECT_EQ(shortened.count(0, false, &pages), RC_OK);
        EXPECT_EQ(pages, (nth - 2) / 2 + (nth % 2 == 1 ? 1 : 0));
        EXPECT_EQ(get_error_id(), 0u);
    }
}

TEST(CountPages, ManyPagesFromTheWriter) {
    for (bool big : {false, true}) {
        TiffWriter writer(big, 16);
        for (int i = 0; i < 300; ++i) writer.add_ifd().short_entry(256, 1).short_entry(257, 1);
        Opened f(writer.build());
        uint32_t pages = 0;
        EXPECT_EQ(f.count(16, big, &pages), RC_OK);
        EXPECT_EQ(pages, 300u);
        uint16_t mark = 0;
        EXPECT_EQ(f.seek(16, 299, &mark), RC_OK);
        EXPECT_EQ(mark, big ? BYTE_ORDER_MM : BYTE_ORDER_II);

        // The table grows as the walk goes.
        uint32_t table = 0;
        const uint32_t calls = global_alloc_calls();
        EXPECT_EQ(f.count_listed(16, big, &pages, &table), RC_OK);
        EXPECT_GT(global_alloc_calls() - calls, 1u);
        EXPECT_EQ(pages, 300u);
        expect_table_matches_walk(f, 16, pages, table);
    }
}

// Every allocation of a growing table fails in turn: the count answers
// IDS_NO_MEMORY and hands back no table, and nothing stays allocated.
TEST(CountPages, TableAllocationFailuresFreeTheTable) {
    TiffWriter writer(false);
    for (int i = 0; i < 100; ++i) writer.add_ifd().short_entry(256, 1);
    const std::vector<uint8_t> bytes = writer.build();
    uint32_t allocations = 0;
    {
        Opened f(bytes);
        uint32_t pages = 0, table = 0;
        const uint32_t calls = global_alloc_calls();
        ASSERT_EQ(f.count_listed(0, false, &pages, &table), RC_OK);
        allocations = global_alloc_calls() - calls;
        global_free(table);
    }
    ASSERT_GE(allocations, 3u);
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        const uint32_t live = global_live_blocks();
        Opened f(bytes);
        uint32_t pages = 0, table = 77;
        set_error_id(0);
        global_fail_nth_alloc(nth);
        EXPECT_EQ(f.count_listed(0, false, &pages, &table), RC_NO_MEMORY);
        global_fail_nth_alloc(0);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_NO_MEMORY);
        EXPECT_EQ(table, 0u);
        EXPECT_EQ(global_live_blocks(), live);
    }
}

// seek_listed_page checks the header as seek_page does, with the same
// answers; without a table, or for a page beyond it, it walks the chain,
// failures and all.
TEST(SeekListedPage, KeepsTheWalksAnswers) {
    const std::vector<uint8_t> bytes = chain_file(true, 0, 8, {{8, 2, 40}, {40, 1, 60}, {60, 0, 0}});
    Opened counted(bytes);
    uint32_t pages = 0, table = 0;
    ASSERT_EQ(counted.count_listed(0, true, &pages, &table), RC_OK);
    ASSERT_EQ(pages, 3u);

    struct Answer {
        int32_t rc;
        uint32_t id;
        uint16_t mark;
        uint32_t position;
    };
    auto answer = [&](std::vector<uint8_t> file, uint32_t page, bool listed, uint32_t fault) {
        Opened f(std::move(file));
        if (fault == 1) f.host.fail_read(1);
        if (fault == 2) f.host.short_read(1, 7);
        if (fault == 3) f.host.fail_read(2);
        uint16_t mark = 0x1234;
        set_error_id(0);
        const int32_t rc =
            listed ? seek_listed_page(f.file, f.io(), 0, page, &mark, table, pages) : f.seek(0, page, &mark);
        return Answer{rc, get_error_id(), mark, f.position()};
    };
    std::vector<uint8_t> badMark = bytes;
    badMark[1] = 'I';
    std::vector<uint8_t> bigTiff = bytes;
    bigTiff[3] = 43;
    std::vector<uint8_t> cut = bytes;
    cut.resize(36);  // the second IFD's next offset cut off
    const struct {
        const char *name;
        const std::vector<uint8_t> &file;
        uint32_t page;
        uint32_t fault;  // 1: header read fails, 2: header read short, 3: second read fails
    } cases[] = {
        {"bad mark", badMark, 1, 0},
        {"BigTIFF", bigTiff, 2, 0},
        {"header read fails", bytes, 2, 1},
        {"header read short", bytes, 1, 2},
        {"a page beyond the table", cut, 4, 0},
        {"a failing walk beyond the table", bytes, 5, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer walked = answer(c.file, c.page, false, c.fault);
        const Answer listed = answer(c.file, c.page, true, c.fault);
        EXPECT_EQ(listed.rc, walked.rc);
        EXPECT_EQ(listed.id, walked.id);
        EXPECT_EQ(listed.mark, walked.mark);
        if (walked.rc == RC_OK) {
            EXPECT_EQ(listed.position, walked.position);
        }
    }
    // Without a table every page walks.
    for (uint32_t page = 0; page < 5; ++page) {
        Opened f(cut);
        EXPECT_EQ(seek_listed_page(f.file, f.io(), 0, page, nullptr, 0, 3), f.seek(0, page)) << page;
    }
    global_free(table);
}

// A multi-page file put together by tiffcp counts as tiffinfo counts it.
TEST(CountPages, AgreesWithLibtiffTools) {
    if (!have_program("tiffcp") || !have_program("tiffinfo")) GTEST_SKIP() << "tiffcp/tiffinfo not installed";
    std::string dir = test_temp_dir();
    std::string inputs;
    for (int page = 0; page < 5; ++page) {
        TiffWriter writer;
        std::vector<uint8_t> strip(8 * (page + 1), (uint8_t)(page * 40));
        writer.add_ifd()
            .short_entry(256, 8)
            .short_entry(257, page + 1)
            .short_entry(258, 8)
            .short_entry(262, 1)
            .short_entry(277, 1)
            .short_entry(278, page + 1)
            .strips({strip});
        std::string path = dir + "/chain_page" + std::to_string(page) + ".tif";
        write_file(path, writer.build());
        inputs += " '" + path + "'";
    }
    for (const char *order : {"-L", "-B"}) {
        SCOPED_TRACE(order);
        std::string merged = dir + "/chain_merged" + order + ".tif";
        std::string listing = merged + ".txt";
        ASSERT_TRUE(run_command("tiffcp " + std::string(order) + inputs + " '" + merged + "'"));
        ASSERT_TRUE(run_command("tiffinfo '" + merged + "' > '" + listing + "'"));
        std::vector<uint8_t> text = read_file(listing);
        std::string info(text.begin(), text.end());
        uint32_t expected = 0;
        for (size_t at = 0; (at = info.find("TIFF Directory at offset", at)) != std::string::npos; ++at)
            ++expected;
        EXPECT_EQ(expected, 5u);

        Opened f(read_file(merged));
        uint16_t mark = 0;
        ASSERT_EQ(f.seek(0, 0, &mark), RC_OK);
        EXPECT_EQ(mark, order[1] == 'B' ? BYTE_ORDER_MM : BYTE_ORDER_II);
        uint32_t pages = 0;
        EXPECT_EQ(f.count(0, mark == BYTE_ORDER_MM, &pages), RC_OK);
        EXPECT_EQ(pages, expected);
    }
}

}  // namespace
