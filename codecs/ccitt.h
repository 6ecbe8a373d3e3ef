// ccitt.h - CCITT T.4 one-dimensional (Modified Huffman, Group 3 1-D) and
// T.6 two-dimensional (Group 4, and Group 3 2-D) row decoders, with their code tables.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

// Code indices: 0-63 terminating, 64-90 make-up, 91-103 extended make-up, 104 EOL.
constexpr uint32_t CCITT_EOL_INDEX = 104;

extern const uint8_t whiteLookup[4096];   // next 12 bits -> white code index
extern const uint8_t blackLookup[8192];   // next 13 bits -> black code index
extern const uint8_t whiteCodeBits[105];  // code index -> bits of the white code
extern const uint8_t blackCodeBits[105];  // code index -> bits of the black code
extern const uint8_t leftMask[8];         // n leftmost bits set
extern const uint8_t modeTable[128];      // next 7 bits -> two-dimensional mode
// The same three lookups with the code's length packed beside the value, for
// the fast decoders: one load per code where the tables above take two.
extern const uint16_t whiteCodes[4096];  // next 12 bits -> white code index | bits << 8
extern const uint16_t blackCodes[8192];  // next 13 bits -> black code index | bits << 8
extern const uint8_t modeCodes[128];     // next 7 bits -> mode | bits << 4 (0 bits for 0000000)

// One bilevel row of (width + 7) / 8 bytes. The bits are the samples as
// stored, white runs 0 and black runs 1, read through the photometric
// interpretation as uncompressed rows are; on WhiteIsZero pages they come
// out complemented for the DIB, black runs 0 and white runs 1.
int32_t decode_row_1d(TiffImage *image, uint8_t *row, uint32_t width);
// The CCITT state at the start of a strip: an all-white reference line, and
// no Group 3 row with an EOL seen yet.
void reset_ref_line(TiffImage *image, uint32_t width);
// A Group 4 row, its bits as decode_row_1d gives them.
int32_t decode_row_2d(TiffImage *image, uint8_t *row, uint32_t width);
// A row of a Group 3 two-dimensional page: its EOL, the tag bit, then the
// row coded one- or two-dimensionally; either way it becomes the reference
// line of the next row.
int32_t decode_row_g3_2d(TiffImage *image, uint8_t *row, uint32_t width);
// The plain twins of the three decoders: the same rows, results, reader
// state and lines from the same input, without the packed tables and the
// V0 step.
int32_t decode_row_1d_plain(TiffImage *image, uint8_t *row, uint32_t width);
int32_t decode_row_2d_plain(TiffImage *image, uint8_t *row, uint32_t width);
int32_t decode_row_g3_2d_plain(TiffImage *image, uint8_t *row, uint32_t width);
