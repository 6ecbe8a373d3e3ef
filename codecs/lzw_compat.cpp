// lzw_compat.cpp - old-style LZW, as early TIFF writers coded it: 9- to
// 12-bit codes taken least significant bit first, clear code 256, end code
// 257, and a code width that grows when the next entry reaches 512, 1024
// or 2048 (not one code before, as in the usual coding). A table of 4096
// entries; entry 4095 is the last one made.
//
// A plain decoder: each string is built from its prefix links by
// lzw_emit, into the decoder's stack and from there into the row. Every
// code is checked against the table before it is used, and the walk of the
// links only goes down, so no stream can take it outside the table or the
// stack. Bits come from the input buffer 16 at a time; what the row does
// not use stays in codeBits (next bit in bit 0) for the next row.
#include "codecs/lzw_compat.h"

#include <cstring>

#include "decode/input.h"
#include "resources/limits.h"

namespace {

constexpr uint32_t OLD_MAX_WIDTH = 12;

// The next `width` bits of the stream, least significant bit first.
inline uint32_t next_code(TiffImage *image, uint32_t &bits, int32_t &count, uint32_t width) {
    if (count < (int32_t)width) {
        uint32_t pair;
        const uint32_t pos = image->inPos;
        if (pos < image->inSize && image->inSize - pos >= 2) {
            const uint8_t *p = image_in_buf(image) + pos;
            pair = (uint32_t)p[0] | (uint32_t)p[1] << 8;
            image->inPos = pos + 2;
        } else {
            const uint32_t word = read_word16(image);  // first byte in the high half
            pair = word >> 8 | (word & 0xFFu) << 8;
        }
        bits |= pair << count;
        count += 16;
    }
    const uint32_t code = bits & ((1u << width) - 1);
    bits >>= width;
    count -= (int32_t)width;
    return code;
}

// An end code counts only when the file delivered all of its bits: the 1
// bits behind a load cut short turn a code whose high bits are missing
// (a literal 1 whose ninth bit starts a byte the file lacks) into 257. Such
// a row fails as cut short; `held` is the look-ahead behind the code.
inline int32_t end_code_result(TiffImage *image, int32_t held) {
    return input_past_end(image, held > 0 ? (uint32_t)held : 0) ? unexpected_end() : RC_OK;
}

}  // namespace

bool lzw_old_style_strip(TiffImage *image) {
    if (image->inPos >= image->inSize) refill_input(image);
    const uint32_t pos = image->inPos;
    if (pos >= image->inSize || image->inSize - pos < 2) return false;
    const uint8_t *p = image_in_buf(image) + pos;
    return p[0] == 0x00 && (p[1] & 0x01) != 0;
}

int32_t lzw_compat_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder) {
    uint8_t *out = row;
    uint32_t room = decoder->rowBytes;
    // The rest of a string that the previous row could not take.
    if (decoder->pending > 0) {
        const uint32_t n = decoder->pending < room ? decoder->pending : room;
        std::memcpy(out, decoder->stack + LZW_TABLE_SIZE - decoder->pending, n);
        decoder->pending -= n;
        out += n;
        room -= n;
    }

    // A count outside 0..32 cannot come from this reader; taken as empty.
    uint32_t bits = decoder->codeBits;
    int32_t count = decoder->codeBitCount;
    if (count < 0 || count > 32) {
        bits = 0;
        count = 0;
    }
    uint32_t width = decoder->codeWidth;
    if (width < 9 || width > OLD_MAX_WIDTH) width = 9;
    uint32_t nextCode = decoder->nextCode;
    if (nextCode > LZW_TABLE_SIZE) nextCode = LZW_TABLE_SIZE;
    const uint32_t clearCode = decoder->clearCode, endCode = decoder->endCode;
    int32_t result = RC_OK;

    // The row ends when it is full (the next code is read by the next row),
    // at the end code (the rest of the row keeps what it held) or at damage.
    while (room > 0) {
        uint32_t code = next_code(image, bits, count, width);
        if (code == clearCode) {
            width = 9;
            nextCode = endCode + 1;
            // Clear codes straight after it are clears as well, up to a bound.
            uint32_t clears = 0;
            do {
                code = next_code(image, bits, count, width);
            } while (code == clearCode && ++clears < LZW_CLEAR_RUN);
            decoder->code = code;
            if (code == endCode) {
                result = end_code_result(image, count);
                break;
            }
            // The first code of a table is a literal and makes no entry.
            if (code >= clearCode) {
                result = RC_DECODE_ERROR;
                break;
            }
            *out++ = (uint8_t)code;
            --room;
            decoder->oldCode = code;
            continue;
        }
        decoder->code = code;
        if (code == endCode) {
            result = end_code_result(image, count);
            break;
        }
        // A known string, or (the code just past the table) the last string
        // and its own first byte; anything above is damage.
        if (code > nextCode) {
            result = RC_DECODE_ERROR;
            break;
        }
        const uint32_t n = lzw_emit(decoder, out, room, code == nextCode);
        if (n == 0) {
            result = RC_DECODE_ERROR;
            break;
        }
        // The string's first byte, where lzw_emit built it in the stack.
        const uint8_t first = decoder->stack[LZW_TABLE_SIZE - (n + decoder->pending)];
        if (nextCode < LZW_TABLE_SIZE) {
            decoder->prefix[nextCode] = decoder->oldCode;
            decoder->suffix[nextCode] = first;
            ++nextCode;
            if (nextCode == (1u << width) && width < OLD_MAX_WIDTH) ++width;
        }
        decoder->oldCode = code;
        out += n;
        room -= n;
    }

    decoder->codeBits = bits;
    decoder->codeBitCount = count;
    decoder->codeWidth = width;
    decoder->codeLimit = 1u << width;
    decoder->nextCode = nextCode;
    decoder->heldOver = 0;
    return result;
}
