// orient.cpp - rows mirrored, and transposed pages turned through a buffer
// of the whole page.
#include "decode/orient.h"

#include <cstring>

#include "decode/decode.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"

namespace {

// Pixel `i` of a row of `bits`-bit pixels (1, 2 or 4), most significant
// first.
inline uint32_t small_pixel(const uint8_t *row, uint64_t i, uint32_t bits) {
    // The bit index is computed in 64 bits so that it can't wrap on a wide row. With 2-bit pixels,
    // i = 5 gives bit 10: byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
    const uint64_t bit = i * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}
inline void set_small_pixel(uint8_t *row, uint64_t i, uint32_t bits, uint32_t value) {
    const uint64_t bit = i * bits;
    const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
    const uint32_t mask = ((1u << bits) - 1) << shift;
    // Neighbouring pixels in the byte keep their bits. `value` isn't masked, so it must already
    // fit in `bits` bits or it would spill into them.
    row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~mask) | (value << shift));
}

// Decodes every stored row of a page that is not banded into the buffer,
// strip by strip from the first strip, as row delivery reads them.
int32_t fill_from_strips(TiffImage *image, const TurnView *view) {
    const TiffDirectory &dir = image->dir;
    // A rowsPerStrip of 0 counts as one strip for the whole page, which also keeps the modulo
    // below from dividing by zero.
    const uint32_t rowsPerStrip = dir.rowsPerStrip != 0 ? dir.rowsPerStrip : 0xFFFFFFFFu;
    image->io->seek(image->file, strip_start(image, 0), SEEK_FROM_START);
    // The reset empties the input buffer, so the first row loads from the position just sought and
    // not from bytes left by earlier decoding.
    reset_strip_state(image, 0);
    // The uncompressed planes find their strip from the current row.
    const uint32_t saved = image->currentRow;
    int32_t code = RC_OK;
    for (uint32_t r = 0; r < dir.length && code == RC_OK; ++r) {
        image->currentRow = r;
        code = decode_row(image, view->bytes + static_cast<size_t>(r) * view->stride);
        // Moves on once a strip's last row is decoded: with 16 rows per strip, r = 15 seeks to
        // strip 1 before row 16 is read.
        if ((r + 1) % rowsPerStrip == 0 && dir.stripCount > 1) {
            image->io->seek(image->file, strip_start(image, (r + 1) / rowsPerStrip), SEEK_FROM_START);
            reset_strip_state(image, (r + 1) / rowsPerStrip);
        }
    }
    // Restored on failure too, so row delivery carries on from its own row.
    image->currentRow = saved;
    return code;
}

}  // namespace

void mirror_row(uint8_t *row, uint32_t pixels, uint32_t bitsPerPixel) {
    // Also keeps pixels - 1 from wrapping when the row is empty.
    if (pixels < 2) return;
    if (bitsPerPixel % 8 == 0) {
        const size_t bytes = bitsPerPixel / 8;
        uint8_t t[8];
        for (size_t a = 0, b = pixels - 1; a < b; ++a, --b) {
            uint8_t *p = row + a * bytes, *q = row + b * bytes;
            // Pixels wider than the 8-byte temporary are swapped in pieces: a 12-byte pixel goes
            // as 8 bytes, then 4.
            for (size_t k = 0; k < bytes; k += sizeof t) {
                const size_t n = bytes - k < sizeof t ? bytes - k : sizeof t;
                std::memcpy(t, p + k, n);
                std::memcpy(p + k, q + k, n);
                std::memcpy(q + k, t, n);
            }
        }
        return;
    }
    // Both pixels may lie in the same byte; this works because the left one is saved first and
    // each store rereads the byte.
    for (uint64_t a = 0, b = pixels - 1; a < b; ++a, --b) {
        const uint32_t left = small_pixel(row, a, bitsPerPixel);
        set_small_pixel(row, a, bitsPerPixel, small_pixel(row, b, bitsPerPixel));
        set_small_pixel(row, b, bitsPerPixel, left);
    }
}

