// tiff_directory.h - one page's description read from its image file
// directory (IFD), the TIFF header and the directory chain.
#pragma once

#include <cstdint>

#include "tif_plugin.h"

constexpr uint16_t BYTE_ORDER_II = 0x4949;  // little-endian file
constexpr uint16_t BYTE_ORDER_MM = 0x4D4D;  // big-endian file

constexpr uint32_t TYPE_SHORT = 3;
constexpr uint32_t TYPE_LONG = 4;
constexpr uint32_t TYPE_RATIONAL = 5;
// BigTIFF's 8-byte integers: LONG8, SLONG8 and IFD8. A single one is read
// as a LONG; arrays of them keep TYPE_LONG8 for read_value_array.
constexpr uint32_t TYPE_LONG8 = 16;
constexpr uint32_t TYPE_SLONG8 = 17;
constexpr uint32_t TYPE_IFD8 = 18;

// One page's description. Array fields are global memory handles (0 = empty).
struct TiffDirectory {
    uint16_t byteOrder;      // BYTE_ORDER_II or BYTE_ORDER_MM, set by seek_page
    uint32_t width;          // ImageWidth
    uint32_t length;         // ImageLength, possibly cut by the RowsPerStrip rule
    uint32_t bitsPerSample;  // BitsPerSample
    uint32_t compression;    // 1, 2, 3, 4, 5, 7, 8, 32773 or 32946
    uint32_t stripCount;     // number of strips, computed at the end of the read
    uint32_t stripOffset;    // offset of the only strip: the StripOffsets value or first entry
    uint32_t stripOffsets;   // handle: 32-bit strip offsets when there are several
    uint32_t rowsPerStrip;   // RowsPerStrip, at most length when given
    uint32_t photometric;    // 0 WhiteIsZero, 1 BlackIsZero, 2 RGB, 3 palette
    uint32_t fillOrder;      // 2: bits of each byte stored lowest first
    uint32_t xResNum;
    uint32_t xResDen;  // never 0
    uint32_t yResNum;
    uint32_t yResDen;          // never 0
    uint32_t colorMap;         // handle: 3 x 2^bitsPerSample 32-bit colour values
    uint32_t samplesPerPixel;  // SamplesPerPixel
    uint32_t planarConfig;     // 1 chunky, 2 planar
    uint32_t bytesPerRow;      // bytes of one decoded TIFF row
    uint32_t resolutionUnit;   // 2 inch
    uint32_t pageCount;        // pages of the file, set by count_pages
    uint32_t predictor;        // 1 none, 2 horizontal differencing
    uint32_t hasStripOffsets;  // 1 once a StripOffsets or TileOffsets entry with values was read
    uint32_t extraSamples;     // number of ExtraSamples values
    uint32_t alpha;            // 0 none, 1 associated, 2 unassociated: the first alpha ExtraSamples names
    uint32_t alphaExtra;       // which extra sample (from 0) that alpha is
    uint32_t inkSet;           // InkSet, 1 CMYK
    uint32_t bigTiff;          // 1: a BigTIFF file (8-byte offsets), set by seek_page
    uint32_t group3Options;    // T4Options; bit 0: rows coded two-dimensionally too
    uint32_t hasPhotometric;   // 1 once a PhotometricInterpretation entry was read
    // Tiles: TileWidth and TileLength, 0 on a page of strips. A tiled page
    // keeps its TileOffsets (or the StripOffsets that stand for them) in
    // stripOffset and stripOffsets like strips, tiles of a plane left to
    // right and top to bottom, plane after plane; stripCount is then the
    // number of tiles of one plane.
    uint32_t tileWidth;
    uint32_t tileLength;
    uint32_t offsetCount;     // entries of the offsets entry (strips or tiles, all planes)
    uint32_t byteCountCount;  // entries of StripByteCounts or TileByteCounts; 0 when absent
    // StripByteCounts or TileByteCounts as the file gives them, in the
    // order of the offsets: the one value, or a block of 32-bit entries
    // when there are several (0 when absent or unreadable). Only a hint:
    // no decoder reads beyond what the file holds because of them.
    uint32_t stripByteCount;
    uint32_t stripByteCounts;  // handle
    uint32_t orientation;      // Orientation, 1 to 8 (1: rows top to bottom, pixels left to right)
    // JPEG pages: where the JPEGTables stream lies (relative to the TIFF
    // header) and its bytes, 0 when the page has none; and the colour space
    // of the page's JPEG streams (JPEG_COLOUR_...), which the decoder must
    // be told: a YCbCr page is kept as RGB, the form its rows decode to.
    uint32_t jpegTablesOffset;
    uint32_t jpegTablesBytes;
    uint32_t jpegColour;
};

