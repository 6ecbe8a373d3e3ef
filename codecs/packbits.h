// packbits.h - PackBits (compression 32773) row decoder.
#pragma once

#include <cstdint>

#include "plugin/tiff_image.h"

int32_t decode_packbits(TiffImage *image, uint8_t *row, uint32_t count);
