// lzw.cpp - TIFF LZW decoding, one row at a time. Codes of 9 to 12 bits are
// taken most significant bit first from 32-bit input words; the code width
// grows one code before the table needs it. A string that does not fit into
// the row, and the code read after the row was full, carry over to the next
// row.
#include "codecs/lzw.h"

#include <cstring>

#include "decode/input.h"
#include "platform/platform.h"
#include "resources/limits.h"

// String heads are words in memory order, built by shifts: little-endian.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the LZW string heads assume a little-endian machine"
#endif

// The last entry a string may take: 4095 is never added to the table.
constexpr uint32_t LZW_LAST_ENTRY = LZW_TABLE_SIZE - 2;

// Clear codes in a row that one row takes before it is taken for damaged data.
constexpr uint32_t LZW_CLEAR_RUN = 4096;

namespace {

// The decoded stream of recent rows, kept behind the decoder in its block.
// Every string the decoder writes is a piece of that stream, so a table
// entry made while decoding is known by where its string stands in the
// stream (the old code's string followed by the next string's first byte)
// and by its length, and it is written with a block copy from there instead
// of a walk of its prefix links.
//
// Rows are decoded into the history at its end and then copied to the
// caller's row. There strings are written with 16-byte copies that may run
// past their end (the next string overwrites the excess), which the
// caller's row could not take: the bytes behind the last string written must
// keep what they held. When a row would not fit, the last HISTORY_KEEP bytes
// move to the front. The history's first 256 bytes hold the bytes 0 to 255,
// the strings of the literal codes, so that literals take the same path as
// every other known string.
//
// Positions are offsets into the history; entries that the move leaves
// behind are forgotten, and a reset forgets all but the literals (the stream
// is not continuous across a reset, which drops a carried string). Rows too
// long for a history are decoded straight into the caller's row, with every
// string built by lzw_emit.
//
// Each entry is one word: the string's offset in its low ENTRY_POS_BITS bits
// and its length above them, 0 when not known.
constexpr uint32_t ENTRY_POS_BITS = 19;
constexpr uint32_t ENTRY_POS_MASK = (1u << ENTRY_POS_BITS) - 1;
constexpr uint32_t ENTRY_MAX_LENGTH = (1u << (32 - ENTRY_POS_BITS)) - 1;

struct LzwAux {
    uint32_t historyBytes;  // capacity of the history; 0 when there is none
    uint32_t historyUsed;   // bytes of the history in use, from its start
    uint32_t oldPos;        // where the string of oldCode starts
    uint32_t oldLength;     // its length, 0 when not known
    uint64_t oldHead;       // its first HEAD_BYTES bytes, zeros behind a shorter string
    uint32_t highWater;     // entries from here on were not written since the last reset
    uint32_t entry[LZW_TABLE_SIZE];
    // The first HEAD_BYTES bytes of each entry's string, as one word in
    // memory order, zeros behind a shorter string. Strings up to that length
    // are written with one store of their head, and the heads of new entries
    // are made in registers: the decoder never waits for the bytes it has
    // just written, which a wide load could not take from the store queue.
    uint64_t head[LZW_TABLE_SIZE];
};

constexpr uint32_t HEAD_BYTES = 8;
constexpr uint32_t HISTORY_KEEP = 48 * 1024;
// Room behind a row for the excess of the 16-byte copies.
constexpr uint32_t HISTORY_SLACK = 32;
// The literals' strings, in front of the decoded bytes.
constexpr uint32_t HISTORY_FIRST = 256;

constexpr uint32_t AUX_OFFSET = (uint32_t)((sizeof(LzwDecoder) + 15) & ~(size_t)15);
constexpr uint32_t HISTORY_OFFSET = (uint32_t)((AUX_OFFSET + sizeof(LzwAux) + 15) & ~(size_t)15);
static_assert(HISTORY_FIRST + 2 * HISTORY_KEEP + LZW_HISTORY_MAX_ROW + HISTORY_SLACK <= ENTRY_POS_MASK,
              "offsets fit an entry");

// Forgets every entry above the literals: those written since the last
// reset, so that the many resets of one-row strips cost little.
inline void forget_entries(LzwAux *aux) {
    if (aux->highWater > HISTORY_FIRST) {
        const uint32_t end = aux->highWater < LZW_TABLE_SIZE ? aux->highWater : LZW_TABLE_SIZE;
        std::memset(aux->entry + HISTORY_FIRST, 0, (end - HISTORY_FIRST) * sizeof(aux->entry[0]));
    }
    aux->highWater = HISTORY_FIRST;
}

inline LzwAux *aux_of(LzwDecoder *decoder) {
    return reinterpret_cast<LzwAux *>(reinterpret_cast<uint8_t *>(decoder) + AUX_OFFSET);
}
inline uint8_t *history_of(LzwDecoder *decoder) { return reinterpret_cast<uint8_t *>(decoder) + HISTORY_OFFSET; }

}  // namespace

