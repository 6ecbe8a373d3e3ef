// global_memory.cpp - movable memory blocks addressed by 32-bit handles.
//
// A handle packs a slot index (low 20 bits, stored plus one) and the slot's
// generation (high 12 bits, never 0). Freeing a block bumps its slot's
// generation and puts the slot at the back of a first-in first-out free
// list, so a freed handle fails at once and the same value comes back only
// after its slot has been reused 4095 times.
//
// Blocks may be used from any thread, and many threads decoding images at
// once must not queue behind one another, so the calls made per row band
// (lock, unlock, size) take no lock at all:
//
// - Slots live in chunks of CHUNK_SLOTS that are allocated once, published
//   in a fixed table and never moved or freed, so a slot is found from its
//   handle with two loads.
// - Each slot has one atomic state word: its generation, whether it holds a
//   block, whether the block is being resized, and its lock count. Locking
//   and unlocking are one compare-and-swap on it that also checks the
//   generation; freeing swaps in the next generation, so a lock racing with
//   a free either wins (and gets the address) or fails.
// - A resize marks the block as moving while the C library moves it; a
//   lock, size or free of that block waits until it is done, and a locked
//   block cannot start to move.
// - Allocation and release keep their bookkeeping (free list, counts, bytes)
//   in shards: each thread allocates from its own shard, under that shard's
//   spin lock, held for a few stores; a freed slot goes back to the shard
//   that owns its chunk. The C library's calloc and free, and a resize, run
//   outside every lock.
//
// Finding a block by its address walks the slots handed out so far: it is
// asked for once per closed image or header, while an index kept beside the
// slots would cost every allocation and release, which row delivery makes
// once per call.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace {

constexpr uint32_t INDEX_BITS = 20;
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;
constexpr uint32_t MAX_SLOTS = INDEX_MASK;  // indexes 0 .. MAX_SLOTS - 1, stored plus one
constexpr uint32_t GENERATION_MASK = 0xFFFu;
// Largest block handed out. Nothing the plug-in needs comes near it; it
// keeps a damaged size from turning into a huge allocation.
constexpr uint32_t MAX_BLOCK_BYTES = 1u << 30;

constexpr uint32_t CHUNK_BITS = 10;
constexpr uint32_t CHUNK_SLOTS = 1u << CHUNK_BITS;
constexpr uint32_t MAX_CHUNKS = (MAX_SLOTS + CHUNK_SLOTS - 1) / CHUNK_SLOTS;
// More shards than the machines it runs on have cores, give or take; a
// thread keeps the shard it is given first.
constexpr uint32_t SHARDS = 16;

// A slot's state word.
constexpr uint64_t LOCK_COUNT_MASK = 0xFFFFFFFFu;
constexpr uint64_t LIVE = 1ull << 32;    // the slot holds a block
constexpr uint64_t MOVING = 1ull << 33;  // the block is being resized
constexpr uint32_t GENERATION_SHIFT = 40;

uint32_t generation_of(uint64_t state) {
    return static_cast<uint32_t>(state >> GENERATION_SHIFT);
}