// Values of TiffDirectory fields.
constexpr uint32_t COMPRESS_NONE = 1;
constexpr uint32_t COMPRESS_CCITT_RLE = 2;
constexpr uint32_t COMPRESS_CCITT_G3 = 3;
constexpr uint32_t COMPRESS_CCITT_G4 = 4;
constexpr uint32_t COMPRESS_LZW = 5;
constexpr uint32_t COMPRESS_JPEG = 7;     // JPEG streams, the tables in JPEGTables
constexpr uint32_t COMPRESS_DEFLATE = 8;  // Adobe Deflate
constexpr uint32_t COMPRESS_PACKBITS = 32773;
constexpr uint32_t COMPRESS_DEFLATE_OLD = 32946;  // the older code for the same zlib streams

inline bool is_deflate(uint32_t compression) {
    return compression == COMPRESS_DEFLATE || compression == COMPRESS_DEFLATE_OLD;
}

constexpr uint32_t PHOTO_WHITE_IS_ZERO = 0;
constexpr uint32_t PHOTO_BLACK_IS_ZERO = 1;
constexpr uint32_t PHOTO_RGB = 2;
constexpr uint32_t PHOTO_PALETTE = 3;
constexpr uint32_t PHOTO_SEPARATED = 5;  // CMYK with InkSet 1
constexpr uint32_t PHOTO_YCBCR = 6;      // JPEG pages only: decoded to RGB

// What a JPEG page's streams hold: the samples as stored (grey, RGB
// written without a colour transform, CMYK, one plane), or YCbCr that the
// decoder turns into RGB.
constexpr uint32_t JPEG_COLOUR_AS_STORED = 0;
constexpr uint32_t JPEG_COLOUR_YCBCR = 1;

constexpr uint32_t PLANAR_CHUNKY = 1;
constexpr uint32_t PLANAR_SEPARATE = 2;

// Origins of the host's seek procedure.
constexpr uint32_t SEEK_FROM_START = 0;
constexpr uint32_t SEEK_FROM_CURRENT = 1;

// Bits of one decoded pixel: samples per pixel times bits per sample.
inline uint32_t bits_per_pixel(const TiffDirectory &dir) {
    return dir.samplesPerPixel * dir.bitsPerSample;
}

// Whether the page's rows go through the sample conversion
// (decode/convert.h) rather than the fix-ups of DIB-ready samples: 16-bit
// samples, CMYK, ExtraSamples, more samples than the photometric
// interpretation's channels, or several samples of fewer than 8 bits (the
// conversion's plan refuses the layouts it has no rule for, such as an
// alpha declared where the pixel has no sample for it). The codecs leave
// such rows as decoded.
inline bool needs_sample_conversion(const TiffDirectory *dir) {
    const uint32_t bits = dir->bitsPerSample, samples = dir->samplesPerPixel;
    if (bits == 16 || dir->photometric == PHOTO_SEPARATED || dir->extraSamples != 0) return true;
    const uint32_t channels = dir->photometric == PHOTO_RGB ? 3 : 1;
    if (bits == 8) return samples > channels;
    return samples > 1 && bits < 8;
}

inline bool is_tiled(const TiffDirectory &dir) {
    return dir.tileWidth != 0;
}
// A unit is what a codec decodes from one offset: a strip or a tile, of all
// samples on a chunky page, of one sample on a planar one.
inline uint32_t unit_width(const TiffDirectory &dir) {
    return is_tiled(dir) ? dir.tileWidth : dir.width;
}
inline uint32_t unit_samples(const TiffDirectory &dir) {
    return dir.planarConfig == PLANAR_SEPARATE ? 1 : dir.samplesPerPixel;
}
// Bytes of one decoded row of a unit (64-bit: the directory bounds it).
inline uint64_t unit_row_bytes(const TiffDirectory &dir) {
    return ((uint64_t)unit_width(dir) * unit_samples(dir) * dir.bitsPerSample + 7) / 8;
}
// Whether rows of the page carry horizontal differencing to undo.
inline bool uses_predictor(const TiffDirectory &dir) {
    return dir.predictor == 2 && (dir.compression == COMPRESS_LZW || is_deflate(dir.compression));
}
// Decoded bytes of unit `index` (its index among the units of every
// plane): a tile's rows, all of them, or a strip's rows within the page.
inline uint64_t unit_decoded_bytes(const TiffDirectory &dir, uint32_t index) {
    uint64_t rows;
    if (is_tiled(dir)) {
        rows = dir.tileLength;
    } else {
        const uint64_t perStrip = dir.rowsPerStrip != 0 ? dir.rowsPerStrip : 0xFFFFFFFFu;
        const uint64_t strip = dir.stripCount != 0 ? index % dir.stripCount : 0;
        const uint64_t first = strip * perStrip;
        rows = first >= dir.length ? 0 : (dir.length - first < perStrip ? dir.length - first : perStrip);
    }
    return rows * unit_row_bytes(dir);
}
// The widest row, in pixels, that the decoders see on the page: the page's
// own, or a tile's where tiles are wider than the page.
inline uint32_t decode_width(const TiffDirectory &dir) {
    return is_tiled(dir) && dir.tileWidth > dir.width ? dir.tileWidth : dir.width;
}

