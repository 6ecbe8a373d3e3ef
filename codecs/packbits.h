// packbits.h - PackBits (compression 32773) row decoder.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

int32_t decode_packbits(TiffImage *image, uint8_t *row, uint32_t count);
// The same decoder with its fast path in plain 8-byte words, as builds
// without SSE2 have it; for the tests that hold the two together.
int32_t decode_packbits_portable(TiffImage *image, uint8_t *row, uint32_t count);
