// lzw.cpp - TIFF LZW decoding, one row at a time. Codes of 9 to 12 bits are
// taken most significant bit first from 32-bit input words; the code width
// grows one code before the table needs it. A string that does not fit into
// the row, and the code read after the row was full, carry over to the next
// row.
//
// How it is fast, and what must stay true:
//
// String history. Behind the record lies the decoded stream of recent rows
// (LzwAux and the history bytes). Every string the decoder writes is a
// piece of that stream, so an entry is known by where its string stands and
// how long it is (entry[]: offset in the low ENTRY_POS_BITS, length above),
// and it is written with a block copy instead of a walk of its prefix links.
// The history's first 256 bytes are the bytes 0 to 255, so literals take
// the same path as every other entry. Rows are decoded into the history at
// its end, in pieces of at most LZW_HISTORY_SEGMENT bytes (a longer row is
// decoded as if it were several rows, the string and code at each cut
// carried as between rows), and copied to the caller's row; when the next
// piece would not fit, the last HISTORY_KEEP bytes move to the front and
// entries that point before them are forgotten; while the table is stale
// (below) a piece starts at the front again, since nothing behind it is read
// before the next clear code. A reset makes every entry
// but the literals stale until the next clear code (which starts a table
// whose entries are all written before they are read), without erasing
// them: one-row strips reset on every row. An entry of length
// 0 is unknown and is built from the links by lzw_emit; an entry is known
// only when lzw_emit would build the same bytes (its prefix link below it,
// the old string whole in the history).
//
// Head trick. head[] keeps the first HEAD_BYTES bytes of each entry's string
// as one little-endian word, zeros behind a shorter string. A string of up
// to 8 bytes is one 8-byte store of its head, and a new entry's head is made
// in registers from the old head and one byte: the decoder never loads the
// bytes it has just stored. Copies run in 16-byte pieces and may write up to
// 15 bytes past the string (into the history's slack, overwritten by the
// next string) and read past their source (which always ends at or before
// the destination); that is why decoding goes to the history and never
// straight to the caller's row.
//
// Fast loop. fast_codes<Width> runs the common case: a known string that
// fits the row (or the code just past the table) after an old string that
// ends where the new one starts, and a new entry that needs no width change
// (nextCode < plainEnd). Its invariants on entry and after every code:
// clearCode is HISTORY_FIRST (the clear and end codes have length 0 and
// leave by the length test); endCode + 1 <= nextCode < plainEnd; oldCode <
// nextCode; the old string (1 to ENTRY_MAX_LENGTH - 1 bytes) ends at `at`;
// no reset since the last clear code (the table is not stale). A code that
// would break any of them leaves the loop before it changes anything, and
// the general body (decode_codes) decodes it. Input comes 8 bytes at a time
// into a 64-bit reservoir, only while FAST_INPUT_SLACK bytes remain in the
// buffer, and goes back to the record as its 32-bit reader would hold it
// after the same codes. Most codes go in groups of 2 * (56 / Width) (two
// loads of input, room and table tested once); a group ends at the first code that
// is not a known string of at most HEAD_BYTES, and the single step behind
// it takes that code. It stays one function, with its state in locals,
// because that is what keeps the state in registers: split into steps, the
// state would live in memory.
//
// The plain twin is decode_codes<false> with a decoder made without a
// history: every string from the links, straight into the caller's row.
// The tests decode the same streams with both and compare rows and state.
#include "codecs/lzw.h"

#include <cassert>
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
// is not continuous across a reset, which drops a carried string). A row
// longer than LZW_HISTORY_SEGMENT goes through the history too, in pieces of
// that length, each decoded as one row (lzw_decode_row); only a decoder made
// without a history writes straight into the caller's row, every string
// built by lzw_emit.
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
    uint32_t stale;         // 1 from a reset to the next clear code: entries above the literals are not used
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
static_assert(HISTORY_FIRST + 2 * HISTORY_KEEP + LZW_HISTORY_SEGMENT + HISTORY_SLACK <= ENTRY_POS_MASK,
              "offsets fit an entry");

inline LzwAux *aux_of(LzwDecoder *decoder) {
    return reinterpret_cast<LzwAux *>(reinterpret_cast<uint8_t *>(decoder) + AUX_OFFSET);
}
inline uint8_t *history_of(LzwDecoder *decoder) {
    return reinterpret_cast<uint8_t *>(decoder) + HISTORY_OFFSET;
}

}  // namespace

