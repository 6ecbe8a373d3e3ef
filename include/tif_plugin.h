/* tif_plugin.h - the interface between an imaging host and the tif TIFF
 * reader plug-in. Usable from C and C++.
 *
 * Every argument and result is 32 bits wide except addresses. On 32-bit
 * Windows the host's procedures and the exports use __stdcall; elsewhere the
 * platform's default calling convention. */
#ifndef TIF_PLUGIN_H
#define TIF_PLUGIN_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define HOSTCALL __stdcall
#define ORFXAPI __stdcall
#else
#define HOSTCALL
#define ORFXAPI
#endif

#if defined(_WIN32)
#define TIF_EXPORT
#elif defined(__GNUC__)
#define TIF_EXPORT __attribute__((visibility("default")))
#else
#define TIF_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the exports. */
#define RC_OK 1
#define RC_BAD_BYTE_ORDER 2
#define RC_READ_ERROR 3
#define RC_OPEN_FAILED 4
#define RC_PRINT_UNSUPPORTED 5
#define RC_NO_MEMORY 6
#define RC_BAD_HANDLE 8
#define RC_UNSUPPORTED 9
#define RC_DECODE_ERROR 10
#define RC_BAD_PAGE 16
#define RC_CANCELLED 23

/* Error ids: the ids of the messages in the plug-in's string table. */
#define IDS_CANNOT_OPEN 1
#define IDS_READ_ERROR 2
#define IDS_NO_MEMORY 3
#define IDS_BAD_HANDLE 4
#define IDS_UNEXPECTED_EOF 5
#define IDS_PRINT_FROM_DLL 6
#define IDS_BAD_HEADER 7
#define IDS_BAD_BYTE_ORDER 8
#define IDS_LINE_ERROR 9
#define IDS_BAD_BITS_PER_SAMPLE 10
#define IDS_BAD_COMPRESSION 11
#define IDS_BAD_PHOTOMETRIC 12
#define IDS_BAD_PLANAR 13
#define IDS_BAD_PREDICTOR 14
#define IDS_BAD_PAGE 15
#define IDS_FILTER_TEXT 1000

/* The host's file procedures. */
typedef int32_t(HOSTCALL *HostOpenProc)(uint32_t hostFileId, uint32_t mode, uint32_t *fileOut);
typedef int32_t(HOSTCALL *HostCloseProc)(uint32_t file);
typedef int32_t(HOSTCALL *HostReadProc)(uint32_t file, void *buffer, uint32_t count);
typedef uint32_t(HOSTCALL *HostSeekProc)(uint32_t file, uint32_t offset, uint32_t origin);
typedef struct HostIoProcs {
    HostOpenProc open;
    HostCloseProc close;
    HostReadProc read;
    void *unused;
    HostSeekProc seek;
} HostIoProcs;

/* Progress reporting: the callback returns 0 to cancel. */
typedef int32_t(HOSTCALL *ProgressProc)(uint32_t context, uint32_t percent, uint32_t userData);
typedef struct ProgressInfo {
    ProgressProc callback;
    uint32_t threshold, total, done, accumulated, userData, context;
} ProgressInfo;

/* HostImageInfo: an array of these, indexed from 0; pointer-sized so slot 1
 * holds the whole address of the DIB header block. ORFXbuildDIBhead writes
 * slots 1 (the header block's address), 2 (0), 3 (width), 4 (length) and 20
 * (the file's page count) and leaves every other slot as the host set it.
 *
 * The header block (BITMAPINFOHEADER and colour table) is a locked global
 * memory block that belongs to the host from then on: the plug-in keeps no
 * reference to it, and every successful ORFXbuildDIBhead makes a new one.
 * The host frees each one when it is done with it:
 *   Windows:  HGLOBAL h = GlobalHandle(address); GlobalUnlock(h); GlobalFree(h);
 *   elsewhere: uint32_t h = tifmem_handle(address); tifmem_unlock(h); tifmem_free(h);
 * Outside Windows the plug-in's global memory is the shared library
 * libtifmem.so, beside libtif.so and loaded with it; a host links it
 * (-ltifmem) or looks its calls up by name through the plug-in's library
 * handle (dlsym searches the libraries a library depends on). A host that
 * never frees the headers runs out of handles after about a million pages. */
