// packbits.cpp - PackBits row decoding straight from the input buffer, with
// the WhiteIsZero inversion applied as the bytes are written.
#include "codecs/packbits.h"

#include <cstring>

#include "platform/simd.h"

#if TIF_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "decode/input.h"

// Keeps the unread bytes, moved to the front of the buffer, and fills the
// room behind them from the file. What a short read leaves out is noted
// (note_load), so that a row that consumes it fails as cut short.
static void pack_input(TiffImage *image, uint8_t *buf, uint32_t size, uint32_t pos) {
    uint32_t avail = size - pos;
    if (avail > 0 && pos > 0) std::memmove(buf, buf + pos, avail);
    const int32_t got = image->io->read(image->file, buf + avail, size - avail);
    note_load(image, buf + avail, size - avail, got, avail);
    image->inPos = 0;
    // FillOrder 2: the new bytes with their bits reversed, as every strip
    // byte is before use (the kept ones were reversed when they came in).
    if (image->dir.fillOrder == 2) reverse_bits(buf + avail, size - avail);
}

namespace {

// The header byte -128: no packet, the next byte is the next header.
constexpr uint8_t NOOP_HEADER = 0x80;

// Copies n bytes (n >= 1), each XOR the 8-fold mask, in 16-, 8- or 4-byte
// pieces; the last piece overlaps the one before it instead of running past
// n. Source and destination never overlap.
inline void copy_masked(uint8_t *dst, const uint8_t *src, uint32_t n, uint64_t mask) {
    auto piece8 = [mask](uint8_t *d, const uint8_t *s) {
        uint64_t v;
        std::memcpy(&v, s, 8);
        v ^= mask;
        std::memcpy(d, &v, 8);
    };
    if (n >= 16) {
        uint32_t i = 0;
        for (; i + 16 <= n; i += 16) {
            piece8(dst + i, src + i);
            piece8(dst + i + 8, src + i + 8);
        }
        if (i < n) {
            piece8(dst + n - 16, src + n - 16);
            piece8(dst + n - 8, src + n - 8);
        }
    } else if (n >= 8) {
        piece8(dst, src);
        piece8(dst + n - 8, src + n - 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        a ^= static_cast<uint32_t>(mask);
        b ^= static_cast<uint32_t>(mask);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else {
        const uint8_t m = static_cast<uint8_t>(mask);
        dst[0] = src[0] ^ m;
        dst[n / 2] = src[n / 2] ^ m;
        dst[n - 1] = src[n - 1] ^ m;
    }
}

// Writes n bytes (n >= 1) of one value, in the same pieces as copy_masked.
inline void fill_bytes(uint8_t *dst, uint8_t value, uint32_t n) {
    const uint64_t v = value * 0x0101010101010101ull;
    if (n >= 16) {
        uint32_t i = 0;
        for (; i + 16 <= n; i += 16) {
            std::memcpy(dst + i, &v, 8);
            std::memcpy(dst + i + 8, &v, 8);
        }
        if (i < n) {
            std::memcpy(dst + n - 16, &v, 8);
            std::memcpy(dst + n - 8, &v, 8);
        }
    } else if (n >= 8) {
        std::memcpy(dst, &v, 8);
        std::memcpy(dst + n - 8, &v, 8);
    } else if (n >= 4) {
        std::memcpy(dst, &v, 4);
        std::memcpy(dst + n - 4, &v, 4);
    } else {
        dst[0] = value;
        dst[n / 2] = value;
        dst[n - 1] = value;
    }
}

// Fast path, while a whole packet of input is in the buffer and the row has
// room for 144 more bytes (more than the longest packet, 128 bytes, in whole
// 16-byte pieces): packets are written in at least 32 bytes and then in whole
// 16-byte pieces, which may run up to 31 bytes past the packet. Those bytes
// lie inside the row and are written again by the packets after it, since
// every row is written to its end. A no-op header leaves to the
// packet-by-packet path. Returns with *out, *left and *pos past the packets
// it wrote; the bounds are the caller's (size >= 129). With Sse2 the pieces
// are stored as SSE2 vectors; without, as pairs of 8-byte words. Both leave
// the same row and input position.
template <bool Sse2>
inline void packbits_fast(const uint8_t *buf, uint32_t size, uint32_t *pos, uint8_t **out, uint32_t *left,
                          uint8_t mask) {
    uint32_t at = *pos;
    uint8_t *dst = *out;
    uint32_t rest = *left;
    const uint64_t mask64 = mask * 0x0101010101010101ull;
    while (rest >= 144 && size - at >= 131 && buf[at] != NOOP_HEADER) {
        const int32_t h = (int8_t)buf[at];
        const uint32_t literal = h >= 0;
        // A literal of h + 1 bytes or a run of 1 - h: |h| + 1 either way.
        const uint32_t len = (uint32_t)(h < 0 ? -h : h) + 1;
        const uint8_t *src = buf + at + 1;
#if TIF_HAVE_SSE2
        if constexpr (Sse2) {
            // The first 32 bytes of either kind without a branch on the
            // kind: the literal's bytes or the run's byte repeated, chosen
            // by mask. Most packets of photographs and scans are that short.
            const __m128i pick = _mm_set1_epi32(-(int32_t)literal);
            const __m128i xorMask = _mm_set1_epi8((char)mask);
            const __m128i run = _mm_set1_epi8((char)src[0]);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
            const __m128i first = _mm_or_si128(_mm_and_si128(pick, a), _mm_andnot_si128(pick, run));
            const __m128i second = _mm_or_si128(_mm_and_si128(pick, b), _mm_andnot_si128(pick, run));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_xor_si128(first, xorMask));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm_xor_si128(second, xorMask));
            if (len > 32) {
                if (literal) {
                    for (uint32_t i = 32; i < len; i += 16) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_xor_si128(v, xorMask));
                    }
                } else {
                    const __m128i v = _mm_xor_si128(run, xorMask);
                    for (uint32_t i = 32; i < len; i += 16)
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
                }
            }
            at += literal ? len + 1 : 2;
        } else
#endif
            if (literal) {
            for (uint32_t i = 0; i < len; i += 16) {
                uint64_t a, b;
                std::memcpy(&a, src + i, 8);
                std::memcpy(&b, src + i + 8, 8);
                a ^= mask64;
                b ^= mask64;
                std::memcpy(dst + i, &a, 8);
                std::memcpy(dst + i + 8, &b, 8);
            }
            at += len + 1;
        } else {
            const uint64_t v = (uint8_t)(src[0] ^ mask) * 0x0101010101010101ull;
            for (uint32_t i = 0; i < len; i += 16) {
                std::memcpy(dst + i, &v, 8);
                std::memcpy(dst + i + 8, &v, 8);
            }
            at += 2;
        }
        dst += len;
        rest -= len;
    }
    *pos = at;
    *out = dst;
    *left = rest;
}

