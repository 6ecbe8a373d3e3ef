// image.h - internal helpers around the TiffImage block: locking an image
// handle, the block's size for a page width, the readiness test that every
// decoding call makes, and the DIB header that ORFXbuildDIBhead builds.
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

// Locks the block behind an image handle and returns the record. When the
// handle cannot be locked, or names a block too small to be an image, stores
// IDS_BAD_HANDLE and returns nullptr (nothing stays locked then).
TiffImage *lock_image(uint32_t handle);
// Undoes lock_image.
void unlock_image(uint32_t handle);

// Entries of each Group 4 line array for a page of `width` pixels:
// 2 x width + 2 (64-bit, so that no width wraps).
inline uint64_t line_toggle_for(uint32_t width) {
    return 2 * (uint64_t)width + 2;
}

// Bytes of the whole image block: the fixed fields, inSize bytes of input
// buffer and 2 x lineToggle 32-bit line entries. 0 when that does not fit
// in 32 bits.
uint32_t image_block_bytes(uint64_t inSize, uint64_t lineToggle);

// Whether the record can decode its current page: it has its LZW decoder,
// and its input buffer and line arrays are as large as the page's width
// needs. Answers RC_OK, or stores IDS_NO_MEMORY and answers RC_NO_MEMORY
// (a page change whose allocations failed leaves the record in that state
// until a later page change succeeds). Row delivery and row seeking call it
// before they decode.
int32_t image_check_ready(TiffImage *image);

// The Windows BITMAPINFOHEADER, 40 bytes, followed in the header block by
// the colour table of biClrUsed RGBQUAD entries (blue, green, red, 0).
struct BitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "BITMAPINFOHEADER is 40 bytes");

// HostImageInfo slots that ORFXbuildDIBhead writes.
constexpr uint32_t INFO_SLOT_HEADER = 1;
constexpr uint32_t INFO_SLOT_ZERO = 2;
constexpr uint32_t INFO_SLOT_WIDTH = 3;
constexpr uint32_t INFO_SLOT_LENGTH = 4;
constexpr uint32_t INFO_SLOT_PAGES = 20;

// Fills the colour table behind `header` (biClrUsed entries) for the page
// of the locked `image`.
void fill_palette(BitmapInfoHeader *header, TiffImage *image);
// The DIB bits per pixel of a page laid out as `dir` says, as
// ORFXbuildDIBhead gives them: 8 or 24 for converted samples, else by the
// page's bits per pixel (1, 4 for 2 to 4, 8, 24).
uint32_t dib_bit_count(const TiffDirectory *dir);