typedef uintptr_t HostImageSlot;

#if !defined(_WIN32)
/* libtifmem.so: movable blocks addressed by 32-bit handles, the counterpart
 * of the Windows global memory functions named beside each call. */
TIF_EXPORT uint32_t tifmem_alloc(uint32_t flags, uint32_t bytes); /* GlobalAlloc; 0 on failure */
TIF_EXPORT uint32_t tifmem_realloc(uint32_t handle, uint32_t bytes, uint32_t flags); /* GlobalReAlloc */
TIF_EXPORT void *tifmem_lock(uint32_t handle);          /* GlobalLock; NULL for a handle that is not live */
TIF_EXPORT int32_t tifmem_unlock(uint32_t handle);      /* GlobalUnlock; 1 while still locked */
TIF_EXPORT uint32_t tifmem_free(uint32_t handle);       /* GlobalFree, locked or not; 0 on success */
TIF_EXPORT uint32_t tifmem_handle(const void *address); /* GlobalHandle; 0 when no block starts there */
TIF_EXPORT uint32_t tifmem_size(uint32_t handle);       /* GlobalSize */
TIF_EXPORT uint32_t tifmem_live_blocks(void);           /* blocks allocated and not yet freed */
#endif

TIF_EXPORT int32_t ORFXAPI ORFXset_ext(uint32_t value, const char *text);
TIF_EXPORT int32_t ORFXAPI ORFXinit_image(uint32_t hostFileId, uint32_t *imageOut, uint32_t file,
                                          uint32_t baseOffset, uint32_t ignored, const HostIoProcs *io);
TIF_EXPORT int32_t ORFXAPI ORFXclose_image(uint32_t image);
TIF_EXPORT int32_t ORFXAPI ORFXopen(uint32_t image, uint32_t ignored);
TIF_EXPORT int32_t ORFXAPI ORFXclose_keep(uint32_t image);
TIF_EXPORT int32_t ORFXAPI ORFXread_rows(uint32_t image, void *buffer, uint32_t rowCount, uint32_t rowStride,
                                         uint32_t firstByte, ProgressInfo *progress);
TIF_EXPORT int32_t ORFXAPI ORFXset_row(uint32_t image, uint32_t rowIndex);
TIF_EXPORT int32_t ORFXAPI ORFXbuildDIBhead(uint32_t image, HostImageSlot *info);
TIF_EXPORT int32_t ORFXAPI ORFXprint(uint32_t, uint32_t, uint32_t, uint32_t);
TIF_EXPORT int32_t ORFXAPI ORFXrender(uint32_t, uint32_t, uint32_t, uint32_t);
TIF_EXPORT int32_t ORFXAPI ORFXerror_string(char *buffer, uint32_t bufferSize);
TIF_EXPORT const char *ORFXAPI ORFXget_ver(void);
TIF_EXPORT int32_t ORFXAPI ORFXimg_name(uint32_t image, uint32_t ignored);
TIF_EXPORT int32_t ORFXAPI ORFXescape(uint32_t, uint32_t, uint32_t, uint32_t);
TIF_EXPORT int32_t ORFXAPI ORFXset_page(uint32_t image, int32_t page);
TIF_EXPORT int32_t ORFXAPI ORFXget_page(uint32_t image, uint32_t *pageOut);
TIF_EXPORT int32_t ORFXAPI ORFXverify_img(const void *header, uint32_t, uint32_t);
TIF_EXPORT void ORFXAPI WEP(uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* TIF_PLUGIN_H */
