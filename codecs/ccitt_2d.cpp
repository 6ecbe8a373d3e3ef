// ccitt_2d.cpp - two-dimensional T.6 rows (Group 4), decoded against the
// reference line as lists of changing elements.
//
// The two line arrays hold lineToggle entries each. A row appends at most
// lineToggle - 2 entries and then ends its line with two entries of width, so
// every reference line has an entry >= width with one more entry behind it:
// the search for b1 stops there and b2 is always inside the array.

#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"
#include "resources/limits.h"

using namespace ccitt;

namespace {

// Values of modeTable.
constexpr uint32_t MODE_PASS = 1;
constexpr uint32_t MODE_HORIZONTAL = 2;
constexpr uint32_t MODE_EXTENSION = 10;

// Bits of each mode's code, and for vertical modes the offset of a1 from b1.
constexpr uint8_t MODE_BITS[12] = {0, 4, 3, 1, 3, 6, 7, 3, 6, 7, 0, 0};
constexpr int8_t MODE_OFFSET[12] = {0, 0, 0, 0, 1, 2, 3, -1, -2, -3, 0, 0};

inline int32_t bound_position(int64_t position) {
    if (position > CCITT_POSITION_LIMIT) return (int32_t)CCITT_POSITION_LIMIT;
    if (position < -CCITT_POSITION_LIMIT) return (int32_t)-CCITT_POSITION_LIMIT;
    return (int32_t)position;
}

// Clears the pixels from p to q - 1 that lie within the row.
inline void clear_span(uint8_t *row, uint32_t rowBytes, int32_t p, int32_t q, int32_t width) {
    if (p < 0) p = 0;
    if (q > width) q = width;
    if (q > p) clear_bits_in_row(row, rowBytes, (uint32_t)p, (uint32_t)(q - p));
}

}  // namespace

void reset_ref_line(TiffImage *image, uint32_t width) {
    if (image->lineToggle >= 2) {
        int32_t *arrays = image_line_arrays(image);
        const int32_t end = width > CCITT_MAX_WIDTH ? (int32_t)CCITT_MAX_WIDTH : (int32_t)width;
        arrays[0] = end;
        arrays[1] = end;
    }
    image->refLineOffset = 0;
    // A new strip: whether its rows carry EOLs is seen again at its first row.
    image->eolRows = 0;
}

