// limits.h - the plug-in's fixed limits in one place, with the checks that
// tie them together. Every layer may include it; it includes nothing of the
// plug-in.
#pragma once

#include <cstdint>

// The longest row a page may have, in bytes: the directory refuses a page
// whose samples make a longer row (tiffdir/directory.cpp). Every row buffer,
// scratch row and line array is sized from a row within this limit.
constexpr uint64_t MAX_BYTES_PER_ROW = 0x1000000;  // 16 MiB

// The most entries of a directory value array (StripOffsets, ColorMap):
// tiffdir/directory.cpp refuses longer ones.
constexpr uint32_t MAX_ARRAY_ENTRIES = 0x1FFFFFFF;

// The widest row the CCITT decoders accept, in pixels (codecs/ccitt_2d.cpp).
constexpr uint32_t CCITT_MAX_WIDTH = 1u << 28;

// CCITT make-up sums saturate here, and a run that reaches it ends without
// its terminating code (codecs/ccitt_bits.h, codecs/ccitt_1d.cpp).
constexpr uint32_t CCITT_RUN_LIMIT = 1u << 28;

// Positions on a CCITT line stay within plus and minus this, whatever the
// data (codecs/ccitt_2d.cpp).
constexpr int64_t CCITT_POSITION_LIMIT = (int64_t)1 << 30;

// Codes a CCITT row may read before it is taken for damaged data
// (codecs/ccitt_1d.cpp, codecs/ccitt_2d.cpp): a correctly coded row needs
// at most about two codes per pixel (a terminating code for each run,
// make-up codes for long runs, a mode code per step); the budget allows
// twice that and some.
constexpr uint64_t ccitt_code_budget(uint32_t width) {
    return 4 * (uint64_t)width + 64;
}
// The budget as the decoders count it, saturated for widths beyond
// CCITT_MAX_WIDTH (whose rows fail in any case).
constexpr uint32_t ccitt_row_budget(uint32_t width) {
    return ccitt_code_budget(width) > UINT32_MAX ? UINT32_MAX : (uint32_t)ccitt_code_budget(width);
}

// Clear codes in a row that one LZW row takes before it is taken for damaged
// data (codecs/lzw.cpp): input made of nothing else fails there.
constexpr uint32_t LZW_CLEAR_RUN = 4096;

// The LZW decoder decodes a row into its string history in pieces of at most
// this many bytes, so that rows of any length keep the history's fast path
// (codecs/lzw.cpp); its entries' offsets must reach across one piece.
constexpr uint32_t LZW_HISTORY_SEGMENT = 64 * 1024;

// A value array's block of 32-bit entries stays below 2 GiB, and the byte
// count of its read fits the host's signed 32-bit result.
static_assert((uint64_t)MAX_ARRAY_ENTRIES * 4 <= INT32_MAX, "value arrays outgrow a host read");
// Every bilevel row the directory admits (8 pixels a byte) is one the CCITT
// decoders accept.
static_assert(8 * MAX_BYTES_PER_ROW <= CCITT_MAX_WIDTH, "CCITT decoders refuse rows the directory admits");
// A run that reaches the limit is longer than any row, so stopping it there
// cannot cut a correct run short.
static_assert(CCITT_RUN_LIMIT >= CCITT_MAX_WIDTH, "a correct run can reach the CCITT run limit");
// A position on the widest row plus the longest run stays inside the
// position bounds, and the bounds fit a signed 32-bit position.
static_assert((int64_t)CCITT_MAX_WIDTH + CCITT_RUN_LIMIT <= CCITT_POSITION_LIMIT,
              "CCITT positions can leave their bounds");
static_assert(CCITT_POSITION_LIMIT <= INT32_MAX, "CCITT positions do not fit 32 bits");
// The row budget of the widest CCITT row fits 32 bits: no row the decoders
// accept has its budget cut by the saturation.
static_assert(ccitt_code_budget(CCITT_MAX_WIDTH) <= UINT32_MAX, "CCITT row budgets overflow");
// Rows longer than one history piece exist among the rows the directory
// admits: the decoder's carry from piece to piece is reachable.
static_assert(LZW_HISTORY_SEGMENT < MAX_BYTES_PER_ROW, "no page is decoded in more than one history piece");

// The most bytes of the band through which the rows of a tiled or planar
// page pass: one row of tiles, or one strip of every plane (decode/band.cpp).
// A page whose band needs more is refused with the memory message.
constexpr uint64_t MAX_BAND_BYTES = 64 * 1024 * 1024;

// The most bytes of the buffer through which a page of Orientation 5 to 8
// is turned (its columns become the picture's rows): the whole page,
// decoded (decode/orient.cpp). A page that needs more is refused with the
// memory message.
constexpr uint64_t MAX_TRANSPOSE_BYTES = 256 * 1024 * 1024;

// The most compressed bytes, and the most decoded bytes, of a Deflate strip
// or tile that is read whole in one host read and decoded in one call
// (codecs/deflate.cpp); larger units stream through the input buffer.
constexpr uint32_t DEFLATE_WHOLE_BLOCK_BYTES = 4 * 1024 * 1024;

// The largest JPEGTables stream a JPEG page may give (codecs/jpeg.h): its
// tables take a few hundred bytes; the decoder holds this much at most.
constexpr uint32_t MAX_JPEG_TABLES_BYTES = 64 * 1024;

// The most memory libjpeg may take for the whole-frame buffers of a JPEG
// unit (a progressive or multi-scan stream keeps every coefficient of the
// frame); a unit that needs more fails with the memory message. A
// sequential stream needs only a few rows of blocks, sized by its width.
constexpr uint64_t MAX_JPEG_MEMORY = 160 * 1024 * 1024;

// A band holds at least one row of any width the directory admits, with
// its slack; its size and any offset in it fit a signed 32-bit count.
static_assert(MAX_BAND_BYTES >= MAX_BYTES_PER_ROW + 64, "a band cannot hold one row of the widest page");
static_assert(MAX_BAND_BYTES <= INT32_MAX, "band offsets overflow");
// A turned page of the widest row fits, and offsets in it fit 32 bits.
static_assert(MAX_TRANSPOSE_BYTES >= MAX_BYTES_PER_ROW, "no page of the widest row can be turned");
static_assert(MAX_TRANSPOSE_BYTES <= INT32_MAX, "turn offsets overflow");
// Both halves of a whole Deflate unit fit one block, and the compressed
// half one host read of a signed 32-bit count.
static_assert(2 * (uint64_t)DEFLATE_WHOLE_BLOCK_BYTES <= INT32_MAX,
              "whole Deflate units outgrow a host read");
// A progressive tile's coefficients (two bytes a sample, as many as the
// tile's decoded bytes) fit the JPEG memory for every band the band limit
// admits, with room for the decoder's own buffers.
static_assert(MAX_JPEG_MEMORY >= 2 * MAX_BAND_BYTES, "progressive tiles the band admits cannot decode");
static_assert(MAX_JPEG_MEMORY <= INT32_MAX, "libjpeg's memory limit is a long");
static_assert(MAX_JPEG_TABLES_BYTES <= INT32_MAX, "JPEGTables outgrow a host read");
