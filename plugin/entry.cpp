// entry.cpp - the library frame: entry procedure, per-thread error slot,
// trace hook and the exports that only answer.
#include "plugin/entry.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "decode/tiff_image.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/version.h"

namespace {

// Module state, written only at process attach and detach.
std::atomic<uintptr_t> instanceHandle{0};
std::atomic<uint32_t> errorSlot{TLS_OUT_OF_INDEXES};

}  // namespace

bool library_entry(uintptr_t instance, uint32_t reason) {
    switch (reason) {
        case ENTRY_PROCESS_ATTACH: {
            instanceHandle.store(instance);
            if (errorSlot.load() != TLS_OUT_OF_INDEXES) return tls_set(errorSlot.load(), 0);
            uint32_t slot = tls_alloc();
            if (slot == TLS_OUT_OF_INDEXES) return false;
            if (!tls_set(slot, 0)) {
                tls_free(slot);
                return false;
            }
            errorSlot.store(slot);
            return true;
        }
        case ENTRY_THREAD_ATTACH: {
            uint32_t slot = errorSlot.load();
            if (slot != TLS_OUT_OF_INDEXES) tls_set(slot, 0);
            return true;
        }
        case ENTRY_THREAD_DETACH:
            return true;
        case ENTRY_PROCESS_DETACH: {
            uint32_t slot = errorSlot.exchange(TLS_OUT_OF_INDEXES);
            if (slot != TLS_OUT_OF_INDEXES) tls_free(slot);
            return true;
        }
        default:
            return true;
    }
}

uintptr_t module_instance() {
    return instanceHandle.load();
}

// Without a slot (the attach failed, or the library is being unloaded) a
// failure is not recorded and the id reads as 0.
void set_error_id(uint32_t id) {
    uint32_t slot = errorSlot.load();
    if (slot != TLS_OUT_OF_INDEXES) tls_set(slot, id);
}

uint32_t get_error_id() {
    uint32_t slot = errorSlot.load();
    return slot == TLS_OUT_OF_INDEXES ? 0 : (uint32_t)tls_get(slot);
}

extern "C" {

TIF_EXPORT int32_t ORFXAPI ORFXset_ext(uint32_t value, const char *text) {
    debug_trace(4, "\t%s-->set_ext(%d,%s)", TRACE_SOURCE, value, text);
    return RC_OK;
}

TIF_EXPORT int32_t ORFXAPI ORFXprint(uint32_t, uint32_t, uint32_t, uint32_t) {
    set_error_id(IDS_PRINT_FROM_DLL);
    return RC_PRINT_UNSUPPORTED;
}

TIF_EXPORT int32_t ORFXAPI ORFXrender(uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

TIF_EXPORT int32_t ORFXAPI ORFXescape(uint32_t, uint32_t, uint32_t, uint32_t) {
    return RC_UNSUPPORTED;
}

// Delivers the message of the thread's last failure. Before the first
// failure (id 0) the buffer receives an empty string; bufferSize 0 writes
// nothing.
TIF_EXPORT int32_t ORFXAPI ORFXerror_string(char *buffer, uint32_t bufferSize) {
    int size = bufferSize > (uint32_t)INT_MAX ? INT_MAX : (int)bufferSize;
    load_string(instanceHandle.load(), get_error_id(), buffer, size);
    return RC_OK;
}

TIF_EXPORT const char *ORFXAPI ORFXget_ver(void) {
    return VERSION_TEXT;
}

// Only tests the handle: locks and unlocks the image's block.
TIF_EXPORT int32_t ORFXAPI ORFXimg_name(uint32_t image, uint32_t) {
    if (global_lock(image) == nullptr) {
        set_error_id(IDS_BAD_HANDLE);
        return RC_BAD_HANDLE;
    }
    global_unlock(image);
    return RC_OK;
}

// 1 when the first two bytes are a TIFF byte-order mark, "II" or "MM".
TIF_EXPORT int32_t ORFXAPI ORFXverify_img(const void *header, uint32_t, uint32_t) {
    if (header == nullptr) return 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(header);
    uint16_t mark = (uint16_t)(bytes[0] | (bytes[1] << 8));
    return (mark == BYTE_ORDER_II || mark == BYTE_ORDER_MM) ? 1 : 0;
}

TIF_EXPORT void ORFXAPI WEP(uint32_t) {}

}  // extern "C"
