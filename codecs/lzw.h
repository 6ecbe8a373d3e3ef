// lzw.h - TIFF LZW (compression 5) decoder: 9- to 12-bit codes, most
// significant bit first, early width change, strings carried across rows.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

constexpr uint32_t LZW_TABLE_SIZE = 4096;

// How a strip's codes are written: as usual, or old-style (codecs/lzw_compat.h).
constexpr uint32_t LZW_STYLE_UNKNOWN = 0;
constexpr uint32_t LZW_STYLE_NEW = 1;
constexpr uint32_t LZW_STYLE_OLD = 2;

// One global memory block, locked from lzw_create until lzw_free.
struct LzwDecoder {
    uint32_t rowBytes;      // bytes per decoded row
    uint32_t clearCode;     // 256
    uint32_t endCode;       // 257
    uint32_t codeBits;      // unread bits, next in bit 31
    int32_t codeBitCount;   // valid bits in codeBits
    uint32_t initialWidth;  // 9
    uint32_t codeWidth;     // 9 to 12
    uint32_t tableFull;     // 1 when no more entries are taken
    uint32_t pending;       // bytes of the last string still to deliver (end of stack)
    uint32_t code;          // the code read last
    uint32_t nextCode;      // the entry the next new string takes
    uint32_t codeLimit;     // 2^codeWidth
    uint32_t oldCode;       // the code decoded before code
    uint32_t heldOver;      // 1 when code was read but not decoded yet
    uint32_t style;         // the strip's coding: LZW_STYLE_UNKNOWN until its first row
    uint8_t stack[LZW_TABLE_SIZE];
    uint8_t suffix[LZW_TABLE_SIZE];
    uint32_t prefix[LZW_TABLE_SIZE];
};

// nullptr when the block cannot be allocated. The string history that
// speeds up decoding (up to about 210 KB behind the record, see lzw.cpp) is left
// out when `withHistory` is false: pages of other compressions still get a
// decoder, which is reset but never decodes, at a fraction of the cost of
// opening the image.
LzwDecoder *lzw_create(uint32_t rowBytes, bool withHistory = true);
void lzw_free(LzwDecoder *decoder);  // accepts nullptr
void lzw_reset(LzwDecoder *decoder);
uint32_t lzw_emit(LzwDecoder *decoder, uint8_t *out, uint32_t room, bool repeat);
// The next row: RC_OK, RC_DECODE_ERROR for damaged data, or RC_READ_ERROR
// with IDS_UNEXPECTED_EOF when an end code would cut the row short whose
// bits the file did not all deliver.
int32_t lzw_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder);
