// global_memory_import.cpp - the global memory of libtif.so: every call goes
// to libtifmem.so, so that the plug-in's blocks live in the heap that hosts
// share with it (see tifmem.cpp). The static build links the heap itself
// (platform/portable/global_memory.cpp) in place of this file.
#include "platform/platform.h"
#include "tif_plugin.h"

uint32_t global_alloc(uint32_t flags, uint32_t bytes) {
    return tifmem_alloc(flags, bytes);
}
void *global_lock(uint32_t handle) {
    return tifmem_lock(handle);
}
bool global_unlock(uint32_t handle) {
    return tifmem_unlock(handle) != 0;
}
uint32_t global_free(uint32_t handle) {
    return tifmem_free(handle);
}
uint32_t global_handle(const void *address) {
    return tifmem_handle(address);
}
uint32_t global_size(uint32_t handle) {
    return tifmem_size(handle);
}
uint32_t global_realloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
    return tifmem_realloc(handle, bytes, flags);
}