// Whether the row size agrees with the page's samples, as a directory read
// to its end leaves it; a failed page change leaves a directory whose
// fields were read only in part, which nothing sized by its width decodes.
inline bool row_size_agrees(const TiffDirectory &dir) {
    return dir.bytesPerRow == ((uint64_t)dir.width * dir.samplesPerPixel * dir.bitsPerSample + 7) / 8;
}

// Orientation: 5 to 8 store the picture's columns as rows (transposed);
// 3, 4, 7 and 8 store its rows (or columns) from the bottom (or right)
// edge; 2, 3, 6 and 7 store each row (or column) from the other side.
inline bool is_transposed(const TiffDirectory &dir) {
    return dir.orientation >= 5 && dir.orientation <= 8;
}
// The picture as a person should see it, the size of the DIB.
inline uint32_t picture_width(const TiffDirectory &dir) {
    return is_transposed(dir) ? dir.length : dir.width;
}
inline uint32_t picture_length(const TiffDirectory &dir) {
    return is_transposed(dir) ? dir.width : dir.length;
}

// One IFD entry (12 bytes, 20 in BigTIFF), as plain numbers.
struct DirEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;     // the value of a single SHORT or LONG, else the value field's first 4 bytes
                        // or (when the values do not fit in it) their offset
    uint8_t field[8];   // the value field as stored (its first 4 bytes in classic TIFF)
    uint8_t inField;    // 1: the values sit in the value field
    uint8_t farOffset;  // 1: a BigTIFF count, offset or 8-byte value beyond 32 bits (value is then
                        // 0xFFFFFFFF, and so is count when it is the one)
};

// Header and chain.
// `bigTiffOut` gets 1 for a BigTIFF file (version 43), else 0. A BigTIFF
// header whose offset size is not 8, or whose first IFD lies beyond 32 bits
// of file position, is IDS_BAD_HEADER.
int32_t seek_page(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t page,
                  uint16_t *byteOrderOut, uint32_t *bigTiffOut = nullptr);
// With `pageTableOut`, count_pages also hands back (0 when there are no
// pages or on failure) the handle of a global memory block, unlocked, that
// holds at least pageCount 32-bit entries: entry k is the file position of
// page k's IFD. Failing to allocate it is IDS_NO_MEMORY with RC_NO_MEMORY.
int32_t count_pages(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t *pageCountOut,
                    bool bigEndian, uint32_t *pageTableOut = nullptr);
// seek_page for a page whose IFD position `pageTable` (as count_pages gives
// it, with `listedPages` = the page count) holds: the header is read and
// checked as seek_page does, then the file is put at the page's IFD in one
// seek, whatever its index. A page not below `listedPages`, or no table
// (0), walks the chain as seek_page does.
int32_t seek_listed_page(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t page,
                         uint16_t *byteOrderOut, uint32_t pageTable, uint32_t listedPages,
                         uint32_t *bigTiffOut = nullptr);

// Directory entries and tags.
int32_t read_directory(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, uint32_t baseOffset);
void set_dir_defaults(TiffDirectory *dir);
int32_t read_tag(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, uint32_t *position,
                 uint32_t baseOffset);
int32_t read_dir_entry(uint32_t file, const HostIoProcs *io, uint32_t *position, DirEntry *entry,
                       uint16_t byteOrder, bool bigTiff = false);
// An array of `count` values of `type` (TYPE_LONG, TYPE_LONG8, otherwise
// SHORTs) at `offset`, as a block of 32-bit entries; 0 when it cannot be
// read. LONG8 values beyond 32 bits are not read either: *tooFar (when
// given) is then true.
uint32_t read_value_array(uint32_t file, const HostIoProcs *io, uint32_t offset, uint32_t count,
                          uint16_t byteOrder, uint32_t type, bool *tooFar = nullptr);
void swap_shorts(void *values, uint32_t n);
void swap_longs(void *values, uint32_t n);
void widen_shorts(void *values, uint32_t n);
// Frees stripOffsets, stripByteCounts and colorMap where present and
// empties the handles.
void free_dir_arrays(TiffDirectory *dir);
