// ccitt_bits.h - the bit reader and run helpers shared by the CCITT decoders.
// The decoders keep the reader in locals for the length of a row and store
// it back into the record when the row ends.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/ccitt.h"
#include "decode/input.h"
#include "resources/limits.h"

// A row loop that has grown past the compiler's own inlining limits gets
// every helper it calls for a code or a span inlined all the same.
#if defined(__GNUC__) || defined(__clang__)
#define CCITT_FLATTEN __attribute__((flatten))
#else
#define CCITT_FLATTEN
#endif

namespace ccitt {

// Bytes of a bilevel row of `width` pixels.
inline uint32_t row_bytes(uint32_t width) {
    return (width >> 3) + ((width & 7) != 0 ? 1 : 0);
}

// Takes the reader out of the record. A count outside 0..32 cannot come from
// the reader itself; it is taken as an empty reader. Bits below the valid
// ones are cleared, since refills OR the next word in behind them.
inline void load_bits(const TiffImage *image, uint32_t &buffer, int32_t &count) {
    count = image->bitCount;
    buffer = image->bitBuffer;
    if (count <= 0 || count > 32) {
        count = 0;
        buffer = 0;
    } else if (count < 32) {
        buffer &= ~0u << (32 - count);
    }
}

inline void store_bits(TiffImage *image, uint32_t buffer, int32_t count) {
    image->bitBuffer = buffer;
    image->bitCount = count;
}

// The input buffer's position and size in locals for the length of a row,
// where the row's byte stores cannot be taken to change them. give_input
// puts the position back.
struct Input {
    TiffImage *image;
    const uint8_t *buf;
    uint32_t pos;
    uint32_t size;
};

inline Input take_input(TiffImage *image) {
    return Input{image, image_in_buf(image), image->inPos, image->inSize};
}
inline void give_input(const Input &in) {
    in.image->inPos = in.pos;
}

// Puts the next 16-bit word of input directly behind the valid bits. Called
// only with count below 16.
inline void refill(Input &in, uint32_t &buffer, int32_t &count) {
    uint32_t word;
    if (in.pos < in.size && in.size - in.pos >= 2) {
        word = (uint32_t)in.buf[in.pos] << 8 | in.buf[in.pos + 1];
        in.pos += 2;
    } else {
        // Empty buffer or a word across its end: the word reader refills.
        in.image->inPos = in.pos;
        word = read_word16(in.image);
        in.pos = in.image->inPos;
        in.size = in.image->inSize;
    }
    buffer |= word << (16 - count);
    count += 16;
}

inline void consume(uint32_t &buffer, int32_t &count, uint32_t bits) {
    buffer <<= bits;
    count -= (int32_t)bits;
}

// Sets `count` pixels of `row` from pixel `start` to 0.
inline void clear_bits(uint8_t *row, uint32_t start, uint32_t count) {
    if (count == 0) return;
    uint8_t *p = row + (start >> 3);
    const uint32_t s = start & 7;
    if (s != 0) {
        if (s + count < 8) {
            *p &= (uint8_t) ~(leftMask[count] >> s);
            return;
        }
        *p &= leftMask[s];
        ++p;
        count -= 8 - s;
    }
    uint32_t whole = count >> 3;
    // Short spans, the usual ones, without a call.
    if (whole <= 16) {
        if (whole >= 8) {
            std::memset(p, 0, 8);
            std::memset(p + whole - 8, 0, 8);
        } else {
            for (uint32_t k = 0; k < whole; ++k) p[k] = 0;
        }
    } else {
        std::memset(p, 0, whole);
    }
    p += whole;
    if ((count & 7) != 0) *p &= (uint8_t)~leftMask[count & 7];
}

// Sets `count` pixels from pixel `start` to 0 in a row of `rowBytes` bytes.
// A span that lies within one 8-byte piece of the row is cleared with a
// single masked word, without the byte loop and its data-dependent trip
// count; other spans, and those near the end of the row, go to clear_bits.
inline void clear_bits_in_row(uint8_t *row, uint32_t rowBytes, uint32_t start, uint32_t count) {
    const uint32_t byte = start >> 3;
    const uint32_t s = start & 7;
    if (s + count < 64 && rowBytes >= 8 && byte <= rowBytes - 8) {
        // Pixels in the order of the row's bits: the first pixel is the top
        // bit of the first byte, so the mask is built most significant bit
        // first and put into memory order.
        const uint64_t span = (~0ull >> s) ^ (~0ull >> (s + count));
        uint64_t word;
        std::memcpy(&word, row + byte, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word &= ~span;
#elif defined(__GNUC__) || defined(__clang__)
        word &= ~__builtin_bswap64(span);
#else
        uint64_t mask = 0;
        for (uint32_t k = 0; k < 8; ++k) mask |= (span >> (56 - 8 * k) & 0xFF) << (8 * k);
        word &= ~mask;
#endif
        std::memcpy(row + byte, &word, 8);
        return;
    }
    clear_bits(row, start, count);
}

// One run of a colour: make-up codes and a terminating code. Every code costs
// one unit of `budget`; when the budget runs out the run ends and `ok`
// becomes false. With StopAtZeros, the next eight bits are tested before
// each code: all zero means an EOL, fill before one, or damage, and the run
// ends there too, with those bits left unread and `ok` false.
// With Packed, each code takes one load from the packed tables (whiteCodes,
// blackCodes); without it, the index and then its length, two dependent
// loads: the plain twin the tests hold the packed one to.
template <bool Black, bool StopAtZeros = false, bool Packed = true>
inline uint32_t read_run(Input &input, uint32_t &buffer, int32_t &count, uint32_t &budget, bool &ok) {
    uint32_t sum = 0;
    for (;;) {
        if (budget == 0) {
            ok = false;
            return sum;
        }
        --budget;
        if (count < (Black ? 13 : 12)) refill(input, buffer, count);
        if (StopAtZeros && (buffer >> 24) == 0) {
            ok = false;
            return sum;
        }
        uint32_t index;
        if (Packed) {
            const uint32_t entry = Black ? blackCodes[buffer >> 19] : whiteCodes[buffer >> 20];
            index = entry & 0xFF;
            consume(buffer, count, entry >> 8);
        } else {
            index = Black ? blackLookup[buffer >> 19] : whiteLookup[buffer >> 20];
            consume(buffer, count, Black ? blackCodeBits[index] : whiteCodeBits[index]);
        }
        if (index < 64) return sum + index;
        sum += (index - 63) * 64;
        if (sum >= CCITT_RUN_LIMIT) return sum;
    }
}

}  // namespace ccitt