LzwDecoder *lzw_create(uint32_t rowBytes, bool withHistory) {
    const uint32_t piece = rowBytes < LZW_HISTORY_SEGMENT ? rowBytes : LZW_HISTORY_SEGMENT;
    const uint32_t history = withHistory ? HISTORY_FIRST + 2 * HISTORY_KEEP + piece + HISTORY_SLACK : 0;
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
    decoder->style = LZW_STYLE_UNKNOWN;  // the next row looks at how its strip is coded
    // Strings from before the reset are built from their links again.
    LzwAux *aux = aux_of(decoder);
    aux->stale = 1;
    aux->oldLength = 0;
    aux->oldHead = 0;  // the string of oldCode 0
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
    uint32_t at;         // where the next string goes: its offset in the history
    uint32_t room;       // bytes left in the row
    uint32_t code;       // the code read, not decoded yet
    uint32_t nextCode;   // the entry the next new string takes
    uint32_t oldCode;    // the code decoded before it
    uint32_t oldLength;  // the length of its string, which ends at `at`
    uint64_t oldHead;    // that string's head
    uint64_t bits;       // unread bits, next in bit 63
    uint32_t bitCount;   // how many, 0 to 31
    uint32_t pos;        // the input position
};

// How fast_codes leaves: with st->code for the general body to decode
// (and with the row full when st->room is 0: st->code was read after it),
// or, before reading a code, with the input too near the end of its buffer
// to take a word without a check.
constexpr uint32_t FAST_GENERAL = 0;
constexpr uint32_t FAST_NEED_CODE = 1;

// Input for fast_codes: a word may be taken at `in` while in + FAST_INPUT_SLACK
// lies within the buffer. It reads 8 bytes there, and the 32-bit word that
// the record's reader would have taken by then ends at most 11 bytes on.
constexpr uint32_t FAST_INPUT_SLACK = 13;
// Codes taken from one load of input: as many as the 56 bits it leaves at
// least hold. A group is two of these halves, each with its own load.
template <uint32_t Width>
constexpr uint32_t fast_group() {
    return 56 / Width;
}
// 256^length for the strings of 1 to HEAD_BYTES - 1 bytes, 0 for a full head:
// what the byte behind a string of that length is multiplied by to take its
// place in the head.
constexpr uint64_t HEAD_MULTIPLIER[HEAD_BYTES + 1] = {
    1, 1ull << 8, 1ull << 16, 1ull << 24, 1ull << 32, 1ull << 40, 1ull << 48, 1ull << 56, 0};

inline uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(v);
#else
    v = (v & 0x00000000FFFFFFFFull) << 32 | (v & 0xFFFFFFFF00000000ull) >> 32;
    v = (v & 0x0000FFFF0000FFFFull) << 16 | (v & 0xFFFF0000FFFF0000ull) >> 16;
    return (v & 0x00FF00FF00FF00FFull) << 8 | (v & 0xFF00FF00FF00FF00ull) >> 8;
