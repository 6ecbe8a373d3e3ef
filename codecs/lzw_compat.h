// lzw_compat.h - old-style LZW strips: codes least significant bit first,
// the code width growing only once the table needs the wider codes.
#pragma once

#include <cstdint>

#include "codecs/lzw.h"
#include "decode/tiff_image.h"

// Whether the strip about to be decoded, from the input buffer's next byte
// on, is old-style: its first code, the clear code 256, written least
// significant bit first, makes a first byte 0x00 and a second byte with
// bit 0 set. A stream of the usual kind starts with 256 written most
// significant bit first, a first byte 0x80. Loads the buffer when it is
// empty; consumes nothing.
bool lzw_old_style_strip(TiffImage *image);

// One row of an old-style strip into `row` (decoder->rowBytes bytes), with
// the decoder's table, string stack and bit reader; strings carry over to
// the next row as they do in lzw_decode_row. Returns RC_OK, RC_DECODE_ERROR
// for a code beyond the table or a table that does not lead back to a
// literal, or (IDS_UNEXPECTED_EOF stored) RC_READ_ERROR for an end code
// that the end of the file made.
int32_t lzw_compat_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder);
