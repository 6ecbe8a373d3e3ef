// file_bytes.h - numbers as a TIFF file stores them, in either byte order.
#pragma once

#include <cstdint>

// The 16-bit number at `p`, most significant byte first when `bigEndian`.
inline uint16_t get16(const uint8_t *p, bool bigEndian) {
    return bigEndian ? (uint16_t)((p[0] << 8) | p[1]) : (uint16_t)(p[0] | (p[1] << 8));
}

// The 32-bit number at `p`, most significant byte first when `bigEndian`.
inline uint32_t get32(const uint8_t *p, bool bigEndian) {
    if (bigEndian) {
        return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    }
    return p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