namespace {

// Fast: the packed tables, and V0, the code of most steps, taken on its
// first bit without a table load and followed, where it can be, by the next
// b1 without the search. decode_row_2d_plain is the same loop
// without either, the twin the tests hold this one to.
template <bool Fast>
CCITT_FLATTEN int32_t decode_row(TiffImage *image, uint8_t *row, uint32_t width) {
    const uint32_t rowBytes = row_bytes(width);
    std::memset(row, 0xFF, rowBytes);
    const uint32_t toggle = image->lineToggle;
    const uint32_t refOffset = image->refLineOffset;
    // Lines of this width must fit the arrays, and the reference line must be
    // where one of the two arrays begins.
    if (width > CCITT_MAX_WIDTH || 2 * (uint64_t)width + 2 > toggle ||
        (refOffset != 0 && refOffset != toggle))
        return RC_DECODE_ERROR;

    int32_t *arrays = image_line_arrays(image);
    const int32_t *ref = arrays + refOffset;
    int32_t *line = arrays + (refOffset ^ toggle);
    const uint32_t last = toggle - 2;      // highest index b1 may have, so that b2 is inside
    const uint32_t capacity = toggle - 2;  // entries a row may append before its two end entries
    const int32_t w = (int32_t)width;
    // The colour whose pixels become 0.
    const uint32_t cleared = image->dir.photometric == PHOTO_WHITE_IS_ZERO ? 1 : 0;

    uint32_t buffer;
    int32_t count;
    load_bits(image, buffer, count);
    Input in = take_input(image);
    uint32_t codeBudget = ccitt_row_budget(width);
    uint32_t backBudget = ccitt_row_budget(width);  // backward moves of the b1 search
    int32_t result = RC_OK;

    int32_t a0 = -1;
    uint32_t colour = 0;  // 0 white, 1 black
    uint32_t i = 0;       // index of b1 in ref, carried from step to step
    uint32_t n = 0;       // entries appended to the coding line
    bool ok = true;

    while (a0 < w) {
        // b1: the first change right of a0 to the colour opposite a0's.
        while (i > 0 && ref[i] > a0) {
            if (--backBudget == 0) goto damaged;
            --i;
        }
        while (ref[i] <= a0) {
            if (i >= last) goto damaged;
            ++i;
        }
        if ((i & 1) != colour && ref[i] < w) {
            if (i >= last) goto damaged;
            ++i;
        }
        if (a0 == -1) a0 = 0;

    searched:
        if (codeBudget == 0) goto damaged;
        --codeBudget;
        if (count < 12) refill(in, buffer, count);
        if (Fast && (int32_t)buffer < 0) {
            // V0, the code 1: a1 is b1.
            consume(buffer, count, 1);
            const int32_t a1 = bound_position(ref[i]);
            if (colour == cleared) clear_span(row, rowBytes, a0, a1, w);
            if (n >= capacity) goto damaged;
            line[n++] = a1;
            colour ^= 1;
            a0 = a1;
            // When a0 landed on b1 itself and the entry behind it lies right
            // of it, that entry is where the search would stop: one back
            // test fails on b1, one forward step takes b1 + 1, and its index
            // has the new colour's parity (b1's had the old one's).
            if (a0 == ref[i] && i < last && ref[i + 1] > a0) {
                ++i;
                if (a0 >= w) break;
                if (a0 == -1) a0 = 0;
                goto searched;
            }
            continue;
        }
        uint32_t mode, modeBits;
        if (Fast) {
            const uint32_t entry = modeCodes[buffer >> 25];
            mode = entry & 15;
            modeBits = entry >> 4;
        } else {
            mode = modeTable[buffer >> 25];
            modeBits = MODE_BITS[mode];
        }
        if (mode >= MODE_EXTENSION) {
            // An extension (uncompressed mode), an EOL or EOFB, or damage: the
            // row fails here, its code unread and the lines not swapped.
            give_input(in);
            store_bits(image, buffer, count);
            return RC_DECODE_ERROR;
        }
        consume(buffer, count, modeBits);

        if (mode == MODE_PASS) {
            const int32_t a1 = ref[i + 1];
            if (colour == cleared) clear_span(row, rowBytes, a0, a1, w);
            a0 = a1;
        } else if (mode == MODE_HORIZONTAL) {
            uint32_t run1, run2;
            if (colour == 0) {
                run1 = read_run<false, false, Fast>(in, buffer, count, codeBudget, ok);
                run2 = read_run<true, false, Fast>(in, buffer, count, codeBudget, ok);
            } else {
                run1 = read_run<true, false, Fast>(in, buffer, count, codeBudget, ok);
                run2 = read_run<false, false, Fast>(in, buffer, count, codeBudget, ok);
            }
            if (!ok) goto damaged;
            const int32_t a1 = bound_position((int64_t)a0 + run1);
            const int32_t a2 = bound_position((int64_t)a1 + run2);
            if (colour == cleared)
                clear_span(row, rowBytes, a0, a1, w);
            else
                clear_span(row, rowBytes, a1, a2, w);
            if (n + 2 > capacity) goto damaged;
            line[n++] = a1;
            line[n++] = a2;
            a0 = a2;
        } else {
            const int32_t a1 = bound_position((int64_t)ref[i] + MODE_OFFSET[mode]);
            if (colour == cleared) clear_span(row, rowBytes, a0, a1, w);
            if (n >= capacity) goto damaged;
            line[n++] = a1;
            colour ^= 1;
            a0 = a1;
        }
    }
    if (a0 != w) result = RC_DECODE_ERROR;
    goto finish;

damaged:
    // Steps that do not end the row, a line that would outgrow its array, or
    // a reference line without an end: the row stops here.
    result = RC_DECODE_ERROR;

finish:
    line[n] = w;
    line[n + 1] = w;
    image->refLineOffset = refOffset ^ toggle;
    give_input(in);
    store_bits(image, buffer, count);
    return result;
}

}  // namespace

int32_t decode_row_2d(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row<true>(image, row, width);
}

int32_t decode_row_2d_plain(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row<false>(image, row, width);
}
