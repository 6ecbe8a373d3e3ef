// deflate.cpp - Deflate units: zlib's streaming inflate over the input
// buffer, and libdeflate's one-call decode of a whole unit where the build
// has it. The two give the same rows and the same results: the fast path
// takes a unit only when libdeflate decodes it whole and exactly to the
// unit's size; anything else (a damaged, cut or overlong stream, a byte
// count the file does not hold) is left to the streaming path, which finds
// the row that fails and how.
#include "codecs/deflate.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

#if TIF_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "decode/input.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"

struct InflateDecoder {
    z_stream stream;
    uint32_t unit;      // the unit being decoded
    uint32_t fresh;     // 1 until the unit's first row
    int32_t failure;    // RC_OK, or the result of the row that failed
    uint32_t failedId;  // the error id that failure stored
    // The whole-block path: the unit's compressed bytes and behind them its
    // decoded bytes, in one block kept locked while the decoder lives.
    uint32_t wholeHandle;
    uint8_t *whole;
    uint32_t wholeCapacity;
    uint32_t wholeIn;    // compressed bytes at the block's start
    uint32_t wholeOut;   // decoded bytes behind them; 0: the unit streams
    uint32_t wholePos;   // decoded bytes already delivered
    void *decompressor;  // libdeflate's, or nullptr
};

namespace {

std::atomic<bool> wholeBlockEnabled{true};

// zlib's memory: each allocation one block, locked while zlib holds it.
voidpf alloc_block(voidpf, uInt items, uInt size) {
    const uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes == 0 || bytes > 0xFFFFFFFFu) return Z_NULL;
    const uint32_t handle = global_alloc(BLOCK_FLAGS & ~GMEM_ZEROINIT_FLAG, static_cast<uint32_t>(bytes));
    if (handle == 0) return Z_NULL;
    void *address = global_lock(handle);
    if (address == nullptr) global_free(handle);
    return address;
}

void free_block(voidpf, voidpf address) {
    const uint32_t handle = global_handle(address);
    if (handle != 0 && !global_unlock(handle)) global_free(handle);
}

int32_t fail(InflateDecoder *d, int32_t code, uint32_t id) {
    d->failure = code;
    d->failedId = id;
    if (id != 0) set_error_id(id);
    return code;
}

// The rows of one unit from the stream, through the input buffer.
int32_t stream_row(TiffImage *image, InflateDecoder *d, uint8_t *out, uint32_t bytes) {
    z_stream &zs = d->stream;
    uint8_t *const buf = image_in_buf(image);
    zs.next_out = out;
    zs.avail_out = bytes;
    while (zs.avail_out > 0) {
        if (image->inPos >= image->inSize) refill_input(image);
        const uint32_t pos = image->inPos < image->inSize ? image->inPos : image->inSize;
        zs.next_in = buf + pos;
        zs.avail_in = image->inSize - pos;
        const int z = inflate(&zs, Z_NO_FLUSH);
        image->inPos = image->inSize - zs.avail_in;
        // Bits zlib took from the buffer but has not decoded yet.
        const uint32_t held = static_cast<uint32_t>(zs.data_type & 63);
        if (z == Z_MEM_ERROR) return fail(d, RC_NO_MEMORY, IDS_NO_MEMORY);
        // Whatever zlib made of them, bytes past the end of the file are
        // no data: the stream was cut short.
        if (input_past_end(image, held)) return fail(d, RC_READ_ERROR, IDS_UNEXPECTED_EOF);
        if (z == Z_STREAM_END) {
            // The stream ends before the unit's rows do.
            if (zs.avail_out > 0) return fail(d, RC_DECODE_ERROR, 0);
            break;
        }
        if (z == Z_OK) continue;
        if (z == Z_BUF_ERROR && zs.avail_in == 0) continue;
        // Z_BUF_ERROR with input left, Z_DATA_ERROR, Z_NEED_DICT: damaged.
        // zlib looks ahead past a full row; damage it meets there belongs
        // to the next row, which meets it again (zlib stays failed).
        if (zs.avail_out == 0) break;
        return fail(d, RC_DECODE_ERROR, 0);
    }
    return RC_OK;
}

#if TIF_HAVE_LIBDEFLATE
// The compressed bytes the directory gives for the unit; 0 when it gives
// none, which leaves the unit to the streaming path.
uint32_t unit_byte_count(const TiffDirectory &dir, uint32_t unit) {
    if (dir.byteCountCount == 1) return unit == 0 ? dir.stripByteCount : 0;
    if (dir.stripByteCounts == 0) return 0;
    const uint32_t entries = global_size(dir.stripByteCounts) / 4;
    if (unit >= entries) return 0;
    const uint32_t *counts = static_cast<const uint32_t *>(global_lock(dir.stripByteCounts));
    if (counts == nullptr) return 0;
    const uint32_t count = counts[unit];
    global_unlock(dir.stripByteCounts);
    return count;
}

// Room in the whole-block buffer for `bytes`, or false.
bool fit_whole(InflateDecoder *d, uint32_t bytes) {
    if (d->wholeCapacity >= bytes) return true;
    if (d->wholeHandle != 0) {
        global_unlock(d->wholeHandle);
        global_free(d->wholeHandle);
    }
    d->whole = nullptr;
    d->wholeCapacity = 0;
    d->wholeHandle = global_alloc(BLOCK_FLAGS & ~GMEM_ZEROINIT_FLAG, bytes);
    if (d->wholeHandle == 0) return false;
    d->whole = static_cast<uint8_t *>(global_lock(d->wholeHandle));
    if (d->whole == nullptr) {
        global_free(d->wholeHandle);
        d->wholeHandle = 0;
        return false;
    }
    d->wholeCapacity = bytes;
    return true;
}