int32_t plan_turn(const TiffDirectory *dir, uint32_t *stride, uint32_t *bytes) {
    const uint64_t rowBytes = row_buffer_bytes(dir);
    const uint64_t total = rowBytes * dir->length;
    // The limit is tested on the 64-bit product, before stride and size are narrowed to 32 bits.
    if (total > MAX_TRANSPOSE_BYTES) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    *stride = static_cast<uint32_t>(rowBytes);
    *bytes = static_cast<uint32_t>(total != 0 ? total : 1);
    return RC_OK;
}

int32_t open_turn(TiffImage *image, TurnView *view) {
    uint32_t bytes = 0;
    const int32_t code = plan_turn(&image->dir, &view->stride, &bytes);
    if (code != RC_OK) return code;
    bool fresh;
    view->bytes = lock_kept_block(&image->turn, bytes, &fresh);
    // A fresh block holds none of the page's rows, so turn_row has to decode them again.
    if (fresh) image->turnReady = 0;
    if (view->bytes == nullptr) {
        free_turn(image);
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    // The view keeps its own copy of the handle, which lets close_turn unlock without the image.
    view->handle = image->turn;
    return RC_OK;
}

void close_turn(TurnView *view) {
    if (view->bytes != nullptr) global_unlock(view->handle);
    view->bytes = nullptr;
    view->handle = 0;
}

void free_turn(TiffImage *image) {
    if (image->turn != 0) global_free(image->turn);
    image->turn = 0;
    // Cleared together with the handle, so that a later buffer isn't taken for one already filled.
    image->turnReady = 0;
}

int32_t turn_row(TiffImage *image, TurnView *view, BandView *band, const StripTable *table, uint32_t y,
                 uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    if (!image->turnReady) {
        int32_t code = RC_OK;
        if (band->bytes != nullptr) {
            for (uint32_t r = 0; r < dir.length && code == RC_OK; ++r)
                code = band_row(image, band, table, r, view->bytes + static_cast<size_t>(r) * view->stride);
        } else {
            code = fill_from_strips(image, view);
        }
        if (code != RC_OK) return code;
        // Set only after every row has decoded; after an error the next call starts over from
        // stored row 0.
        image->turnReady = 1;
    }
    const uint32_t bpp = bits_per_pixel(dir);
    const uint32_t pixels = dir.length;  // the picture's width
    // Rows past the picture's height come out as zeros; further down, dir.width - 1 - y would wrap
    // for them.
    if (y >= dir.width) {
        std::memset(row, 0, (static_cast<size_t>(pixels) * bpp + 7) / 8);
        return RC_OK;
    }
    // Picture row y is stored column c; picture pixel x is stored row x
    // (Orientation 5 and 8, the picture's left edge stored first) or
    // length - 1 - x (6 and 7).
    const uint32_t o = dir.orientation;
    // For a stored page 4 wide and 3 long, picture row 0 under Orientation 6 is column 0 read from
    // stored row 2 up to row 0; under Orientation 8 it is column 3 read from row 0 down.
    const uint32_t c = o == 5 || o == 6 ? y : dir.width - 1 - y;
    const bool fromLeft = o == 5 || o == 8;
    const uint8_t *base = view->bytes;
    const size_t stride = view->stride;
    if (bpp % 8 == 0) {
        const size_t bytes = bpp / 8;
        const uint8_t *column = base + static_cast<size_t>(c) * bytes;
        for (uint32_t x = 0; x < pixels; ++x) {
            const uint32_t r = fromLeft ? x : pixels - 1 - x;
            std::memcpy(row + static_cast<size_t>(x) * bytes, column + r * stride, bytes);
        }
        return RC_OK;
    }
    // set_small_pixel changes only its own bits, so clearing first leaves the unused bits of the
    // last byte zero.
    std::memset(row, 0, (static_cast<size_t>(pixels) * bpp + 7) / 8);
    for (uint32_t x = 0; x < pixels; ++x) {
        const uint32_t r = fromLeft ? x : pixels - 1 - x;
        set_small_pixel(row, x, bpp, small_pixel(base + r * stride, c, bpp));
    }
    return RC_OK;
}