template <bool Sse2>
int32_t decode_packbits_with(TiffImage *image, uint8_t *row, uint32_t count) {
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

    // WhiteIsZero bytes are complemented as they are decoded, except where
    // the sample conversion complements the grey channel alone.
    const bool complement =
        image->dir.photometric == PHOTO_WHITE_IS_ZERO && !needs_sample_conversion(&image->dir);
    const uint8_t mask = complement ? 0xFF : 0x00;
    const uint64_t mask64 = mask * 0x0101010101010101ull;
    uint8_t *out = row;
    uint32_t left = count;
    uint32_t noops = 0;
    bool overrun = false;
    while (left > 0) {
        packbits_fast<Sse2>(buf, size, &pos, &out, &left, mask);
        if (left == 0) break;
        // Rows longer than half the buffer, and damaged ones, run out of
        // input within the row: the same move-and-read step brings more.
        if (size - pos < 2) {
            pack_input(image, buf, size, pos);
            pos = 0;
        }
        int32_t n = (int8_t)buf[pos++];
        if (n == -128) {
            // A no-op: the next byte is a header. A row takes no more of them
            // than it has bytes, so that input made of nothing else (or a
            // buffer that a short read left holding them) ends the row.
            if (++noops > count) {
                overrun = true;
                break;
            }
            continue;
        }
        uint32_t len;
        if (n >= 0) {
            len = (uint32_t)n + 1;
            const uint32_t take = len < left ? len : left;
            // A literal that runs past the buffer's end is taken in two
            // parts: what the buffer holds, then the rest from a full new
            // load (size >= 129 > len, so two parts always suffice).
            uint32_t done = 0;
            while (done < len) {
                if (pos >= size) {
                    pack_input(image, buf, size, size);
                    pos = 0;
                }
                const uint32_t chunk = len - done < size - pos ? len - done : size - pos;
                if (done < take)
                    copy_masked(out + done, buf + pos, take - done < chunk ? take - done : chunk, mask64);
                pos += chunk;
                done += chunk;
            }
        } else {
            len = 1 - (uint32_t)n;  // 2 to 128
            uint32_t take = len < left ? len : left;
            fill_bytes(out, buf[pos++] ^ mask, take);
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

}  // namespace

int32_t decode_packbits(TiffImage *image, uint8_t *row, uint32_t count) {
#if TIF_HAVE_SSE2
    return decode_packbits_with<true>(image, row, count);
#else
    return decode_packbits_with<false>(image, row, count);
#endif
}

int32_t decode_packbits_portable(TiffImage *image, uint8_t *row, uint32_t count) {
    return decode_packbits_with<false>(image, row, count);
}
