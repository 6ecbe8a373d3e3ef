// input.h - strip addressing and the input buffer: where each strip of the
// page starts, the buffer that feeds the compressed decoders from the host's
// file (refills, fill-order reversal, the word readers) and the record of a
// load that the file cut short. The decoders in codecs/ take their bytes
// from here and include nothing else of decode/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/tiff_image.h"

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
// Empties the input buffer, as whoever moves the file position for
// decoding does: the next read loads from the new position.
inline void empty_input(TiffImage *image) {
    image->inPos = image->inSize;
    image->inShort = 0;
}
// Whether decoding has consumed input that the file did not deliver: bytes
// past the end of a load that came up short. `heldBits` are bits already
// taken from the buffer that no row has consumed yet (a bit reader's look-
// ahead), so that a last load running past the strip into the end of the
// file stays silent. One test on the row path while every load is full.
inline bool input_past_end(const TiffImage *image, uint32_t heldBits) {
    if (image->inShort == 0) return false;
    const int64_t pos = image->inPos < image->inSize ? image->inPos : image->inSize;
    return pos - static_cast<int64_t>(heldBits / 8) > static_cast<int64_t>(image->inSize) - image->inShort;
}
// Records how much of a load of `wanted` bytes at `at`, the end of the
// buffer, the host's read delivered (`got`, negative for a failed read),
// `keptBefore` unread bytes having been moved to the front before it; fills
// the rest with 1 bits, which no decoder takes for the end of its data: a
// row that runs into them consumes them and so shows as run past the end.
void note_load(TiffImage *image, uint8_t *at, uint32_t wanted, int32_t got, uint32_t keptBefore);
// Stores IDS_UNEXPECTED_EOF and answers RC_READ_ERROR.
int32_t unexpected_end(void);
uint16_t read_word16(TiffImage *image);
uint32_t read_word32(TiffImage *image);
// inSize for a page of `width` pixels: 4096, or 2 x width rounded up to a
// multiple of 4 above 2048 pixels.
uint32_t input_capacity(uint32_t width);
