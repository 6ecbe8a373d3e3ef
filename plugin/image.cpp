// image.cpp - the image handle's life: initialisation from the host's open
// file, page changes, closing and reopening the file, and release.
#include "plugin/image.h"

#include <cstdint>

#include "codecs/ccitt.h"
#include "codecs/deflate.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "decode/band.h"
#include "decode/decode.h"
#include "decode/orient.h"
#include "decode/tiff_image.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "plugin/rows.h"
#include "resources/limits.h"
#include "tiffdir/tiff_directory.h"

TiffImage *lock_image(uint32_t handle) {
    auto *image = static_cast<TiffImage *>(global_lock(handle));
    if (image == nullptr) {
        set_error_id(IDS_BAD_HANDLE);
        return nullptr;
    }
    // A live block that is not an image (or not the size its own fields
    // claim) would let inBuf or lineArrays run past the block, or hand the
    // host's procedures an address that is not the host's.
    uint32_t size = global_size(handle);
    if (size < IMAGE_HEADER_BYTES || image->tag != IMAGE_TAG ||
        image_block_bytes(image->inSize, image->lineToggle) == 0 ||
        image_block_bytes(image->inSize, image->lineToggle) > size) {
        global_unlock(handle);
        set_error_id(IDS_BAD_HANDLE);
        return nullptr;
    }
    return image;
}

void unlock_image(uint32_t handle) {
    global_unlock(handle);
}

uint32_t image_block_bytes(uint64_t inSize, uint64_t lineToggle) {
    if (inSize > UINT32_MAX || lineToggle > UINT32_MAX) return 0;
    uint64_t bytes = IMAGE_HEADER_BYTES + inSize + 2 * lineToggle * sizeof(int32_t);
    return bytes > UINT32_MAX ? 0 : (uint32_t)bytes;
}

// Whether inBuf and lineArrays, as the record holds them, serve a page of
// `width` pixels.
static bool image_fits_width(const TiffImage *image, uint32_t width) {
    return image->inSize >= input_capacity(width) && image->lineToggle >= line_toggle_for(width);
}

int32_t image_check_ready(TiffImage *image) {
    if (image->lzw == nullptr || (is_deflate(image->dir.compression) && image->inflate == nullptr) ||
        (image->dir.compression == COMPRESS_JPEG && image->jpeg == nullptr) ||
        !image_fits_width(image, decode_width(image->dir))) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    return RC_OK;
}

static void close_host_file(uint32_t file, const HostIoProcs *io) {
    io->close(file);
}

// Closes the image's open file, if it has one.
static void close_image_file(TiffImage *image) {
    if (image->file == 0) return;
    image->io->close(image->file);
    image->file = 0;
}

// The LZW decoder for the current page; only LZW pages get its string
// history. It is made for the longest stretch it decodes in one call: a
// page row, or on a banded page a whole unit (as far as the history's
// pieces reach), whose rows it decodes in one go.
static LzwDecoder *create_page_decoder(const TiffImage *image) {
    const TiffDirectory &dir = image->dir;
    uint32_t rowBytes = dir.bytesPerRow;
    if (page_uses_band(&dir)) {
        const uint64_t stripRows = dir.rowsPerStrip < dir.length ? dir.rowsPerStrip : dir.length;
        // Held to the piece first: a directory read only in part may claim
        // any sizes, whose product must not wrap.
        const uint64_t unitRowBytes = unit_row_bytes(dir);
        uint64_t unitBytes = unitRowBytes < LZW_HISTORY_SEGMENT
                                 ? unitRowBytes * (is_tiled(dir) ? dir.tileLength : stripRows)
                                 : LZW_HISTORY_SEGMENT;
        if (unitBytes > LZW_HISTORY_SEGMENT) unitBytes = LZW_HISTORY_SEGMENT;
        if (unitBytes > rowBytes) rowBytes = static_cast<uint32_t>(unitBytes);
    }
    return lzw_create(rowBytes, dir.compression == COMPRESS_LZW);
}

// Puts the decoding state at the start of the current page's first strip.
static void position_at_first_strip(TiffImage *image) {
    image->io->seek(image->file, strip_start(image, 0), SEEK_FROM_START);
    reset_strip_state(image, 0);
}

