// Tests of the host file table over ordinary files.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/file_host.h"
#include "tests/support/test_files.h"

namespace {

// Drives the host's file table through its I/O procedures and through file_host_open. A path is
// registered for an id, the id is opened for a file handle, and read, seek and close take that
// handle. Forgetting the id stops later opens but leaves files that are already open usable. The
// test files hold a computed byte at each position, so a value read back shows whether it came
// from the right file and offset, also with many files or several threads at work.
const HostIoProcs &io() {
    return *file_host_procs();
}

// A file whose byte at position i is (i * 7 + salt) mod 256.
std::string make_file(const std::string &name, size_t size, uint8_t salt) {
    std::vector<uint8_t> bytes(size);
    // The cast keeps the low 8 bits. Since 7 is odd, the values repeat only after 256 bytes, so a
    // read at a slightly wrong offset is noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + salt);
    std::string path = test_temp_dir() + "/" + name;
    write_file(path, bytes);
    return path;
}

TEST(FileHost, OpenReadSeekClose) {
    uint32_t id = file_host_register(make_file("basic.bin", 100, 1));
    ASSERT_NE(id, 0u);
    // The count covers the whole table, so the test compares against its value before the open
    // instead of a fixed number.
    uint32_t before = file_host_open_count();
    uint32_t file = 0;
    ASSERT_EQ(io().open(id, 0, &file), 1);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(file_host_open_count(), before + 1);
    EXPECT_EQ(io().unused, nullptr);

    uint8_t buf[16] = {};
    EXPECT_EQ(io().read(file, buf, 8), 8);
    // Position 1 with salt 1 holds 1 * 7 + 1 = 8.
    EXPECT_EQ(buf[1], 8);
    EXPECT_EQ(io().seek(file, 0, 1), 8u);
    EXPECT_EQ(io().seek(file, 90, 0), 90u);
    // Mode 0 sets the position and mode 1 adds to it: 90 + 4 = 94, which leaves 6 of the 100 bytes
    // for the next read.
    EXPECT_EQ(io().seek(file, 4, 1), 94u);
    EXPECT_EQ(io().read(file, buf, 16), 6);  // what is left
    EXPECT_EQ(buf[0], static_cast<uint8_t>(94 * 7 + 1));
    EXPECT_EQ(io().read(file, buf, 16), 0);
    // Positions beyond the end are allowed and read nothing.
    EXPECT_EQ(io().seek(file, 5000, 0), 5000u);
    // Reading nothing also leaves the position at 5000. The next seek depends on that: 5000 +
    // (2^32 - 4000) wraps to 1000.
    EXPECT_EQ(io().read(file, buf, 1), 0);
    // A relative seek wraps at 2^32 like a 32-bit host: back by 4000.
    EXPECT_EQ(io().seek(file, 0xFFFFFFFFu - 3999, 1), 1000u);

    EXPECT_EQ(io().close(file), 1);
    EXPECT_EQ(file_host_open_count(), before);
    // A closed handle gives -1, which a caller can tell from the 0 at the end of a file.
    EXPECT_EQ(io().read(file, buf, 1), -1);
    EXPECT_EQ(io().seek(file, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(io().close(file), 0);
    file_host_forget(id);
}

TEST(FileHost, OpenFailures) {
    // 55 is a marker: the failed opens must leave the output untouched, as checked below.
    uint32_t out = 55;
    // Unknown id, a registered path that does not exist, a forgotten id.
    EXPECT_EQ(io().open(0, 0, &out), 0);
    uint32_t missing = file_host_register(test_temp_dir() + "/no-such-file");
    EXPECT_EQ(io().open(missing, 0, &out), 0);
    EXPECT_EQ(file_host_open(missing), 0u);
    EXPECT_EQ(out, 55u);
    file_host_forget(missing);

    uint32_t id = file_host_register(make_file("forget.bin", 10, 2));
    uint32_t file = file_host_open(id);
    ASSERT_NE(file, 0u);
    file_host_forget(id);
    EXPECT_EQ(file_host_open(id), 0u);
    // A file opened before the id was forgotten stays usable.
    uint8_t b;
    EXPECT_EQ(io().read(file, &b, 1), 1);
    EXPECT_EQ(b, 2);
    io().close(file);
}

TEST(FileHost, ManyFilesOpenAtOnceKeepTheirOwnPositions) {
    constexpr int kFiles = 40;
    std::vector<uint32_t> ids, files;
    std::set<uint32_t> distinct;
    for (int i = 0; i < kFiles; ++i) {
        ids.push_back(file_host_register(make_file("many" + std::to_string(i), 64, static_cast<uint8_t>(i))));
        files.push_back(file_host_open(ids.back()));
        ASSERT_NE(files.back(), 0u);
        distinct.insert(files.back());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kFiles));
    // The same path opened twice gives two independent files.
    uint32_t again = file_host_open(ids[0]);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, files[0]);
    // All positions are set before the reading loop starts; if the files shared one position, they
    // would all be left at the last value.
    for (int i = 0; i < kFiles; ++i) io().seek(files[i], static_cast<uint32_t>(i), 0);
    uint8_t b;
    // This moves only the second handle on the path. files[0] must still deliver byte 0 in the
    // loop below, not the 7 at position 1.
    ASSERT_EQ(io().read(again, &b, 1), 1);
    EXPECT_EQ(b, 0);
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(io().read(files[i], &b, 1), 1);
        // File i has salt i and stands at position i, so it gives 8 * i mod 256; for i = 39 that
        // is 312 - 256 = 56.
        EXPECT_EQ(b, static_cast<uint8_t>(i * 7 + i)) << "file " << i;
    }
    io().close(again);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(io().close(files[i]), 1);
        file_host_forget(ids[i]);
    }
}

TEST(FileHost, SeveralThreadsOpenReadAndClose) {
    constexpr int kThreads = 8;
    constexpr size_t kSize = 4096;
    std::vector<uint32_t> ids;
    for (int t = 0; t < kThreads; ++t)
        ids.push_back(
            file_host_register(make_file("thread" + std::to_string(t), kSize, static_cast<uint8_t>(t * 31))));
    // One int per thread: each thread writes only its own element. The packed bits of a
    // vector<bool> would make neighbouring threads write to the same memory.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids, &good] {
            const uint8_t salt = static_cast<uint8_t>(t * 31);
            for (int round = 0; round < 20; ++round) {
                // Every thread also reads its neighbour's file.
                uint32_t mine = file_host_open(ids[t]);
                // The index wraps, so thread 7 reads file 0 and each file is in use by two
                // threads.
                uint32_t other = file_host_open(ids[(t + 1) % kThreads]);
                bool ok = mine != 0 && other != 0;
                uint8_t buf[64];
                // Each round makes 8 reads: round 0 covers 0, 517 and so on up to 3619. The
                // neighbour's file is read straight on, 8 * 64 = 512 bytes, so it never runs short
                // of its 4096.
                for (uint32_t pos = (uint32_t)round; ok && pos + 64 <= kSize; pos += 517) {
                    ok = io().seek(mine, pos, 0) == pos && io().read(mine, buf, 64) == 64;
                    for (int k = 0; ok && k < 64; ++k)
                        ok = buf[k] == static_cast<uint8_t>((pos + k) * 7 + salt);
                    ok = ok && io().read(other, buf, 64) == 64;
                }
                ok = ok && io().close(mine) == 1 && io().close(other) == 1;
                good[t] += ok;
            }
        });
    }
    // The counts in good may be read only after the joins.
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(good[t], 20) << "thread " << t;
        file_host_forget(ids[t]);
    }
}

}  // namespace
