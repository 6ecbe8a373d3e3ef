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
constexpr uint16_t TAG_INK_SET = 332;
constexpr uint16_t TAG_EXTRA_SAMPLES = 338;

// SamplesPerPixel is a SHORT: no page has more per-sample values than this.
constexpr uint32_t MAX_SAMPLE_VALUES = 0xFFFF;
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
    return entry.inField != 0;
}

// Classic TIFF: up to two SHORTs or one LONG sit in the 4-byte field; other
// types are not interpreted and keep the value field as an offset.
bool in_classic_field(uint32_t type, uint32_t count) {
    return (type == TYPE_SHORT && count <= 2) || (type == TYPE_LONG && count <= 1);
}

// BigTIFF: whatever fits in the 8-byte field sits there.
uint32_t type_bytes(uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3:
        case 8:
            return 2;  // SHORT, SSHORT
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;  // LONG, SLONG, FLOAT, IFD
        default:
            return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8, and types not known
    }
}

bool is_long8(uint32_t type) {
    return type == TYPE_LONG8 || type == TYPE_SLONG8 || type == TYPE_IFD8;
}

// The tags read_tag applies: a BigTIFF entry of one of them whose values lie
// (or are) beyond 32 bits makes the page unreadable.
bool tag_is_applied(uint16_t tag) {
    static const uint16_t applied[] = {
        TAG_IMAGE_WIDTH,  TAG_IMAGE_LENGTH,  TAG_BITS_PER_SAMPLE,   TAG_COMPRESSION,     TAG_PHOTOMETRIC,
        TAG_FILL_ORDER,   TAG_STRIP_OFFSETS, TAG_SAMPLES_PER_PIXEL, TAG_ROWS_PER_STRIP,  TAG_X_RESOLUTION,
        TAG_Y_RESOLUTION, TAG_PLANAR_CONFIG, TAG_GROUP3_OPTIONS,    TAG_RESOLUTION_UNIT, TAG_PREDICTOR,
        TAG_COLOR_MAP,    TAG_INK_SET,       TAG_EXTRA_SAMPLES};
    for (uint16_t t : applied)
        if (t == tag) return true;
    return false;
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
                       uint32_t count, uint16_t byteOrder, uint32_t type, bool *tooFar = nullptr) {
    const uint64_t offset = (uint64_t)baseOffset + value;
    if (offset > 0xFFFFFFFFu) return 0;
    return read_value_array(file, io, (uint32_t)offset, count, byteOrder, type, tooFar);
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
    // Up to four SHORTs or two LONGs (BigTIFF's 8-byte field), in the
    // file's byte order.
    const bool big = byteOrder == BYTE_ORDER_MM;
    const uint32_t unit = entry.type == TYPE_SHORT ? 2 : 4;
    if (entry.count > 8 / unit) return 0;
    uint32_t values[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < entry.count; ++i)
        values[i] = unit == 2 ? get16(entry.field + 2 * i, big) : get32(entry.field + 4 * i, big);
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
                          uint16_t byteOrder, bool *tooFar = nullptr) {
    if (entry.count == 0) return 0;
    if (in_value_field(entry)) return value_field_array(entry, byteOrder);
    return read_array_at(file, io, baseOffset, entry.value, entry.count, byteOrder, entry.type, tooFar);
}

// The entry's values, at most MAX_SAMPLE_VALUES of them, locked in a block
// for `use`. False when they cannot be read (IDS_NO_MEMORY stored).
template <typename Use>
bool with_sample_values(uint32_t file, const HostIoProcs *io, const TiffDirectory *dir, const DirEntry &entry,
                        uint32_t baseOffset, Use use) {
    uint32_t handle = read_entry_array(file, io, baseOffset, entry, dir->byteOrder);
    const uint32_t *values = handle ? static_cast<const uint32_t *>(global_lock(handle)) : nullptr;
    if (values == nullptr) {
        free_handle(&handle);
        set_error_id(IDS_NO_MEMORY);
        return false;
    }
    use(values);
    global_unlock(handle);
    free_handle(&handle);
    return true;
}