// Reads and decodes the unit whole when its sizes are within the limit and
// libdeflate decodes it to exactly its size; otherwise puts the file back
// at the unit's first byte for the streaming path.
void try_whole_block(TiffImage *image, InflateDecoder *d) {
    d->wholeOut = 0;
    if (d->decompressor == nullptr || !wholeBlockEnabled.load(std::memory_order_relaxed)) return;
    const TiffDirectory &dir = image->dir;
    const uint64_t decoded = unit_decoded_bytes(dir, d->unit);
    const uint32_t count = unit_byte_count(dir, d->unit);
    if (count == 0 || count > DEFLATE_WHOLE_BLOCK_BYTES || decoded == 0 ||
        decoded > DEFLATE_WHOLE_BLOCK_BYTES)
        return;
    if (!fit_whole(d, count + static_cast<uint32_t>(decoded))) return;
    const uint32_t start = image->io->seek(image->file, 0, SEEK_FROM_CURRENT);
    // A count beyond what the file holds comes back short: the stream is
    // then cut, or the count wrong, and the streaming path tells which.
    const int32_t got = image->io->read(image->file, d->whole, count);
    bool done = false;
    if (got == static_cast<int32_t>(count)) {
        if (dir.fillOrder == 2) reverse_bits(d->whole, count);
        size_t used = 0, made = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress_ex(static_cast<libdeflate_decompressor *>(d->decompressor), d->whole,
                                          count, d->whole + count, decoded, &used, &made);
        done = r == LIBDEFLATE_SUCCESS && made == decoded;
    }
    if (!done) {
        image->io->seek(image->file, start, SEEK_FROM_START);
        return;
    }
    d->wholeIn = count;
    d->wholeOut = static_cast<uint32_t>(decoded);
    d->wholePos = 0;
}
#endif

}  // namespace

InflateDecoder *inflate_create() {
    const uint32_t handle = global_alloc(BLOCK_FLAGS, sizeof(InflateDecoder));
    if (handle == 0) return nullptr;
    InflateDecoder *d = static_cast<InflateDecoder *>(global_lock(handle));
    if (d == nullptr) {
        global_free(handle);
        return nullptr;
    }
    d->stream.zalloc = alloc_block;
    d->stream.zfree = free_block;
    d->stream.opaque = Z_NULL;
    d->stream.next_in = Z_NULL;
    d->stream.avail_in = 0;
    if (inflateInit(&d->stream) != Z_OK) {
        global_unlock(handle);
        global_free(handle);
        return nullptr;
    }
    // zlib allocates its window at the end of a call that wrote output
    // and left the stream unfinished. One stored byte of a stream that goes
    // on makes it allocate now, so that no row can fail for memory after
    // zlib has written into it; a reset keeps the window.
    static const uint8_t oneByte[] = {0x78, 0x01, 0x00, 0x01, 0x00, 0xFE, 0xFF, 0x00};
    uint8_t out[1];
    d->stream.next_in = const_cast<uint8_t *>(oneByte);
    d->stream.avail_in = sizeof oneByte;
    d->stream.next_out = out;
    d->stream.avail_out = sizeof out;
    if (inflate(&d->stream, Z_NO_FLUSH) != Z_OK || d->stream.avail_out != 0) {
        inflateEnd(&d->stream);
        global_unlock(handle);
        global_free(handle);
        return nullptr;
    }
    inflate_reset(d, 0);
#if TIF_HAVE_LIBDEFLATE
    // libdeflate's decompressor comes from the C heap; without it every
    // unit streams.
    d->decompressor = libdeflate_alloc_decompressor();
#endif
    return d;
}

void inflate_free(InflateDecoder *d) {
    if (d == nullptr) return;
    inflateEnd(&d->stream);
#if TIF_HAVE_LIBDEFLATE
    if (d->decompressor != nullptr)
        libdeflate_free_decompressor(static_cast<libdeflate_decompressor *>(d->decompressor));
#endif
    if (d->wholeHandle != 0) {
        global_unlock(d->wholeHandle);
        global_free(d->wholeHandle);
    }
    const uint32_t handle = global_handle(d);
    if (handle == 0) return;
    global_unlock(handle);
    global_free(handle);
}

void inflate_reset(InflateDecoder *d, uint32_t unit) {
    if (d == nullptr) return;
    d->unit = unit;
    d->fresh = 1;
    d->failure = RC_OK;
    d->failedId = 0;
    d->wholeOut = 0;
    d->wholePos = 0;
}

int32_t inflate_row(TiffImage *image, InflateDecoder *d, uint8_t *out, uint32_t bytes) {
    if (d->fresh) {
        d->fresh = 0;
        if (inflateReset(&d->stream) != Z_OK) return fail(d, RC_DECODE_ERROR, 0);
#if TIF_HAVE_LIBDEFLATE
        try_whole_block(image, d);
#endif
    }
    if (d->failure != RC_OK) {
        if (d->failedId != 0) set_error_id(d->failedId);
        return d->failure;
    }
    if (d->wholeOut != 0) {
        // The stream ended at the unit's last byte: a row beyond it fails
        // as the streaming path fails it.
        if (d->wholeOut - d->wholePos < bytes) return fail(d, RC_DECODE_ERROR, 0);
        std::memcpy(out, d->whole + d->wholeIn + d->wholePos, bytes);
        d->wholePos += bytes;
        return RC_OK;
    }
    return stream_row(image, d, out, bytes);
}

bool inflate_has_whole_block() {
#if TIF_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

void inflate_use_whole_block(bool enabled) {
    wholeBlockEnabled.store(enabled, std::memory_order_relaxed);
}
