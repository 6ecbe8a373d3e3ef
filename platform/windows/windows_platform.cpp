// windows_platform.cpp - the platform services on the Windows interfaces:
// global memory, thread-local storage and the string table in the DLL's own
// resources.
//
// platform.h comes before windows_api.h (see there).
#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/windows_api.h"

static_assert(sizeof(HGLOBAL) == sizeof(uint32_t),
              "global memory handles are 32 bits wide: build for 32-bit Windows");
static_assert(GMEM_MOVEABLE == GMEM_MOVEABLE_FLAG && GMEM_ZEROINIT == GMEM_ZEROINIT_FLAG &&
                  GMEM_SHARE == GMEM_SHARE_FLAG,
              "allocation flags are the Windows ones");
static_assert(ENTRY_PROCESS_DETACH == DLL_PROCESS_DETACH && ENTRY_PROCESS_ATTACH == DLL_PROCESS_ATTACH &&
                  ENTRY_THREAD_ATTACH == DLL_THREAD_ATTACH && ENTRY_THREAD_DETACH == DLL_THREAD_DETACH,
              "entry reasons are the Windows ones");

namespace {

// Largest block handed out, as on every other platform: nothing the plug-in
// needs comes near it, and it keeps a damaged size from becoming a huge
// allocation.
constexpr uint32_t MAX_BLOCK_BYTES = 1u << 30;

// The flags the plug-in may pass: movable, zero-initialised, shareable.
// Anything else (discardable, GMEM_MODIFY, ...) would change what a handle
// means and is dropped.
constexpr uint32_t ALLOWED_FLAGS = GMEM_MOVEABLE_FLAG | GMEM_ZEROINIT_FLAG | GMEM_SHARE_FLAG;

#ifdef TIF_PLATFORM_TEST_HOOKS
// Test builds count blocks, bytes and calls and can fail an allocation on
// purpose, like the portable backend; the DLL keeps no such state. Bytes are
// counted as the system reports a block's size.
std::atomic<uint32_t> liveBlocks{0};
std::atomic<uint32_t> allocCalls{0};
std::atomic<uint32_t> failCountdown{0};
std::atomic<uint64_t> liveBytes{0};
std::atomic<uint64_t> peakBytes{0};

bool planned_failure() {
    allocCalls.fetch_add(1);
    uint32_t left = failCountdown.load();
    while (left != 0 && !failCountdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}
void count_block(int change) {
    liveBlocks.fetch_add((uint32_t)change);
}
void count_bytes(uint64_t added, uint64_t removed) {
    uint64_t now = liveBytes.fetch_add(added - removed) + added - removed;
    uint64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
SIZE_T counted_size(HGLOBAL block) {
    return GlobalSize(block);
}
#else
bool planned_failure() {
    return false;
}
void count_block(int) {}
void count_bytes(uint64_t, uint64_t) {}
SIZE_T counted_size(HGLOBAL) {
    return 0;
}
#endif

HGLOBAL to_hglobal(uint32_t handle) {
    return reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(handle));
}

uint32_t from_hglobal(HGLOBAL block) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
}

}  // namespace

// A movable block of 0 bytes would be created discarded, and locking it
// would fail; such a request gets a fixed block of 0 bytes instead, which
// locks, frees and is found by address like any other (it cannot grow).
uint32_t global_alloc(uint32_t flags, uint32_t bytes) {
    if (planned_failure() || bytes > MAX_BLOCK_BYTES) return 0;
    UINT systemFlags = flags & ALLOWED_FLAGS;
    if (bytes == 0) systemFlags &= ~(UINT)GMEM_MOVEABLE;
    HGLOBAL block = GlobalAlloc(systemFlags, bytes);
    if (block != nullptr) {
        count_block(1);
        count_bytes(counted_size(block), 0);
    }
    return from_hglobal(block);
}

// GlobalLock checks the handle itself and answers NULL for one that is not a
// live block.
void *global_lock(uint32_t handle) {
    if (handle == 0) return nullptr;
    return GlobalLock(to_hglobal(handle));
}

