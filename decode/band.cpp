// band.cpp - the band of decoded rows of tiled and planar pages: one row of
// units of every plane, decoded unit by unit from each unit's own offset,
// and the page rows taken from it.
//
// Layout: plane after plane; in a plane, the units of the row side by side,
// each a block of its rows (unitRows x unitRowBytes); 16 bytes of slack
// behind the last. Each unit is decoded into its block in place: LZW and
// uncompressed units, whose data has no row structure, in one call for all
// their rows, so that the decoders run on long stretches as they do on
// strip rows; PackBits and CCITT units row by row, as their rows are coded.
#include "decode/band.h"

#include <cstring>

#include "codecs/ccitt.h"
#include "decode/decode.h"
#include "decode/kernels.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"

namespace {

constexpr uint32_t BAND_SLACK = 16;

// Rows of units down the page: tile rows, or strips of one plane.
uint32_t unit_rows_down(const TiffDirectory &dir, const BandShape &shape) {
    return static_cast<uint32_t>((static_cast<uint64_t>(dir.length) + shape.unitRows - 1) / shape.unitRows);
}

// Whether the compression's units decode as one stream of bytes, rows
// following one another without a boundary of their own.
bool decodes_whole_units(uint32_t compression) {
    return compression == COMPRESS_NONE || compression == COMPRESS_LZW;
}

// Decodes the row of units `unitRow` of every plane into the band.
int32_t fill_band(TiffImage *image, const BandView *view, const StripTable *table, uint32_t unitRow) {
    const TiffDirectory &dir = image->dir;
    const BandShape &s = view->shape;
    image->bandRows = 0;
    const uint64_t first = static_cast<uint64_t>(unitRow) * s.unitRows;
    // A tile holds all its rows, also below the page's end; the last strip
    // holds only the page's rows.
    const uint64_t left = dir.length - first;
    const uint32_t rows = is_tiled(dir) || left >= s.unitRows ? s.unitRows : static_cast<uint32_t>(left);
    const bool predictor = uses_predictor(dir);
    const bool whole = decodes_whole_units(dir.compression);
    for (uint32_t p = 0; p < s.planes; ++p) {
        for (uint32_t u = 0; u < s.unitsAcross; ++u) {
            const uint64_t index = static_cast<uint64_t>(p) * dir.stripCount +
                                   static_cast<uint64_t>(unitRow) * s.unitsAcross + u;
            // The directory holds one offset for each unit (check_tiles and
            // the planar check); an index past them cannot be one.
            if (index >= table->count || (table->offsets != nullptr && index >= table->entries)) {
                set_error_id(IDS_BAD_HEADER);
                return RC_READ_ERROR;
            }
            image->io->seek(image->file, strip_start_in(image, table, static_cast<uint32_t>(index)),
                            SEEK_FROM_START);
            reset_strip_state(image, static_cast<uint32_t>(index));
            // The Group 4 reference line is as wide as the unit.
            if (s.unitWidth != dir.width) reset_ref_line(image, s.unitWidth);
            uint8_t *unit =
                view->bytes + static_cast<size_t>(p) * s.planeBytes + static_cast<size_t>(u) * s.unitBytes;
            if (whole) {
                const int32_t code = decode_unit_row(image, unit, s.unitWidth, rows * s.unitRowBytes);
                if (code != RC_OK) return code;
            } else {
                for (uint32_t r = 0; r < rows; ++r) {
                    const int32_t code = decode_unit_row(
                        image, unit + static_cast<size_t>(r) * s.unitRowBytes, s.unitWidth, s.unitRowBytes);
                    if (code != RC_OK) return code;
                }
            }
            // The predictor runs over each row of the unit: each tile row
            // and each plane's row starts from its own first pixel.
            if (predictor)
                for (uint32_t r = 0; r < rows; ++r)
                    undo_row_predictor(dir, unit + static_cast<size_t>(r) * s.unitRowBytes, s.unitRowBytes,
                                       unit_samples(dir), s.unitWidth);
        }
    }
    image->bandFirstRow = static_cast<uint32_t>(first);
    image->bandRows = rows;
    return RC_OK;
}

// Row `r` of unit `u` of plane `p` in the band.
inline const uint8_t *unit_row(const BandView *view, uint32_t p, uint32_t u, uint32_t r) {
    const BandShape &s = view->shape;
    return view->bytes + static_cast<size_t>(p) * s.planeBytes + static_cast<size_t>(u) * s.unitBytes +
           static_cast<size_t>(r) * s.unitRowBytes;
}

// Band row `r` of a chunky page into `row`, cropped to the page's width.
void take_chunky_row(const TiffDirectory &dir, const BandView *view, uint32_t r, uint8_t *row) {
    const BandShape &s = view->shape;
    const uint32_t bpp = bits_per_pixel(dir);
    if ((static_cast<uint64_t>(s.unitWidth) * bpp) % 8 == 0) {
        // Units of whole bytes: each unit's row copied to its place, the
        // last one cut at the row's end.
        for (uint32_t u = 0; u < s.unitsAcross; ++u) {
            const uint64_t at = static_cast<uint64_t>(u) * s.unitRowBytes;
            const uint64_t bytes =
                dir.bytesPerRow - at < s.unitRowBytes ? dir.bytesPerRow - at : s.unitRowBytes;
            std::memcpy(row + at, unit_row(view, 0, u, r), static_cast<size_t>(bytes));
        }
        return;
    }
    // Tiles whose rows end inside a byte: each tile's pixels moved to
    // their place in the row, bit by bit.
    for (uint32_t u = 0; u < s.unitsAcross; ++u) {
        const uint64_t x = static_cast<uint64_t>(u) * s.unitWidth;
        const uint64_t pixels = dir.width - x < s.unitWidth ? dir.width - x : s.unitWidth;
        copy_bits(row, x * bpp, unit_row(view, 0, u, r), static_cast<uint32_t>(pixels * bpp));
    }
}

// Band row `r` of a planar page into `row`: the planes' samples
// interleaved, in the file's order of samples, cropped to the page's width.
void take_planar_row(const TiffDirectory &dir, const BandView *view, uint32_t r, uint8_t *row) {
    const BandShape &s = view->shape;
    const uint32_t sampleBytes = dir.bitsPerSample / 8;
    const size_t pixelBytes = static_cast<size_t>(sampleBytes) * s.planes;
    for (uint32_t u = 0; u < s.unitsAcross; ++u) {
        const uint64_t x0 = static_cast<uint64_t>(u) * s.unitWidth;
        const uint32_t pixels =
            static_cast<uint32_t>(dir.width - x0 < s.unitWidth ? dir.width - x0 : s.unitWidth);
        uint8_t *to = row + x0 * pixelBytes;
        if (s.planes == 3 && sampleBytes == 1) {
            // interleave_planes writes its fourth argument first.
            interleave_planes(to, unit_row(view, 2, u, r), unit_row(view, 1, u, r), unit_row(view, 0, u, r),
                              pixels);
            continue;
        }
        for (uint32_t p = 0; p < s.planes; ++p) {
            const uint8_t *plane = unit_row(view, p, u, r);
            for (uint32_t x = 0; x < pixels; ++x)
                std::memcpy(to + x * pixelBytes + static_cast<size_t>(p) * sampleBytes,
                            plane + static_cast<size_t>(x) * sampleBytes, sampleBytes);
        }
    }
}

}  // namespace