// BitsPerSample with one value per sample: all of them must be equal, since
// a pixel's samples are converted alike.
int32_t apply_bits_per_sample(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                              uint32_t baseOffset) {
    if (entry.count <= 1) {
        dir->bitsPerSample = low16(entry.value);
        return RC_OK;
    }
    if (entry.count > MAX_SAMPLE_VALUES) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    bool equal = true;
    uint32_t bits = 0;
    const auto check = [&](const uint32_t *values) {
        bits = values[0];
        for (uint32_t i = 1; i < entry.count; ++i) equal = equal && values[i] == bits;
    };
    if (!with_sample_values(file, io, dir, entry, baseOffset, check)) return RC_READ_ERROR;
    if (!equal) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    dir->bitsPerSample = bits;
    return RC_OK;
}

// ExtraSamples: how many samples follow the colour channels, and which of
// them is the first alpha (1 associated, 2 unassociated); the others are
// unspecified, whatever they say.
int32_t apply_extra_samples(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, const DirEntry &entry,
                            uint32_t baseOffset) {
    dir->extraSamples = 0;
    dir->alpha = 0;
    dir->alphaExtra = 0;
    if (entry.count == 0) return RC_OK;
    if (entry.count > MAX_SAMPLE_VALUES) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_READ_ERROR;
    }
    const auto find_alpha = [&](const uint32_t *values) {
        for (uint32_t i = 0; i < entry.count && dir->alpha == 0; ++i) {
            if (values[i] == 1 || values[i] == 2) {
                dir->alpha = values[i];
                dir->alphaExtra = i;
            }
        }
    };
    if (!with_sample_values(file, io, dir, entry, baseOffset, find_alpha)) return RC_READ_ERROR;
    dir->extraSamples = entry.count;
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
    bool tooFar = false;
    dir->stripOffsets = read_entry_array(file, io, baseOffset, entry, dir->byteOrder, &tooFar);
    const uint32_t *offsets =
        dir->stripOffsets ? static_cast<const uint32_t *>(global_lock(dir->stripOffsets)) : nullptr;
    if (offsets == nullptr) {
        free_handle(&dir->stripOffsets);
        // A BigTIFF strip beyond 4 GiB cannot be reached by the host's
        // 32-bit file position.
        set_error_id(tooFar ? IDS_BAD_HEADER : IDS_NO_MEMORY);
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
    uint8_t pair[8];
    if (dir->bigTiff && in_value_field(entry)) {
        // A BigTIFF RATIONAL fits in the 8-byte value field.
        if (entry.count * type_bytes(entry.type) != 8) return;
        std::memcpy(pair, entry.field, 8);
    } else {
        if (in_value_field(entry) || offset > 0xFFFFFFFFu - 7) return;
        io->seek(file, (uint32_t)offset, SEEK_FROM_START);
        if (io->read(file, pair, 8) != 8) return;
    }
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
    dir->extraSamples = 0;
    dir->alpha = 0;
    dir->alphaExtra = 0;
    dir->inkSet = 1;
    dir->tileWidth = 0;
    dir->tileLength = 0;
    dir->offsetCount = 0;
    dir->byteCountCount = 0;
    dir->stripByteCount = 0;
    dir->stripByteCounts = 0;
    dir->orientation = 1;
    dir->group3Options = 0;
    dir->hasPhotometric = 0;
    dir->jpegTablesOffset = 0;
    dir->jpegTablesBytes = 0;
    dir->jpegColour = JPEG_COLOUR_AS_STORED;
}

