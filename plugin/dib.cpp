// dib.cpp - the current page described as a Windows DIB: BITMAPINFOHEADER,
// colour table, resolution in pixels per metre, and the DIB row layout that
// row delivery works with.
#include <cstdint>
#include <cstring>

#include "decode/tiff_image.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "plugin/image.h"
#include "tiffdir/tiff_directory.h"

// DIB bits per pixel for p TIFF bits per pixel.
static uint32_t dib_bit_count(uint32_t p) {
    if (p <= 1) return p;
    if (p <= 4) return 4;
    if (p <= 8) return 8;
    return 24;
}

// Pixels per metre from a TIFF resolution. Inches go through a double
// product that is truncated before the division, so 3000/10 gives 11810.
static int32_t pels_per_metre(uint32_t num, uint32_t den, uint32_t unit) {
    if (den == 0) den = 1;  // the directory never leaves 0, but never divide by it
    if (unit == 2) {
        // At most 4294967295 x 39.37, well inside 64 bits. The product is
        // rounded to a double before it is truncated: x87 code would
        // otherwise truncate its 80-bit form, and 300 would give 11810.
        volatile double product = (double)num * 39.37;
        return (int32_t)(uint32_t)((uint64_t)product / den);
    }
    // 64 bits as for inches: a numerator above 42,949,672 would wrap.
    return (int32_t)(uint32_t)((uint64_t)num * 100u / den);
}

// Bytes of one DIB row: whole 32-bit units.
static uint32_t dib_row_bytes(uint32_t bitCount, uint32_t width) {
    uint64_t bytes = ((uint64_t)bitCount * width + 31) / 32 * 4;
    return bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
}

static void set_entry(uint8_t *table, uint32_t i, uint8_t red, uint8_t green, uint8_t blue) {
    table[4 * i] = blue;
    table[4 * i + 1] = green;
    table[4 * i + 2] = red;
    table[4 * i + 3] = 0;
}