bool page_uses_band(const TiffDirectory *dir) {
    const bool planes = dir->planarConfig == PLANAR_SEPARATE && dir->samplesPerPixel > 1;
    const bool bottomUp = dir->orientation == 3 || dir->orientation == 4;
    // Uncompressed planes are read row by row only in stored order.
    return is_tiled(*dir) || (planes && (dir->compression != COMPRESS_NONE || dir->orientation != 1)) ||
           bottomUp;
}

int32_t plan_band_shape(const TiffDirectory *dir, BandShape *shape) {
    const bool tiled = is_tiled(*dir);
    const uint32_t rowsPerStrip = dir->rowsPerStrip != 0 ? dir->rowsPerStrip : 0xFFFFFFFFu;
    const uint32_t stripRows = rowsPerStrip < dir->length ? rowsPerStrip : dir->length;
    const uint64_t unitWidth = unit_width(*dir);
    const uint64_t unitRows = tiled ? dir->tileLength : (stripRows != 0 ? stripRows : 1);
    const uint64_t across = tiled ? (dir->width + unitWidth - 1) / unitWidth : 1;
    const uint64_t planes = dir->planarConfig == PLANAR_SEPARATE ? dir->samplesPerPixel : 1;
    const uint64_t unitRowBytes = unit_row_bytes(*dir);
    const uint64_t unitBytes = unitRowBytes * unitRows;
    const uint64_t planeBytes = (across != 0 ? across : 1) * unitBytes;
    const uint64_t bytes = planeBytes * planes + BAND_SLACK;
    // A page whose directory was refused (a failed page change leaves it in
    // the record) may claim a tile of no size; its rows are never decoded.
    if (unitRows == 0 || unitRows > 0xFFFFu || (tiled && (unitWidth == 0 || unitWidth > 0xFFFFu))) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    // Each factor is below 2^32, and the first product below 2^41: the
    // products cannot wrap before they are held to the limit.
    if (unitRowBytes > MAX_BYTES_PER_ROW || planes == 0 || bytes > MAX_BAND_BYTES) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    shape->unitWidth = static_cast<uint32_t>(unitWidth);
    shape->unitRows = static_cast<uint32_t>(unitRows);
    shape->unitsAcross = across != 0 ? static_cast<uint32_t>(across) : 1;
    shape->planes = static_cast<uint32_t>(planes);
    shape->unitRowBytes = static_cast<uint32_t>(unitRowBytes);
    shape->unitBytes = static_cast<uint32_t>(unitBytes);
    shape->planeBytes = static_cast<uint32_t>(planeBytes);
    shape->bytes = static_cast<uint32_t>(bytes);
    return RC_OK;
}

