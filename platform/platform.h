// platform.h - the operating-system services the plug-in relies on: global
// memory blocks addressed by 32-bit handles, one thread-local slot, the
// plug-in's own string table and the library's attach/detach notifications.
//
// Two backends implement it: platform/portable (Linux and every build that is
// not the Windows DLL) and platform/windows (the real Windows interfaces).
#pragma once

#include <cstddef>
#include <cstdint>

// Allocation flags, with the meaning of the Windows global-memory flags.
constexpr uint32_t GMEM_MOVEABLE_FLAG = 0x0002;
constexpr uint32_t GMEM_ZEROINIT_FLAG = 0x0040;
constexpr uint32_t GMEM_SHARE_FLAG = 0x2000;
// Flags of every block of the plug-in: movable, zero-initialised, shareable.
constexpr uint32_t BLOCK_FLAGS = 0x2042;
// Flags of the DIB header block handed to the host: movable, zero-initialised.
constexpr uint32_t HEADER_BLOCK_FLAGS = 0x42;

// Allocates a block of `bytes` bytes. Returns its handle (never 0), or 0 when
// the block cannot be allocated. With GMEM_ZEROINIT_FLAG the block is zeroed.
uint32_t global_alloc(uint32_t flags, uint32_t bytes);
// Locks a block and returns its address; nullptr for 0, a freed handle or any
// value that is not a live handle. Locks nest; each lock needs one unlock.
void *global_lock(uint32_t handle);
// Undoes one lock. Returns true while the block is still locked afterwards.
bool global_unlock(uint32_t handle);
// Frees a block (locked or not). Returns 0 on success, `handle` on failure.
uint32_t global_free(uint32_t handle);
// The handle of the block whose data starts at `address`; 0 if none.
uint32_t global_handle(const void *address);
// The size of a block in bytes; 0 for an invalid handle.
uint32_t global_size(uint32_t handle);
// Resizes a block and keeps its handle. The block must not be locked.
// Bytes up to the smaller size are kept; with GMEM_ZEROINIT_FLAG in `flags`
// the new bytes are zeroed. Returns `handle`, or 0 on failure (the block is
// then unchanged).
uint32_t global_realloc(uint32_t handle, uint32_t bytes, uint32_t flags);

// Thread-local storage. TLS_OUT_OF_INDEXES when no slot is left.
constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
uint32_t tls_alloc();
bool tls_set(uint32_t index, uintptr_t value);
uintptr_t tls_get(uint32_t index);  // 0 for a thread that never set it
bool tls_free(uint32_t index);

// Loads string `id` of the module `instance` into `buffer`: at most
// bufferSize - 1 characters and a terminating NUL. Returns the number of
// characters copied (without the NUL). A missing string or bufferSize 0
// copies nothing and returns 0; a missing string with bufferSize > 0 leaves
// an empty string in the buffer.
int load_string(uintptr_t instance, uint32_t id, char *buffer, int bufferSize);

// Reasons for which the library's entry procedure is called.
constexpr uint32_t ENTRY_PROCESS_DETACH = 0;
constexpr uint32_t ENTRY_PROCESS_ATTACH = 1;
constexpr uint32_t ENTRY_THREAD_ATTACH = 2;
constexpr uint32_t ENTRY_THREAD_DETACH = 3;

// For tests (portable backend only; no-ops returning 0 elsewhere):
// makes the n-th allocation or resize from now fail (1 = the next one);
// 0 switches failures off.
void global_fail_nth_alloc(uint32_t n);
// Number of live (allocated, not freed) blocks.
uint32_t global_live_blocks();
// Number of allocation and resize calls made so far.
uint32_t global_alloc_calls();
// The most bytes that were live in blocks at one time since the last call
// (or the start); the next measurement starts from the bytes live now.
// Exact while one thread allocates; with several at once (each counts its
// own blocks) it may be more than the true peak, never less.
uint64_t global_peak_bytes();
