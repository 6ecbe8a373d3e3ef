// tif2bmp_fields.cpp - reads the TIFF fields tif2bmp shows straight from the
// file's directories, with 64-bit file positions throughout.
#include "host/tif2bmp_fields.h"

#include <cstring>
#include <vector>

#include "host/tif2bmp_system.h"

namespace {

// Callers must have checked the offset first: the cast to a signed position would turn a value
// above the signed 64-bit range negative. read_at, which does all the seeking for reads, compares
// it with the file's length before coming here.
bool seek(std::FILE *f, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Leaves the position at the end of the file, which does no harm because read_at seeks before each
// read. A failure gives 0, and with a length of 0 read_at refuses any read of one byte or more.
uint64_t file_length(std::FILE *f) {
#if defined(_WIN32)
    if (_fseeki64(f, 0, SEEK_END) != 0) return 0;
    const __int64 n = _ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    const off_t n = ftello(f);
#endif
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The size of one value of a field type; 0 for a type that is not an
// unsigned or signed integer.
unsigned integer_size(uint32_t type) {
    // Signed and unsigned types share a size because get() does not extend a sign: an SBYTE of -1
    // comes back as 255.
    switch (type) {
        case 1:  // BYTE
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 13:  // IFD
            return 4;
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

}  // namespace

// Leaves the reader placed at the first directory. A file that cannot be opened or has no usable
// header raises no error here; the constructor just returns early.
TiffFieldsReader::TiffFieldsReader(const std::string &path) {
    f_ = open_for_reading(path);
    if (f_ == nullptr) return;
    // Must come before the first read_at, which checks each range against size_.
    size_ = file_length(f_);
    uint8_t head[16] = {};
    if (!read_at(0, head, 8) || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return;
    // Set before any call to get(), which takes its byte order from here; the two mark bytes are
    // equal, so testing one is enough.
    bigEndian_ = head[0] == 'M';
    version_ = static_cast<uint32_t>(get(head + 2, 2));
    if (version_ == 42) {
        next_ = get(head + 4, 4);
    } else if (version_ == 43) {
        // BigTIFF: the offsets' size (8), a reserved 0, the first offset.
        if (!read_at(0, head, 16) || get(head + 4, 2) != 8 || get(head + 6, 2) != 0) {
            // Being neither 42 nor 43, this value also keeps the rest of the class from using the
            // BigTIFF layout.
            version_ = 0x2B00;  // a BigTIFF header that cannot be read as one
            return;
        }
        next_ = get(head + 8, 8);
    }
}

TiffFieldsReader::~TiffFieldsReader() {
    if (f_ != nullptr) std::fclose(f_);
}

// Reads exactly n bytes or fails. The test is written as n <= size_ - offset, after offset <=
// size_, so that neither side can wrap, as offset + n could with a huge offset from the file. With
// a size of 100, 8 bytes at 96 are refused since only 4 remain.
bool TiffFieldsReader::read_at(uint64_t offset, void *bytes, size_t n) {
    return f_ != nullptr && offset <= size_ && n <= size_ - offset && seek(f_, offset) &&
           std::fread(bytes, 1, n, f_) == n;
}

// Builds the number from its highest byte down, picking bytes from the front for big-endian files
// and from the back for little-endian ones. The bytes 2A 00 in an "II" file give p[1] << 8 | p[0]
// = 42. A size above 8 would not fit the result.
uint64_t TiffFieldsReader::get(const uint8_t *p, unsigned size) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= static_cast<uint64_t>(bigEndian_ ? p[i] : p[size - 1 - i]) << (8 * (size - 1 - i));
    return v;
}

// Fills a field from one directory entry: tag (2 bytes), type (2), count (4, or 8 in BigTIFF),
// then the value or its offset. On failure the field stays present but not known, and its value
// keeps what it held before, such as the default set by next().
bool TiffFieldsReader::read_entry_value(const uint8_t *entry, FieldValue *field) {
    const bool big = version_ == 43;
    const uint32_t type = static_cast<uint32_t>(get(entry + 2, 2));
    const uint64_t count = big ? get(entry + 4, 8) : get(entry + 4, 4);
    const uint8_t *inline_value = entry + (big ? 12 : 8);
    // Values that fit in this space sit in the entry itself; larger ones are replaced by an
    // offset. Three SHORTs take 6 bytes, so they lie elsewhere in a classic file but inside the
    // entry in BigTIFF.
    const unsigned inlineBytes = big ? 8 : 4;
    field->present = true;
    field->known = false;
    field->varies = false;
    const unsigned size = integer_size(type);
    if (size == 0 || count == 0) return false;
    // The first values (up to 16: enough to see whether the samples of a
    // pixel differ), from the entry itself or from where it points.
    const size_t n = count < 16 ? static_cast<size_t>(count) : 16;
    uint8_t bytes[16 * 8];
    if (count * size <= inlineBytes) {
        std::memcpy(bytes, inline_value, n * size);
    } else if (!read_at(get(inline_value, inlineBytes), bytes, n * size)) {
        return false;
    }
    // The first value stands for the whole field, and varies tells when that is not enough: 8, 8,
    // 8 gives 8 without varies, 5, 6, 5 gives 5 with it. Differences after the sixteenth value go
    // unnoticed.
    field->value = get(bytes, size);
    for (size_t i = 1; i < n; ++i)
        field->varies = field->varies || get(bytes + i * size, size) != field->value;
    field->known = true;
    return true;
}

// Reads the directory at next_ and moves next_ on to the one it links to. Offsets already visited
// are kept in seen_, so a chain that loops back ends instead of repeating for ever.
PageFields TiffFieldsReader::next() {
    PageFields page;
    if (!header() || next_ == 0 || !seen_.insert(next_).second) {
        next_ = 0;
        return page;
    }
    const bool big = version_ == 43;
    const unsigned countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, linkBytes = big ? 8 : 4;
    uint8_t countField[8];
    const uint64_t at = next_;
    // Cleared before anything can fail, so that each early return below also ends the chain; only
    // a link read at the end sets it again.
    next_ = 0;
    if (!read_at(at, countField, countBytes)) return page;
    // The read just done shows that at lies within the file, so size_ - at in the next check
    // cannot wrap.
    const uint64_t entries = get(countField, countBytes);
    // A directory larger than the file is cut short: its page is not found.
    if (entries > (size_ - at) / entryBytes) return page;
    std::vector<uint8_t> table(static_cast<size_t>(entries) * entryBytes + linkBytes);
    if (!read_at(at + countBytes, table.data(), table.size() - linkBytes)) return page;
    // The defaults of the fields that have one; photometric has none.
    page.bitsPerSample.value = 1;
    page.samplesPerPixel.value = 1;
    page.compression.value = 1;
    page.planar.value = 1;
    page.orientation.value = 1;
    page.predictor.value = 1;
    // The TIFF default, 2^32 - 1, in effect puts the whole image in one strip.
    page.rowsPerStrip.value = 0xFFFFFFFFu;
    page.photometric.known = false;
    page.width.known = page.length.known = page.firstData.known = false;
    // A tag that occurs twice is read twice, and the later entry overwrites the earlier one if it
    // can be read.
    for (uint64_t i = 0; i < entries; ++i) {
        const uint8_t *entry = table.data() + i * entryBytes;
        FieldValue *field = nullptr;
        switch (get(entry, 2)) {
            case 256:
                field = &page.width;
                break;
            case 257:
                field = &page.length;
                break;
            case 258:
                field = &page.bitsPerSample;
                break;
            case 259:
                field = &page.compression;
                break;
            case 262:
                field = &page.photometric;
                break;
            // Both tags fill the same field, as a page is stored in strips or in tiles; the value
            // kept is the offset of the first one.
            case 273:  // StripOffsets
            case 324:  // TileOffsets
                field = &page.firstData;
                break;
            case 274:
                field = &page.orientation;
                break;
            case 277:
                field = &page.samplesPerPixel;
                break;
            case 278:
                field = &page.rowsPerStrip;
                break;
            case 284:
                field = &page.planar;
                break;
            case 317:
                field = &page.predictor;
                break;
            case 322:
                field = &page.tileWidth;
                break;
            case 323:
                field = &page.tileLength;
                break;
            case 338:
                field = &page.extraSamples;
                break;
            default:
                break;
        }
        if (field != nullptr) read_entry_value(entry, field);
    }
    // A page without a chain after it (the link cut off) is still a page.
    uint8_t link[8];
    // The link follows the last entry: a classic directory at 8 with 3 entries has its link at 8 +
    // 2 + 36 = 46.
    if (read_at(at + countBytes + entries * entryBytes, link, linkBytes)) next_ = get(link, linkBytes);
    page.found = true;
    return page;
}

// Counts from the current position and uses up the chain, so it gives the file's total only on a
// reader whose next() has not been called, and next() finds no page afterwards.
uint64_t TiffFieldsReader::count_pages() {
    uint64_t n = 0;
    while (next().found) ++n;
    return n;
}

std::string compression_name(uint64_t c) {
    // Takes the Compression value as stored in the file; codes not listed fall through to the
    // default.
    switch (c) {
        case 1:
            return "none";
        case 2:
            return "CCITT modified Huffman";
        case 3:
            return "CCITT Group 3";
        case 4:
            return "CCITT Group 4";
        case 5:
            return "LZW";
        case 6:
            return "old-style JPEG";
        case 7:
            return "JPEG";
        case 8:
            return "Deflate";
        case 9:
            return "JBIG, T.85";
        case 10:
            return "JBIG, T.43";
        case 32766:
            return "NeXT";
        case 32771:
            return "CCITT RLE, word-aligned";
        case 32773:
            return "PackBits";
        case 32809:
            return "ThunderScan";
        case 32946:
            return "Deflate, old code";
        case 34661:
            return "JBIG";
        case 34676:
            return "SGI LogLuv";
        case 34677:
            return "SGI Log";
        case 34712:
            return "JPEG 2000";
        case 34887:
            return "LERC";
        case 34925:
            return "LZMA";
        case 50000:
            return "Zstandard";
        case 50001:
            return "WebP";
        case 52546:
            return "JPEG XL";
        default:
            return "";
    }
}

std::string photometric_name(uint64_t p) {
    switch (p) {
        case 0:
            return "WhiteIsZero";
        case 1:
            return "BlackIsZero";
        case 2:
            return "RGB";
        case 3:
            return "palette";
        case 4:
            return "transparency mask";
        case 5:
            return "CMYK";
        case 6:
            return "YCbCr";
        case 8:
            return "CIE L*a*b*";
        case 9:
            return "ICC L*a*b*";
        case 10:
            return "ITU L*a*b*";
        case 32844:
            return "LogL";
        case 32845:
            return "LogLuv";
        default:
            return "";
    }
}

std::string planar_name(uint64_t p) {
    return p == 1 ? "chunky" : p == 2 ? "separate planes" : "";
}

std::string orientation_name(uint64_t o) {
    static const char *const names[] = {"top-left", "top-right", "bottom-right", "bottom-left",
                                        "left-top", "right-top", "right-bottom", "left-bottom"};
    // The range test comes before the index because codes start at 1: 6 picks names[5],
    // "right-top", and 0 would otherwise wrap to a huge index. Each name gives the side of the
    // first row, then that of the first column.
    return o >= 1 && o <= 8 ? names[o - 1] : "";
}

std::string predictor_name(uint64_t p) {
    return p == 1 ? "none" : p == 2 ? "horizontal differencing" : p == 3 ? "floating point" : "";
}
