// packbits.cpp - PackBits row decoding straight from the input buffer, with
// the WhiteIsZero inversion applied as the bytes are written.
#include "codecs/packbits.h"

#include <cstring>

#include "decode/decode.h"

// Keeps the unread bytes, moved to the front of the buffer, and fills the
// room behind them from the file. The count the host returns is not looked
// at: a short read leaves older bytes behind the new ones.
static void pack_input(TiffImage *image, uint8_t *buf, uint32_t size, uint32_t pos) {
    uint32_t avail = size - pos;
    if (avail > 0 && pos > 0) std::memmove(buf, buf + pos, avail);
    image->io->read(image->file, buf + avail, size - avail);
    image->inPos = 0;
}

int32_t decode_packbits(TiffImage *image, uint8_t *row, uint32_t count) {
    uint8_t *buf = image_in_buf(image);
    const uint32_t size = image->inSize;
    uint32_t pos = image->inPos < size ? image->inPos : size;

    // A well-formed row takes at most 2 x count bytes; keep more than that
    // unread, or a full buffer, at the start of the row.
    if (2 * (uint64_t)count >= size - pos) {
        pack_input(image, buf, size, pos);
        pos = 0;
    }
    // The buffer must hold the longest packet, header and data.
    if (size < 129) {
        image->inPos = pos;
        return RC_DECODE_ERROR;
    }

    const uint8_t mask = image->dir.photometric == 0 ? 0xFF : 0x00;
    uint8_t *out = row;
    uint32_t left = count;
    bool overrun = false;
    while (left > 0) {
        // Rows longer than half the buffer, and damaged ones, run out of
        // input within the row: the same move-and-read step brings more.
        if (size - pos < 2) {
            pack_input(image, buf, size, pos);
            pos = 0;
        }
        int32_t n = (int8_t)buf[pos++];
        uint32_t len;
        if (n >= 0) {
            len = (uint32_t)n + 1;
            if (size - pos < len) {
                pack_input(image, buf, size, pos);
                pos = 0;
            }
            uint32_t take = len < left ? len : left;
            const uint8_t *src = buf + pos;
            if (mask) {
                for (uint32_t i = 0; i < take; i++) out[i] = src[i] ^ mask;
            } else {
                std::memcpy(out, src, take);
            }
            pos += len;
        } else {
            len = 1 - (uint32_t)n;  // 2 to 129; 0x80 is a run of 129
            uint32_t take = len < left ? len : left;
            std::memset(out, buf[pos++] ^ mask, take);
        }
        if (len > left) {
            overrun = true;
            left = 0;
        } else {
            left -= len;
            out += len;
        }
    }
    image->inPos = pos;
    return overrun ? RC_DECODE_ERROR : RC_OK;
}