uint8_t *lock_kept_block(uint32_t *handle, uint32_t bytes, bool *fresh) {
    *fresh = false;
    // A block from another page is replaced when it is too small.
    if (*handle != 0 && global_size(*handle) < bytes) {
        global_free(*handle);
        *handle = 0;
    }
    if (*handle == 0) {
        *handle = global_alloc(BLOCK_FLAGS & ~GMEM_ZEROINIT_FLAG, bytes);
        *fresh = true;
    }
    return *handle != 0 ? static_cast<uint8_t *>(global_lock(*handle)) : nullptr;
}

int32_t open_band(TiffImage *image, BandView *view) {
    const int32_t code = plan_band_shape(&image->dir, &view->shape);
    if (code != RC_OK) return code;
    bool fresh;
    view->bytes = lock_kept_block(&image->band, view->shape.bytes, &fresh);
    if (fresh) {
        image->bandRows = 0;
        image->bandFirstRow = 0;
    }
    if (view->bytes == nullptr) {
        free_band(image);
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    view->handle = image->band;
    return RC_OK;
}

void close_band(BandView *view) {
    if (view->bytes != nullptr) global_unlock(view->handle);
    view->bytes = nullptr;
    view->handle = 0;
}

void free_band(TiffImage *image) {
    if (image->band != 0) global_free(image->band);
    image->band = 0;
    image->bandRows = 0;
    image->bandFirstRow = 0;
}

int32_t band_row(TiffImage *image, BandView *view, const StripTable *table, uint32_t y, uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    const BandShape &s = view->shape;
    const uint32_t unitRow = y / s.unitRows;
    if (unitRow >= unit_rows_down(dir, s)) {
        std::memset(row, 0, dir.bytesPerRow);
        return RC_OK;
    }
    const uint64_t first = static_cast<uint64_t>(unitRow) * s.unitRows;
    if (image->bandRows == 0 || image->bandFirstRow != first) {
        const int32_t code = fill_band(image, view, table, unitRow);
        if (code != RC_OK) return code;
    }
    const uint32_t r = static_cast<uint32_t>(y - first);
    if (s.planes > 1)
        take_planar_row(dir, view, r, row);
    else
        take_chunky_row(dir, view, r, row);
    finish_row_colours(image, row);
    return RC_OK;
}

void copy_bits(uint8_t *dst, uint64_t at, const uint8_t *src, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = (src[i / 8] >> (7 - i % 8)) & 1;
        const uint64_t k = at + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (k % 8));
        dst[k / 8] = static_cast<uint8_t>(bit ? dst[k / 8] | mask : dst[k / 8] & ~mask);
    }
}