int32_t ORFXAPI ORFXinit_image(uint32_t hostFileId, uint32_t *imageOut, uint32_t file, uint32_t baseOffset,
                               uint32_t /*ignored*/, const HostIoProcs *io) {
    TiffDirectory dir{};
    int32_t rc = seek_page(file, io, baseOffset, 0, &dir.byteOrder, &dir.bigTiff);
    if (rc != RC_OK) {
        close_host_file(file, io);
        return rc;
    }
    rc = read_directory(file, io, &dir, baseOffset);
    if (rc != RC_OK) {
        close_host_file(file, io);
        free_dir_arrays(&dir);
        return rc;
    }

    uint32_t inSize = input_capacity(decode_width(dir));
    uint64_t lineToggle = line_toggle_for(decode_width(dir));
    uint32_t bytes = image_block_bytes(inSize, lineToggle);
    uint32_t handle = bytes == 0 ? 0 : global_alloc(BLOCK_FLAGS, bytes);
    *imageOut = handle;
    if (handle == 0) {
        close_host_file(file, io);
        free_dir_arrays(&dir);
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }

    auto *image = static_cast<TiffImage *>(global_lock(handle));
    image->tag = IMAGE_TAG;
    image->dir = dir;
    image->file = file;
    image->io = io;
    image->baseOffset = baseOffset;
    image->hostFileId = hostFileId;
    image->currentRow = 0;
    image->inSize = inSize;
    image->inPos = inSize;
    image->lineToggle = (uint32_t)lineToggle;

    // Undoes everything above after a later failure: the file is closed,
    // the arrays, the page table and the block freed, and imageOut no
    // longer names a handle.
    auto fail = [&](int32_t code) {
        close_host_file(file, io);
        free_dir_arrays(&image->dir);
        if (image->pageOffsets != 0) global_free(image->pageOffsets);
        global_unlock(handle);
        global_free(handle);
        *imageOut = 0;
        return code;
    };

    // The count also finds where every page's directory lies, so that a
    // page change needs no walk along the chain.
    rc = count_pages(file, io, baseOffset, &image->dir.pageCount, image->dir.byteOrder == BYTE_ORDER_MM,
                     &image->pageOffsets);
    if (rc != RC_OK) return fail(rc);

    position_at_first_strip(image);

    image->lzw = create_page_decoder(image);
    if (image->lzw == nullptr) {
        set_error_id(IDS_NO_MEMORY);
        return fail(RC_NO_MEMORY);
    }
    if (is_deflate(image->dir.compression)) {
        image->inflate = inflate_create();
        if (image->inflate == nullptr) {
            lzw_free(image->lzw);
            set_error_id(IDS_NO_MEMORY);
            return fail(RC_NO_MEMORY);
        }
    }
    if (image->dir.compression == COMPRESS_JPEG) {
        image->jpeg = jpeg_unit_create();
        if (image->jpeg == nullptr) {
            lzw_free(image->lzw);
            set_error_id(IDS_NO_MEMORY);
            return fail(RC_NO_MEMORY);
        }
    }

    global_unlock(handle);
    return RC_OK;
}

// Makes the block large enough for the current page's width. The handle
// stays the same; the record moves, so the caller gets the new address
// (nullptr only if the block cannot be locked again, which cannot happen
// for a block that was just locked). The input buffer and the line arrays
// need not keep their contents: the buffer is left empty and the reference
// line white. On failure the block and its sizes stay as they were and
// *grown is false.
static TiffImage *fit_block_to_page(uint32_t handle, TiffImage *image, bool *grown) {
    *grown = true;
    uint32_t width = decode_width(image->dir);
    if (image_fits_width(image, width)) return image;

    uint32_t wantIn = input_capacity(width);
    uint64_t wantToggle = line_toggle_for(width);
    uint64_t inSize = wantIn > image->inSize ? wantIn : image->inSize;
    uint64_t lineToggle = wantToggle > image->lineToggle ? wantToggle : image->lineToggle;
    uint32_t bytes = image_block_bytes(inSize, lineToggle);

    global_unlock(handle);
    uint32_t resized = bytes == 0 ? 0 : global_realloc(handle, bytes, BLOCK_FLAGS);
    image = static_cast<TiffImage *>(global_lock(handle));
    if (resized == 0 || image == nullptr) {
        *grown = false;
        return image;
    }
    image->inSize = (uint32_t)inSize;
    image->lineToggle = (uint32_t)lineToggle;
    empty_input(image);
    reset_ref_line(image, width);
    return image;
}

