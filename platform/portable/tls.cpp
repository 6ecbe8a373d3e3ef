// tls.cpp - thread-local storage slots.
//
// Each slot has a process-wide generation that changes whenever the slot is
// allocated; every thread keeps its values with the generation they were
// stored under. A value stored under an older generation reads as 0, so a
// new thread and a newly allocated slot both start at 0 on every thread.
#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr uint32_t TLS_SLOTS = 64;

struct SlotState {
    bool allocated;
    std::atomic<uint32_t> generation;  // 0: never allocated
};

SlotState slots[TLS_SLOTS];
std::mutex slotMutex;

struct ThreadValue {
    uintptr_t value;
    uint32_t generation;
};

thread_local ThreadValue threadValues[TLS_SLOTS];

bool live_slot(uint32_t index, uint32_t *generation) {
    if (index >= TLS_SLOTS) return false;
    uint32_t current = slots[index].generation.load(std::memory_order_acquire);
    if ((current & 1u) == 0) return false;  // odd generations are allocated slots
    *generation = current;
    return true;
}

}  // namespace

uint32_t tls_alloc() {
    std::lock_guard<std::mutex> guard(slotMutex);
    for (uint32_t i = 0; i < TLS_SLOTS; ++i) {
        if (!slots[i].allocated) {
            slots[i].allocated = true;
            slots[i].generation.fetch_add(1, std::memory_order_acq_rel);  // even -> odd
            return i;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

bool tls_set(uint32_t index, uintptr_t value) {
    uint32_t generation;
    if (!live_slot(index, &generation)) return false;
    threadValues[index].value = value;
    threadValues[index].generation = generation;
    return true;
}

uintptr_t tls_get(uint32_t index) {
    uint32_t generation;
    if (!live_slot(index, &generation)) return 0;
    const ThreadValue &slot = threadValues[index];
    return slot.generation == generation ? slot.value : 0;
}

bool tls_free(uint32_t index) {
    if (index >= TLS_SLOTS) return false;
    std::lock_guard<std::mutex> guard(slotMutex);
    if (!slots[index].allocated) return false;
    slots[index].allocated = false;
    slots[index].generation.fetch_add(1, std::memory_order_acq_rel);  // odd -> even
    return true;
}
