// rows.h - row delivery internals: the row placed in the host's buffer and
// the positioning at any row of the page.
#pragma once

#include <cstdint>

#include "plugin/tiff_image.h"

// Bytes of the scratch row that row delivery and row seeking decode into:
// what decode_row may write for the current page, and never less than
// bytesPerRow + 3.
uint32_t scratch_row_bytes(const TiffDirectory *dir);

// Decodes the next row of the locked image and places it in the host's row
// `dest`: straight into it when it holds a whole DIB row of the page's own
// depth, otherwise through `scratch` (scratch_row_bytes long), copying
// rowStride bytes from firstByte on, or widening 2-bit pixels to 4 bits.
int32_t deliver_row(TiffImage *image, uint8_t *dest, uint8_t *scratch, uint32_t firstByte,
                    uint32_t rowStride);

// Whether row delivery can give the rows of a page laid out as `dir` says:
// RC_OK, or RC_UNSUPPORTED with the error id that names the reason stored.
// Row delivery and row seeking refuse such pages before they decode.
int32_t check_row_layout(const TiffDirectory *dir);
// Puts the whole decoding state of the locked image at row `rowIndex`.
int32_t seek_row(TiffImage *image, uint32_t rowIndex);
