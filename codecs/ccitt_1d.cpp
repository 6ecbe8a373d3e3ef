// ccitt_1d.cpp - one-dimensional T.4 rows (Modified Huffman and Group 3 1-D).

#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"
#include "resources/limits.h"

using namespace ccitt;

int32_t decode_row_1d(TiffImage *image, uint8_t *row, uint32_t width) {
    const uint32_t rowBytes = row_bytes(width);
    std::memset(row, 0xFF, rowBytes);
    uint32_t buffer;
    int32_t count;
    load_bits(image, buffer, count);
    uint32_t budget = ccitt_row_budget(width);
    const bool clearBlack = image->dir.photometric == PHOTO_WHITE_IS_ZERO;
    const bool group3 = image->dir.compression == COMPRESS_CCITT_G3;
    int32_t result = RC_OK;
    Input in = take_input(image);

    if (count < 16) refill(in, buffer, count);

    // In a Group 3 strip whose rows carry EOLs, a row starts behind its EOL:
    // bits left before it (a code after the last row was full, or codes of
    // a row longer than the page) are skipped, up to the first eleven 0 bits
    // in a row. A strip without EOLs never gets here. Damaged data that
    // brings no EOL within the row's budget of bits fails the row there.
    if (group3 && image->eolRows != 0 && (buffer >> 24) != 0) {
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
    return result;
}
