// ccitt_1d.cpp - one-dimensional T.4 rows (Modified Huffman and Group 3 1-D):
// the single-run decoder, run clearing and the row decoder.

#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"
#include "resources/limits.h"

using namespace ccitt;

int32_t decode_run(TiffImage *image, int32_t colour) {
    uint32_t buffer;
    int32_t count;
    load_bits(image, buffer, count);
    Input in = take_input(image);
    // Enough codes for the longest run; the run stops at CCITT_RUN_LIMIT before.
    uint32_t budget = CCITT_RUN_LIMIT / 64 + 2;
    bool ok = true;
    const uint32_t run = colour == 0 ? read_run<false>(in, buffer, count, budget, ok)
                                     : read_run<true>(in, buffer, count, budget, ok);
    give_input(in);
    store_bits(image, buffer, count);
    return (int32_t)run;
}

void clear_run(uint8_t *row, int32_t start, int32_t count) {
    if (count <= 0 || start < 0) return;
    clear_bits(row, (uint32_t)start, (uint32_t)count);
}

int32_t decode_row_1d(TiffImage *image, uint8_t *row, uint32_t width) {
    const uint32_t rowBytes = row_bytes(width);
    std::memset(row, 0xFF, rowBytes);
    uint32_t buffer;
    int32_t count;
    load_bits(image, buffer, count);
    uint32_t budget = row_budget(width);
    const bool clearBlack = image->dir.photometric == PHOTO_WHITE_IS_ZERO;
    Input in = take_input(image);

    if (count < 16) refill(in, buffer, count);

    // An EOL with any fill bits before it: whole zero bytes, then single zero
    // bits up to the 1 that ends the EOL.
    if ((buffer >> 24) == 0) {
        do {
            if (budget == 0) goto done;
            --budget;
            consume(buffer, count, 8);
            if (count < 12) refill(in, buffer, count);
        } while ((buffer >> 24) == 0);
        while ((buffer & 0x80000000u) == 0) consume(buffer, count, 1);
        consume(buffer, count, 1);
    }

    {
        // A row ends at its width, at an EOL or damage (the run's code is
        // left unread, a make-up sum gathered so far dropped), or when its
        // budget runs out.
        uint32_t column = 0;
        bool ok = true;
        for (;;) {
            uint32_t run = read_run<false, true>(in, buffer, count, budget, ok);
            if (!ok) break;
            if (run > 0) {
                const uint32_t left = width - column;
                if (!clearBlack) clear_bits_in_row(row, rowBytes, column, run < left ? run : left);
                if (run >= left) break;
                column += run;
            }
            run = read_run<true, true>(in, buffer, count, budget, ok);
            if (!ok) break;
            if (run > 0) {
                const uint32_t left = width - column;
                if (clearBlack) clear_bits_in_row(row, rowBytes, column, run < left ? run : left);
                if (run >= left) break;
                column += run;
            }
        }
    }

done:
    give_input(in);
    store_bits(image, buffer, count);
    return RC_OK;
}
