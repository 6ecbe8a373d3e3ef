// decode_row.cpp - one row of the current page in the page's own pixel
// format, with the fix-ups that bring it closer to a DIB row: WhiteIsZero
// data complemented, 24-bit RGB turned into BGR, the LZW horizontal
// predictor undone, uncompressed planar rows interleaved.
#include <cstdint>

#include "codecs/ccitt.h"
#include "codecs/lzw.h"
#include "codecs/packbits.h"
#include "decode/decode.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t COMPRESSION_NONE = 1;
constexpr uint32_t COMPRESSION_CCITT_RLE = 2;
constexpr uint32_t COMPRESSION_CCITT_G3 = 3;
constexpr uint32_t COMPRESSION_CCITT_G4 = 4;
constexpr uint32_t COMPRESSION_LZW = 5;
constexpr uint32_t COMPRESSION_PACKBITS = 32773;

constexpr uint32_t PHOTOMETRIC_WHITE_IS_ZERO = 0;
constexpr uint32_t PHOTOMETRIC_BLACK_IS_ZERO = 1;
constexpr uint32_t PHOTOMETRIC_RGB = 2;

constexpr uint32_t SEEK_FROM_START = 0;
constexpr uint32_t SEEK_FROM_CURRENT = 1;

bool is_ccitt(uint32_t compression) {
    return compression == COMPRESSION_CCITT_RLE || compression == COMPRESSION_CCITT_G3 ||
           compression == COMPRESSION_CCITT_G4;
}

uint32_t bits_per_pixel(const TiffDirectory &dir) { return dir.samplesPerPixel * dir.bitsPerSample; }

// The CCITT decoders make black runs 0 only for WhiteIsZero; BlackIsZero
// pages are decoded the same way so that black always comes out as 0, the
// black entry of the two-colour palette. The directory keeps the rewrite
// until it is read again.
void ccitt_photometric(TiffImage *image) {
    if (image->dir.photometric == PHOTOMETRIC_BLACK_IS_ZERO) image->dir.photometric = PHOTOMETRIC_WHITE_IS_ZERO;
}

// Undoes horizontal differencing byte by byte: each byte is added to the
// byte one pixel before it (three bytes for 24-bit pixels, else one).
void undo_predictor(uint8_t *row, uint32_t count, uint32_t bitsPerPixel) {
    const uint32_t distance = bitsPerPixel == 24 ? 3 : 1;
    for (uint32_t i = distance; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - distance]);
}

int32_t read_uncompressed(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    const int32_t got = image->io->read(image->file, row, dir.bytesPerRow);
    if (got < 0 || static_cast<uint32_t>(got) != dir.bytesPerRow) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    if (dir.photometric == PHOTOMETRIC_WHITE_IS_ZERO) {
        invert_row(image, row);
    } else if (dir.photometric == PHOTOMETRIC_RGB) {
        swap_rgb(row, dir.bytesPerRow, bits_per_pixel(dir));
    }
    return RC_OK;
}

int32_t decode_lzw(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    LzwDecoder *lzw = image->lzw;
    // A page change whose decoder could not be created leaves none behind.
    if (lzw == nullptr) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    // The decoder fills rowBytes bytes; it was made for this page's rows,
    // but never let it write past what the caller's row holds.
    if (lzw->rowBytes > row_buffer_bytes(&dir)) return RC_DECODE_ERROR;
    const int32_t result = lzw_decode_row(image, row, lzw);
    const uint32_t bpp = bits_per_pixel(dir);
    if (dir.predictor == 2) undo_predictor(row, dir.bytesPerRow, bpp);
    if (dir.photometric == PHOTOMETRIC_WHITE_IS_ZERO) {
        invert_row(image, row);
    } else if (dir.photometric == PHOTOMETRIC_RGB) {
        swap_rgb(row, dir.bytesPerRow, bpp);
    }
    return result;
}

}  // namespace

uint32_t row_buffer_bytes(const TiffDirectory *dir) {
    uint64_t bytes = dir->bytesPerRow;
    if (is_ccitt(dir->compression)) {
        const uint64_t ccittBytes = (static_cast<uint64_t>(dir->width) + 7) / 8;
        if (ccittBytes > bytes) bytes = ccittBytes;
    }
    bytes = (bytes + 3) & ~static_cast<uint64_t>(3);
    // Directory limits keep rows far below this; saturate rather than wrap.
    if (bytes > 0xFFFFFFFCu) bytes = 0xFFFFFFFCu;
    return static_cast<uint32_t>(bytes);
}

