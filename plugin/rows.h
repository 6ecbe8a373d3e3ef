// rows.h - row delivery internals: the scratch row's size, the layouts that
// row delivery refuses and the positioning at any row of the page.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

// Bytes of the scratch row that row delivery and row seeking decode into:
// what decode_row may write for the current page, and never less than
// bytesPerRow + 3.
uint32_t scratch_row_bytes(const TiffDirectory *dir);

// Whether row delivery can give the rows of a page laid out as `dir` says:
// RC_OK, or RC_UNSUPPORTED with the error id that names the reason stored;
// RC_NO_MEMORY with IDS_NO_MEMORY for a band or a turned page above its
// limit; RC_READ_ERROR with IDS_BAD_HEADER for a banded or oriented page
// whose directory was read only in part. Row delivery and row seeking
// refuse such pages before they decode.
int32_t check_row_layout(const TiffDirectory *dir);
// Frees the image's scratch row, if a band or a row seek has made one.
void release_image_scratch(TiffImage *image);
// Puts the whole decoding state of the locked image at row `rowIndex`.
int32_t seek_row(TiffImage *image, uint32_t rowIndex);
