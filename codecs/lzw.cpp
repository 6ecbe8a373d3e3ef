// lzw.cpp - TIFF LZW decoding, one row at a time. Codes of 9 to 12 bits are
// taken most significant bit first from 32-bit input words; the code width
// grows one code before the table needs it. A string that does not fit into
// the row, and the code read after the row was full, carry over to the next
// row.
#include "codecs/lzw.h"

#include <cstring>

#include "decode/decode.h"
#include "platform/platform.h"

// The last entry a string may take: 4095 is never added to the table.
constexpr uint32_t LZW_LAST_ENTRY = LZW_TABLE_SIZE - 2;

LzwDecoder *lzw_create(uint32_t rowBytes) {
    uint32_t handle = global_alloc(BLOCK_FLAGS, (uint32_t)sizeof(LzwDecoder));
    if (!handle) return nullptr;
    LzwDecoder *decoder = static_cast<LzwDecoder *>(global_lock(handle));
    if (!decoder) {
        global_free(handle);
        return nullptr;
    }
    // The block is zeroed: the table, nextCode and tableFull start at 0.
    decoder->rowBytes = rowBytes;
    decoder->initialWidth = 9;
    decoder->codeWidth = 9;
    decoder->clearCode = 256;
    decoder->endCode = 257;
    decoder->codeLimit = 512;
    return decoder;
}

void lzw_free(LzwDecoder *decoder) {
    if (!decoder) return;
    uint32_t handle = global_handle(decoder);
    if (!handle) return;
    global_unlock(handle);
    global_free(handle);
}

void lzw_reset(LzwDecoder *decoder) {
    if (!decoder) return;
    decoder->codeBits = 0;
    decoder->codeBitCount = 0;
    decoder->pending = 0;
    decoder->heldOver = 0;
    decoder->oldCode = 0;
    decoder->codeWidth = decoder->initialWidth;
    decoder->clearCode = 1u << (decoder->initialWidth - 1);
    decoder->endCode = decoder->clearCode + 1;
    decoder->codeLimit = 2 * decoder->clearCode;
}

void lzw_clear(LzwDecoder *decoder) {
    decoder->tableFull = 0;
    decoder->codeWidth = decoder->initialWidth;
    decoder->codeLimit = 2 * decoder->clearCode;
    decoder->nextCode = decoder->endCode + 1;
}

uint32_t lzw_read_code(LzwDecoder *decoder, TiffImage *image) {
    if (decoder->heldOver) {
        decoder->heldOver = 0;
        return decoder->code;
    }
    uint32_t width = decoder->codeWidth;
    uint32_t c = decoder->codeBits >> (32 - width);
    decoder->codeBitCount -= (int32_t)width;
    if (decoder->codeBitCount >= 0) {
        decoder->codeBits <<= width;
        return c;
    }
    // The code continues in the next four input bytes, the first of them
    // in the top bits.
    uint32_t missing = (uint32_t)-decoder->codeBitCount;
    uint32_t v = read_word32(image);
    v = v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
    c |= v >> (32 - missing);
    decoder->codeBits = v << missing;
    decoder->codeBitCount += 32;
    return c;
}

uint32_t lzw_emit(LzwDecoder *decoder, uint8_t *out, uint32_t room, bool repeat) {
    uint32_t c = repeat ? decoder->oldCode : decoder->code;
    uint32_t p = repeat ? LZW_TABLE_SIZE - 2 : LZW_TABLE_SIZE - 1;
    // Built backwards from the last byte. Each step lowers the code, so the
    // walk ends within the table and the string within the stack.
    while (c >= decoder->clearCode) {
        if (c >= LZW_TABLE_SIZE) return 0;
        uint32_t up = decoder->prefix[c];
        if (up >= c) return 0;
        decoder->stack[p--] = decoder->suffix[c];
        c = up;
    }
    decoder->stack[p] = (uint8_t)c;
    if (repeat) decoder->stack[LZW_TABLE_SIZE - 1] = (uint8_t)c;
    uint32_t len = LZW_TABLE_SIZE - p;
    uint32_t n = len < room ? len : room;
    std::memcpy(out, decoder->stack + p, n);
    decoder->pending = len - n;
    return n;
}

int32_t lzw_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder) {
    if (!decoder) return RC_DECODE_ERROR;
    uint32_t room = decoder->rowBytes;
    uint8_t *out = row;

    // The rest of a string that the previous row could not take.
    if (decoder->pending > 0) {
        uint32_t n = decoder->pending < room ? decoder->pending : room;
        std::memcpy(out, decoder->stack + LZW_TABLE_SIZE - decoder->pending, n);
        decoder->pending -= n;
        room -= n;
        out += n;
    }

    uint32_t code;
    for (;;) {
        code = decoder->code = lzw_read_code(decoder, image);
        if (code == decoder->endCode || room == 0) break;

        if (code == decoder->clearCode) {
            lzw_clear(decoder);
            code = decoder->code = lzw_read_code(decoder, image);
            if (code == decoder->endCode) break;
            uint32_t n = lzw_emit(decoder, out, room, false);
            if (n == 0) return RC_DECODE_ERROR;
            out += n;
            room -= n;
            decoder->oldCode = code;
            continue;
        }

        uint32_t n;
        if (code < decoder->nextCode) {
            n = lzw_emit(decoder, out, room, false);
        } else if (code - decoder->nextCode <= 1) {
            // Not in the table yet: the previous string and its first byte.
            n = lzw_emit(decoder, out, room, true);
        } else {
            return RC_DECODE_ERROR;
        }
        if (n == 0) return RC_DECODE_ERROR;

        if (!decoder->tableFull) {
            uint32_t next = decoder->nextCode;
            if (next > LZW_LAST_ENTRY) {
                // Only after a strip that did not begin with a clear code.
                decoder->tableFull = 1;
            } else {
                decoder->prefix[next] = decoder->oldCode;
                decoder->suffix[next] = out[0];
                decoder->nextCode = ++next;
                if (next == decoder->codeLimit - 1) {
                    if (decoder->codeWidth < 12) {
                        decoder->codeWidth++;
                        decoder->codeLimit <<= 1;
                    } else {
                        decoder->tableFull = 1;
                    }
                }
            }
        }
        out += n;
        room -= n;
        decoder->oldCode = code;
    }

    // A code read after the row was full waits for the next row. So does an
    // end code while the last string still has bytes for the next rows:
    // resetting now would drop them.
    if (code == decoder->endCode && decoder->pending == 0) {
        lzw_reset(decoder);
    } else {
        decoder->heldOver = 1;
    }
    return RC_OK;
}