// A lock for std::lock_guard: one atomic exchange to take it, a store to
// give it back. A waiter spins briefly, then yields its time slice.
struct SpinLock {
    std::atomic<bool> busy;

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

// CHUNK_SLOTS slots, field by field: a walk by address reads only `data`.
// A chunk belongs to the shard that allocated it; every field but the
// atomics is that shard's, under its lock.
struct Chunk {
    uint32_t shard;
    std::atomic<uint32_t> used;  // slots [0, used) have been handed out
    std::atomic<uint64_t> state[CHUNK_SLOTS];
    std::atomic<unsigned char *> data[CHUNK_SLOTS];  // nullptr while free
    std::atomic<uint32_t> size[CHUNK_SLOTS];
    uint32_t nextFree[CHUNK_SLOTS];  // free list link: slot index plus one, 0 at the end
};

// One shard's bookkeeping, on a cache line of its own.
struct alignas(64) Shard {
    SpinLock lock;
    uint32_t freeHead;  // slot indexes plus one; 0: list empty
    uint32_t freeTail;
    Chunk *fresh;  // the chunk whose unused slots come after the free list
    uint32_t freshChunk;
    uint32_t live;
    uint32_t calls;
    uint64_t liveBytes;
    uint64_t peakBytes;  // most liveBytes since global_peak_bytes last ran
};

// All zero at the start and trivially destroyed: usable before any
// constructor and after every destructor of the process has run.
struct Heap {
    Shard shards[SHARDS];
    std::atomic<Chunk *> chunks[MAX_CHUNKS];
    std::atomic<uint32_t> chunkCount;     // chunk numbers claimed (their pointer may still be null)
    std::atomic<uint32_t> failCountdown;  // 0: no failure planned
    std::atomic<uint32_t> threadsSeen;
};

Heap g_heap;

Shard &own_shard() {
    thread_local uint32_t shard = 0;  // stored plus one
    if (shard == 0) shard = g_heap.threadsSeen.fetch_add(1, std::memory_order_relaxed) % SHARDS + 1;
    return g_heap.shards[shard - 1];
}

uint32_t make_handle(uint32_t index, uint32_t generation) {
    return (generation << INDEX_BITS) | (index + 1);
}

// Where a slot index lives, once its chunk is published.
struct Slot {
    Chunk *chunk = nullptr;
    uint32_t i = 0;

