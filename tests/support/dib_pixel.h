// dib_pixel.h - one pixel of a DIB row as a number: the palette index of a
// 1-, 4- or 8-bit row, or 0xRRGGBB of a 24-bit (BGR) row. The Linux
// differential test and the Windows GDI check read the plug-in's rows
// through it.
#pragma once

#include <cstdint>

inline uint32_t dib_pixel(const uint8_t *row, uint32_t bits, uint32_t x) {
    switch (bits) {
        case 1:
            return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4:
            return (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
        case 8:
            return row[x];
        default:
            return uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
    }
}