uint32_t read_value_array(uint32_t file, const HostIoProcs *io, uint32_t offset, uint32_t count,
                          uint16_t byteOrder, uint32_t type, bool *tooFar) {
    if (tooFar != nullptr) *tooFar = false;
    if (count == 0 || count > MAX_ARRAY_ENTRIES) return 0;
    const bool long8 = is_long8(type);
    // 8-byte values are read whole and narrowed in place: their block holds
    // the bytes read, a read the host's signed 32-bit result can count.
    if (long8 && count > MAX_ARRAY_ENTRIES / 2) return 0;
    const uint32_t unit = long8 ? 8 : type == TYPE_LONG ? 4 : 2;
    const uint32_t readBytes = count * unit;
    const uint64_t last = (uint64_t)offset + readBytes - 1;
    if (last > 0xFFFFFFFFu) return 0;

    const uint32_t saved = io->seek(file, 0, SEEK_FROM_CURRENT);
    // The file must hold the whole array before a block is sized by the
    // count it claims: its last byte has to be readable.
    uint8_t probe;
    io->seek(file, (uint32_t)last, SEEK_FROM_START);
    if (io->read(file, &probe, 1) != 1) return 0;

    uint32_t handle = global_alloc(BLOCK_FLAGS, long8 ? readBytes : count * 4);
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

    if (needs_swap(byteOrder) && !long8) {
        if (type == TYPE_LONG) {
            swap_longs(values, count);
        } else {
            swap_shorts(values, count);
        }
    }
    if (long8) {
        // Entry i's 4 bytes go where its 8 began or before: forward order
        // reads every value before it is overwritten.
        const bool big = byteOrder == BYTE_ORDER_MM;
        bool far = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *p = values + 8 * (size_t)i;
            const uint32_t high = get32(p + (big ? 0 : 4), big);
            const uint32_t low = get32(p + (big ? 4 : 0), big);
            far = far || high != 0;
            std::memcpy(values + 4 * (size_t)i, &low, 4);
        }
        global_unlock(handle);
        if (far) {
            if (tooFar != nullptr) *tooFar = true;
            global_free(handle);
            return 0;
        }
        // The block shrinks to its 32-bit entries; a failure leaves it larger.
        global_realloc(handle, count * 4, BLOCK_FLAGS);
        return handle;
    }
    if (type == TYPE_SHORT) widen_shorts(values, count);
    global_unlock(handle);
    return handle;
}

int32_t read_dir_entry(uint32_t file, const HostIoProcs *io, uint32_t *position, DirEntry *entry,
                       uint16_t byteOrder, bool bigTiff) {
    uint8_t raw[20];
    const uint32_t size = bigTiff ? 20 : 12;
    if (*position > 0xFFFFFFFFu - size) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    io->seek(file, *position, SEEK_FROM_START);
    if (io->read(file, raw, size) != (int32_t)size) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    *position += size;
    const bool big = byteOrder == BYTE_ORDER_MM;
    entry->tag = get16(raw, big);
    entry->type = get16(raw + 2, big);
    entry->farOffset = 0;
    std::memset(entry->field, 0, sizeof entry->field);
    if (!bigTiff) {
        entry->count = get32(raw + 4, big);
        std::memcpy(entry->field, raw + 8, 4);
        entry->inField = in_classic_field(entry->type, entry->count) ? 1 : 0;
        if (big && entry->type == TYPE_SHORT && entry->count == 1) {
            // The SHORT sits in the first two bytes; only those are reversed, the
            // other two are kept as stored.
            entry->value = get16(raw + 8, true) | ((uint32_t)get16(raw + 10, false) << 16);
        } else {
            entry->value = get32(raw + 8, big);
        }
        return RC_OK;
    }

    // BigTIFF: an 8-byte count and an 8-byte value field. Counts, offsets
    // and 8-byte values must fit the host's 32-bit file position.
    const uint32_t countHigh = get32(raw + (big ? 4 : 8), big);
    entry->count = get32(raw + (big ? 8 : 4), big);
    std::memcpy(entry->field, raw + 12, 8);
    const uint32_t high = get32(raw + (big ? 12 : 16), big);
    const uint32_t low = get32(raw + (big ? 16 : 12), big);
    if (countHigh != 0) {
        // More values than 32 bits count: never in the field, never readable.
        entry->count = 0xFFFFFFFFu;
        entry->value = 0xFFFFFFFFu;
        entry->inField = 0;
        entry->farOffset = 1;
        return RC_OK;
    }
    entry->inField = (uint64_t)entry->count * type_bytes(entry->type) <= 8 ? 1 : 0;
    if (!entry->inField || is_long8(entry->type)) {
        // An offset, or one 8-byte value.
        entry->value = high != 0 ? 0xFFFFFFFFu : low;
        entry->farOffset = high != 0 ? 1 : 0;
        // A single 8-byte integer is used as the LONG it fits in.
        if (entry->inField && entry->count == 1) entry->type = TYPE_LONG;
    } else if (entry->type == TYPE_SHORT && entry->count == 1) {
        entry->value = get16(raw + 12, big);
    } else {
        entry->value = get32(raw + 12, big);
    }
    return RC_OK;
}

