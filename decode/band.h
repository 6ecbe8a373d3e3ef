// band.h - the band of decoded rows through which tiled and planar pages
// reach row delivery. A unit (a strip or a tile, of one plane on a planar
// page) is what a codec decodes from its own offset; the band holds one row
// of units of every plane: the tiles across the page, or one strip of each
// plane. Rows are taken from it cropped to the page's width, planes
// interleaved, with the same colour step that strip rows get.
#pragma once

#include <cstdint>

#include "decode/input.h"
#include "decode/tiff_image.h"

// The shape of a page's band, from its directory.
struct BandShape {
    uint32_t unitWidth;     // pixels of a unit row
    uint32_t unitRows;      // rows of a unit: TileLength, or RowsPerStrip cut to the page
    uint32_t unitsAcross;   // units side by side: tiles across the page, or 1
    uint32_t planes;        // planes decoded on their own: SamplesPerPixel on a planar page, else 1
    uint32_t unitRowBytes;  // bytes of one decoded unit row
    uint32_t unitBytes;     // bytes of one unit's rows: unitRows x unitRowBytes
    uint32_t planeBytes;    // bytes of one plane's units: unitsAcross x unitBytes
    uint32_t bytes;         // the whole band
};

// Whether the page's rows come through the band: tiled pages, planar pages
// other than uncompressed RGB in stored order (whose planes row delivery
// reads row by row, with no memory beyond one row), and pages stored from
// the bottom up (Orientation 3 and 4), whose strips are taken from the last
// to the first.
bool page_uses_band(const TiffDirectory *dir);
// A block the image keeps from call to call (the band, the turned page),
// of at least `bytes`: allocated when there is none, replaced when the one
// there is smaller, and locked. `fresh` says it holds nothing of earlier
// calls. nullptr when it cannot be had or locked; *handle may then still
// name a block for the caller to free.
uint8_t *lock_kept_block(uint32_t *handle, uint32_t bytes, bool *fresh);
// The band's shape for the page. RC_OK, or IDS_NO_MEMORY with RC_NO_MEMORY
// when the band would need more than MAX_BAND_BYTES (resources/limits.h),
// or IDS_BAD_HEADER with RC_READ_ERROR for tile sides that the directory
// refuses (a failed page change leaves such a page in the record).
int32_t plan_band_shape(const TiffDirectory *dir, BandShape *shape);

// The band locked for a run of rows: its block (allocated at the first
// use on the page) and shape.
struct BandView {
    uint32_t handle = 0;
    uint8_t *bytes = nullptr;
    BandShape shape{};
};
// Locks (allocating on first use) the image's band. RC_OK, RC_NO_MEMORY
// with IDS_NO_MEMORY when the block cannot be had or the page's band is
// above the limit.
int32_t open_band(TiffImage *image, BandView *view);
void close_band(BandView *view);
// Frees the image's band and forgets what it held: at a page change and
// when the image is released.
void free_band(TiffImage *image);

// Stored row `y` of the page into `row` (row_buffer_bytes(dir) bytes), as
// decode_row gives a strip row: the band is refilled with the row of units
// that holds it when it does not hold it already. The units are found in
// the open `table`. A row beyond the page's last row of units comes back
// as zeros.
int32_t band_row(TiffImage *image, BandView *view, const StripTable *table, uint32_t y, uint8_t *row);

// Decodes the next row of `width` pixels, `bytes` bytes, of the unit whose
// first byte the file was put at (reset_strip_state done), by the page's
// compression, without the colour step: the predictor is still to be
// undone. The codecs' one entry, for strip rows (decode_row) as for units;
// a new codec decodes its rows here.
int32_t decode_unit_row(TiffImage *image, uint8_t *out, uint32_t width, uint32_t bytes);
// The colour step of a decoded row of the page's own pixels, as the
// compression leaves it: the complement of WhiteIsZero where the codec has
// not done it, and RGB turned into BGR.
void finish_row_colours(TiffImage *image, uint8_t *row);

// Copies `bits` bits from `src`, starting at its first bit, into `dst` from
// bit `at` on (most significant bit first), leaving dst's other bits.
void copy_bits(uint8_t *dst, uint64_t at, const uint8_t *src, uint32_t bits);