// Copies the first entries of the page's ColorMap into the table. Returns
// false when the page has no ColorMap that can be read.
static bool copy_color_map(uint8_t *table, uint32_t colours, const TiffDirectory *dir) {
    if (dir->colorMap == 0) return false;
    auto *values = static_cast<const uint32_t *>(global_lock(dir->colorMap));
    if (values == nullptr) return false;
    uint32_t entries = global_size(dir->colorMap) / 4;

    // n colours of 2^bitsPerSample, laid out as n reds, n greens, n blues;
    // a ColorMap read before BitsPerSample holds fewer.
    uint32_t n = dir->bitsPerSample >= 16 ? 65536 : 1u << dir->bitsPerSample;
    if (n > entries / 3) n = entries / 3;
    uint32_t count = n < colours ? n : colours;
    // Values are 16 bits wide and their upper byte is the colour, unless
    // every one of them is below 256: some writers store 8-bit values, which
    // read by their upper byte would make every colour black.
    uint32_t shift = 0;
    for (uint32_t i = 0; i < 3 * n; ++i) {
        if (values[i] > 255) {
            shift = 8;
            break;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        set_entry(table, i, (uint8_t)(values[i] >> shift), (uint8_t)(values[n + i] >> shift),
                  (uint8_t)(values[2 * n + i] >> shift));
    }
    global_unlock(dir->colorMap);
    return true;
}

void fill_palette(BitmapInfoHeader *header, TiffImage *image) {
    auto *table = reinterpret_cast<uint8_t *>(header + 1);
    const TiffDirectory *dir = &image->dir;
    uint32_t colours = header->biClrUsed;
    if (colours == 2) {
        if (dir->photometric == PHOTO_PALETTE && copy_color_map(table, 2, dir)) return;
        set_entry(table, 0, 0, 0, 0);
        set_entry(table, 1, 255, 255, 255);
    } else if (colours == 16) {
        if (dir->photometric == PHOTO_PALETTE && copy_color_map(table, colours, dir)) return;
        // Grey pages span black to white, 17 x i; other pages without a
        // ColorMap keep the steps of 16.
        const bool grey = dir->photometric == PHOTO_WHITE_IS_ZERO || dir->photometric == PHOTO_BLACK_IS_ZERO;
        const uint32_t step = grey ? 17 : 16;
        for (uint32_t i = 0; i < 16; ++i)
            set_entry(table, i, (uint8_t)(step * i), (uint8_t)(step * i), (uint8_t)(step * i));
        // Row delivery widens 2-bit pixels to 4 bits with their values 0 to
        // 3 kept, so a 2-bit grey page indexes only the first four entries:
        // they span black to white.
        if (bits_per_pixel(*dir) == 2)
            for (uint32_t i = 0; i < 4; ++i)
                set_entry(table, i, (uint8_t)(85 * i), (uint8_t)(85 * i), (uint8_t)(85 * i));
    } else if (colours == 256) {
        if (copy_color_map(table, colours, dir)) return;
        for (uint32_t i = 0; i < 256; ++i) set_entry(table, i, (uint8_t)i, (uint8_t)i, (uint8_t)i);
    }
}

int32_t ORFXAPI ORFXbuildDIBhead(uint32_t handle, HostImageSlot *info) {
    debug_trace(4, "\t%s-->buildDIBhead(%d)", TRACE_SOURCE, handle);
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    const TiffDirectory *dir = &image->dir;

    uint32_t p = bits_per_pixel(*dir);
    uint32_t bitCount = dib_bit_count(p);
    uint32_t colours = (1u << bitCount) & 0x1FF;
    image->dibBitCount = bitCount;

    // The picture upright: a transposed page's columns are the DIB's rows.
    const uint32_t width = picture_width(*dir), length = picture_length(*dir);
    const bool turned = is_transposed(*dir);
    uint32_t stride = dib_row_bytes(bitCount, width);
    uint64_t imageBytes = (uint64_t)stride * length;

    BitmapInfoHeader header{};
    header.biSize = sizeof(BitmapInfoHeader);
    header.biWidth = (int32_t)width;
    header.biHeight = (int32_t)length;
    header.biPlanes = 1;
    header.biBitCount = (uint16_t)bitCount;
    header.biCompression = 0;
    // A DIB of more than 4 GiB cannot give its size in 32 bits.
    header.biSizeImage = imageBytes > UINT32_MAX ? UINT32_MAX : (uint32_t)imageBytes;
    const uint32_t xNum = turned ? dir->yResNum : dir->xResNum, xDen = turned ? dir->yResDen : dir->xResDen;
    const uint32_t yNum = turned ? dir->xResNum : dir->yResNum, yDen = turned ? dir->xResDen : dir->yResDen;
    header.biXPelsPerMeter = pels_per_metre(xNum, xDen, dir->resolutionUnit);
    header.biYPelsPerMeter = pels_per_metre(yNum, yDen, dir->resolutionUnit);
    header.biClrUsed = colours;
    header.biClrImportant = 0;

    info[INFO_SLOT_WIDTH] = width;
    info[INFO_SLOT_LENGTH] = length;
    info[INFO_SLOT_ZERO] = 0;
    info[INFO_SLOT_PAGES] = dir->pageCount;
    image->dibStride = stride;

    uint32_t block = global_alloc(HEADER_BLOCK_FLAGS, (uint32_t)sizeof(BitmapInfoHeader) + 4 * colours);
    if (block == 0) {
        set_error_id(IDS_NO_MEMORY);
        unlock_image(handle);
        return RC_NO_MEMORY;
    }
    // Handed to the host locked; the plug-in keeps no reference to it.
    auto *out = static_cast<BitmapInfoHeader *>(global_lock(block));
    std::memcpy(out, &header, sizeof header);
    fill_palette(out, image);

    info[INFO_SLOT_HEADER] = reinterpret_cast<HostImageSlot>(out);
    unlock_image(handle);
    return RC_OK;
}