bool global_unlock(uint32_t handle) {
    if (handle == 0) return false;
    return GlobalUnlock(to_hglobal(handle)) != FALSE;
}

uint32_t global_free(uint32_t handle) {
    if (handle == 0) return 0;
    SIZE_T size = counted_size(to_hglobal(handle));
    uint32_t result = from_hglobal(GlobalFree(to_hglobal(handle)));
    if (result == 0) {
        count_block(-1);
        count_bytes(0, size);
    }
    return result;
}

uint32_t global_handle(const void *address) {
    if (address == nullptr) return 0;
    return from_hglobal(GlobalHandle(address));
}

uint32_t global_size(uint32_t handle) {
    if (handle == 0) return 0;
    return static_cast<uint32_t>(GlobalSize(to_hglobal(handle)));
}

// Without GMEM_MOVEABLE in the call a movable block may still move (its
// handle stays the same) while a fixed one is only resized in place, so the
// handle is kept in every case. A movable block is never made 0 bytes long,
// which would discard it. The new bytes are zeroed here rather than left to
// the flag, whose handling differs between system versions.
uint32_t global_realloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
    if (planned_failure() || handle == 0 || bytes > MAX_BLOCK_BYTES) return 0;
    HGLOBAL block = to_hglobal(handle);
    if (GlobalFlags(block) == GMEM_INVALID_HANDLE) return 0;
    SIZE_T oldSize = GlobalSize(block);
    SIZE_T newSize = bytes ? bytes : 1;
    HGLOBAL resized = GlobalReAlloc(block, newSize, 0);
    if (resized == nullptr) return 0;
    count_bytes(counted_size(resized), oldSize);
    if ((flags & GMEM_ZEROINIT_FLAG) != 0 && newSize > oldSize) {
        void *data = GlobalLock(resized);
        if (data != nullptr) {
            std::memset(static_cast<unsigned char *>(data) + oldSize, 0, newSize - oldSize);
            GlobalUnlock(resized);
        }
    }
    return from_hglobal(resized);
}

uint32_t tls_alloc() {
    return TlsAlloc();
}

bool tls_set(uint32_t index, uintptr_t value) {
    return TlsSetValue(index, reinterpret_cast<LPVOID>(value)) != FALSE;
}

uintptr_t tls_get(uint32_t index) {
    return reinterpret_cast<uintptr_t>(TlsGetValue(index));
}

bool tls_free(uint32_t index) {
    return TlsFree(index) != FALSE;
}

namespace {

// The module that holds this code: the DLL, or the program that links the
// plug-in statically.
HMODULE own_module() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&own_module), &module);
    return module;
}

}  // namespace

// LoadStringA with the contract of platform.h: nothing is written for a
// buffer of size 0, and a missing string leaves an empty string behind. An
// instance of 0 (no attach has been seen) means the module of this code, so
// the strings never come from the host program's resources.
int load_string(uintptr_t instance, uint32_t id, char *buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) return 0;
    buffer[0] = '\0';
    HINSTANCE module = instance ? reinterpret_cast<HINSTANCE>(instance) : own_module();
    if (id > 0xFFFF) return 0;  // string ids are 16-bit
    int copied = LoadStringA(module, id, buffer, bufferSize);
    if (copied <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    return copied;
}

#ifdef TIF_PLATFORM_TEST_HOOKS
void global_fail_nth_alloc(uint32_t n) {
    failCountdown.store(n);
}
uint32_t global_live_blocks() {
    return liveBlocks.load();
}
uint32_t global_alloc_calls() {
    return allocCalls.load();
}
uint64_t global_peak_bytes() {
    uint64_t now = liveBytes.load();
    return peakBytes.exchange(now);
}
#else
// Outside test builds the hooks do nothing.
void global_fail_nth_alloc(uint32_t) {}
uint32_t global_live_blocks() {
    return 0;
}
uint32_t global_alloc_calls() {
    return 0;
}
uint64_t global_peak_bytes() {
    return 0;
}
#endif