int32_t read_tag(uint32_t file, const HostIoProcs *io, TiffDirectory *dir, uint32_t *position,
                 uint32_t baseOffset) {
    DirEntry entry;
    int32_t rc = read_dir_entry(file, io, position, &entry, dir->byteOrder, dir->bigTiff != 0);
    if (rc != RC_OK) return rc;
    if (entry.farOffset && tag_is_applied(entry.tag)) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }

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
            if (dir->photometric > PHOTO_PALETTE && dir->photometric != PHOTO_SEPARATED &&
                dir->photometric != PHOTO_YCBCR) {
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
        case TAG_INK_SET:
            dir->inkSet = low16(entry.value);
            break;
        case TAG_EXTRA_SAMPLES:
            return apply_extra_samples(file, io, dir, entry, baseOffset);
        case TAG_JPEG_TABLES:
            // Bytes of a tables-only stream; four or fewer, in the entry
            // itself, cannot hold a table.
            if (entry.count > (dir->bigTiff ? 8u : 4u)) {
                dir->jpegTablesOffset = entry.value;
                dir->jpegTablesBytes = entry.count;
            }
            break;
        default:
            break;
    }
    return RC_OK;
}

// A JPEG page: 8-bit samples only (12-bit JPEG is not decoded), no CMYK
// (its streams' inks are not read through the sample conversion yet), and
// YCbCr only as three chunky samples, which its streams decode to RGB; the
// page is kept as the RGB page it shows.
static int32_t check_jpeg_page(TiffDirectory *dir) {
    if (dir->bitsPerSample != 8) {
        set_error_id(IDS_BAD_COMPRESSION);
        return RC_READ_ERROR;
    }
    if (dir->photometric == PHOTO_SEPARATED) {
        set_error_id(IDS_BAD_PHOTOMETRIC);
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
    // The entry count: 2 bytes, 8 in BigTIFF (where more than 32 bits of
    // entries could not lie in the host's file).
    uint8_t raw[8];
    const uint32_t countBytes = dir->bigTiff ? 8 : 2;
    if (io->read(file, raw, countBytes) != (int32_t)countBytes) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    const bool big = dir->byteOrder == BYTE_ORDER_MM;
    uint32_t n = get16(raw, big);
    if (dir->bigTiff) {
        if (get32(raw + (big ? 0 : 4), big) != 0) {
            set_error_id(IDS_BAD_HEADER);
            return RC_READ_ERROR;
        }
        n = get32(raw + (big ? 4 : 0), big);
    }

    uint32_t position = start + countBytes;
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

    // Interpretations that the samples cannot carry: CMYK of another ink
    // set or without its four inks, and a palette index with extra samples
    // beside it.
    const bool cmykUnread =
        dir->photometric == PHOTO_SEPARATED && (dir->inkSet != 1 || dir->samplesPerPixel < 4);
    const bool paletteExtras = dir->photometric == PHOTO_PALETTE && dir->samplesPerPixel > 1;
    if (cmykUnread || paletteExtras) {
        set_error_id(IDS_BAD_PHOTOMETRIC);
        return RC_READ_ERROR;
    }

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
