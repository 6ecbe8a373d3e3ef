// Global memory blocks, thread-local slots and string loading of the
// portable platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tif_plugin.h"

namespace {

bool all_zero(const void *data, uint32_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(GlobalMemory, BlocksAreZeroedLockableAndFoundByAddress) {
    uint32_t liveBefore = global_live_blocks();
    for (uint32_t flags : {BLOCK_FLAGS, HEADER_BLOCK_FLAGS}) {
        SCOPED_TRACE(flags);
        // Dirty the heap first, so that zeroing is not an accident.
        uint32_t dirty = global_alloc(GMEM_MOVEABLE_FLAG, 4096);
        ASSERT_NE(dirty, 0u);
        std::memset(global_lock(dirty), 0xAB, 4096);
        global_unlock(dirty);
        global_free(dirty);

        uint32_t h = global_alloc(flags, 4096);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(global_size(h), 4096u);
        void *p = global_lock(h);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_zero(p, 4096));
        EXPECT_EQ(global_handle(p), h);
        EXPECT_EQ(global_handle(static_cast<char *>(p) + 1), 0u);
        // Locks nest: the second lock gives the same address and needs its own unlock.
        EXPECT_EQ(global_lock(h), p);
        EXPECT_TRUE(global_unlock(h));
        EXPECT_FALSE(global_unlock(h));
        EXPECT_FALSE(global_unlock(h));  // not locked any more
        EXPECT_EQ(global_live_blocks(), liveBefore + 1);
        EXPECT_EQ(global_free(h), 0u);
        EXPECT_EQ(global_live_blocks(), liveBefore);
    }
}

TEST(GlobalMemory, InvalidAndStaleHandlesFailCleanly) {
    uint32_t h = global_alloc(BLOCK_FLAGS, 64);
    ASSERT_NE(h, 0u);
    void *p = global_lock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(global_free(h), 0u);  // freeing a locked block is allowed

    // The freed handle, 0 and made-up values fail everywhere.
    for (uint32_t bad : {h, 0u, 0xFFFFFFFFu, h ^ 0x00100000u, h + 1, 0x12345678u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(global_lock(bad), nullptr);
        EXPECT_FALSE(global_unlock(bad));
        EXPECT_EQ(global_size(bad), 0u);
        EXPECT_EQ(global_realloc(bad, 128, BLOCK_FLAGS), 0u);
        EXPECT_EQ(global_free(bad), bad);
    }
    EXPECT_EQ(global_handle(p), 0u);
    EXPECT_EQ(global_handle(nullptr), 0u);

    // Handles are not handed out again soon after they are freed.
    std::set<uint32_t> seen = {h};
    std::vector<uint32_t> held;
    for (int i = 0; i < 1000; ++i) {
        uint32_t n = global_alloc(BLOCK_FLAGS, 16);
        ASSERT_NE(n, 0u);
        EXPECT_TRUE(seen.insert(n).second) << "handle " << n << " handed out twice";
        if (i % 2)
            held.push_back(n);
        else
            global_free(n);
    }
    for (uint32_t n : held) global_free(n);
}

TEST(GlobalMemory, ZeroByteBlock) {
    uint32_t h = global_alloc(BLOCK_FLAGS, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(global_size(h), 0u);
    void *p = global_lock(h);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(global_handle(p), h);
    global_unlock(h);
    EXPECT_EQ(global_free(h), 0u);
}

TEST(GlobalMemory, ResizeKeepsHandleAndContents) {
    uint32_t h = global_alloc(BLOCK_FLAGS, 16);
    ASSERT_NE(h, 0u);
    unsigned char *p = static_cast<unsigned char *>(global_lock(h));
    for (int i = 0; i < 16; ++i) p[i] = (unsigned char)(i + 1);
    // A locked block cannot move.
    EXPECT_EQ(global_realloc(h, 1 << 20, BLOCK_FLAGS), 0u);
    EXPECT_EQ(global_size(h), 16u);
    global_unlock(h);

    ASSERT_EQ(global_realloc(h, 1 << 20, BLOCK_FLAGS), h);
    EXPECT_EQ(global_size(h), 1u << 20);
    p = static_cast<unsigned char *>(global_lock(h));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i + 1);
    EXPECT_TRUE(all_zero(p + 16, (1 << 20) - 16));
    EXPECT_EQ(global_handle(p), h);
    global_unlock(h);

    ASSERT_EQ(global_realloc(h, 8, BLOCK_FLAGS), h);
    EXPECT_EQ(global_size(h), 8u);
    p = static_cast<unsigned char *>(global_lock(h));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i + 1);
    EXPECT_EQ(global_handle(p), h);
    global_unlock(h);
    global_free(h);
}

TEST(GlobalMemory, RefusesHugeBlocks) {
    EXPECT_EQ(global_alloc(BLOCK_FLAGS, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(global_alloc(BLOCK_FLAGS, (1u << 30) + 1), 0u);
    uint32_t h = global_alloc(BLOCK_FLAGS, 4);
    EXPECT_EQ(global_realloc(h, 0xFFFFFFFFu, BLOCK_FLAGS), 0u);
    EXPECT_EQ(global_size(h), 4u);
    global_free(h);
}

TEST(GlobalMemory, NthAllocationFails) {
    uint32_t callsBefore = global_alloc_calls();
    global_fail_nth_alloc(3);
    uint32_t a = global_alloc(BLOCK_FLAGS, 8);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(global_realloc(a, 16, BLOCK_FLAGS), a);  // resizes count too
    EXPECT_EQ(global_alloc(BLOCK_FLAGS, 8), 0u);       // the third call
    uint32_t b = global_alloc(BLOCK_FLAGS, 8);         // one failure only
    EXPECT_NE(b, 0u);
    EXPECT_EQ(global_alloc_calls(), callsBefore + 4);

    global_fail_nth_alloc(1);
    EXPECT_EQ(global_realloc(a, 32, BLOCK_FLAGS), 0u);
    EXPECT_EQ(global_size(a), 16u);  // unchanged by the failed resize

    global_fail_nth_alloc(2);
    global_fail_nth_alloc(0);  // switched off again
    uint32_t c = global_alloc(BLOCK_FLAGS, 8), d = global_alloc(BLOCK_FLAGS, 8);
    EXPECT_NE(c, 0u);
    EXPECT_NE(d, 0u);
    for (uint32_t h : {a, b, c, d}) global_free(h);
}

TEST(GlobalMemory, ThreadSafe) {
    uint32_t liveBefore = global_live_blocks();
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &faults] {
            std::vector<uint32_t> mine;
            for (int i = 0; i < 2000; ++i) {
                uint32_t h = global_alloc(BLOCK_FLAGS, 32 + i % 64);
                unsigned char *p = static_cast<unsigned char *>(global_lock(h));
                if (p == nullptr || !all_zero(p, 32)) {
                    ++faults;
                    continue;
                }
                std::memset(p, t, 32);
                if (global_handle(p) != h) ++faults;
                global_unlock(h);
                mine.push_back(h);
                if (i % 3 == 0) {
                    uint32_t old = mine[mine.size() / 2];
                    unsigned char *q = static_cast<unsigned char *>(global_lock(old));
                    if (q == nullptr || q[0] != t || q[31] != t) ++faults;
                    global_unlock(old);
                    if (global_realloc(old, 200, BLOCK_FLAGS) != old) ++faults;
                }
                if (i % 2 == 0) {
                    global_free(mine.back());
                    mine.pop_back();
                }
            }
            for (uint32_t h : mine) global_free(h);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(global_live_blocks(), liveBefore);
}

// One block locked and unlocked by many threads at once (as a header block
// or an image may be, by a careless host): no lock is lost or counted
// twice, and a free racing with the locks leaves every later lock failing.
TEST(GlobalMemory, OneBlockLockedFromManyThreads) {
    uint32_t h = global_alloc(BLOCK_FLAGS, 64);
    ASSERT_NE(h, 0u);
    void *address = global_lock(h);
    ASSERT_NE(address, nullptr);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([h, address, &faults] {
            for (int i = 0; i < 20000; ++i) {
                if (global_lock(h) != address || global_size(h) != 64u) ++faults;
                if (!global_unlock(h)) ++faults;  // the first lock is still held
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_FALSE(global_unlock(h));
    EXPECT_FALSE(global_unlock(h));
    ASSERT_EQ(global_realloc(h, 128, BLOCK_FLAGS), h);  // unlocked: it may move

    std::atomic<bool> freed{false};
    threads.clear();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([h, &freed, &faults] {
            for (int i = 0; i < 20000; ++i) {
                const bool after = freed.load();
                if (global_lock(h) != nullptr) {
                    if (after) ++faults;
                    global_unlock(h);
                }
            }
        });
    }
    EXPECT_EQ(global_free(h), 0u);
    freed = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(global_lock(h), nullptr);
}

// A freed handle fails for as long as a host may keep it: none of the next
// 100,000 alloc/free pairs gets it back, nor any handle of those pairs twice,
// whether one block lives beside them or many.
TEST(GlobalMemory, FreedHandlesStayDeadForAHundredThousandPairs) {
    for (uint32_t besides : {0u, 1u, 40u}) {
        SCOPED_TRACE(besides);
        std::vector<uint32_t> live;
        for (uint32_t i = 0; i < besides; ++i) live.push_back(global_alloc(BLOCK_FLAGS, 8));
        const uint32_t closed = global_alloc(BLOCK_FLAGS, 64);
        ASSERT_NE(closed, 0u);
        ASSERT_EQ(global_free(closed), 0u);
        std::set<uint32_t> seen = {closed};
        uint32_t repeats = 0;
        for (uint32_t pair = 0; pair < 100000; ++pair) {
            const uint32_t h = global_alloc(BLOCK_FLAGS, 64);
            ASSERT_NE(h, 0u);
            if (!seen.insert(h).second && ++repeats == 1)
                ADD_FAILURE() << "handle back after " << pair << " pairs";
            ASSERT_EQ(global_free(h), 0u);
        }
        EXPECT_EQ(repeats, 0u);
        EXPECT_EQ(global_lock(closed), nullptr);
        EXPECT_EQ(global_size(closed), 0u);
        EXPECT_EQ(global_free(closed), closed);
        for (uint32_t h : live) global_free(h);
    }
}

// Counts the blocks of `bytes` bytes that can be allocated until the layer
// refuses, in `blocks`.
uint32_t fill_layer(std::vector<uint32_t> *blocks, uint32_t bytes) {
    for (;;) {
        const uint32_t h = global_alloc(BLOCK_FLAGS, bytes);
        if (h == 0) return static_cast<uint32_t>(blocks->size());
        blocks->push_back(h);
    }
}

// Slots freed by one thread serve every other: after one thread has filled
// the layer and freed it all, new threads (each with a shard of its own)
// allocate at once, and filling it again from all of them at once gives
// the same number of blocks, each block once.
TEST(GlobalMemory, AllocationFailsOnlyWhenTheWholeLayerIsFull) {
    std::vector<uint32_t> first;
    uint32_t capacity = 0;
    std::thread([&] { capacity = fill_layer(&first, 0); }).join();
    ASSERT_GT(capacity, 1000000u);
    for (uint32_t h : first) ASSERT_EQ(global_free(h), 0u);

    constexpr int kThreads = 16;
    std::vector<std::vector<uint32_t>> blocks(kThreads);
    std::vector<uint32_t> single(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            single[t] = global_alloc(BLOCK_FLAGS, 64);
            if (single[t] != 0) global_free(single[t]);
            fill_layer(&blocks[t], 0);
        });
    }
    for (std::thread &th : threads) th.join();
    std::set<uint32_t> handles;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(single[t], 0u) << "thread " << t;
        total += blocks[t].size();
        handles.insert(blocks[t].begin(), blocks[t].end());
    }
    EXPECT_EQ(total, capacity);
    EXPECT_EQ(handles.size(), total);
    for (const std::vector<uint32_t> &mine : blocks)
        for (uint32_t h : mine) global_free(h);
    const uint32_t after = global_alloc(BLOCK_FLAGS, 64);
    EXPECT_NE(after, 0u);
    global_free(after);
}

// A block is found by the address it has now: among many, after others
// around it were freed in any order, and after it moved.
TEST(GlobalMemory, AddressLookupFollowsEveryBlock) {
    struct Block {
        uint32_t handle;
        void *address;
        bool live;
    };
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < 20000; ++i) {
        const uint32_t h = global_alloc(BLOCK_FLAGS, 1 + i % 100);
        ASSERT_NE(h, 0u);
        void *p = global_lock(h);
        global_unlock(h);
        blocks.push_back({h, p, true});
    }
    // Free two in three, in an order unrelated to the addresses.
    for (uint32_t k = 0; k < blocks.size(); ++k) {
        Block &b = blocks[(k * 7919u) % blocks.size()];
        if (k % 3 == 0) continue;
        ASSERT_EQ(global_free(b.handle), 0u);
        b.live = false;
    }
    uint32_t wrong = 0;
    for (const Block &b : blocks)
        if (global_handle(b.address) != (b.live ? b.handle : 0u)) ++wrong;
    EXPECT_EQ(wrong, 0u);
    for (Block &b : blocks) {
        if (!b.live) continue;
        ASSERT_EQ(global_realloc(b.handle, 5000, BLOCK_FLAGS), b.handle);
        void *moved = global_lock(b.handle);
        global_unlock(b.handle);
        if (moved != b.address && global_handle(b.address) != 0) ++wrong;
        b.address = moved;
    }
    for (const Block &b : blocks)
        if (b.live && global_handle(b.address) != b.handle) ++wrong;
    EXPECT_EQ(wrong, 0u);
    for (const Block &b : blocks)
        if (b.live) global_free(b.handle);
}

TEST(ThreadLocal, EachThreadHasItsOwnValueStartingAtZero) {
    uint32_t slot = tls_alloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(tls_get(slot), 0u);
    ASSERT_TRUE(tls_set(slot, 77));
    uintptr_t seenByOther = 1;
    std::thread other([&] {
        seenByOther = tls_get(slot);
        tls_set(slot, 5);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(tls_get(slot), 77u);

    // A freed slot stores nothing; allocated again, it starts at 0.
    ASSERT_TRUE(tls_free(slot));
    EXPECT_FALSE(tls_free(slot));
    EXPECT_FALSE(tls_set(slot, 1));
    EXPECT_EQ(tls_get(slot), 0u);
    uint32_t again = tls_alloc();
    ASSERT_NE(again, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(tls_get(again), 0u);
    tls_free(again);

    EXPECT_FALSE(tls_set(TLS_OUT_OF_INDEXES, 1));
    EXPECT_EQ(tls_get(TLS_OUT_OF_INDEXES), 0u);
}

TEST(ThreadLocal, RunsOutOfSlots) {
    std::vector<uint32_t> slots;
    for (uint32_t s; (s = tls_alloc()) != TLS_OUT_OF_INDEXES && slots.size() < 10000;) slots.push_back(s);
    EXPECT_LT(slots.size(), 10000u);
    for (uint32_t s : slots) EXPECT_TRUE(tls_free(s));
}

TEST(LoadString, CopiesAtMostBufferSizeMinusOne) {
    const std::string message = "Unable to allocate memory for image.";
    struct Case {
        uint32_t id;
        int bufferSize;
        const char *expected;  // nullptr: the buffer is left alone
        int result;
    } cases[] = {
        {IDS_NO_MEMORY, 10, "Unable to", 9},
        {IDS_NO_MEMORY, (int)message.size() + 1, message.c_str(), (int)message.size()},
        {IDS_NO_MEMORY, 200, message.c_str(), (int)message.size()},
        {IDS_NO_MEMORY, 1, "", 0},
        {IDS_NO_MEMORY, 0, nullptr, 0},
        {IDS_NO_MEMORY, -5, nullptr, 0},
        {0, 20, "", 0},  // no such string: empty
        {999, 20, "", 0},
        {0, 0, nullptr, 0},
        {IDS_FILTER_TEXT, 64, "TIFF 5.0 Images~*.tif~", 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.bufferSize));
        char buffer[256];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(load_string(0, c.id, buffer, c.bufferSize), c.result);
        if (c.expected == nullptr) {
            EXPECT_EQ(buffer[0], 'x');
        } else {
            EXPECT_STREQ(buffer, c.expected);
            EXPECT_EQ(buffer[strlen(c.expected) + 1], 'x');  // nothing written past the NUL
        }
    }
    EXPECT_EQ(load_string(0, IDS_NO_MEMORY, nullptr, 10), 0);
}

}  // namespace
