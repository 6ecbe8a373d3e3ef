// Tests of the in-memory host file table: the procedures as the plug-in sees
// them through HostIoProcs, the call log and the scripted faults.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/memory_host.h"

namespace {

// These tests build MemoryHost objects over small byte vectors, drive them through the procedure
// table that io() returns, and compare the results with the host's own view in position(),
// open_files() and log(). The table is fetched without naming a host, so a call reaches its host
// through the file id passed to open and afterwards through the handle that open gave. Byte i of
// the contents holds i, so in these files of at most 64 bytes a value read back is also the offset
// it came from.
std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

const HostIoProcs &io() {
    return *MemoryHost::procs();
}

TEST(MemoryHost, ProceduresReadSeekAndLogEveryCall) {
    MemoryHost host(counting_bytes(20));
    uint32_t file = 0;
    ASSERT_EQ(io().open(host.host_file_id(), 0, &file), 1);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(io().unused, nullptr);

    uint8_t buf[8] = {};
    EXPECT_EQ(io().read(file, buf, 4), 4);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(host.position(file), 4u);
    EXPECT_EQ(io().seek(file, 10, 0), 10u);
    // Mode 0 sets the position outright and mode 1 adds to it, so 10 + 5 gives 15; adding 0 then
    // reports the position without moving it.
    EXPECT_EQ(io().seek(file, 5, 1), 15u);
    EXPECT_EQ(io().seek(file, 0, 1), 15u);
    // Only what is left of the file, then nothing.
    EXPECT_EQ(io().read(file, buf, 8), 5);
    EXPECT_EQ(buf[0], 15);
    EXPECT_EQ(buf[4], 19);
    EXPECT_EQ(io().read(file, buf, 8), 0);
    EXPECT_EQ(io().close(file), 1);
    EXPECT_EQ(host.open_files(), 0u);

    // A Read entry holds the count asked for in arg1 and the count delivered in result, so the
    // read at 15 of 20 bytes logs 8 and 5. The queries position() and open_files() add no entries.
    const std::vector<MemoryHostCall> expected = {
        {MemoryHostCall::Open, file, host.host_file_id(), 0, 1},
        {MemoryHostCall::Read, file, 4, 0, 4},
        {MemoryHostCall::Seek, file, 10, 0, 10},
        {MemoryHostCall::Seek, file, 5, 1, 15},
        {MemoryHostCall::Seek, file, 0, 1, 15},
        {MemoryHostCall::Read, file, 8, 0, 5},
        {MemoryHostCall::Read, file, 8, 0, 0},
        {MemoryHostCall::Close, file, 0, 0, 1},
    };
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(host.log().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host.log()[i].op, expected[i].op);
        EXPECT_EQ(host.log()[i].file, expected[i].file);
        EXPECT_EQ(host.log()[i].arg1, expected[i].arg1);
        EXPECT_EQ(host.log()[i].arg2, expected[i].arg2);
        EXPECT_EQ(host.log()[i].result, expected[i].result);
    }
    EXPECT_EQ(host.calls(MemoryHostCall::Read), 3u);
    EXPECT_EQ(host.calls(MemoryHostCall::Seek), 3u);
    host.clear_log();
    EXPECT_TRUE(host.log().empty());
}

TEST(MemoryHost, SeekPastTheEndAndWrappingRelativeSeek) {
    MemoryHost host(counting_bytes(16));
    uint32_t file = host.open_file();
    ASSERT_NE(file, 0u);
    // The marker value shows that a read returning 0 leaves the buffer untouched.
    uint8_t b = 0xAA;
    EXPECT_EQ(io().seek(file, 1000, 0), 1000u);
    EXPECT_EQ(io().read(file, &b, 1), 0);
    EXPECT_EQ(b, 0xAA);
    // A relative seek by 2^32 - 6 is a step back of 6 on a 32-bit host.
    EXPECT_EQ(io().seek(file, 10, 0), 10u);
    // 10 + 0xFFFFFFFA is 2^32 + 4, which wraps to 4 in 32 bits.
    EXPECT_EQ(io().seek(file, 0xFFFFFFFAu, 1), 4u);
    EXPECT_EQ(io().read(file, &b, 1), 1);
    EXPECT_EQ(b, 4);
    // Positions near 2^32 do not overflow the read's bounds.
    EXPECT_EQ(io().seek(file, 0xFFFFFFFFu, 0), 0xFFFFFFFFu);
    EXPECT_EQ(io().read(file, &b, 100), 0);
    io().close(file);
}

TEST(MemoryHost, HandlesAndIdsAreUniqueAndNonZero) {
    MemoryHost a(counting_bytes(4)), b(counting_bytes(4));
    EXPECT_NE(a.host_file_id(), 0u);
    EXPECT_NE(b.host_file_id(), 0u);
    EXPECT_NE(a.host_file_id(), b.host_file_id());
    // The set drops duplicates, so ten entries mean that no handle was repeated, even between the
    // two hosts.
    std::set<uint32_t> handles;
    for (int i = 0; i < 5; ++i) {
        handles.insert(a.open_file());
        handles.insert(b.open_file());
    }
    EXPECT_EQ(handles.size(), 10u);
    EXPECT_EQ(handles.count(0), 0u);
    EXPECT_EQ(a.open_files(), 5u);
    // Each handle keeps its own position, and a host's handle never reaches another host.
    uint32_t first = *handles.begin();
    io().seek(first, 3, 0);
    for (uint32_t h : handles) {
        if (h != first) {
            // A host answers 0 for a handle it does not own, so the sum is the owner's position
            // whichever host that is.
            EXPECT_EQ(a.position(h) + b.position(h), 0u);
        }
    }
    for (uint32_t h : handles) EXPECT_EQ(io().close(h), 1);
    EXPECT_EQ(a.open_files() + b.open_files(), 0u);
}

