// decode.h - row decoding, with strip addressing and the input buffer
// (decode/input.h) beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/input.h"
#include "decode/tiff_image.h"

// Puts the decoding state at the start of a strip, for whoever has moved
// the file position to the first byte of unit `unit` (a strip or a tile,
// counted over every plane): CCITT bit reader and input buffer empty, the
// LZW, Deflate and JPEG decoders (where the record has them) reset, the Group 4
// reference line white and no Group 3 EOL row seen.
void reset_strip_state(TiffImage *image, uint32_t unit);

// Undoes horizontal differencing on one decoded row of `rowBytes` bytes
// whose pixels hold `samples` samples, at most `width` of them: by sample
// at 8 and 16 bits (16-bit samples in the file's byte order), byte by byte
// below 8 bits (one byte a pixel, or three for 24-bit pixels). Strip rows
// and each row of a unit (a tile row, or a plane's row) take it alike.
void undo_row_predictor(const TiffDirectory &dir, uint8_t *row, uint32_t rowBytes, uint32_t samples,
                        uint32_t width);

// Row decoding.
int32_t decode_row(TiffImage *image, uint8_t *row);
void invert_row(TiffImage *image, uint8_t *row);
void swap_rgb(uint8_t *row, uint32_t count, uint32_t bitsPerPixel);
// The complement of a WhiteIsZero row or the colour swap of an RGB row, in
// place, as uncompressed and LZW rows take it.
void fix_row_colours(TiffImage *image, uint8_t *row);
// An uncompressed chunky row in its two steps, as decode_row takes them:
// the host's read straight into `row`, then fix_row_colours. Row delivery
// runs the second step late, once the next row has been read, so that it
// does not wait on the stores of the host's copy.
bool is_raw_chunky(const TiffDirectory *dir);
int32_t read_raw_row(TiffImage *image, uint8_t *row);
int32_t assemble_planar(TiffImage *image, uint8_t *row);
// assemble_planar with the planes read into `planes` (bytesPerRow bytes)
// and the strips found in an open table.
int32_t assemble_planar_into(TiffImage *image, uint8_t *row, uint8_t *planes, const StripTable *table);
// The number of bytes decode_row may write for the current page: at least
// bytesPerRow rounded up to a multiple of 4, and at least the CCITT row of
// (width + 7) / 8 bytes rounded up likewise. Every row buffer handed to
// decode_row holds this many bytes.
uint32_t row_buffer_bytes(const TiffDirectory *dir);
