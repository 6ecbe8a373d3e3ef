// strip_state.cpp - the decoding state at the start of a strip, the one
// reset that every move of the file position to a strip's first byte needs.
#include "codecs/ccitt.h"
#include "codecs/deflate.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "decode/decode.h"

void reset_strip_state(TiffImage *image, uint32_t unit) {
    image->bitBuffer = 0;
    image->bitCount = 0;
    reset_ref_line(image, image->dir.width);
    lzw_reset(image->lzw);  // accepts the nullptr of a record still without one
    inflate_reset(image->inflate, unit);
    jpeg_unit_reset(image->jpeg, unit);
    empty_input(image);
}
