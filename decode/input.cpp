// input.cpp - where the strips of a page start, and the input buffer that
// feeds the compressed decoders from the host's file.
#include "decode/input.h"

#include <cstdint>
#include <cstring>

#include "platform/error_slot.h"
#include "platform/platform.h"

// Each byte with its bit order reversed, for FillOrder 2 data.
const uint8_t bitReverse[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0,
    0x08, 0x88, 0x48, 0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8,
    0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4, 0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4,
    0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C, 0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC,
    0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2, 0x32, 0xB2, 0x72, 0xF2,
    0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A, 0xFA,
    0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6,
    0x0E, 0x8E, 0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE,
    0x01, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1,
    0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9, 0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9,
    0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55, 0xD5, 0x35, 0xB5, 0x75, 0xF5,
    0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD, 0x7D, 0xFD,
    0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3,
    0x0B, 0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB,
    0x07, 0x87, 0x47, 0xC7, 0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7,
    0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F, 0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};

uint32_t input_capacity(uint32_t width) {
    if (width <= 2048) return 4096;
    uint64_t bytes = ((uint64_t)width * 2 + 3) & ~(uint64_t)3;
    // Out of 32-bit range only for widths no directory admits; the
    // allocation of such a size fails cleanly.
    return bytes > 0xFFFFFFFCu ? 0xFFFFFFFCu : (uint32_t)bytes;
}

void open_strip_table(TiffImage *image, StripTable *table) {
    const TiffDirectory &dir = image->dir;
    table->handle = 0;
    table->offsets = nullptr;
    table->entries = 0;
    uint64_t n = dir.stripCount > 1 ? dir.stripCount : 1;
    if (dir.planarConfig == PLANAR_SEPARATE) n *= dir.samplesPerPixel;  // planes follow one another
    table->count = n;
    if (n <= 1) return;

    // The array holds as many entries as the file gave, which need not be n:
    // an index past them falls back to entry 0, and an empty array (one
    // StripOffsets value for a planar page) to the single stripOffset.
    const uint32_t entries = dir.stripOffsets ? global_size(dir.stripOffsets) / 4 : 0;
    if (entries == 0) return;
    const uint32_t *offsets = static_cast<const uint32_t *>(global_lock(dir.stripOffsets));
    if (!offsets) return;
    table->handle = dir.stripOffsets;
    table->offsets = offsets;
    table->entries = entries;
}

void close_strip_table(StripTable *table) {
    if (table->offsets != nullptr) global_unlock(table->handle);
    table->handle = 0;
    table->offsets = nullptr;
    table->entries = 0;
}

uint32_t strip_start_in(const TiffImage *image, const StripTable *table, uint32_t index) {
    if (table->offsets == nullptr) return image->baseOffset + image->dir.stripOffset;
    const uint32_t entry = index < table->count && index < table->entries ? index : 0;
    return image->baseOffset + table->offsets[entry];
}

uint32_t strip_start(TiffImage *image, uint32_t index) {
    StripTable table;
    open_strip_table(image, &table);
    const uint32_t start = strip_start_in(image, &table, index);
    close_strip_table(&table);
    return start;
}

void reverse_bits(uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) bytes[i] = bitReverse[bytes[i]];
}

void reverse_fill_order(TiffImage *image) {
    reverse_bits(image_in_buf(image), image->inSize);
}

void note_load(TiffImage *image, uint8_t *at, uint32_t wanted, int32_t got, uint32_t keptBefore) {
    const uint32_t filled = got <= 0                              ? 0
                            : static_cast<uint32_t>(got) < wanted ? static_cast<uint32_t>(got)
                                                                  : wanted;
    if (filled < wanted) std::memset(at + filled, 0xFF, wanted - filled);
    const uint32_t oldShort = image->inShort;
    if (oldShort == 0) {
        image->inShort = wanted - filled;
    } else {
        // The data ended in or before the previous load. This load starts
        // inSize - keptBefore bytes further on in the stream (the bytes
        // kept move to the front), and nothing it brings counts as data.
        const uint64_t moved = static_cast<uint64_t>(image->inSize) - keptBefore;
        const uint64_t total = static_cast<uint64_t>(oldShort) + moved;
        image->inShort = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    }
}

int32_t unexpected_end(void) {
    set_error_id(IDS_UNEXPECTED_EOF);
    return RC_READ_ERROR;
}

void refill_input(TiffImage *image) {
    uint8_t *buf = image_in_buf(image);
    const int32_t got = image->io->read(image->file, buf, image->inSize);
    note_load(image, buf, image->inSize, got, 0);
    image->inPos = 0;
    if (image->dir.fillOrder == 2) reverse_fill_order(image);
}

// The next byte of input, refilling when the buffer is used up. Never reads
// outside the buffer, whatever inPos holds.
static uint8_t next_byte(TiffImage *image) {
    if (image->inPos >= image->inSize) {
        refill_input(image);
        if (image->inSize == 0) return 0;
    }
    return image_in_buf(image)[image->inPos++];
}

uint16_t read_word16(TiffImage *image) {
    uint32_t pos = image->inPos;
    if (pos < image->inSize && image->inSize - pos >= 2) {
        const uint8_t *p = image_in_buf(image) + pos;
        image->inPos = pos + 2;
        return (uint16_t)(p[0] << 8 | p[1]);
    }
    // Empty buffer, or a word that straddles its end: byte by byte.
    uint32_t high = next_byte(image);
    return (uint16_t)(high << 8 | next_byte(image));
}

uint32_t read_word32(TiffImage *image) {
    uint32_t pos = image->inPos;
    if (pos < image->inSize && image->inSize - pos >= 4) {
        const uint8_t *p = image_in_buf(image) + pos;
        image->inPos = pos + 4;
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    uint32_t v = next_byte(image);
    v |= (uint32_t)next_byte(image) << 8;
    v |= (uint32_t)next_byte(image) << 16;
    return v | (uint32_t)next_byte(image) << 24;
}
