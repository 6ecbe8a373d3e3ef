// tifmem.cpp - libtifmem.so: the portable global memory as a shared library
// of its own, the counterpart of the system's global memory functions on
// Windows. libtif.so allocates every block here, and a host that loads the
// plug-in reaches the same heap, so it can free the DIB header block that
// ORFXbuildDIBhead hands over. The library exports these C calls and
// nothing else.
#include "platform/platform.h"
#include "tif_plugin.h"

extern "C" {

uint32_t tifmem_alloc(uint32_t flags, uint32_t bytes) {
    return global_alloc(flags, bytes);
}
uint32_t tifmem_realloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
    return global_realloc(handle, bytes, flags);
}
void *tifmem_lock(uint32_t handle) {
    return global_lock(handle);
}
int32_t tifmem_unlock(uint32_t handle) {
    return global_unlock(handle) ? 1 : 0;
}
uint32_t tifmem_free(uint32_t handle) {
    return global_free(handle);
}
uint32_t tifmem_handle(const void *address) {
    return global_handle(address);
}
uint32_t tifmem_size(uint32_t handle) {
    return global_size(handle);
}
uint32_t tifmem_live_blocks(void) {
    return global_live_blocks();
}

}  // extern "C"
