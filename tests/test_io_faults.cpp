// test_io_faults.cpp - a host whose read procedure fails: for a full decode
// of several files, the read at each call position in turn returns -1, and
// separately a short count. Nothing may crash, every failure must carry its
// code and message, the file is closed and every block freed in the end,
// and once the fault has passed the image decodes every page exactly as a
// clean run does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/host_session.h"

namespace {

using namespace host_session;

struct Fixture {
    const char *name;
    bool colorMap;      // a ColorMap that cannot be read is simply absent
    bool uncompressed;  // chunky rows read straight from the file: every fault is seen
};

const Fixture kFixtures[] = {
    {"bilevel-none-mm", false, true},   {"grey2-none-mm", false, true}, {"grey8-packbits", false, false},
    {"rgb-lzw-pred-mm", false, false},  {"bilevel-g4", false, false},   {"bilevel-g3-fill", false, false},
    {"bilevel-mh", false, false},       {"rgb-planar", false, false},   {"palette4-lzw", true, false},
    {"multipage-g4-lzw", false, false}, {"multipage", true, false},
};

enum class Fault { Fails, Short };

// Reads of a clean decode, and how many of them initialisation makes.
struct Counts {
    uint32_t init = 0, total = 0;
};

Counts count_reads(const Bytes &bytes) {
    MemoryHost host(bytes);
    Session session(host);
    Counts counts;
    EXPECT_EQ(session.init(), RC_OK);
    counts.init = host.calls(MemoryHostCall::Read);
    session.read_all();
    session.close();
    counts.total = host.calls(MemoryHostCall::Read);
    return counts;
}

bool has_code(const Decode &d, const char *what, int32_t rc) {
    for (const Call &c : d.calls)
        if (c.what == what && c.rc == rc) return true;
    return false;
}

void run_faults(const Fixture &fixture, Fault fault) {
    const Bytes bytes = seed_file(fixture.name);
    ASSERT_FALSE(bytes.empty()) << fixture.name;
    Decode clean;
    {
        MemoryHost host(bytes);
        clean = Session(host).run();
        ASSERT_EQ(clean.initRc, RC_OK);
        for (const Page &page : clean.pages) ASSERT_TRUE(page.complete);
    }
    const Counts counts = count_reads(bytes);
    ASSERT_GT(counts.total, counts.init);

    for (uint32_t nth = 1; nth <= counts.total; ++nth) {
        SCOPED_TRACE(std::string(fixture.name) +
                     (fault == Fault::Fails ? " read -1 at " : " short read at ") + std::to_string(nth));
        const uint32_t liveBefore = global_live_blocks();
        {
            MemoryHost host(bytes);
            if (fault == Fault::Fails)
                host.fail_read(nth);
            else
                host.short_read(nth, 1);
            Session session(host);
            const int32_t rc = session.init();
            if (nth <= counts.init) {
                if (rc != RC_OK) {
                    EXPECT_EQ(rc, RC_READ_ERROR);
                    EXPECT_EQ(host.open_files(), 0u) << "init failed without closing the file";
                } else {
                    // Only an unreadable ColorMap, or a short read that ends
                    // the page count, leaves a usable image.
                    EXPECT_TRUE(fixture.colorMap || fault == Fault::Short);
                }
            } else {
                ASSERT_EQ(rc, RC_OK);
            }
            if (rc == RC_OK) {
                session.read_all();
                if (nth > counts.init && fixture.uncompressed) {
                    EXPECT_TRUE(has_code(session.result, "read_rows", RC_READ_ERROR) ||
                                has_code(session.result, "set_row", RC_READ_ERROR))
                        << "a failed row read went unreported";
                }

                // The fault has passed: every page decodes as in a clean run.
                host.clear_faults();
                const uint32_t pages = session.result.pageCount;
                EXPECT_LE(pages, clean.pageCount);
                if (fault == Fault::Fails) {
                    EXPECT_EQ(pages, clean.pageCount);
                }
                for (uint32_t p = 0; p < pages; ++p) {
                    ASSERT_EQ(
                        session.record("set_page", [&] { return ORFXset_page(session.handle, (int32_t)p); }),
                        RC_OK);
                    Page page;
                    ASSERT_TRUE(session.dib(&page));
                    session.read_page(&page);
                    EXPECT_TRUE(page.complete) << "page " << p;
                    EXPECT_EQ(page.rows, clean.pages[p].rows) << "page " << p;
                }
                EXPECT_EQ(session.close(), RC_OK);
            }
            for (const Call &c : session.result.calls) {
                EXPECT_TRUE(c.rc == RC_OK || c.rc == RC_READ_ERROR || c.rc == RC_DECODE_ERROR)
                    << c.what << " returned " << c.rc;
            }
            expect_ids_fit(session.result);
            EXPECT_EQ(host.open_files(), 0u);
        }
        EXPECT_EQ(global_live_blocks(), liveBefore);
    }
}

TEST(IoFaults, ReadFailsAtEveryPosition) {
    for (const Fixture &fixture : kFixtures) run_faults(fixture, Fault::Fails);
}

TEST(IoFaults, ReadComesUpShortAtEveryPosition) {
    for (const Fixture &fixture : kFixtures) run_faults(fixture, Fault::Short);
}

// The file handed to init cannot even be read: closed, nothing allocated.
TEST(IoFaults, NothingReadable) {
    const Bytes bytes = seed_file("bilevel-g4");
    for (Fault fault : {Fault::Fails, Fault::Short}) {
        const uint32_t liveBefore = global_live_blocks();
        MemoryHost host(bytes);
        if (fault == Fault::Fails)
            host.fail_read(1);
        else
            host.short_read(1, 7);
        Session session(host);
        EXPECT_EQ(session.init(), RC_READ_ERROR);
        EXPECT_EQ(session.result.calls.back().id, (uint32_t)IDS_READ_ERROR);
        EXPECT_EQ(host.open_files(), 0u);
        EXPECT_EQ(global_live_blocks(), liveBefore);
    }
}

}  // namespace
