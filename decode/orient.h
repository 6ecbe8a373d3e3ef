// orient.h - the Orientation tag applied to the page's rows: rows mirrored
// (Orientation 2 and 3), and pages whose rows are the picture's columns
// (5 to 8) turned through a buffer that holds the whole page, decoded.
// Orientation 3 and 4 take their rows from the band (decode/band.h) from
// the last to the first.
#pragma once

#include <cstdint>

#include "decode/band.h"
#include "decode/input.h"
#include "decode/tiff_image.h"

// Reverses the order of the first `pixels` pixels of `bitsPerPixel` bits
// (1, 2, 4 or a multiple of 8) in place.
void mirror_row(uint8_t *row, uint32_t pixels, uint32_t bitsPerPixel);

// The stored row that holds picture row `y` of a page that is not
// transposed: Orientation 3 and 4 store the picture from its last row up.
inline uint32_t stored_row(const TiffDirectory &dir, uint32_t y) {
    const bool bottomUp = dir.orientation == 3 || dir.orientation == 4;
    return bottomUp && y < dir.length ? dir.length - 1 - y : y;
}
inline bool mirrors_rows(const TiffDirectory &dir) {
    return dir.orientation == 2 || dir.orientation == 3;
}

// The buffer of a transposed page: the stored rows, each
// row_buffer_bytes(dir) bytes. RC_OK, or IDS_NO_MEMORY with RC_NO_MEMORY
// when the page needs more than MAX_TRANSPOSE_BYTES (resources/limits.h).
int32_t plan_turn(const TiffDirectory *dir, uint32_t *stride, uint32_t *bytes);

struct TurnView {
    uint32_t handle = 0;
    uint8_t *bytes = nullptr;
    uint32_t stride = 0;
};
// Locks (allocating on first use) the image's turn buffer.
int32_t open_turn(TiffImage *image, TurnView *view);
void close_turn(TurnView *view);
// Frees the image's turn buffer: at a page change and when the image is
// released.
void free_turn(TiffImage *image);

// Picture row `y` of a transposed page into `row`, in the page's own pixel
// format (picture_width(dir) pixels). The first call on the page decodes
// every stored row into the buffer, through the band (`band`, open) on
// banded pages, strip by strip from the page's first strip on the others.
int32_t turn_row(TiffImage *image, TurnView *view, BandView *band, const StripTable *table, uint32_t y,
                 uint8_t *row);
