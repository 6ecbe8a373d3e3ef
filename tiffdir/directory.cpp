// directory.cpp - reads one image file directory (IFD) into a TiffDirectory:
// defaults, the entries in file order, the value arrays some entries point
// to, and the derived row size and strip count.
#include <cstring>

#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"
#include "tiffdir/file_bytes.h"
#include "tiffdir/tiff_directory.h"

namespace {

// Tags applied by read_tag.
constexpr uint16_t TAG_IMAGE_WIDTH = 256;
constexpr uint16_t TAG_IMAGE_LENGTH = 257;
constexpr uint16_t TAG_BITS_PER_SAMPLE = 258;
constexpr uint16_t TAG_COMPRESSION = 259;
constexpr uint16_t TAG_PHOTOMETRIC = 262;
constexpr uint16_t TAG_FILL_ORDER = 266;
constexpr uint16_t TAG_STRIP_OFFSETS = 273;
constexpr uint16_t TAG_ORIENTATION = 274;
constexpr uint16_t TAG_SAMPLES_PER_PIXEL = 277;
constexpr uint16_t TAG_ROWS_PER_STRIP = 278;
constexpr uint16_t TAG_STRIP_BYTE_COUNTS = 279;
constexpr uint16_t TAG_X_RESOLUTION = 282;
constexpr uint16_t TAG_Y_RESOLUTION = 283;
constexpr uint16_t TAG_PLANAR_CONFIG = 284;
constexpr uint16_t TAG_GROUP3_OPTIONS = 292;
constexpr uint16_t TAG_RESOLUTION_UNIT = 296;
constexpr uint16_t TAG_PREDICTOR = 317;
constexpr uint16_t TAG_COLOR_MAP = 320;
constexpr uint16_t TAG_JPEG_TABLES = 347;
constexpr uint16_t TAG_TILE_WIDTH = 322;
constexpr uint16_t TAG_TILE_LENGTH = 323;
constexpr uint16_t TAG_TILE_OFFSETS = 324;
constexpr uint16_t TAG_TILE_BYTE_COUNTS = 325;

// Tiles are kept to the page dimensions' 16 bits; a larger tile is refused.
constexpr uint32_t MAX_TILE_SIDE = 0xFFFFu;

constexpr uint32_t DEFAULT_ROWS_PER_STRIP = 0xFFFFFFFFu;
constexpr uint32_t DEFAULT_RESOLUTION = 300;  // pixels per inch, over 1

// Palettes are only used up to 8 bits per pixel, so larger ColorMaps are
// never read (3 x 2^bitsPerSample would otherwise grow without bound).
constexpr uint32_t MAX_COLOR_MAP_BITS = 8;

bool host_is_big_endian() {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

// Whether the file's numbers must be byte-reversed to be used in memory.
bool needs_swap(uint16_t byteOrder) {
    return (byteOrder == BYTE_ORDER_MM) != host_is_big_endian();
}

uint32_t low16(uint32_t value) {
    return value & 0xFFFFu;
}

// ImageWidth and ImageLength are kept to 16 bits; a LONG above that would
// be cut to a different picture, so such a page is refused instead.
int32_t apply_dimension(const DirEntry &entry, uint32_t *field) {
    if (entry.type == TYPE_LONG && entry.value > 0xFFFFu) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    *field = low16(entry.value);
    return RC_OK;
}

// Whether the entry's values fit in its 4-byte value field, where TIFF
// stores them instead of pointing at them: up to two SHORTs or one LONG.
// Other types are not interpreted and keep the value field as an offset.
bool in_value_field(const DirEntry &entry) {
    return (entry.type == TYPE_SHORT && entry.count <= 2) || (entry.type == TYPE_LONG && entry.count <= 1);
}

// None, Modified Huffman, Group 3, Group 4, LZW, PackBits, Deflate and,
// where the build has a JPEG decoder, JPEG. Old-style JPEG (6) is not read.
bool compression_supported(uint32_t compression) {
#if TIF_HAVE_JPEG
    if (compression == COMPRESS_JPEG) return true;
#endif
    return (compression >= COMPRESS_NONE && compression <= COMPRESS_LZW) ||
           compression == COMPRESS_PACKBITS || is_deflate(compression);
}

// A value array at `value` (relative to the TIFF header). An address that
// does not fit in the 32-bit file position cannot be read.
uint32_t read_array_at(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, uint32_t value,
                       uint32_t count, uint16_t byteOrder, uint32_t type) {
    const uint64_t offset = (uint64_t)baseOffset + value;
    if (offset > 0xFFFFFFFFu) return 0;
    return read_value_array(file, io, (uint32_t)offset, count, byteOrder, type);
}

void free_handle(uint32_t *handle) {
    if (*handle != 0) {
        global_free(*handle);
        *handle = 0;
    }
}

// A block of the entry's values taken from its value field (see
// in_value_field), as 32-bit entries like read_value_array gives them.
uint32_t value_field_array(const DirEntry &entry, uint16_t byteOrder) {
    uint32_t values[2] = {entry.value, 0};
    if (entry.type == TYPE_SHORT) {
        // read_dir_entry read the field as one 32-bit number in the file's
        // byte order; the first SHORT is its upper half in a big-endian file.
        const bool big = byteOrder == BYTE_ORDER_MM;
        values[0] = big ? entry.value >> 16 : low16(entry.value);
        values[1] = big ? low16(entry.value) : entry.value >> 16;
    }
    uint32_t handle = global_alloc(BLOCK_FLAGS, entry.count * 4);
    if (handle == 0) return 0;
    void *block = global_lock(handle);
    if (block == nullptr) {
        global_free(handle);
        return 0;
    }
    std::memcpy(block, values, entry.count * 4);
    global_unlock(handle);
    return handle;
}

// The entry's array of values in its own type: from the value field when
// they fit there, otherwise from the offset the value field holds.
uint32_t read_entry_array(uint32_t file, const HostIoProcs *io, uint32_t baseOffset, const DirEntry &entry,
                          uint16_t byteOrder) {
    if (entry.count == 0) return 0;
    if (in_value_field(entry)) return value_field_array(entry, byteOrder);
    return read_array_at(file, io, baseOffset, entry.value, entry.count, byteOrder, entry.type);
}

// BitsPerSample with three values: all three must be equal.
int32_t apply_bits_per_sample(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                              uint32_t baseOffset) {
    if (entry.count <= 1) {
        dir->bitsPerSample = low16(entry.value);
        return RC_OK;
    }
    if (entry.count != 3) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    uint32_t handle = read_entry_array(file, io, baseOffset, entry, dir->byteOrder);
    const uint32_t *values = handle ? static_cast<const uint32_t *>(global_lock(handle)) : nullptr;
    if (values == nullptr) {
        free_handle(&handle);
        set_error_id(IDS_NO_MEMORY);
        return RC_READ_ERROR;
    }
    const bool equal = values[0] == values[1] && values[1] == values[2];
    const uint32_t bits = values[0];
    global_unlock(handle);
    free_handle(&handle);
    if (!equal) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    dir->bitsPerSample = bits;
    return RC_OK;
}

int32_t apply_strip_offsets(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                            uint32_t baseOffset) {
    free_handle(&dir->stripOffsets);
    // No offsets at all: the page counts as one without a StripOffsets entry.
    dir->hasStripOffsets = entry.count != 0;
    dir->offsetCount = entry.count;
    if (entry.count == 1) {
        dir->stripOffset = entry.type == TYPE_LONG ? entry.value : low16(entry.value);
        return RC_OK;
    }
    if (entry.count == 0) return RC_OK;
    dir->stripOffsets = read_entry_array(file, io, baseOffset, entry, dir->byteOrder);
    const uint32_t *offsets =
        dir->stripOffsets ? static_cast<const uint32_t *>(global_lock(dir->stripOffsets)) : nullptr;
    if (offsets == nullptr) {
        free_handle(&dir->stripOffsets);
        set_error_id(IDS_NO_MEMORY);
        return RC_READ_ERROR;
    }
    // A page of one strip (RowsPerStrip missing, or cut to the length)
    // starts that strip at the first entry.
    dir->stripOffset = offsets[0];
    global_unlock(dir->stripOffsets);
    return RC_OK;
}

// StripByteCounts or TileByteCounts: kept for the decoder that reads a
// unit whole, Deflate's, on a page that the entries before this one (in
// the ascending tag order files keep) made a Deflate page; other pages
// keep only their number. An array the file does not hold (read_value_array
// checks that it does before it sizes a block) leaves none: the counts are
// a hint, and the units decode without them.
void apply_byte_counts(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                       uint32_t baseOffset) {
    free_handle(&dir->stripByteCounts);
    dir->byteCountCount = entry.count;
    dir->stripByteCount = 0;
    if (entry.count == 1) {
        dir->stripByteCount = entry.type == TYPE_LONG ? entry.value : low16(entry.value);
        return;
    }
    if (!is_deflate(dir->compression) || (entry.type != TYPE_SHORT && entry.type != TYPE_LONG)) return;
    dir->stripByteCounts = read_entry_array(file, io, baseOffset, entry, dir->byteOrder);
}

// TileWidth or TileLength. A side of 0 is kept as one no page admits, so
// that the end of the read tells it from a side never given.
void apply_tile_side(const DirEntry &entry, uint32_t *field) {
    const uint32_t side = entry.type == TYPE_LONG ? entry.value : low16(entry.value);
    *field = side == 0 ? 0xFFFFFFFFu : side;
}

// The layout of a tiled page, once every entry is read: both sides given
// and within bounds, a tile row within the row limit, and exactly one
// offset (and byte count, where given) for each tile of each plane.
int32_t check_tiles(TiffDirectory *dir) {
    const uint64_t tw = dir->tileWidth, tl = dir->tileLength;
    if (tw == 0 || tl == 0 || tw > MAX_TILE_SIDE || tl > MAX_TILE_SIDE ||
        unit_row_bytes(*dir) > MAX_BYTES_PER_ROW) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    const uint64_t across = (dir->width + tw - 1) / tw;
    const uint64_t down = (dir->length + tl - 1) / tl;
    const uint64_t tiles = across * down;  // below 2^32: both factors are below 2^16
    const uint64_t units = tiles * (dir->planarConfig == PLANAR_SEPARATE ? dir->samplesPerPixel : 1);
    if (tiles != 0 &&
        (units != dir->offsetCount || (dir->byteCountCount != 0 && units != dir->byteCountCount))) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    dir->stripCount = tiles == 0 ? 1 : (uint32_t)tiles;
    return RC_OK;
}

void apply_rows_per_strip(TiffDirectory *dir, const DirEntry &entry) {
    uint32_t rows = entry.type == TYPE_LONG ? entry.value : low16(entry.value);
    if (rows > dir->length) rows = dir->length;
    // No usable strip height (0, or cut to a length of 0): one strip.
    dir->rowsPerStrip = rows == 0 ? DEFAULT_ROWS_PER_STRIP : rows;
    // With a single strip offset the page ends with that strip's rows.
    if (dir->stripOffsets == 0 && dir->length > dir->rowsPerStrip) dir->length = dir->rowsPerStrip;
}

// XResolution / YResolution: numerator and denominator as two LONGs at the
// value offset, whatever the entry says its type is. A pair that cannot be
// read (an offset past the file, or values that sit in the value field, so
// that there is no offset) leaves the default resolution: the page does not
// depend on it.
void apply_resolution(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                      uint32_t baseOffset, uint32_t *num, uint32_t *den) {
    *num = DEFAULT_RESOLUTION;
    *den = 1;
    const uint64_t offset = (uint64_t)baseOffset + entry.value;
    if (in_value_field(entry) || offset > 0xFFFFFFFFu - 7) return;
    uint8_t pair[8];
    io->seek(file, (uint32_t)offset, SEEK_FROM_START);
    if (io->read(file, pair, 8) != 8) return;
    const bool big = dir->byteOrder == BYTE_ORDER_MM;
    *num = get32(pair, big);
    const uint32_t denominator = get32(pair + 4, big);
    *den = denominator == 0 ? 1 : denominator;
}

// ColorMap: 3 x 2^bitsPerSample SHORTs, sized by bitsPerSample as it stands
// now. A map that cannot be read is simply absent.
void apply_color_map(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                     uint32_t baseOffset) {
    free_handle(&dir->colorMap);
    if (dir->bitsPerSample > MAX_COLOR_MAP_BITS) return;
    const uint32_t count = 3u << dir->bitsPerSample;
    dir->colorMap = read_array_at(file, io, baseOffset, entry.value, count, dir->byteOrder, TYPE_SHORT);
}

}  // namespace

void swap_shorts(void *values, uint32_t n) {
    uint8_t *p = static_cast<uint8_t *>(values);
    for (uint32_t i = 0; i < n; ++i, p += 2) {
        const uint8_t t = p[0];
        p[0] = p[1];
        p[1] = t;
    }
}

void swap_longs(void *values, uint32_t n) {
    uint8_t *p = static_cast<uint8_t *>(values);
    for (uint32_t i = 0; i < n; ++i, p += 4) {
        uint8_t t = p[0];
        p[0] = p[3];
        p[3] = t;
        t = p[1];
        p[1] = p[2];
        p[2] = t;
    }
}

void widen_shorts(void *values, uint32_t n) {
    uint8_t *p = static_cast<uint8_t *>(values);
    // From the last to the first: entry i's 32-bit slot covers shorts 2i and
    // 2i+1, which are only written after every short at or above i was read.
    for (uint32_t i = n; i-- > 0;) {
        uint16_t s;
        std::memcpy(&s, p + 2 * (size_t)i, 2);
        const uint32_t wide = s;
        std::memcpy(p + 4 * (size_t)i, &wide, 4);
    }
}

void free_dir_arrays(TiffDirectory *dir) {
    free_handle(&dir->stripOffsets);
    free_handle(&dir->stripByteCounts);
    free_handle(&dir->colorMap);
}

void set_dir_defaults(TiffDirectory *dir) {
    dir->width = 100;
    dir->length = 100;
    dir->bitsPerSample = 1;
    dir->compression = 1;
    dir->stripCount = 1;
    dir->stripOffsets = 0;
    dir->rowsPerStrip = DEFAULT_ROWS_PER_STRIP;
    dir->photometric = 0;
    dir->fillOrder = 1;
    dir->xResNum = DEFAULT_RESOLUTION;
    dir->xResDen = 1;
    dir->yResNum = DEFAULT_RESOLUTION;
    dir->yResDen = 1;
    dir->colorMap = 0;
    dir->samplesPerPixel = 1;
    dir->planarConfig = 1;
    dir->bytesPerRow = 1;
    dir->resolutionUnit = 2;
    dir->predictor = 1;
    dir->hasStripOffsets = 0;
    dir->group3Options = 0;
    dir->hasPhotometric = 0;
    dir->tileWidth = 0;
    dir->tileLength = 0;
    dir->offsetCount = 0;
    dir->byteCountCount = 0;
    dir->stripByteCount = 0;
    dir->stripByteCounts = 0;
    dir->orientation = 1;
    dir->jpegTablesOffset = 0;
    dir->jpegTablesBytes = 0;
    dir->jpegColour = JPEG_COLOUR_AS_STORED;
}

uint32_t read_value_array(uint32_t file, const HostIoProcs *io, uint32_t offset, uint32_t count,
                          uint16_t byteOrder, uint32_t type) {
    if (count == 0 || count > MAX_ARRAY_ENTRIES) return 0;
    const uint32_t unit = type == TYPE_LONG ? 4 : 2;
    const uint32_t readBytes = count * unit;
    const uint64_t last = (uint64_t)offset + readBytes - 1;
    if (last > 0xFFFFFFFFu) return 0;

    const uint32_t saved = io->seek(file, 0, SEEK_FROM_CURRENT);
    // The file must hold the whole array before a block is sized by the
    // count it claims: its last byte has to be readable.
    uint8_t probe;
    io->seek(file, (uint32_t)last, SEEK_FROM_START);
    if (io->read(file, &probe, 1) != 1) return 0;

    uint32_t handle = global_alloc(BLOCK_FLAGS, count * 4);
    if (handle == 0) return 0;
    uint8_t *values = static_cast<uint8_t *>(global_lock(handle));
    if (values == nullptr) {
        global_free(handle);
        return 0;
    }
    io->seek(file, offset, SEEK_FROM_START);
    if (io->read(file, values, readBytes) != (int32_t)readBytes) {
        global_unlock(handle);
        global_free(handle);
        return 0;
    }
    io->seek(file, saved, SEEK_FROM_START);

    if (needs_swap(byteOrder)) {
        if (type == TYPE_LONG) {
            swap_longs(values, count);
        } else {
            swap_shorts(values, count);
        }
    }
    if (type == TYPE_SHORT) widen_shorts(values, count);
    global_unlock(handle);
    return handle;
}

int32_t read_dir_entry(uint32_t file, const HostIoProcs *io, uint32_t *position, DirEntry *entry,
                       uint16_t byteOrder) {
    uint8_t raw[12];
    if (*position > 0xFFFFFFFFu - 12) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    io->seek(file, *position, SEEK_FROM_START);
    if (io->read(file, raw, 12) != 12) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    const bool big = byteOrder == BYTE_ORDER_MM;
    entry->tag = get16(raw, big);
    entry->type = get16(raw + 2, big);
    entry->count = get32(raw + 4, big);
    if (big && entry->type == TYPE_SHORT && entry->count == 1) {
        // The SHORT sits in the first two bytes; only those are reversed, the
        // other two are kept as stored.
        entry->value = get16(raw + 8, true) | ((uint32_t)get16(raw + 10, false) << 16);
    } else {
        entry->value = get32(raw + 8, big);
    }
    *position += 12;
    return RC_OK;
}

int32_t read_tag(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, uint32_t *position,
                 uint32_t baseOffset) {
    DirEntry entry;
    int32_t rc = read_dir_entry(file, io, position, &entry, dir->byteOrder);
    if (rc != RC_OK) return rc;

    switch (entry.tag) {
        case TAG_IMAGE_WIDTH:
            return apply_dimension(entry, &dir->width);
        case TAG_IMAGE_LENGTH:
            return apply_dimension(entry, &dir->length);
        case TAG_BITS_PER_SAMPLE:
            return apply_bits_per_sample(file, io, dir, entry, baseOffset);
        case TAG_COMPRESSION:
            dir->compression = low16(entry.value);
            if (!compression_supported(dir->compression)) {
                set_error_id(IDS_BAD_COMPRESSION);
                return RC_READ_ERROR;
            }
            break;
        case TAG_PHOTOMETRIC:
            dir->photometric = low16(entry.value);
            dir->hasPhotometric = 1;
            // YCbCr is checked at the end: only JPEG pages decode it.
            if (dir->photometric > PHOTO_PALETTE && dir->photometric != PHOTO_YCBCR) {
                set_error_id(IDS_BAD_PHOTOMETRIC);
                return RC_READ_ERROR;
            }
            break;
        case TAG_FILL_ORDER:
            dir->fillOrder = low16(entry.value);
            break;
        case TAG_STRIP_OFFSETS:
        case TAG_TILE_OFFSETS:
            // A tiled page may keep its tile offsets in StripOffsets.
            return apply_strip_offsets(file, io, dir, entry, baseOffset);
        case TAG_STRIP_BYTE_COUNTS:
        case TAG_TILE_BYTE_COUNTS:
            // Their number is checked; each unit is decoded from its offset
            // until its rows are full, the counts only tell how much a
            // whole-unit read takes.
            apply_byte_counts(file, io, dir, entry, baseOffset);
            break;
        case TAG_TILE_WIDTH:
            apply_tile_side(entry, &dir->tileWidth);
            break;
        case TAG_TILE_LENGTH:
            apply_tile_side(entry, &dir->tileLength);
            break;
        case TAG_ORIENTATION:
            // Values outside 1 to 8 mean nothing: rows as stored.
            dir->orientation = low16(entry.value);
            if (dir->orientation < 1 || dir->orientation > 8) dir->orientation = 1;
            break;
        case TAG_SAMPLES_PER_PIXEL:
            dir->samplesPerPixel = low16(entry.value);
            break;
        case TAG_ROWS_PER_STRIP:
            apply_rows_per_strip(dir, entry);
            break;
        case TAG_X_RESOLUTION:
            apply_resolution(file, io, dir, entry, baseOffset, &dir->xResNum, &dir->xResDen);
            break;
        case TAG_Y_RESOLUTION:
            apply_resolution(file, io, dir, entry, baseOffset, &dir->yResNum, &dir->yResDen);
            break;
        case TAG_PLANAR_CONFIG:
            // Bilevel pages have nothing to interleave; the entry is ignored there.
            if (dir->bitsPerSample > 1) {
                dir->planarConfig = low16(entry.value);
                if (dir->planarConfig != PLANAR_CHUNKY && dir->planarConfig != PLANAR_SEPARATE) {
                    set_error_id(IDS_BAD_PHOTOMETRIC);
                    return RC_READ_ERROR;
                }
            }
            break;
        case TAG_GROUP3_OPTIONS:
            // Bit 0: two-dimensional Group 3 coding, a tag bit behind each
            // EOL; bit 2, fill before EOLs, needs nothing of its own.
            dir->group3Options = entry.value;
            break;
        case TAG_RESOLUTION_UNIT:
            dir->resolutionUnit = low16(entry.value);
            break;
        case TAG_PREDICTOR:
            dir->predictor = low16(entry.value);
            if (dir->predictor != 1 && dir->predictor != 2) {
                set_error_id(IDS_BAD_PREDICTOR);
                return RC_READ_ERROR;
            }
            break;
        case TAG_COLOR_MAP:
            apply_color_map(file, io, dir, entry, baseOffset);
            break;
        case TAG_JPEG_TABLES:
            // Bytes of a tables-only stream; four or fewer, in the entry
            // itself, cannot hold a table.
            if (entry.count > 4) {
                dir->jpegTablesOffset = entry.value;
                dir->jpegTablesBytes = entry.count;
            }
            break;
        default:
            break;
    }
    return RC_OK;
}

// A JPEG page: 8-bit samples only (12-bit JPEG is not decoded), and YCbCr
// only as three chunky samples, which its streams decode to RGB; the page
// is kept as the RGB page it shows.
static int32_t check_jpeg_page(TiffDirectory *dir) {
    if (dir->bitsPerSample != 8) {
        set_error_id(IDS_BAD_COMPRESSION);
        return RC_READ_ERROR;
    }
    if (dir->photometric != PHOTO_YCBCR) return RC_OK;
    if (dir->samplesPerPixel != 3 || dir->planarConfig == PLANAR_SEPARATE) {
        set_error_id(IDS_BAD_PHOTOMETRIC);
        return RC_READ_ERROR;
    }
    dir->photometric = PHOTO_RGB;  // the form its rows decode to
    dir->jpegColour = JPEG_COLOUR_YCBCR;
    return RC_OK;
}

int32_t read_directory(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, uint32_t baseOffset) {
    free_dir_arrays(dir);
    set_dir_defaults(dir);
    dir->stripOffset = 0;

    const uint32_t start = io->seek(file, 0, SEEK_FROM_CURRENT);
    uint8_t raw[2];
    if (io->read(file, raw, 2) != 2) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    const uint32_t n = get16(raw, dir->byteOrder == BYTE_ORDER_MM);

    uint32_t position = start + 2;
    for (uint32_t i = 0; i < n; ++i) {
        if (read_tag(file, io, dir, &position, baseOffset) != RC_OK) return RC_READ_ERROR;
    }

    // Without a PhotometricInterpretation entry, three 8-bit samples are
    // RGB, as other readers take them; other pages keep WhiteIsZero.
    if (!dir->hasPhotometric && dir->samplesPerPixel == 3 && dir->bitsPerSample == 8)
        dir->photometric = PHOTO_RGB;
    if (dir->compression == COMPRESS_JPEG && check_jpeg_page(dir) != RC_OK) return RC_READ_ERROR;
    if (dir->photometric == PHOTO_YCBCR) {
        set_error_id(IDS_BAD_PHOTOMETRIC);
        return RC_READ_ERROR;
    }

    const uint64_t rowBits = (uint64_t)dir->width * dir->samplesPerPixel * dir->bitsPerSample;
    const uint64_t rowBytes = (rowBits + 7) / 8;
    if (rowBytes > MAX_BYTES_PER_ROW) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    dir->bytesPerRow = (uint32_t)rowBytes;

    const uint64_t rows = dir->rowsPerStrip == 0 ? DEFAULT_ROWS_PER_STRIP : dir->rowsPerStrip;
    const uint64_t strips = ((uint64_t)dir->length + rows - 1) / rows;
    dir->stripCount = strips == 0 ? 1 : (uint32_t)strips;

    if (dir->tileWidth != 0 || dir->tileLength != 0) {
        if (check_tiles(dir) != RC_OK) return RC_READ_ERROR;
    } else if (dir->planarConfig == PLANAR_SEPARATE && dir->compression != COMPRESS_NONE &&
               dir->samplesPerPixel > 1 &&
               (uint64_t)dir->stripCount * dir->samplesPerPixel != dir->offsetCount) {
        // Compressed planes are decoded strip by strip from their own
        // offsets: each plane needs all of its strips.
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }

    // Without strip offsets (a tiled page has TileOffsets instead) there is
    // nothing to say where the pixels are: the header would be read as them.
    if (!dir->hasStripOffsets) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    return RC_OK;
}