void invert_row(TiffImage *image, uint8_t *row) {
    // Whole 32-bit units: the row's bytes and up to 3 bytes behind them,
    // which every row buffer holds.
    const uint32_t bytes = ((image->dir.bytesPerRow / 4) + (image->dir.bytesPerRow % 4 != 0)) * 4;
    for (uint32_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
}

void swap_rgb(uint8_t *row, uint32_t count, uint32_t bitsPerPixel) {
    if (bitsPerPixel != 24 || count == 0) return;
    const uint32_t groups = count / 3 + (count % 3 != 0);
    for (uint32_t g = 0; g < groups; ++g) {
        uint8_t *pixel = row + 3 * static_cast<size_t>(g);
        const uint8_t red = pixel[0];
        pixel[0] = pixel[2];
        pixel[2] = red;
    }
}

int32_t assemble_planar(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    const HostIoProcs *io = image->io;
    const uint32_t rowsPerStrip = dir.rowsPerStrip != 0 ? dir.rowsPerStrip : 0xFFFFFFFFu;
    const uint32_t strip = image->currentRow / rowsPerStrip;
    const uint32_t rowInStrip = image->currentRow % rowsPerStrip;

    const uint32_t blockBytes = dir.bytesPerRow != 0 ? dir.bytesPerRow : 1;
    const uint32_t block = global_alloc(BLOCK_FLAGS, blockBytes);
    uint8_t *planes = block != 0 ? static_cast<uint8_t *>(global_lock(block)) : nullptr;
    if (planes == nullptr) {
        if (block != 0) global_free(block);
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }

    // Three planes of plane bytes each, all inside the block.
    const uint32_t plane = dir.bytesPerRow / 3;
    const uint32_t resume = io->seek(image->file, 0, SEEK_FROM_CURRENT);
    for (uint32_t p = 0; p < 3; ++p) {
        const uint64_t index = static_cast<uint64_t>(strip) + static_cast<uint64_t>(p) * dir.stripCount;
        // An index past every strip yields the first strip, as strip_start
        // answers for any index beyond its table.
        const uint32_t stripIndex = index > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
        const uint64_t position = static_cast<uint64_t>(strip_start(image, stripIndex)) +
                                  static_cast<uint64_t>(dir.width) * rowInStrip;
        // A plane row beyond 4 GiB cannot be in the file: it reads as the
        // zeros of a short read.
        if (position > 0xFFFFFFFFu) continue;
        io->seek(image->file, static_cast<uint32_t>(position), SEEK_FROM_START);
        io->read(image->file, planes + static_cast<size_t>(p) * plane, plane);
    }
    io->seek(image->file, resume, SEEK_FROM_START);

    // Planes come red, green, blue; the DIB wants blue, green, red.
    const uint8_t *red = planes;
    const uint8_t *green = planes + plane;
    const uint8_t *blue = planes + 2 * static_cast<size_t>(plane);
    for (uint32_t j = 0; j < plane; ++j) {
        uint8_t *pixel = row + 3 * static_cast<size_t>(j);
        pixel[0] = blue[j];
        pixel[1] = green[j];
        pixel[2] = red[j];
    }

    global_unlock(block);
    global_free(block);
    return RC_OK;
}

int32_t decode_row(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    switch (dir.compression) {
        case COMPRESSION_NONE:
            // With one sample per pixel the planes are the one plane that a
            // chunky page has: read it as one.
            if (dir.planarConfig == 2 && dir.samplesPerPixel != 1) return assemble_planar(image, row);
            return read_uncompressed(image, row);

        case COMPRESSION_CCITT_RLE:
            // Modified Huffman rows start on a byte boundary of the data.
            if (image->bitCount > 0 && image->bitCount % 8 != 0) {
                const int32_t drop = image->bitCount % 8;
                image->bitBuffer <<= drop;
                image->bitCount -= drop;
            }
            ccitt_photometric(image);
            if (dir.width == 0) return RC_OK;
            return decode_row_1d(image, row, dir.width);

        case COMPRESSION_CCITT_G3:
            ccitt_photometric(image);
            if (dir.width == 0) return RC_OK;
            return decode_row_1d(image, row, dir.width);

        case COMPRESSION_CCITT_G4:
            ccitt_photometric(image);
            if (dir.width == 0) return RC_OK;
            return decode_row_2d(image, row, dir.width);

        case COMPRESSION_LZW:
            return decode_lzw(image, row);

        case COMPRESSION_PACKBITS: {
            const int32_t result = decode_packbits(image, row, dir.bytesPerRow);
            if (dir.photometric == PHOTOMETRIC_RGB) swap_rgb(row, dir.bytesPerRow, bits_per_pixel(dir));
            return result;
        }

        default:
            // A compression the directory check refused stays in the field
            // after a failed page change; its rows are left as they are.
            return RC_OK;
    }
}