int32_t ORFXAPI ORFXset_page(uint32_t handle, int32_t page) {
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;

    if (page < 0 || (uint32_t)page >= image->dir.pageCount) {
        // A refused change leaves the current page where it was, decoding
        // state and all, so that its next rows still come out right (a host
        // that steps past the last page reads on without a seek).
        set_error_id(IDS_BAD_PAGE);
        unlock_image(handle);
        return RC_BAD_PAGE;
    }

    image->currentPage = (uint32_t)page;
    free_band(image);
    inflate_free(image->inflate);
    image->inflate = nullptr;
    jpeg_unit_free(image->jpeg);
    image->jpeg = nullptr;
    free_turn(image);
    int32_t rc =
        seek_listed_page(image->file, image->io, image->baseOffset, (uint32_t)page, &image->dir.byteOrder,
                         image->pageOffsets, image->dir.pageCount, &image->dir.bigTiff);
    if (rc == RC_OK) rc = read_directory(image->file, image->io, &image->dir, image->baseOffset);
    image->currentRow = 0;

    // Whatever the read left in the directory, the block must serve its
    // width before anything decodes with it.
    bool grown;
    image = fit_block_to_page(handle, image, &grown);
    if (image == nullptr) {
        if (rc != RC_OK) return rc;
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    if (!grown && rc == RC_OK) {
        set_error_id(IDS_NO_MEMORY);
        rc = RC_NO_MEMORY;
    }
    // A page read in full starts decoding at its first strip.
    if (rc == RC_OK) position_at_first_strip(image);

    lzw_free(image->lzw);
    image->lzw = create_page_decoder(image);
    if (image->lzw == nullptr && rc == RC_OK) {
        set_error_id(IDS_NO_MEMORY);
        rc = RC_NO_MEMORY;
    }
    // Deflate pages get their decoder with the page; zlib's state is made
    // once and reset for each unit.
    if (is_deflate(image->dir.compression)) image->inflate = inflate_create();
    if (is_deflate(image->dir.compression) && image->inflate == nullptr && rc == RC_OK) {
        set_error_id(IDS_NO_MEMORY);
        rc = RC_NO_MEMORY;
    }
    // JPEG pages likewise, with the page's own tables.
    if (image->dir.compression == COMPRESS_JPEG) image->jpeg = jpeg_unit_create();
    if (image->dir.compression == COMPRESS_JPEG && image->jpeg == nullptr && rc == RC_OK) {
        set_error_id(IDS_NO_MEMORY);
        rc = RC_NO_MEMORY;
    }
    empty_input(image);

    unlock_image(handle);
    return rc;
}

int32_t ORFXAPI ORFXget_page(uint32_t handle, uint32_t *pageOut) {
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    *pageOut = image->currentPage;
    unlock_image(handle);
    return RC_OK;
}

int32_t ORFXAPI ORFXopen(uint32_t handle, uint32_t /*ignored*/) {
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    if (image->file == 0 && image->io->open(image->hostFileId, 0, &image->file) != 1) {
        image->file = 0;
        unlock_image(handle);
        set_error_id(IDS_CANNOT_OPEN);
        return RC_OPEN_FAILED;
    }
    // Not a whole strip reset: the bit reader and the reference line keep
    // their values, and the host sets the row before it reads on.
    image->io->seek(image->file, strip_start(image, 0), SEEK_FROM_START);
    if (image->lzw != nullptr) lzw_reset(image->lzw);
    inflate_reset(image->inflate, 0);
    jpeg_unit_reset(image->jpeg, 0);
    empty_input(image);
    unlock_image(handle);
    return RC_OK;
}

int32_t ORFXAPI ORFXclose_keep(uint32_t handle) {
    debug_trace(4, "\t%s-->close_keep(%d)", TRACE_SOURCE, handle);
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    close_image_file(image);
    unlock_image(handle);
    return RC_OK;
}

int32_t ORFXAPI ORFXclose_image(uint32_t handle) {
    debug_trace(4, "\t%s-->close_image(%d)", TRACE_SOURCE, handle);
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    close_image_file(image);
    free_dir_arrays(&image->dir);
    free_band(image);
    free_turn(image);
    lzw_free(image->lzw);
    image->lzw = nullptr;
    release_image_scratch(image);
    inflate_free(image->inflate);
    image->inflate = nullptr;
    jpeg_unit_free(image->jpeg);
    image->jpeg = nullptr;
    if (image->pageOffsets != 0) global_free(image->pageOffsets);
    image->pageOffsets = 0;
    // Whatever happens to the block's memory, it is no image any more.
    image->tag = 0;
    global_unlock(handle);
    global_free(handle);
    return RC_OK;
}
