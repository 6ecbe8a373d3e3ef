// global_memory.cpp - movable memory blocks addressed by 32-bit handles.
//
// A handle packs a slot index (low 20 bits, stored plus one) and the slot's
// generation (high 12 bits, never 0). Freeing a block bumps its slot's
// generation and puts the slot at the back of a first-in first-out free
// list, and a slot is taken from that list only while FREE_RESERVE slots
// freed after it stay behind it: a freed handle fails at once, and the same
// value comes back only after its slot has been reused 4095 times, each
// time behind FREE_RESERVE other frees, so not within 4095 x (FREE_RESERVE
// + 1) = 135,135 alloc/free pairs. Only a layer so full that no other slot
// is left hands out a slot of the reserve.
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
// - Allocation and release keep their bookkeeping (free list, counts, bytes,
//   the address index) in shards: each thread allocates from its own shard,
//   under that shard's spin lock, held for a few stores. A chunk belongs to
//   the shard that made it, and a slot's bookkeeping is always its chunk's
//   shard's: a freed slot goes back there. When a shard has neither a free
//   slot beyond its reserve, nor an unused one, nor room for a new chunk, the
//   allocation takes a slot from the other shards (one lock at a time), so
//   that it fails only when the layer as a whole is full. The C library's
//   calloc and free, and a resize, run outside every lock.
//
// Finding a block by its address (the DIB header that a host frees, the
// LZW decoder) asks each shard's address index, an open-addressing hash
// table of the blocks of its chunks kept under its lock: constant time, at
// the cost of one insertion per allocation and one removal per release,
// inside the critical sections they take anyway.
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
// Freed slots of a shard that wait behind the one taken next (see the top).
constexpr uint32_t FREE_RESERVE = 32;
// First capacity of an address index; it doubles while it is half full, up
// to the one that holds every slot.
constexpr uint32_t INDEX_FIRST_CAPACITY = 64;
constexpr uint32_t INDEX_MAX_CAPACITY = 2u << INDEX_BITS;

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

// An entry of an address index: a live block's address and its slot index
// plus one (0: the entry is empty).
struct IndexEntry {
    uintptr_t address;
    uint32_t stored;
};

