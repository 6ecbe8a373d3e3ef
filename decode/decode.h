// decode.h - strip addressing, the input buffer and row decoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/tiff_image.h"

// Input buffer and strips.
extern const uint8_t bitReverse[256];
uint32_t strip_start(TiffImage *image, uint32_t index);
// The page's StripOffsets array locked once for many strip_start lookups
// (a band of rows): strip_start_in answers as strip_start does, as long as
// the table is open and the page stays the same.
struct StripTable {
    uint32_t handle;          // the locked StripOffsets block
    const uint32_t *offsets;  // its entries; nullptr: every strip starts at stripOffset
    uint32_t entries;         // entries in the block
    uint64_t count;           // strips of the page, all planes
};
void open_strip_table(TiffImage *image, StripTable *table);
void close_strip_table(StripTable *table);
uint32_t strip_start_in(const TiffImage *image, const StripTable *table, uint32_t index);
void refill_input(TiffImage *image);
void reverse_fill_order(TiffImage *image);
// Reverses the bit order of `count` bytes in place: FillOrder 2 strip data
// as the decoders and the DIB rows want it, most significant bit first.
void reverse_bits(uint8_t *bytes, size_t count);
uint16_t read_word16(TiffImage *image);
uint32_t read_word32(TiffImage *image);
// inSize for a page of `width` pixels: 4096, or 2 x width rounded up to a
// multiple of 4 above 2048 pixels.
uint32_t input_capacity(uint32_t width);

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
