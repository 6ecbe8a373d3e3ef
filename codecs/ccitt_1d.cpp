// ccitt_1d.cpp - one-dimensional T.4 rows (Modified Huffman and Group 3 1-D),
// and the rows of a Group 3 two-dimensional page, which begin with an EOL
// and a tag bit: 1 for a row coded one-dimensionally, 0 for a row coded
// against the row above it as Group 4 rows are.

#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"
#include "resources/limits.h"

using namespace ccitt;

namespace {

// With TwoD, a Group 3 two-dimensional row: the EOL is required (bits
// before it are skipped as stray bits are), the tag bit behind it picks the
// coding, and a one-dimensional row records its changing elements in the
// coding line and makes it the reference line, as decode_row_2d does, so
// that a two-dimensional row after it has the row above to refer to.
// With Packed, the run tables with the code lengths in them, one load a
// code, and two-dimensional rows by decode_row_2d; without it the index and
// then its length, and decode_row_2d_plain: the plain twin the tests hold
// the packed one to.
template <bool TwoD, bool Packed>
int32_t decode_row_t4(TiffImage *image, uint8_t *row, uint32_t width) {
    const uint32_t rowBytes = row_bytes(width);
    std::memset(row, 0xFF, rowBytes);
    const uint32_t toggle = image->lineToggle;
    const uint32_t refOffset = image->refLineOffset;
    if (TwoD && (width > CCITT_MAX_WIDTH || 2 * (uint64_t)width + 2 > toggle ||
                 (refOffset != 0 && refOffset != toggle)))
        return RC_DECODE_ERROR;
    int32_t *line = TwoD ? image_line_arrays(image) + (refOffset ^ toggle) : nullptr;
    const uint32_t capacity = TwoD ? toggle - 2 : 0;  // entries before the two end entries
    uint32_t n = 0;                                   // entries appended to the coding line
    uint32_t buffer;
    int32_t count;
    load_bits(image, buffer, count);
    uint32_t budget = ccitt_row_budget(width);
    const bool clearBlack = image->dir.photometric == PHOTO_WHITE_IS_ZERO;
    const bool group3 = TwoD || image->dir.compression == COMPRESS_CCITT_G3;
    int32_t result = RC_OK;
    Input in = take_input(image);

    if (count < 16) refill(in, buffer, count);

    // In a Group 3 strip whose rows carry EOLs (every strip of a two-
    // dimensional page: its tag bits follow EOLs), a row starts behind its EOL:
    // bits left before it (a code after the last row was full, or codes of
    // a row longer than the page) are skipped, up to the first eleven 0 bits
    // in a row. A strip without EOLs never gets here. Damaged data that
    // brings no EOL within the row's budget of bits fails the row there.
    if (group3 && (TwoD || image->eolRows != 0) && (buffer >> 24) != 0) {
        uint32_t strayBits = budget;
        while ((buffer >> 21) != 0) {
            if (strayBits == 0) {
                result = RC_DECODE_ERROR;
                goto done;
            }
            --strayBits;
            consume(buffer, count, 1);
            if (count < 16) refill(in, buffer, count);
        }
    }

    // An EOL with any fill bits before it: whole zero bytes, then single zero
    // bits up to the 1 that ends the EOL.
    if ((buffer >> 24) == 0) {
        if (group3) image->eolRows = 1;
        do {
            if (budget == 0) {
                if (TwoD) result = RC_DECODE_ERROR;  // no tag bit within the row's budget
                goto done;
            }
            --budget;
            consume(buffer, count, 8);
            if (count < 12) refill(in, buffer, count);
        } while ((buffer >> 24) == 0);
        while ((buffer & 0x80000000u) == 0) consume(buffer, count, 1);
        consume(buffer, count, 1);
    }

    if (TwoD) {
        if (count < 16) refill(in, buffer, count);
        const bool oneD = (buffer & 0x80000000u) != 0;
        consume(buffer, count, 1);
        if (!oneD) {
            give_input(in);
            store_bits(image, buffer, count);
            return Packed ? decode_row_2d(image, row, width) : decode_row_2d_plain(image, row, width);
        }
    }

    {
        // A row ends at its width, at an EOL or damage (the run's code is
        // left unread, a make-up sum gathered so far dropped), or when its
        // budget runs out.
        uint32_t column = 0;
        bool ok = true;
        for (;;) {
            uint32_t run = read_run<false, true, Packed>(in, buffer, count, budget, ok);
            if (!ok) break;
            if (TwoD) {
                // Each run ends in a change of colour: where the row is at
                // its end, or the entry a zero run repeats.
                if (n >= capacity) {
                    result = RC_DECODE_ERROR;
                    break;
                }
                line[n++] = (int32_t)(run < width - column ? column + run : width);  // to black
            }
            if (run > 0) {
                const uint32_t left = width - column;
                if (!clearBlack) clear_bits_in_row(row, rowBytes, column, run < left ? run : left);
                if (run >= left) break;
                column += run;
            }
            run = read_run<true, true, Packed>(in, buffer, count, budget, ok);
            if (!ok) break;
            if (TwoD) {
                if (n >= capacity) {
                    result = RC_DECODE_ERROR;
                    break;
                }
                line[n++] = (int32_t)(run < width - column ? column + run : width);  // to white
            }
            if (run > 0) {
                const uint32_t left = width - column;
                if (clearBlack) clear_bits_in_row(row, rowBytes, column, run < left ? run : left);
                if (run >= left) break;
                column += run;
            }
        }
    }

done:
    if (TwoD) {
        // The row as read so far becomes the reference line, ended as every
        // line is: a row cut short by damage leaves a line that stops early.
        line[n] = (int32_t)width;
        line[n + 1] = (int32_t)width;
        image->refLineOffset = refOffset ^ toggle;
    }
    give_input(in);
    store_bits(image, buffer, count);
    return result;
}

}  // namespace

int32_t decode_row_1d(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row_t4<false, true>(image, row, width);
}

int32_t decode_row_1d_plain(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row_t4<false, false>(image, row, width);
}

int32_t decode_row_g3_2d(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row_t4<true, true>(image, row, width);
}

int32_t decode_row_g3_2d_plain(TiffImage *image, uint8_t *row, uint32_t width) {
    return decode_row_t4<true, false>(image, row, width);
}