LzwDecoder *lzw_create(uint32_t rowBytes, bool withHistory) {
    const uint32_t history = withHistory && rowBytes <= LZW_HISTORY_MAX_ROW
                                 ? HISTORY_FIRST + 2 * HISTORY_KEEP + rowBytes + HISTORY_SLACK
                                 : 0;
    uint32_t handle = global_alloc(BLOCK_FLAGS, HISTORY_OFFSET + history);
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
    LzwAux *aux = aux_of(decoder);
    aux->historyBytes = history;
    if (history != 0) {
        uint8_t *bytes = history_of(decoder);
        for (uint32_t c = 0; c < HISTORY_FIRST; ++c) {
            bytes[c] = (uint8_t)c;
            aux->entry[c] = 1u << ENTRY_POS_BITS | c;
            aux->head[c] = c;
        }
        aux->historyUsed = HISTORY_FIRST;
    }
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
    // Strings from before the reset are built from their links again.
    LzwAux *aux = aux_of(decoder);
    forget_entries(aux);
    aux->oldLength = 0;
    aux->oldHead = 0;  // the string of oldCode 0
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

namespace {

// Copies a string of `length` bytes (at least 1) in 16-byte pieces, which
// may store up to 15 bytes past its end and read up to 15 bytes past the
// source's end. The source ends at or before dst, so every byte of the
// string is read before anything is stored over it.
inline void copy_string(uint8_t *dst, const uint8_t *src, uint32_t length) {
    for (uint32_t i = 0; i < length; i += 16) {
        uint8_t piece[16];
        std::memcpy(piece, src + i, 16);
        std::memcpy(dst + i, piece, 16);
    }
}

// The head of a string whose first n bytes stand at p: at most HEAD_BYTES
// of them, zeros behind. With Wide, p has HEAD_BYTES readable bytes (it lies
// in the history); otherwise it may be the end of the caller's row.
template <bool Wide>
inline uint64_t head_of(const uint8_t *p, uint32_t n) {
    if (!Wide) {
        uint64_t head = 0;
        for (uint32_t i = 0; i < n && i < HEAD_BYTES; ++i) head |= (uint64_t)p[i] << (8 * i);
        return head;
    }
    uint64_t head;
    std::memcpy(&head, p, HEAD_BYTES);
    return n >= HEAD_BYTES ? head : head & ((1ull << (8 * n)) - 1);
}

// The head of a string of `length` bytes with the byte b appended.
inline uint64_t extend_head(uint64_t head, uint32_t length, uint8_t b) {
    return length < HEAD_BYTES ? head | (uint64_t)b << (8 * length) : head;
}

#if defined(__GNUC__) || defined(__clang__)
#define LZW_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define LZW_NOINLINE __declspec(noinline)
#else
#define LZW_NOINLINE
#endif

// What fast_codes carries from one code to the next.
struct FastState {
    uint32_t at;        // where the next string goes: its offset in the history
    uint32_t room;      // bytes left in the row
    uint32_t code;      // the code read, not decoded yet
    uint32_t nextCode;  // the entry the next new string takes
    uint32_t oldCode;   // the code decoded before it
    uint32_t oldLength; // the length of its string, which ends at `at`
    uint64_t oldHead;   // that string's head
    uint64_t bits;      // unread bits, next in bit 63
    uint32_t bitCount;  // how many, 0 to 31
    uint32_t pos;       // the input position
};

// How fast_codes leaves: with st->code for the general body to decode
// (and with the row full when st->room is 0: st->code was read after it),
// or, before reading a code, with the input too near the end of its buffer
// to take a word without a check.
constexpr uint32_t FAST_GENERAL = 0;
constexpr uint32_t FAST_NEED_CODE = 1;

// The common case of decode_codes<true> in a function of its own, so that
// its state stays in registers: a known string (or the code just past the
// table) that fits the row, after a string whose entry is known, and a new
// entry that needs neither a width change nor a full table. Width is the
// code width, fixed while no width change can happen. Places are offsets in
// the history, as the entries hold them.
//
// On entry: clearCode is HISTORY_FIRST, so that the clear and end codes
// have no entry (length 0) and leave by the length test; endCode + 1 <=
// nextCode < plainEnd; oldCode < nextCode; the old string, 1 to
// ENTRY_MAX_LENGTH - 1 bytes, ends at `at`. Every code either keeps all of
// that or leaves before it changes anything. Each step is the one the
// general body takes for the same code.
template <uint32_t Width>
LZW_NOINLINE uint32_t fast_codes(LzwDecoder *decoder, const uint8_t *buf, uint32_t wordEnd, uint32_t plainEnd,
                                 FastState *st) {
    LzwAux *const aux = aux_of(decoder);
    uint8_t *const history = history_of(decoder);
    uint32_t at = st->at;
    uint32_t room = st->room;
    uint32_t code = st->code;
    uint32_t nextCode = st->nextCode;
    uint32_t oldCode = st->oldCode;
    uint32_t oldLength = st->oldLength;
    uint64_t oldHead = st->oldHead;
    uint64_t bits = st->bits;
    uint32_t bitCount = st->bitCount;
    const uint8_t *in = buf + st->pos;
    const uint8_t *const inEnd = buf + wordEnd;
    uint32_t status;
    for (;;) {
        uint32_t length;
        uint64_t curHead;
        if (code < nextCode) {
            // A full row (room 0) leaves here too.
            const uint32_t entry = aux->entry[code];
            length = entry >> ENTRY_POS_BITS;
            const uint32_t from = entry & ENTRY_POS_MASK;
            if (length - 1 >= room || from + length > at) {
                status = FAST_GENERAL;
                break;
            }
            curHead = aux->head[code];
            if (length <= HEAD_BYTES) {
                std::memcpy(history + at, &curHead, HEAD_BYTES);
            } else {
                // The entry after it could not take its length.
                if (length >= ENTRY_MAX_LENGTH) {
                    status = FAST_GENERAL;
                    break;
                }
                copy_string(history + at, history + from, length);
            }
        } else {
            // The code past the table: the old string, which ends here, and
            // its own first byte (the entry after it must take its length).
            if (code != nextCode || oldLength >= room || oldLength >= ENTRY_MAX_LENGTH - 2) {
                status = FAST_GENERAL;
                break;
            }
            length = oldLength + 1;
            if (oldLength < HEAD_BYTES) {
                curHead = oldHead | (uint64_t)(uint8_t)oldHead << (8 * oldLength);
                std::memcpy(history + at, &curHead, HEAD_BYTES);
            } else {
                curHead = oldHead;
                copy_string(history + at, history + at - oldLength, oldLength);
                history[at + oldLength] = (uint8_t)oldHead;
            }
        }
        // The new entry: the old string and this string's first byte.
        const uint32_t next = nextCode;
        decoder->prefix[next] = oldCode;
        decoder->suffix[next] = (uint8_t)curHead;
        // extend_head without a branch: the byte's shift is taken modulo a
        // head and dropped behind a full one.
        const uint64_t appended = (uint64_t)(uint8_t)curHead << (8 * (oldLength & (HEAD_BYTES - 1)));
        aux->head[next] = oldHead | (oldLength < HEAD_BYTES ? appended : 0);
        aux->entry[next] = (oldLength + 1) << ENTRY_POS_BITS | (at - oldLength);
        nextCode = next + 1;
        oldLength = length;
        oldHead = curHead;
        oldCode = code;
        at += length;
        room -= length;

        if (bitCount < Width) {
            if (in >= inEnd) {
                status = FAST_NEED_CODE;
                break;
            }
            const uint64_t word = (uint64_t)((uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3])
                                  << 32;
            bits |= word >> bitCount;
            in += 4;
            bitCount += 32;
        }
        code = (uint32_t)(bits >> (64 - Width));
        bits <<= Width;
        bitCount -= Width;

        if (nextCode >= plainEnd) {
            status = FAST_GENERAL;
            break;
        }
    }
    st->at = at;
    st->room = room;
    st->code = code;
    st->nextCode = nextCode;
    st->oldCode = oldCode;
    st->oldLength = oldLength;
    st->oldHead = oldHead;
    st->bits = bits;
    st->bitCount = bitCount;
    st->pos = (uint32_t)(in - buf);
    return status;
}

// The codes of one row, from `start` on with `room` bytes left; `startPos`
// is the offset of `start` in the history. With Hist, start lies in the history,
// which has room for the excess of the 16-byte copies. Returns RC_OK or
// RC_DECODE_ERROR; *written receives the bytes written.
template <bool Hist>
int32_t decode_codes(TiffImage *image, LzwDecoder *decoder, uint8_t *const start, uint32_t startPos, uint32_t room,
                     uint32_t *written) {
    LzwAux *aux = aux_of(decoder);
    uint8_t *out = start;

    // The decoder's state lives in locals for the length of the row and goes
    // back into the record wherever lzw_emit or the input buffer needs it
    // and when the row ends.
    const uint32_t clearCode = decoder->clearCode;
    const uint32_t endCode = decoder->endCode;
    // The unread bits at the top of a 64-bit word: a code is taken from
    // them before the next input word is shifted in behind.
    uint64_t bits = (uint64_t)decoder->codeBits << 32;
    int32_t bitCount = decoder->codeBitCount;
    uint32_t width = decoder->codeWidth;
    uint32_t codeLimit = decoder->codeLimit;
    uint32_t nextCode = decoder->nextCode;
    uint32_t oldCode = decoder->oldCode;
    uint32_t tableFull = decoder->tableFull;
    bool held = decoder->heldOver != 0;
    uint32_t code = decoder->code;
    decoder->heldOver = 0;

    const uint8_t *const history = history_of(decoder);
    uint32_t oldPos = aux->oldPos;
    uint32_t oldLength = aux->oldLength;
    uint64_t oldHead = aux->oldHead;

    uint8_t *const buf = image_in_buf(image);
    const uint32_t size = image->inSize;
    uint32_t pos = image->inPos;

    auto save = [&]() {
        decoder->codeBits = (uint32_t)(bits >> 32);
        decoder->codeBitCount = bitCount;
        decoder->codeWidth = width;
        decoder->codeLimit = codeLimit;
        decoder->nextCode = nextCode;
        decoder->oldCode = oldCode;
        decoder->tableFull = tableFull;
        decoder->code = code;
        aux->oldPos = oldPos;
        aux->oldLength = oldLength;
        aux->oldHead = oldHead;
        // Entries are written below nextCode only.
        if (nextCode > aux->highWater) aux->highWater = nextCode;
        image->inPos = pos;
        *written = (uint32_t)(out - start);
    };
    auto fail = [&]() {
        oldLength = 0;
        save();
        return RC_DECODE_ERROR;
    };

    // The next code: the top `width` bits of the stream, taking a 32-bit
    // word when they run short.
    const uint32_t wordEnd = size >= 4 ? size - 3 : 0;  // a word at pos < wordEnd is in the buffer
    auto read_code = [&]() -> uint32_t {
        if (bitCount < (int32_t)width) {
            uint32_t v;
            if (pos < wordEnd) {
                const uint8_t *p = buf + pos;
                v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
                pos += 4;
            } else {
                image->inPos = pos;
                v = read_word32(image);
                pos = image->inPos;
                v = v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
            }
            bits |= ((uint64_t)v << 32) >> bitCount;
            bitCount += 32;
        }
        const uint32_t c = (uint32_t)(bits >> (64 - width));
        bits <<= width;
        bitCount -= (int32_t)width;
        return c;
    };

    // Builds the string through lzw_emit, which carries what does not fit
    // into the row over to the next one. 0 means a damaged table.
    auto emit_slow = [&](bool repeat) -> uint32_t {
        decoder->code = code;
        decoder->oldCode = oldCode;
        return lzw_emit(decoder, out, room, repeat);
    };

    // A string too long for an entry's length (only a damaged table makes
    // one) is left to lzw_emit.
    auto known = [](uint32_t length) -> uint32_t { return length <= ENTRY_MAX_LENGTH ? length : 0; };

    // New entries from endCode + 1 on, up to this many, need neither a width
    // change nor a full table: the common case, with a single test.
    auto plain_span = [&]() -> uint32_t {
        if (tableFull) return 0;
        uint32_t end = codeLimit - 2;  // an entry there moves the width on
        if (end > LZW_LAST_ENTRY + 1) end = LZW_LAST_ENTRY + 1;
        return end > endCode + 1 ? end - (endCode + 1) : 0;
    };
    uint32_t plainSpan = plain_span();

    // A code held over from the previous row comes first.
    if (!held) code = read_code();
    for (;; code = read_code()) {
        if (room == 0) break;

        // The common case in a loop of its own (fast_codes, above); it
        // leaves with a code it does not take, or when the row is full.
        if (Hist && clearCode == HISTORY_FIRST && nextCode - (endCode + 1) < plainSpan && oldCode < nextCode &&
            oldLength - 1 < ENTRY_MAX_LENGTH - 1 && oldPos + oldLength == (uint32_t)(out - history) && width >= 9 &&
            width <= 12) {
            FastState st{(uint32_t)(out - history), room, code, nextCode, oldCode, oldLength, oldHead, bits,
                         (uint32_t)bitCount, pos};
            const uint32_t plainEnd = endCode + 1 + plainSpan;
            uint32_t status;
            switch (width) {
                case 9: status = fast_codes<9>(decoder, buf, wordEnd, plainEnd, &st); break;
                case 10: status = fast_codes<10>(decoder, buf, wordEnd, plainEnd, &st); break;
                case 11: status = fast_codes<11>(decoder, buf, wordEnd, plainEnd, &st); break;
                default: status = fast_codes<12>(decoder, buf, wordEnd, plainEnd, &st); break;
            }
            out = start + (st.at - startPos);
            room = st.room;
            nextCode = st.nextCode;
            oldCode = st.oldCode;
            oldLength = st.oldLength;
            oldPos = st.at - st.oldLength;
            oldHead = st.oldHead;
            bits = st.bits;
            bitCount = (int32_t)st.bitCount;
            pos = st.pos;
            // A code is read after the last string, as the loop does.
            code = status == FAST_NEED_CODE ? read_code() : st.code;
            if (room == 0) break;
        }

        const uint32_t here = startPos + (uint32_t)(out - start);

        // The clear and end codes lie next to each other: one test for both
        // on the common path.
        if (code - clearCode <= endCode - clearCode && code == endCode) break;
        if (code - clearCode <= endCode - clearCode && code == clearCode) {
            if (nextCode > aux->highWater) aux->highWater = nextCode;
            tableFull = 0;
            width = decoder->initialWidth;
            codeLimit = 2 * clearCode;
            nextCode = endCode + 1;
            plainSpan = plain_span();
            // Clear codes straight after it are clears as well. Input made
            // of nothing else (a buffer that a short read left holding them)
            // fails the row after LZW_CLEAR_RUN of them.
            uint32_t clears = 0;
            do {
                code = read_code();
            } while (code == clearCode && ++clears < LZW_CLEAR_RUN);
            if (code == clearCode) return fail();
            if (code == endCode) break;
            uint32_t n;
            if (code < clearCode) {
                out[0] = (uint8_t)code;
                n = 1;
            } else {
                n = emit_slow(false);
                if (n == 0) return fail();
            }
            oldPos = here;
            oldLength = code < clearCode ? 1 : 0;
            oldHead = head_of<Hist>(out, n);
            out += n;
            room -= n;
            oldCode = code;
            continue;
        }

        uint32_t n, full;
        uint64_t curHead;
        // Whether the table holds this code's string: not so for a code past
        // it until the entry just made is that code, made from a link below it.
        bool walkable = true;
        // Whether the string is, or after the next row's carried bytes will
        // be, whole in the history with its head known.
        bool inHistory = false;
        if (code < nextCode) {
            // Literals and known entries alike: a copy from the history. The
            // string always lies before `out`; the test keeps the copy inside
            // the history whatever the table holds.
            const uint32_t entry = Hist ? aux->entry[code] : 0;
            const uint32_t length = entry >> ENTRY_POS_BITS;
            const uint32_t from = entry & ENTRY_POS_MASK;
            if (length - 1 < room && from + length <= here) {
                curHead = aux->head[code];
                if (length <= HEAD_BYTES)
                    std::memcpy(out, &curHead, HEAD_BYTES);
                else
                    copy_string(out, history + from, length);
                n = full = length;
                inHistory = true;
            } else if (Hist && length != 0 && length <= LZW_TABLE_SIZE && from + length <= here) {
                // Longer than the room left: the rest goes through the end of
                // the stack to the next row, as lzw_emit leaves it.
                std::memcpy(decoder->stack + LZW_TABLE_SIZE - length, history + from, length);
                std::memcpy(out, history + from, room);
                n = room;
                full = length;
                decoder->pending = length - room;
                curHead = aux->head[code];
                inHistory = true;
            } else if (!Hist && code < clearCode) {
                out[0] = (uint8_t)code;
                n = full = 1;
                curHead = code;
            } else {
                n = emit_slow(false);
                full = n + decoder->pending;
                curHead = head_of<Hist>(out, n);
                // The links gave the whole string, now in the history: the
                // entry is known from here on.
                if (Hist && n != 0 && n == full && code > endCode && known(n) != 0) {
                    aux->entry[code] = n << ENTRY_POS_BITS | (here & ENTRY_POS_MASK);
                    aux->head[code] = curHead;
                }
            }
        } else if (code - nextCode <= 1) {
            walkable = false;
            // Not in the table yet: the previous string and its first byte.
            // The copy matches what lzw_emit would build only while the
            // table holds oldCode's own string, which oldCode < nextCode
            // guarantees (a code past the table leaves stale links behind).
            if (Hist && oldLength != 0 && oldLength < room && oldPos + oldLength <= here && oldCode < nextCode) {
                curHead = extend_head(oldHead, oldLength, (uint8_t)oldHead);
                if (oldLength < HEAD_BYTES) {
                    std::memcpy(out, &curHead, HEAD_BYTES);
                } else {
                    copy_string(out, history + oldPos, oldLength);
                    out[oldLength] = (uint8_t)oldHead;
                }
                n = full = oldLength + 1;
                inHistory = true;
            } else if (Hist && oldLength != 0 && oldLength < LZW_TABLE_SIZE && oldPos + oldLength <= here &&
                       oldCode < nextCode) {
                // Longer than the room left (oldLength >= room): the rest
                // through the end of the stack, as for a known entry.
                const uint32_t length = oldLength + 1;
                std::memcpy(decoder->stack + LZW_TABLE_SIZE - length, history + oldPos, oldLength);
                decoder->stack[LZW_TABLE_SIZE - 1] = (uint8_t)oldHead;
                std::memcpy(out, history + oldPos, room);
                n = room;
                full = length;
                decoder->pending = length - room;
                curHead = extend_head(oldHead, oldLength, (uint8_t)oldHead);
                inHistory = true;
            } else {
                n = emit_slow(true);
                full = n + decoder->pending;
                curHead = head_of<Hist>(out, n);
            }
        } else {
            return fail();
        }
        if (n == 0) return fail();

        // The new entry `next`: the old string followed by this one's first
        // byte. One at or below the end code (only in a strip that did not
        // begin with a clear code) takes the links alone: the literals keep
        // their heads and places in the history.
        auto add_entry = [&](uint32_t next, bool aboveEnd) {
            if (next == code && oldCode < code) walkable = true;
            decoder->prefix[next] = oldCode;
            decoder->suffix[next] = (uint8_t)curHead;
            if (aboveEnd) {
                aux->head[next] = extend_head(oldHead, oldLength, (uint8_t)curHead);
                const uint32_t length = known(oldLength + 1);
                // Known only when its prefix link is one lzw_emit can
                // follow (a prefix below the entry itself).
                aux->entry[next] = oldLength != 0 && length != 0 && oldCode < next
                                       ? length << ENTRY_POS_BITS | (oldPos & ENTRY_POS_MASK)
                                       : 0;
            }
        };
        if (nextCode - (endCode + 1) < plainSpan) {
            add_entry(nextCode, true);
            nextCode++;
        } else if (!tableFull) {
            uint32_t next = nextCode;
            if (next > LZW_LAST_ENTRY) {
                // Only after a strip that did not begin with a clear code.
                tableFull = 1;
            } else {
                add_entry(next, next > endCode);
                nextCode = ++next;
                if (next == codeLimit - 1) {
                    if (width < 12) {
                        width++;
                        codeLimit <<= 1;
                    } else {
                        tableFull = 1;
                    }
                }
            }
            plainSpan = plain_span();
        }
        oldPos = here;
        // Entries made from this string are known only when lzw_emit would
        // build the same bytes from the links: the string is all in the
        // history (not partly in the stack) and the table now holds it.
        oldLength = (n == full || inHistory) && walkable ? known(full) : 0;
        oldHead = curHead;
        out += n;
        room -= n;
        oldCode = code;
    }

    save();
    return RC_OK;
}

}  // namespace

int32_t lzw_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder) {
    if (!decoder) return RC_DECODE_ERROR;
    const uint32_t rowBytes = decoder->rowBytes;
    LzwAux *aux = aux_of(decoder);
    const bool hist = aux->historyBytes != 0 && (uint64_t)aux->historyBytes >=
                                                    2 * (uint64_t)HISTORY_KEEP + rowBytes + HISTORY_SLACK;
    uint8_t *target = row;
    if (hist) {
        uint8_t *history = history_of(decoder);
        if ((uint64_t)aux->historyUsed + rowBytes + HISTORY_SLACK > aux->historyBytes) {
            // Keep the most recent bytes; older strings are built from links.
            const uint32_t used = aux->historyUsed - HISTORY_FIRST;
            const uint32_t keep = used < HISTORY_KEEP ? used : HISTORY_KEEP;
            const uint32_t shift = used - keep;
            std::memmove(history + HISTORY_FIRST, history + aux->historyUsed - keep, keep);
            aux->historyUsed = HISTORY_FIRST + keep;
            for (uint32_t c = HISTORY_FIRST; c < LZW_TABLE_SIZE; ++c) {
                const uint32_t from = aux->entry[c] & ENTRY_POS_MASK;
                aux->entry[c] = from >= HISTORY_FIRST + shift ? aux->entry[c] - shift : 0;
            }
            if (aux->oldPos >= HISTORY_FIRST + shift) {
                aux->oldPos -= shift;
            } else {
                aux->oldPos = 0;
                aux->oldLength = 0;
            }
        }
        target = history + aux->historyUsed;
    }
    uint32_t room = rowBytes;
    uint32_t carried = 0;

    // The rest of a string that the previous row could not take.
    if (decoder->pending > 0) {
        carried = decoder->pending < room ? decoder->pending : room;
        std::memcpy(target, decoder->stack + LZW_TABLE_SIZE - decoder->pending, carried);
        decoder->pending -= carried;
        room -= carried;
    }

    uint32_t written = 0;
    const uint32_t startPos = aux->historyUsed + carried;
    const int32_t result = hist ? decode_codes<true>(image, decoder, target + carried, startPos, room, &written)
                                : decode_codes<false>(image, decoder, target + carried, startPos, room, &written);
    if (hist) {
        // What was decoded, and nothing behind it, reaches the row.
        std::memcpy(row, target, carried + written);
        aux->historyUsed += carried + written;
    }
    if (result != RC_OK) return result;

    // A code read after the row was full waits for the next row. So does an
    // end code while the last string still has bytes for the next rows:
    // resetting now would drop them.
    if (decoder->code == decoder->endCode && decoder->pending == 0) {
        lzw_reset(decoder);
    } else {
        decoder->heldOver = 1;
    }
    return RC_OK;
}
