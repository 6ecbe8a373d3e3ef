// global_memory.cpp - movable memory blocks addressed by 32-bit handles.
//
// A handle packs a slot index (low 20 bits, stored plus one) and the slot's
// generation (high 12 bits, never 0). Freeing a block bumps its slot's
// generation and puts the slot at the back of a first-in first-out free
// list, so a freed handle fails at once and the same value comes back only
// after its slot has been reused 4095 times. Every operation holds one
// lock, so blocks may be used from any thread. The lock is a spin lock:
// row delivery takes it several times per call, and it is held for the
// bookkeeping only, since new and freed memory is taken from and given back
// to the C library outside it (a resize, made at page changes, is the one
// call of the C library under it). Finding a block by its address walks the
// slots: it is asked for once per closed image or header, while an index
// kept beside the slots would cost every allocation and release, which row
// delivery makes once per call.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr uint32_t INDEX_BITS = 20;
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;
constexpr uint32_t MAX_SLOTS = INDEX_MASK;  // indexes 0 .. MAX_SLOTS - 1, stored plus one
constexpr uint32_t GENERATION_MASK = 0xFFFu;
// Largest block handed out. Nothing the plug-in needs comes near it; it
// keeps a damaged size from turning into a huge allocation.
constexpr uint32_t MAX_BLOCK_BYTES = 1u << 30;

// A lock for std::lock_guard: one atomic exchange to take it, a store to
// give it back. A waiter spins briefly, then yields its time slice.
struct SpinLock {
    std::atomic<bool> busy{false};

    void lock() {
        for (uint32_t spins = 0; busy.exchange(true, std::memory_order_acquire);) {
            while (busy.load(std::memory_order_relaxed)) {
                if (++spins >= 64) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }
};

struct Block {
    unsigned char *data;  // nullptr while the slot is free
    uint32_t size;
    uint32_t locks;
    uint32_t generation;  // 1 .. GENERATION_MASK
};

struct Heap {
    SpinLock lock;
    std::vector<Block> slots;
    std::deque<uint32_t> freeSlots;
    uint32_t live = 0;
    uint32_t calls = 0;
    uint32_t failCountdown = 0;  // 0: no failure planned
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;  // most liveBytes since global_peak_bytes last ran
};

void count_bytes(Heap &h, uint64_t added, uint64_t removed) {
    h.liveBytes = h.liveBytes + added - removed;
    if (h.liveBytes > h.peakBytes) h.peakBytes = h.liveBytes;
}

Heap &heap() {
    // Never destroyed, so blocks stay usable from static destructors.
    static Heap *instance = new Heap;
    return *instance;
}

uint32_t make_handle(uint32_t index, uint32_t generation) {
    return (generation << INDEX_BITS) | (index + 1);
}

// The live block of `handle`, or nullptr. Caller holds the lock.
Block *find_block(Heap &h, uint32_t handle) {
    uint32_t stored = handle & INDEX_MASK;
    if (stored == 0 || stored > h.slots.size()) return nullptr;
    Block &block = h.slots[stored - 1];
    if (block.data == nullptr || block.generation != (handle >> INDEX_BITS)) return nullptr;
    return &block;
}

// Counts an allocation or resize call; true when this one is to fail.
bool planned_failure(Heap &h) {
    ++h.calls;
    if (h.failCountdown == 0) return false;
    if (--h.failCountdown == 0) return true;
    return false;
}

// Appends a free slot; false when the table is full or cannot grow.
bool add_slot(Heap &h) {
    if (h.slots.size() >= MAX_SLOTS) return false;
    try {
        h.slots.push_back(Block{nullptr, 0, 0, 1});
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

uint32_t global_alloc(uint32_t flags, uint32_t bytes) {
    // A block of 0 bytes still gets its own address, so that it can be
    // locked and found by address like any other.
    void *data = nullptr;
    if (bytes <= MAX_BLOCK_BYTES) {
        const size_t allocation = bytes ? bytes : 1;
        data = (flags & GMEM_ZEROINIT_FLAG) ? std::calloc(allocation, 1) : std::malloc(allocation);
    }

    Heap &h = heap();
    std::unique_lock<SpinLock> guard(h.lock);
    const bool reused = !h.freeSlots.empty();
    const uint32_t index = reused ? h.freeSlots.front() : (uint32_t)h.slots.size();
    if (planned_failure(h) || data == nullptr || (!reused && !add_slot(h))) {
        guard.unlock();
        std::free(data);
        return 0;
    }
    if (reused) h.freeSlots.pop_front();
    Block &block = h.slots[index];
    block.data = static_cast<unsigned char *>(data);
    block.size = bytes;
    block.locks = 0;
    ++h.live;
    count_bytes(h, bytes, 0);
    return make_handle(index, block.generation);
}

void *global_lock(uint32_t handle) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    Block *block = find_block(h, handle);
    if (block == nullptr) return nullptr;
    ++block->locks;
    return block->data;
}

bool global_unlock(uint32_t handle) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    Block *block = find_block(h, handle);
    if (block == nullptr || block->locks == 0) return false;
    --block->locks;
    return block->locks > 0;
}

uint32_t global_free(uint32_t handle) {
    Heap &h = heap();
    std::unique_lock<SpinLock> guard(h.lock);
    Block *block = find_block(h, handle);
    if (block == nullptr) return handle;
    unsigned char *data = block->data;
    count_bytes(h, 0, block->size);
    block->data = nullptr;
    block->size = 0;
    block->locks = 0;
    block->generation = block->generation == GENERATION_MASK ? 1 : block->generation + 1;
    try {
        h.freeSlots.push_back((handle & INDEX_MASK) - 1);
    } catch (...) {
        // Out of memory for the list: the slot is simply never reused.
    }
    --h.live;
    guard.unlock();
    std::free(data);
    return 0;
}

uint32_t global_handle(const void *address) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    if (address == nullptr) return 0;
    for (uint32_t index = 0; index < h.slots.size(); ++index) {
        const Block &block = h.slots[index];
        if (block.data == address) return make_handle(index, block.generation);
    }
    return 0;
}

uint32_t global_size(uint32_t handle) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    Block *block = find_block(h, handle);
    return block == nullptr ? 0 : block->size;
}

uint32_t global_realloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    Block *block = find_block(h, handle);
    if (block == nullptr || block->locks > 0) return 0;
    if (planned_failure(h) || bytes > MAX_BLOCK_BYTES) return 0;
    size_t allocation = bytes ? bytes : 1;
    void *data = std::realloc(block->data, allocation);
    if (data == nullptr) return 0;
    if ((flags & GMEM_ZEROINIT_FLAG) && bytes > block->size) {
        std::memset(static_cast<unsigned char *>(data) + block->size, 0, bytes - block->size);
    }
    count_bytes(h, bytes, block->size);
    block->data = static_cast<unsigned char *>(data);
    block->size = bytes;
    return handle;
}

void global_fail_nth_alloc(uint32_t n) {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    h.failCountdown = n;
}

uint32_t global_live_blocks() {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    return h.live;
}

uint32_t global_alloc_calls() {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    return h.calls;
}

uint64_t global_peak_bytes() {
    Heap &h = heap();
    std::lock_guard<SpinLock> guard(h.lock);
    const uint64_t peak = h.peakBytes;
    h.peakBytes = h.liveBytes;
    return peak;
}