// One shard's bookkeeping, on a cache line of its own.
struct alignas(64) Shard {
    SpinLock lock;
    uint32_t freeHead;  // slot indexes plus one; 0: list empty
    uint32_t freeTail;
    uint32_t freeCount;
    // The blocks of this shard's slots by address: open addressing with
    // linear probing, a power of two of entries (0 before the first block).
    IndexEntry *index;
    uint32_t indexCapacity;
    uint32_t indexCount;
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

uint32_t index_home(uintptr_t address, uint32_t capacity) {
    const uint64_t mixed = static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(mixed >> 32) & (capacity - 1);
}

// Where `address` stands in the index of `shard` (locked by the caller), or
// its capacity when it is not there.
uint32_t index_position(const Shard &shard, uintptr_t address) {
    if (shard.indexCapacity == 0) return 0;
    const uint32_t mask = shard.indexCapacity - 1;
    for (uint32_t i = index_home(address, shard.indexCapacity);; i = (i + 1) & mask) {
        const IndexEntry &entry = shard.index[i];
        if (entry.stored == 0) return shard.indexCapacity;
        if (entry.address == address) return i;
    }
}

// Adds a block to the index of `shard` (locked by the caller), which holds
// no entry for its address. False when the index cannot grow.
bool index_insert(Shard &shard, const void *data, uint32_t stored) {
    if (2 * (static_cast<uint64_t>(shard.indexCount) + 1) > shard.indexCapacity) {
        const uint32_t capacity = shard.indexCapacity ? 2 * shard.indexCapacity : INDEX_FIRST_CAPACITY;
        if (capacity > INDEX_MAX_CAPACITY) return false;
        auto *entries = static_cast<IndexEntry *>(std::calloc(capacity, sizeof(IndexEntry)));
        if (entries == nullptr) return false;
        for (uint32_t i = 0; i < shard.indexCapacity; ++i) {
            const IndexEntry &entry = shard.index[i];
            if (entry.stored == 0) continue;
            uint32_t j = index_home(entry.address, capacity);
            while (entries[j].stored != 0) j = (j + 1) & (capacity - 1);
            entries[j] = entry;
        }
        std::free(shard.index);
        shard.index = entries;
        shard.indexCapacity = capacity;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(data);
    uint32_t i = index_home(address, shard.indexCapacity);
    while (shard.index[i].stored != 0) i = (i + 1) & (shard.indexCapacity - 1);
    shard.index[i] = IndexEntry{address, stored};
    ++shard.indexCount;
    return true;
}

// Removes a block from the index of `shard` (locked by the caller). The
// entries behind it that probed past its place move up, so that no probe
// stops short of them.
void index_erase(Shard &shard, const void *data) {
    uint32_t i = index_position(shard, reinterpret_cast<uintptr_t>(data));
    if (i >= shard.indexCapacity) return;
    const uint32_t mask = shard.indexCapacity - 1;
    for (uint32_t j = (i + 1) & mask; shard.index[j].stored != 0; j = (j + 1) & mask) {
        const uint32_t home = index_home(shard.index[j].address, shard.indexCapacity);
        // The entry at j stays when its home lies cyclically in (i, j].
        const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        shard.index[i] = shard.index[j];
        i = j;
    }
    shard.index[i] = IndexEntry{0, 0};
    --shard.indexCount;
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
    ++shard.freeCount;
}

// Takes a slot of `shard` (locked by the caller) for the block `data` of
// `bytes` bytes and counts it there: the oldest freed one while more than
// `reserve` are free, else one never used, else (with `grow`) one of a new
// chunk. Returns its index plus one, 0 when there is none.
uint32_t take_slot(Shard &shard, uint32_t shardIndex, uint32_t reserve, bool grow, const void *data,
                   uint32_t bytes) {
    uint32_t stored = 0;
    if (shard.freeCount > reserve) {
        stored = shard.freeHead;
        const Slot slot = slot_at(stored - 1, std::memory_order_relaxed);
        shard.freeHead = slot.chunk->nextFree[slot.i];
        if (shard.freeHead == 0) shard.freeTail = 0;
        --shard.freeCount;
    } else {
        const bool fresh =
            shard.fresh != nullptr && shard.fresh->used.load(std::memory_order_relaxed) < CHUNK_SLOTS;
        if (!fresh && !(grow && add_chunk(shard, shardIndex))) return 0;
        const uint32_t i = shard.fresh->used.load(std::memory_order_relaxed);
        const uint32_t index = shard.freshChunk * CHUNK_SLOTS + i;
        if (index >= MAX_SLOTS) return 0;
        shard.fresh->used.store(i + 1, std::memory_order_relaxed);
        stored = index + 1;
    }
    if (!index_insert(shard, data, stored)) {
        give_back_slot(shard, stored - 1);
        return 0;
    }
    ++shard.live;
    count_bytes(shard, bytes, 0);
    return stored;
}

// A slot from any shard, for an allocation that its own shard cannot
// serve: first beyond every shard's reserve, then out of the reserves.
uint32_t take_slot_anywhere(const void *data, uint32_t bytes) {
    for (uint32_t reserve : {FREE_RESERVE, 0u}) {
        for (uint32_t k = 0; k < SHARDS; ++k) {
            Shard &shard = g_heap.shards[k];
            std::lock_guard<SpinLock> guard(shard.lock);
            const uint32_t stored = take_slot(shard, k, reserve, false, data, bytes);
            if (stored != 0) return stored;
        }
    }
    return 0;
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
    uint32_t stored = 0;
    bool refused;
    {
        std::lock_guard<SpinLock> guard(shard.lock);
        refused = planned_failure(shard) || data == nullptr;
        if (!refused)
            stored = take_slot(shard, static_cast<uint32_t>(&shard - g_heap.shards), FREE_RESERVE, true, data,
                               bytes);
    }
    // Only a shard that can neither reuse, nor hand out, nor add a slot
    // gets here: the layer may still have slots in other shards.
    if (!refused && stored == 0) stored = take_slot_anywhere(data, bytes);
    if (stored == 0) {
        std::free(data);
        return 0;
    }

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

    // Out of the index before the C library may hand the address out again.
    Shard &owner = g_heap.shards[slot.chunk->shard];
    {
        std::lock_guard<SpinLock> guard(owner.lock);
        index_erase(owner, data);
        give_back_slot(owner, (handle & INDEX_MASK) - 1);
        --owner.live;
        count_bytes(owner, 0, size);
    }
    std::free(data);
    return 0;
}

uint32_t global_handle(const void *address) {
    if (address == nullptr) return 0;
    const uintptr_t key = reinterpret_cast<uintptr_t>(address);
    for (Shard &shard : g_heap.shards) {
        uint32_t stored = 0;
        {
            std::lock_guard<SpinLock> guard(shard.lock);
            const uint32_t i = index_position(shard, key);
            if (i < shard.indexCapacity) stored = shard.index[i].stored;
        }
        if (stored == 0) continue;
        // An address is in one index at most. The block may have been freed
        // since, or not be published yet.
        const Slot slot = slot_at(stored - 1, std::memory_order_acquire);
        const uint64_t state = slot.state().load(std::memory_order_acquire);
        if ((state & LIVE) && slot.data().load(std::memory_order_relaxed) == address)
            return make_handle(stored - 1, generation_of(state));
        return 0;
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
    // The old address leaves the index before the C library may free it,
    // and the block's address (old or new) comes back in after: an entry
    // taken out makes room for one, so that cannot fail.
    Shard &owner = g_heap.shards[slot.chunk->shard];
    unsigned char *old = slot.data().load(std::memory_order_relaxed);
    const uint32_t oldSize = slot.size().load(std::memory_order_relaxed);
    bool fails;
    {
        std::lock_guard<SpinLock> guard(owner.lock);
        fails = planned_failure(owner) || bytes > MAX_BLOCK_BYTES;
        if (!fails) index_erase(owner, old);
    }
    if (fails) {
        slot.state().store(state, std::memory_order_release);
        return 0;
    }
    void *data = std::realloc(old, bytes ? bytes : 1);
    if (data == nullptr) {
        {
            std::lock_guard<SpinLock> guard(owner.lock);
            index_insert(owner, old, (handle & INDEX_MASK));
        }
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
        index_insert(owner, data, (handle & INDEX_MASK));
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