#endif
}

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
//
// Bits are taken from the input 8 bytes at a time, as many whole bytes as
// the 64-bit reservoir takes (several codes per load), and handed back as
// the record's 32-bit reader would hold them after the same codes: the
// words it would have read, and the rest of the last one.
template <uint32_t Width>
LZW_NOINLINE uint32_t fast_codes(LzwDecoder *decoder, const uint8_t *buf, uint32_t wordEnd, uint32_t plainEnd,
                                 FastState *st) {
    LzwAux *const aux = aux_of(decoder);
    uint8_t *const history = history_of(decoder);
    // Indices as machine words: no widening on every access.
    size_t at = st->at;
    // The row ends at rowEnd: room is rowEnd - at, kept in no register.
    const size_t rowEnd = st->at + st->room;
    size_t code = st->code;
    size_t nextCode = st->nextCode;
    uint32_t oldCode = st->oldCode;
    // The old string as its entry word: length above, place below.
    uint32_t oldEntry = st->oldLength << ENTRY_POS_BITS | (uint32_t)(at - st->oldLength);
    uint64_t oldHead = st->oldHead;
    uint64_t bits = st->bits;
    uint32_t bitCount = st->bitCount;
    const uint8_t *const in0 = buf + st->pos;
    const uint8_t *in = in0;
    // wordEnd is the buffer's size - 3, at least FAST_INPUT_SLACK - 3.
    const uint8_t *const inLast = buf + (wordEnd + 3 - FAST_INPUT_SLACK);
    uint32_t status;
    for (;;) {
        // Groups of FAST_GROUP codes whose strings are known and at most
        // HEAD_BYTES long, room and table tested once for the group. The
        // codes come from two loads of input, HALF codes from each: one
        // before the group and one half-way (HALF codes of 12 bits take 48
        // of the 56 or more bits a load leaves), which reads at most 7 bytes
        // further on. The first other code leaves the group with everything
        // as after the codes before it, for the single step below.
        constexpr uint32_t HALF = fast_group<Width>();
        constexpr uint32_t FAST_GROUP = 2 * HALF;
        if (nextCode + FAST_GROUP < plainEnd && at + FAST_GROUP * HEAD_BYTES <= rowEnd && in + 7 <= inLast) {
            bits |= load_be64(in) >> bitCount;
            const uint32_t bytes = (63 - bitCount) >> 3;
            in += bytes;
            bitCount += 8 * bytes;
            // Within each half the codes are taken from the same bits, the
            // j-th one by a shift of its own, so that no shifted copy of the
            // bits is carried from code to code; the bits and the bit count
            // are brought up to date at the half and after the group.
            // The byte that the old string's next entry appends goes to its
            // head as byte * oldMul: 256^length, 0 for a full head.
            const uint32_t oldLength = oldEntry >> ENTRY_POS_BITS;
            uint64_t oldMul = oldLength < HEAD_BYTES ? 1ull << (8 * oldLength) : 0;
            uint32_t k = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 12
#endif
            for (; k < FAST_GROUP; ++k) {
                if (k == HALF) {
                    bits <<= HALF * Width;
                    bitCount -= HALF * Width;
                    bits |= load_be64(in) >> bitCount;
                    const uint32_t more = (63 - bitCount) >> 3;
                    in += more;
                    bitCount += 8 * more;
                }
                if (code >= nextCode) break;
                const uint32_t entry = aux->entry[code];
                const uint32_t length = entry >> ENTRY_POS_BITS;
                // Unknown (0) or longer than a head.
                if (length - 1 >= HEAD_BYTES) break;
                const uint64_t curHead = aux->head[code];
                std::memcpy(reinterpret_cast<uint8_t *>(decoder) + HISTORY_OFFSET + at, &curHead, HEAD_BYTES);
                const uint32_t next = nextCode;
                decoder->prefix[next] = oldCode;
                decoder->suffix[next] = (uint8_t)curHead;
                aux->head[next] = oldHead | (uint64_t)(uint8_t)curHead * oldMul;
                aux->entry[next] = oldEntry + (1u << ENTRY_POS_BITS);
                nextCode = next + 1;
                oldEntry = (entry & ~ENTRY_POS_MASK) | (uint32_t)at;
                oldMul = HEAD_MULTIPLIER[length];
                oldHead = curHead;
                oldCode = code;
                at += length;
                const uint32_t j = k < HALF ? k : k - HALF;
                code = (uint32_t)(bits >> (64 - Width * (j + 1))) & ((1u << Width) - 1);
            }
            // The codes taken from the bits since the last load: k in the
            // first half, k - HALF in the second (none when the group left
            // right after the second load).
            const uint32_t taken = k < HALF ? k : k - HALF;
            bits <<= taken * Width;
            bitCount -= taken * Width;
            if (k == FAST_GROUP) continue;
        }

        // One code, any the loop takes.
        uint32_t length;
        uint64_t curHead;
        if (code < nextCode) {
            // A full row (room 0) leaves here too.
            const uint32_t entry = aux->entry[code];
            length = entry >> ENTRY_POS_BITS;
            if (length - 1 >= rowEnd - at) {
                status = FAST_GENERAL;
                break;
            }
            curHead = aux->head[code];
            if (length <= HEAD_BYTES) {
                // The head is the whole string: the history is not read.
                std::memcpy(history + at, &curHead, HEAD_BYTES);
            } else {
                const uint32_t from = entry & ENTRY_POS_MASK;
                // Never false, so not tested: a known entry's string was
                // whole in the history before the entry could be named (a
                // new entry ends with the first byte of the string after its
                // old one), a move shifts every place it keeps and forgets
                // the rest, and no piece starts at the front again while
                // such entries are read. Its length is at most its code -
                // 256 (every link lowers the code), far below
                // ENTRY_MAX_LENGTH, so the entry after it takes length + 1.
                assert(from + length <= at && length < ENTRY_MAX_LENGTH);
                copy_string(history + at, history + from, length);
            }
        } else {
            // The code past the table: the old string, which ends here, and
            // its own first byte (the entry after it must take its length).
            const uint32_t oldLength = oldEntry >> ENTRY_POS_BITS;
            if (code != nextCode || oldLength >= rowEnd - at || oldLength >= ENTRY_MAX_LENGTH - 2) {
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
        // The byte goes behind the old head, none behind a full one: the
        // shift, 8 times the old length, read from the entry word.
        const uint64_t appended = (uint64_t)(uint8_t)curHead << (oldEntry >> (ENTRY_POS_BITS - 3) & 0x38);
        aux->head[next] = oldHead | (oldEntry < (HEAD_BYTES << ENTRY_POS_BITS) ? appended : 0);
        aux->entry[next] = oldEntry + (1u << ENTRY_POS_BITS);
        nextCode = next + 1;
        oldEntry = length << ENTRY_POS_BITS | at;
        oldHead = curHead;
        oldCode = code;
        at += length;

        if (bitCount < Width) {
            if (in > inLast) {
                status = FAST_NEED_CODE;
                break;
            }
            // As many whole bytes as fit behind the bits still held.
            bits |= load_be64(in) >> bitCount;
            const uint32_t bytes = (63 - bitCount) >> 3;
            in += bytes;
            bitCount += 8 * bytes;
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
    st->room = (uint32_t)(rowEnd - at);
    st->code = code;
    st->nextCode = nextCode;
    st->oldCode = oldCode;
    st->oldLength = oldEntry >> ENTRY_POS_BITS;
    st->oldHead = oldHead;
    // The 32-bit reader, from its state on entry (st->bitCount bits held,
    // words from st->pos), after the same bits: the words it would have
    // read and what is left of the last one.
    const uint32_t held = st->bitCount;
    const uint32_t used = (uint32_t)(in - in0) * 8 + held - bitCount;
    if (used <= held) {
        st->bitCount = held - used;
        st->bits = used < 64 ? st->bits << used : 0;
    } else {
        const uint32_t fromWords = used - held;
        const uint32_t words = (fromWords + 31) >> 5;
        st->pos += 4 * words;
        const uint32_t left = 32 * words - fromWords;
        st->bitCount = left;
        const uint8_t *w = buf + st->pos - 4;
        const uint32_t last = (uint32_t)w[0] << 24 | (uint32_t)w[1] << 16 | (uint32_t)w[2] << 8 | w[3];
        st->bits = left == 0 ? 0 : (uint64_t)(last << (32 - left)) << 32;
    }
    return status;
}

// The state of one call of decode_codes: the decoder's fields in locals for
// the length of the row, back in the record (save_run) wherever lzw_emit or
// the input buffer needs them and when the row ends.
struct CodeRun {
    TiffImage *image;
    LzwDecoder *decoder;
    LzwAux *aux;
    const uint8_t *history;
    uint8_t *start;     // where this call's bytes begin
    uint32_t startPos;  // its offset in the history
    uint8_t *out;       // where the next string goes
    uint32_t room;      // bytes left in the row
    uint32_t clearCode;
    uint32_t endCode;
    // The unread bits at the top of a 64-bit word: a code is taken from
    // them before the next input word is shifted in behind.
    uint64_t bits;
    int32_t bitCount;
    uint32_t width;
    uint32_t codeLimit;
    uint32_t nextCode;
    uint32_t code;  // the code read last
    uint32_t oldCode;
    uint32_t tableFull;
    uint32_t oldPos;     // where the string of oldCode starts
    uint32_t oldLength;  // its length, 0 when not known
    uint64_t oldHead;    // its head
    // New entries from endCode + 1 on, up to this many, need neither a
    // width change nor a full table: the common case, with a single test.
    uint32_t plainSpan;
    uint8_t *buf;  // the input buffer
    uint32_t size;
    uint32_t pos;
    uint32_t wordEnd;  // a word at pos < wordEnd is in the buffer
};

// What one decoded code leaves: the bytes written to the row (n) of a
// string of `full` bytes (the rest went to the stack as pending), its head,
// whether the table now holds its string (walkable) and whether it is, or
// after the next row's carried bytes will be, whole in the history.
struct Placed {
    uint32_t n;
    uint32_t full;
    uint64_t head;
    bool walkable;
    bool inHistory;
};

uint32_t plain_span(const CodeRun &r) {
    if (r.tableFull) return 0;
    uint32_t end = r.codeLimit - 2;  // an entry there moves the width on
    if (end > LZW_LAST_ENTRY + 1) end = LZW_LAST_ENTRY + 1;
    return end > r.endCode + 1 ? end - (r.endCode + 1) : 0;
}

void begin_run(CodeRun *r, TiffImage *image, LzwDecoder *decoder, uint8_t *start, uint32_t startPos,
               uint32_t room) {
    LzwAux *aux = aux_of(decoder);
    r->image = image;
    r->decoder = decoder;
    r->aux = aux;
    r->history = history_of(decoder);
    r->start = start;
    r->startPos = startPos;
    r->out = start;
    r->room = room;
    r->clearCode = decoder->clearCode;
    r->endCode = decoder->endCode;
    r->bits = (uint64_t)decoder->codeBits << 32;
    r->bitCount = decoder->codeBitCount;
    r->width = decoder->codeWidth;
    r->codeLimit = decoder->codeLimit;
    r->nextCode = decoder->nextCode;
    r->code = decoder->code;
    r->oldCode = decoder->oldCode;
    r->tableFull = decoder->tableFull;
    r->oldPos = aux->oldPos;
    r->oldLength = aux->oldLength;
    r->oldHead = aux->oldHead;
    r->plainSpan = plain_span(*r);
    r->buf = image_in_buf(image);
    r->size = image->inSize;
    r->pos = image->inPos;
    r->wordEnd = r->size >= 4 ? r->size - 3 : 0;
}

void save_run(const CodeRun &r) {
    LzwDecoder *decoder = r.decoder;
    decoder->codeBits = (uint32_t)(r.bits >> 32);
    decoder->codeBitCount = r.bitCount;
    decoder->codeWidth = r.width;
    decoder->codeLimit = r.codeLimit;
    decoder->nextCode = r.nextCode;
    decoder->oldCode = r.oldCode;
    decoder->tableFull = r.tableFull;
    decoder->code = r.code;
    r.aux->oldPos = r.oldPos;
    r.aux->oldLength = r.oldLength;
    r.aux->oldHead = r.oldHead;
    r.image->inPos = r.pos;
}

// The next code: the top `width` bits of the stream, taking a 32-bit word
// when they run short.
inline uint32_t next_code(CodeRun *r) {
    if (r->bitCount < (int32_t)r->width) {
        uint32_t v;
        if (r->pos < r->wordEnd) {
            const uint8_t *p = r->buf + r->pos;
            v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
            r->pos += 4;
        } else {
            r->image->inPos = r->pos;
            v = read_word32(r->image);
            r->pos = r->image->inPos;
            v = v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
        }
        r->bits |= ((uint64_t)v << 32) >> r->bitCount;
        r->bitCount += 32;
    }
    const uint32_t c = (uint32_t)(r->bits >> (64 - r->width));
    r->bits <<= r->width;
    r->bitCount -= (int32_t)r->width;
    return c;
}

// Where the next string starts, as an offset in the history.
inline uint32_t here_of(const CodeRun &r) {
    return r.startPos + (uint32_t)(r.out - r.start);
}

// A string too long for an entry's length (only a damaged table makes one)
// is left to lzw_emit.
inline uint32_t known(uint32_t length) {
    return length <= ENTRY_MAX_LENGTH ? length : 0;
}

// Builds the string through lzw_emit, which carries what does not fit into
// the row over to the next one. n 0 means a damaged table.
// It takes the run's fields by value, so that the run's address does not
// escape and its fields can stay in registers.
template <bool Hist>
Placed build_by_links(LzwDecoder *decoder, uint32_t code, uint32_t oldCode, uint8_t *out, uint32_t room,
                      bool repeat) {
    decoder->code = code;
    decoder->oldCode = oldCode;
    Placed p;
    p.n = lzw_emit(decoder, out, room, repeat);
    p.full = p.n + decoder->pending;
    p.head = head_of<Hist>(out, p.n);
    p.walkable = true;
    p.inHistory = false;
    return p;
}

template <bool Hist>
inline Placed place_by_links(const CodeRun &r, bool repeat) {
    return build_by_links<Hist>(r.decoder, r.code, r.oldCode, r.out, r.room, repeat);
}

// Places a string that stands in the history: `length` bytes from `from`,
// and with `repeat` its own first byte behind them (the code just past the
// table), `head` being the whole string's head. What does not fit the row
// goes through the end of the stack to the next row, as lzw_emit leaves it.
// False, with nothing written, when the bytes are not all before the next
// string's place or the string is longer than the stack.
inline bool place_from_history(CodeRun *r, uint32_t from, uint32_t length, bool repeat, uint64_t head,
                               Placed *p) {
    if (length == 0 || from + length > here_of(*r)) return false;
    const uint32_t full = length + (repeat ? 1 : 0);
    const uint8_t *src = r->history + from;
    if (full <= r->room) {
        if (full <= HEAD_BYTES) {
            std::memcpy(r->out, &head, HEAD_BYTES);
        } else {
            copy_string(r->out, src, length);
            if (repeat) r->out[length] = (uint8_t)head;
        }
        p->n = full;
    } else if (full <= LZW_TABLE_SIZE) {
        uint8_t *stack = r->decoder->stack;
        std::memcpy(stack + LZW_TABLE_SIZE - full, src, length);
        if (repeat) stack[LZW_TABLE_SIZE - 1] = (uint8_t)head;
        std::memcpy(r->out, src, r->room);  // room < full, so room <= length
        p->n = r->room;
        r->decoder->pending = full - r->room;
    } else {
        return false;
    }
    p->full = full;
    p->head = head;
    p->walkable = true;
    p->inHistory = true;
    return true;
}

// The string of `code` (neither clear nor end code) into the row. False for
// a code beyond the table or a damaged table.
template <bool Hist>
bool place_string(CodeRun *r, Placed *p) {
    const uint32_t code = r->code;
    if (code < r->nextCode) {
        // Literals and known entries alike: a copy from the history. The
        // string always lies before `out`; the test keeps the copy inside
        // the history whatever the table holds.
        const uint32_t entry = Hist && (code < HISTORY_FIRST || !r->aux->stale) ? r->aux->entry[code] : 0;
        if (Hist && place_from_history(r, entry & ENTRY_POS_MASK, entry >> ENTRY_POS_BITS, false,
                                       r->aux->head[code], p))
            return true;
        if (!Hist && code < r->clearCode) {
            r->out[0] = (uint8_t)code;
            *p = Placed{1, 1, code, true, false};
            return true;
        }
        *p = place_by_links<Hist>(*r, false);
        if (p->n == 0) return false;
        // The links gave the whole string, now in the history: the entry is
        // known from here on.
        if (Hist && p->n == p->full && code > r->endCode && known(p->n) != 0) {
            r->aux->entry[code] = p->n << ENTRY_POS_BITS | (here_of(*r) & ENTRY_POS_MASK);
            r->aux->head[code] = p->head;
        }
        return true;
    }
    if (code - r->nextCode > 1) return false;
    // Not in the table yet: the previous string and its first byte. The copy
    // matches what lzw_emit would build only while the table holds oldCode's
    // own string, which oldCode < nextCode guarantees (a code past the table
    // leaves stale links behind). The table holds this code's string only
    // once the entry about to be made is this code, made from a link below
    // it (add_entry).
    if (!(Hist && r->oldCode < r->nextCode &&
          place_from_history(r, r->oldPos, r->oldLength, true,
                             extend_head(r->oldHead, r->oldLength, (uint8_t)r->oldHead), p)))
        *p = place_by_links<Hist>(*r, true);
    p->walkable = false;
    return p->n != 0;
}

// The new entry `next`: the old string followed by this one's first byte.
// One at or below the end code (only in a strip that did not begin with a
// clear code) takes the links alone: the literals keep their heads and
// places in the history.
inline void add_entry(CodeRun *r, uint32_t next, bool aboveEnd, Placed *p) {
    if (next == r->code && r->oldCode < r->code) p->walkable = true;
    r->decoder->prefix[next] = r->oldCode;
    r->decoder->suffix[next] = (uint8_t)p->head;
    if (aboveEnd) {
        r->aux->head[next] = extend_head(r->oldHead, r->oldLength, (uint8_t)p->head);
        const uint32_t length = known(r->oldLength + 1);
        // Known only when its prefix link is one lzw_emit can follow (a
        // prefix below the entry itself).
        r->aux->entry[next] = r->oldLength != 0 && length != 0 && r->oldCode < next
                                  ? length << ENTRY_POS_BITS | (r->oldPos & ENTRY_POS_MASK)
                                  : 0;
    }
}

// After a string: the table's new entry (with the width change or the full
// table it may bring), and the string becomes the old one.
inline void grow_table(CodeRun *r, Placed *p) {
    if (r->nextCode - (r->endCode + 1) < r->plainSpan) {
        add_entry(r, r->nextCode, true, p);
        r->nextCode++;
    } else if (!r->tableFull) {
        uint32_t next = r->nextCode;
        if (next > LZW_LAST_ENTRY) {
            // Only after a strip that did not begin with a clear code.
            r->tableFull = 1;
        } else {
            add_entry(r, next, next > r->endCode, p);
            r->nextCode = ++next;
            if (next == r->codeLimit - 1) {
                if (r->width < 12) {
                    r->width++;
                    r->codeLimit <<= 1;
                } else {
                    r->tableFull = 1;
                }
            }
        }
        r->plainSpan = plain_span(*r);
    }
}

// The string just placed becomes the old one. Entries made from it are
// known only when lzw_emit would build the same bytes from the links: the
// string is all in the history (not partly in the stack) and the table now
// holds it.
inline void advance(CodeRun *r, const Placed &p, uint32_t here) {
    r->oldPos = here;
    r->oldLength = (p.n == p.full || p.inHistory) && p.walkable ? known(p.full) : 0;
    r->oldHead = p.head;
    r->out += p.n;
    r->room -= p.n;
    r->oldCode = r->code;
}

enum class Step { next, end, fail };

// A clear code: an empty table, then the first code after it, a string
// without a new entry.
template <bool Hist>
Step clear_table(CodeRun *r) {
    // Every entry of the new table is written before it is read.
    r->aux->stale = 0;
    r->tableFull = 0;
    r->width = r->decoder->initialWidth;
    r->codeLimit = 2 * r->clearCode;
    r->nextCode = r->endCode + 1;
    r->plainSpan = plain_span(*r);
    // Clear codes straight after it are clears as well. Input made of
    // nothing else (a buffer that a short read left holding them) fails the
    // row after LZW_CLEAR_RUN of them.
    uint32_t clears = 0;
    do {
        r->code = next_code(r);
    } while (r->code == r->clearCode && ++clears < LZW_CLEAR_RUN);
    if (r->code == r->clearCode) return Step::fail;
    if (r->code == r->endCode) return Step::end;
    const uint32_t here = here_of(*r);
    Placed p;
    if (r->code < r->clearCode) {
        r->out[0] = (uint8_t)r->code;
        p = Placed{1, 1, 0, true, false};
    } else {
        p = place_by_links<Hist>(*r, false);
        if (p.n == 0) return Step::fail;
    }
    p.head = head_of<Hist>(r->out, p.n);
    advance(r, p, here);
    r->oldLength = r->code < r->clearCode ? 1 : 0;
    return Step::next;
}

// Hands the run to fast_codes when its entry conditions hold, and takes its
// state back; r->code is then the code it left undecoded.
inline void run_fast(CodeRun *r) {
    const uint32_t at = here_of(*r);
    if (!(r->clearCode == HISTORY_FIRST && !r->aux->stale && r->nextCode - (r->endCode + 1) < r->plainSpan &&
          r->oldCode < r->nextCode && r->oldLength - 1 < ENTRY_MAX_LENGTH - 1 &&
          r->oldPos + r->oldLength == at && r->width >= 9 && r->width <= 12 &&
          r->wordEnd + 3 >= FAST_INPUT_SLACK))
        return;
    FastState st{at,           r->room,    r->code, r->nextCode,           r->oldCode,
                 r->oldLength, r->oldHead, r->bits, (uint32_t)r->bitCount, r->pos};
    const uint32_t plainEnd = r->endCode + 1 + r->plainSpan;
    uint32_t status;
    switch (r->width) {
        case 9:
            status = fast_codes<9>(r->decoder, r->buf, r->wordEnd, plainEnd, &st);
            break;
        case 10:
            status = fast_codes<10>(r->decoder, r->buf, r->wordEnd, plainEnd, &st);
            break;
        case 11:
            status = fast_codes<11>(r->decoder, r->buf, r->wordEnd, plainEnd, &st);
            break;
        default:
            status = fast_codes<12>(r->decoder, r->buf, r->wordEnd, plainEnd, &st);
            break;
    }
    r->out = r->start + (st.at - r->startPos);
    r->room = st.room;
    r->nextCode = st.nextCode;
    r->oldCode = st.oldCode;
    r->oldLength = st.oldLength;
    r->oldPos = st.at - st.oldLength;
    r->oldHead = st.oldHead;
    r->bits = st.bits;
    r->bitCount = (int32_t)st.bitCount;
    r->pos = st.pos;
    // A code is read after the last string, as the loop does.
    r->code = status == FAST_NEED_CODE ? next_code(r) : st.code;
}

// The codes of one row, from `start` on with `room` bytes left; `startPos`
// is the offset of `start` in the history. With Hist, start lies in the
// history, which has room for the excess of the 16-byte copies. Returns
// RC_OK or RC_DECODE_ERROR; *written receives the bytes written.
template <bool Hist>
int32_t decode_codes(TiffImage *image, LzwDecoder *decoder, uint8_t *const start, uint32_t startPos,
                     uint32_t room, uint32_t *written) {
    CodeRun r;
    begin_run(&r, image, decoder, start, startPos, room);
    // A code held over from the previous row comes first.
    if (!decoder->heldOver) r.code = next_code(&r);
    decoder->heldOver = 0;
    int32_t result = RC_OK;
    for (;; r.code = next_code(&r)) {
        if (r.room == 0) break;
        // The common case in a loop of its own; it leaves with a code it
        // does not take, or when the row is full.
        if (Hist) {
            run_fast(&r);
            if (r.room == 0) break;
        }
        // The clear and end codes lie next to each other: one test for both
        // on the common path.
        if (r.code - r.clearCode <= r.endCode - r.clearCode) {
            if (r.code == r.endCode) break;
            const Step step = clear_table<Hist>(&r);
            if (step == Step::end) break;
            if (step == Step::fail) {
                result = RC_DECODE_ERROR;
                break;
            }
            continue;
        }
        const uint32_t here = here_of(r);
        Placed p;
        if (!place_string<Hist>(&r, &p)) {
            result = RC_DECODE_ERROR;
            break;
        }
        grow_table(&r, &p);
        advance(&r, p, here);
    }
    if (result != RC_OK) r.oldLength = 0;
    save_run(r);
    *written = (uint32_t)(r.out - r.start);
    return result;
}

// Decodes the next `count` bytes (1 to LZW_HISTORY_SEGMENT with Hist) into
// `row` as one row: with Hist through the history, else straight into the
// row. Returns RC_OK or RC_DECODE_ERROR; *ended is true when the end code
// reset the decoder, which ends the row.
template <bool Hist>
int32_t decode_piece(TiffImage *image, uint8_t *row, uint32_t count, LzwDecoder *decoder, bool *ended) {
    LzwAux *aux = aux_of(decoder);
    uint8_t *target = row;
    if (Hist) {
        uint8_t *history = history_of(decoder);
        if (aux->stale) {
            // Until the next clear code no entry above the literals is read
            // from the history, and after it every entry is written before
            // it is read: nothing decoded so far is needed, and the piece
            // can start again at the front instead of moving bytes there.
            // The old string, if any, is built from its links.
            aux->historyUsed = HISTORY_FIRST;
            aux->oldPos = 0;
            aux->oldLength = 0;
        }
        if ((uint64_t)aux->historyUsed + count + HISTORY_SLACK > aux->historyBytes) {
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
    uint32_t room = count;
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
    const int32_t result = decode_codes<Hist>(image, decoder, target + carried, startPos, room, &written);
    if (Hist) {
        // What was decoded, and nothing behind it, reaches the row.
        std::memcpy(row, target, carried + written);
        aux->historyUsed += carried + written;
    }
    *ended = false;
    if (result != RC_OK) return result;

    // A code read after the row was full waits for the next row. So does an
    // end code while the last string still has bytes for the next rows:
    // resetting now would drop them.
    if (decoder->code == decoder->endCode && decoder->pending == 0) {
        // An end code counts only when the file delivered all of its bits:
        // the 1 bits behind a load cut short turn a clear code whose last
        // bit is missing into 257. Such a code ends no row: a full row keeps
        // it for the next, which fails, and a row it would cut short fails.
        if (input_past_end(image, static_cast<uint32_t>(decoder->codeBitCount))) {
            if (carried + written < count) return unexpected_end();
            decoder->heldOver = 1;
            return RC_OK;
        }
        lzw_reset(decoder);
        *ended = true;
    } else {
        decoder->heldOver = 1;
    }
    return RC_OK;
}

}  // namespace

int32_t lzw_decode_row(TiffImage *image, uint8_t *row, LzwDecoder *decoder) {
    if (!decoder) return RC_DECODE_ERROR;
    const uint32_t rowBytes = decoder->rowBytes;
    LzwAux *aux = aux_of(decoder);
    const uint32_t piece = rowBytes < LZW_HISTORY_SEGMENT ? rowBytes : LZW_HISTORY_SEGMENT;
    bool ended = false;
    if (aux->historyBytes == 0 ||
        (uint64_t)aux->historyBytes < 2 * (uint64_t)HISTORY_KEEP + piece + HISTORY_SLACK)
        return decode_piece<false>(image, row, rowBytes, decoder, &ended);
    // Only the end code stops a row before its last piece: every other
    // piece ends full, with a code held over for the next.
    uint32_t done = 0;
    do {
        const uint32_t count = rowBytes - done < piece ? rowBytes - done : piece;
        const int32_t result = decode_piece<true>(image, row + done, count, decoder, &ended);
        if (result != RC_OK) return result;
        done += count;
    } while (done < rowBytes && !ended);
    return RC_OK;
}