TEST(MemoryHost, UnknownHandlesAndIdsFail) {
    // Both values are declared outside the block so that they outlive the host destroyed at its
    // end.
    uint32_t stale;
    uint32_t staleId;
    {
        MemoryHost host(counting_bytes(8));
        stale = host.open_file();
        staleId = host.host_file_id();
        uint32_t closed = host.open_file();
        io().close(closed);
        uint8_t b;
        EXPECT_EQ(io().read(closed, &b, 1), -1);
        EXPECT_EQ(io().close(closed), 0);
    }
    // The host is gone: its ids and still-open handles are no longer found.
    uint8_t b;
    // A nonzero start value reveals whether a failed open writes to its output.
    uint32_t out = 77;
    EXPECT_EQ(io().read(stale, &b, 1), -1);
    EXPECT_EQ(io().seek(stale, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(io().close(stale), 0);
    EXPECT_EQ(io().open(staleId, 0, &out), 0);
    EXPECT_EQ(out, 77u);
}

TEST(MemoryHost, FailedOpenLeavesTheHandleAlone) {
    MemoryHost host(counting_bytes(8));
    host.fail_open(true);
    uint32_t file = 0;
    EXPECT_EQ(io().open(host.host_file_id(), 0, &file), 0);
    EXPECT_EQ(file, 0u);
    // The fault holds until clear_faults(), so this second open fails too, and open_file() reports
    // that as 0. It is logged like the first, hence two entries.
    EXPECT_EQ(host.open_file(), 0u);
    EXPECT_EQ(host.open_files(), 0u);
    ASSERT_EQ(host.log().size(), 2u);
    EXPECT_EQ(host.log()[0].op, MemoryHostCall::Open);
    EXPECT_EQ(host.log()[0].file, 0u);
    EXPECT_EQ(host.log()[0].result, 0);
    host.clear_faults();
    EXPECT_NE(host.open_file(), 0u);
}

TEST(MemoryHost, ScriptedReadFaultsCountFromWhenTheyAreSet) {
    struct Case {
        const char *name;
        bool fail;  // fail_read, otherwise short_read
        // Counted from 1, where 1 is the next read after the fault is set.
        uint32_t nth;
        // Passed only to short_read; the fail_read cases leave it 0.
        uint32_t limit;
        std::vector<int32_t> results;  // of five reads of 4 bytes
    };
    const Case cases[] = {
        {"fail next read", true, 1, 0, {-1, 4, 4, 4, 4}},
        {"fail third read", true, 3, 0, {4, 4, -1, 4, 4}},
        {"short second read", false, 2, 3, {4, 3, 4, 4, 4}},
        {"short read of 0", false, 1, 0, {0, 4, 4, 4, 4}},
        {"limit above count", false, 1, 100, {4, 4, 4, 4, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryHost host(counting_bytes(64));
        uint32_t file = host.open_file();
        uint8_t buf[4];
        // This read also moves the position to 4, where expectPos starts.
        io().read(file, buf, 4);  // reads before the fault is set do not count
        if (c.fail)
            host.fail_read(c.nth);
        else
            host.short_read(c.nth, c.limit);
        uint32_t expectPos = 4;
        for (size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(io().read(file, buf, 4), c.results[i]) << "read " << i + 1;
            // A result of -1 or 0 leaves the position alone. With a short second read it runs 4,
            // 8, 11, 15, 19, 23.
            if (c.results[i] > 0) expectPos += static_cast<uint32_t>(c.results[i]);
            EXPECT_EQ(host.position(file), expectPos);
        }
        // Data after a short read continues where it stopped.
        io().seek(file, 0, 0);
        EXPECT_EQ(io().read(file, buf, 4), 4);
        EXPECT_EQ(buf[3], 3);
    }
}

TEST(MemoryHost, ClearFaultsCancelsPendingFaults) {
    MemoryHost host(counting_bytes(8));
    uint32_t file = host.open_file();
    host.fail_read(1);
    // Both faults target the same next read, so a survivor would show as -1 or 1 instead of 4.
    host.short_read(1, 1);
    host.clear_faults();
    uint8_t buf[4];
    EXPECT_EQ(io().read(file, buf, 4), 4);
}

TEST(MemoryHost, HostsOnSeveralThreads) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements never move, and each thread writes only its
    // own, which needs no lock.
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ok] {
            for (int round = 0; round < 50; ++round) {
                std::vector<uint8_t> bytes(256, static_cast<uint8_t>(t));
                MemoryHost host(bytes);
                uint32_t file = host.open_file();
                uint8_t buf[16];
                bool good = file != 0;
                for (uint32_t pos = 0; pos < 256 && good; pos += 16) {
                    // The order matters: buf is uninitialised until a full read succeeds, and &&
                    // stops before looking at it otherwise.
                    good = io().seek(file, pos, 0) == pos && io().read(file, buf, 16) == 16 && buf[0] == t &&
                           buf[15] == t;
                }
                good = good && io().close(file) == 1;
                // Adds 1 for a good round and 0 for a bad one, so 50 means that every round
                // passed.
                ok[t] += good;
            }
        });
    }
    // Joining first makes the counts complete before they are read, and keeps ok alive while the
    // threads refer to it.
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 50) << "thread " << t;
}

}  // namespace