    std::atomic<uint64_t> &state() const { return chunk->state[i]; }
    std::atomic<unsigned char *> &data() const { return chunk->data[i]; }
    std::atomic<uint32_t> &size() const { return chunk->size[i]; }
};

Slot slot_at(uint32_t index, std::memory_order order) {
    return Slot{g_heap.chunks[index >> CHUNK_BITS].load(order), index & (CHUNK_SLOTS - 1)};
}

// The slot that `handle` names, whatever it holds; chunk nullptr when none.
Slot slot_of(uint32_t handle) {
    const uint32_t stored = handle & INDEX_MASK;
    if (stored == 0 || stored > MAX_SLOTS) return Slot{};
    return slot_at(stored - 1, std::memory_order_acquire);
}

// Whether a state word is that of the live block `handle` names.
bool holds(uint64_t state, uint32_t handle) {
    return (state & LIVE) != 0 && generation_of(state) == (handle >> INDEX_BITS);
}

// Counts an allocation or resize call in `shard` (locked by the caller);
// true when this one is to fail.
bool planned_failure(Shard &shard) {
    ++shard.calls;
    uint32_t left = g_heap.failCountdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_heap.failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

void count_bytes(Shard &shard, uint64_t added, uint64_t removed) {
    shard.liveBytes = shard.liveBytes + added - removed;
    if (shard.liveBytes > shard.peakBytes) shard.peakBytes = shard.liveBytes;
}

// A new chunk for `shard` (locked by the caller); false when the table is
// full or memory is short.
bool add_chunk(Shard &shard, uint32_t shardIndex) {
    uint32_t number = g_heap.chunkCount.load(std::memory_order_relaxed);
    do {
        if (number >= MAX_CHUNKS) return false;
    } while (!g_heap.chunkCount.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
    Chunk *chunk = new (std::nothrow) Chunk();
    if (chunk == nullptr) return false;  // the number stays unused
    chunk->shard = shardIndex;
    for (std::atomic<uint64_t> &state : chunk->state)
        state.store(static_cast<uint64_t>(1) << GENERATION_SHIFT, std::memory_order_relaxed);
    g_heap.chunks[number].store(chunk, std::memory_order_release);
    shard.fresh = chunk;
    shard.freshChunk = number;
    return true;
}

// Takes a free slot of `shard` (locked by the caller): the oldest freed one,
// else one never used. Returns its index plus one, 0 when there is none.
uint32_t take_slot(Shard &shard, uint32_t shardIndex) {
    if (shard.freeHead != 0) {
        const uint32_t stored = shard.freeHead;
        const Slot slot = slot_at(stored - 1, std::memory_order_relaxed);
        shard.freeHead = slot.chunk->nextFree[slot.i];
        if (shard.freeHead == 0) shard.freeTail = 0;
        return stored;
    }
    if (shard.fresh == nullptr || shard.fresh->used.load(std::memory_order_relaxed) == CHUNK_SLOTS) {
        if (!add_chunk(shard, shardIndex)) return 0;
    }
    const uint32_t i = shard.fresh->used.load(std::memory_order_relaxed);
    const uint32_t index = shard.freshChunk * CHUNK_SLOTS + i;
    if (index >= MAX_SLOTS) return 0;
    shard.fresh->used.store(i + 1, std::memory_order_release);
    return index + 1;
}

// Puts slot `index` at the back of its shard's free list (locked by the caller).
void give_back_slot(Shard &shard, uint32_t index) {
    const Slot slot = slot_at(index, std::memory_order_relaxed);
    slot.chunk->nextFree[slot.i] = 0;
    if (shard.freeTail != 0) {
        const Slot tail = slot_at(shard.freeTail - 1, std::memory_order_relaxed);
        tail.chunk->nextFree[tail.i] = index + 1;
    } else {
        shard.freeHead = index + 1;
    }
    shard.freeTail = index + 1;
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

    Shard &shard = own_shard();
    std::unique_lock<SpinLock> guard(shard.lock);
    uint32_t stored = 0;
    if (planned_failure(shard) || data == nullptr ||
        (stored = take_slot(shard, static_cast<uint32_t>(&shard - g_heap.shards))) == 0) {
        guard.unlock();
        std::free(data);
        return 0;
    }
    ++shard.live;
    count_bytes(shard, bytes, 0);
    guard.unlock();

    // The slot is free and ours: nothing else writes it until it is live.
    const Slot slot = slot_at(stored - 1, std::memory_order_relaxed);
    const uint32_t generation = generation_of(slot.state().load(std::memory_order_relaxed));
    slot.data().store(static_cast<unsigned char *>(data), std::memory_order_relaxed);
    slot.size().store(bytes, std::memory_order_relaxed);
    slot.state().store(static_cast<uint64_t>(generation) << GENERATION_SHIFT | LIVE,
                       std::memory_order_release);
    return make_handle(stored - 1, generation);
}

void *global_lock(uint32_t handle) {
    const Slot slot = slot_of(handle);
    if (slot.chunk == nullptr) return nullptr;
    uint64_t state = slot.state().load(std::memory_order_acquire);
    for (;;) {
        if (!holds(state, handle) || (state & LOCK_COUNT_MASK) == LOCK_COUNT_MASK) return nullptr;
        if (state & MOVING) {
            std::this_thread::yield();
            state = slot.state().load(std::memory_order_acquire);
            continue;
        }
        if (slot.state().compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            return slot.data().load(std::memory_order_relaxed);
    }
}

bool global_unlock(uint32_t handle) {
    const Slot slot = slot_of(handle);
    if (slot.chunk == nullptr) return false;
    uint64_t state = slot.state().load(std::memory_order_acquire);
    for (;;) {
        // A block being moved has no locks.
        if (!holds(state, handle) || (state & LOCK_COUNT_MASK) == 0) return false;
        if (slot.state().compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            return ((state - 1) & LOCK_COUNT_MASK) > 0;
    }
}

uint32_t global_free(uint32_t handle) {
    const Slot slot = slot_of(handle);
    if (slot.chunk == nullptr) return handle;
    uint64_t state = slot.state().load(std::memory_order_acquire);
    for (;;) {
        if (!holds(state, handle)) return handle;
        if (state & MOVING) {
            std::this_thread::yield();
            state = slot.state().load(std::memory_order_acquire);
            continue;
        }
        const uint32_t generation = generation_of(state);
        const uint32_t next = generation == GENERATION_MASK ? 1 : generation + 1;
        if (slot.state().compare_exchange_weak(state, static_cast<uint64_t>(next) << GENERATION_SHIFT,
                                               std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    // The block is out of the slot, which no one else touches until it is
    // on the free list again.
    unsigned char *data = slot.data().load(std::memory_order_relaxed);
    const uint32_t size = slot.size().load(std::memory_order_relaxed);
    slot.data().store(nullptr, std::memory_order_relaxed);
    slot.size().store(0, std::memory_order_relaxed);

    Shard &owner = g_heap.shards[slot.chunk->shard];
    {
        std::lock_guard<SpinLock> guard(owner.lock);
        give_back_slot(owner, (handle & INDEX_MASK) - 1);
        --owner.live;
        count_bytes(owner, 0, size);
    }
    std::free(data);
    return 0;
}

uint32_t global_handle(const void *address) {
    if (address == nullptr) return 0;
    uint32_t chunks = g_heap.chunkCount.load(std::memory_order_acquire);
    if (chunks > MAX_CHUNKS) chunks = MAX_CHUNKS;
    for (uint32_t number = 0; number < chunks; ++number) {
        const Chunk *chunk = g_heap.chunks[number].load(std::memory_order_acquire);
        if (chunk == nullptr) continue;
        const uint32_t used = chunk->used.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < used; ++i) {
            if (chunk->data[i].load(std::memory_order_relaxed) != address) continue;
            const uint64_t state = chunk->state[i].load(std::memory_order_acquire);
            if ((state & LIVE) && chunk->data[i].load(std::memory_order_relaxed) == address)
                return make_handle(number * CHUNK_SLOTS + i, generation_of(state));
        }
    }
    return 0;
}

uint32_t global_size(uint32_t handle) {
    const Slot slot = slot_of(handle);
    if (slot.chunk == nullptr) return 0;
    for (;;) {
        const uint64_t state = slot.state().load(std::memory_order_acquire);
        if (!holds(state, handle)) return 0;
        if (state & MOVING) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t size = slot.size().load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // The same block, not moved meanwhile (lock counts may differ).
        const uint64_t after = slot.state().load(std::memory_order_relaxed);
        if (((after ^ state) & ~LOCK_COUNT_MASK) == 0) return size;
    }
}

uint32_t global_realloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
    const Slot slot = slot_of(handle);
    if (slot.chunk == nullptr) return 0;
    uint64_t state = slot.state().load(std::memory_order_acquire);
    for (;;) {
        if (!holds(state, handle) || (state & LOCK_COUNT_MASK) != 0) return 0;
        if (state & MOVING) {
            std::this_thread::yield();
            state = slot.state().load(std::memory_order_acquire);
            continue;
        }
        if (slot.state().compare_exchange_weak(state, state | MOVING, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            break;
    }
    // `state` is the block's word unmoved and unlocked; storing it back ends the move.
    Shard &owner = g_heap.shards[slot.chunk->shard];
    bool fails;
    {
        std::lock_guard<SpinLock> guard(owner.lock);
        fails = planned_failure(owner);
    }
    unsigned char *old = slot.data().load(std::memory_order_relaxed);
    const uint32_t oldSize = slot.size().load(std::memory_order_relaxed);
    void *data = nullptr;
    if (!fails && bytes <= MAX_BLOCK_BYTES) data = std::realloc(old, bytes ? bytes : 1);
    if (data == nullptr) {
        slot.state().store(state, std::memory_order_release);
        return 0;
    }
    if ((flags & GMEM_ZEROINIT_FLAG) && bytes > oldSize) {
        std::memset(static_cast<unsigned char *>(data) + oldSize, 0, bytes - oldSize);
    }
    slot.data().store(static_cast<unsigned char *>(data), std::memory_order_relaxed);
    slot.size().store(bytes, std::memory_order_relaxed);
    {
        std::lock_guard<SpinLock> guard(owner.lock);
        count_bytes(owner, bytes, oldSize);
    }
    slot.state().store(state, std::memory_order_release);
    return handle;
}

void global_fail_nth_alloc(uint32_t n) {
    g_heap.failCountdown.store(n, std::memory_order_relaxed);
}

uint32_t global_live_blocks() {
    uint32_t live = 0;
    for (Shard &shard : g_heap.shards) {
        std::lock_guard<SpinLock> guard(shard.lock);
        live += shard.live;
    }
    return live;
}

uint32_t global_alloc_calls() {
    uint32_t calls = 0;
    for (Shard &shard : g_heap.shards) {
        std::lock_guard<SpinLock> guard(shard.lock);
        calls += shard.calls;
    }
    return calls;
}

uint64_t global_peak_bytes() {
    // The sum of each shard's own peak: the true peak while one thread
    // allocates, at least the true peak when several do at once.
    uint64_t peak = 0;
    for (Shard &shard : g_heap.shards) {
        std::lock_guard<SpinLock> guard(shard.lock);
        peak += shard.peakBytes;
        shard.peakBytes = shard.liveBytes;
    }
    return peak;
}
