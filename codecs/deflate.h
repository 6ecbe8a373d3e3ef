// deflate.h - Deflate (compressions 8 and 32946) unit decoder: zlib streams
// inflated row by row from the input buffer, in flat memory whatever the
// unit's size, and where the build has it a whole-block fast path for units
// within DEFLATE_WHOLE_BLOCK_BYTES (resources/limits.h): the unit read in one
// host read and inflated in one call. Only deflate.cpp includes the
// libraries' headers.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

// The decoder of one image: a block locked from inflate_create until
// inflate_free (zlib's state points back into it), zlib's own allocations in
// blocks of their own, and the whole-block buffers.
struct InflateDecoder;

// nullptr when the memory cannot be had.
InflateDecoder *inflate_create();
void inflate_free(InflateDecoder *decoder);  // accepts nullptr
// A new unit starts: the file is at the first byte of unit `unit` (its
// index among every unit of the page, plane after plane) and the input
// buffer is empty. Accepts nullptr.
void inflate_reset(InflateDecoder *decoder, uint32_t unit);
// The next `bytes` decoded bytes of the unit into `out`. RC_OK; RC_DECODE_
// ERROR for a damaged stream or one that ends before the unit's rows;
// IDS_UNEXPECTED_EOF with RC_READ_ERROR for a stream that the end of the
// file cuts short; IDS_NO_MEMORY with RC_NO_MEMORY when zlib cannot get its
// memory. After a failure every later row of the unit fails the same way.
// Bytes of the stream beyond the unit's rows are never decoded.
int32_t inflate_row(TiffImage *image, InflateDecoder *decoder, uint8_t *out, uint32_t bytes);

// Whether the whole-block fast path is built in (libdeflate).
bool inflate_has_whole_block();
// Turns the fast path on or off for every decoder of the process (on by
// default where it is built): the tests hold it to the streaming path.
void inflate_use_whole_block(bool enabled);
