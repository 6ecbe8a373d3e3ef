// rows.cpp - row delivery: bands of DIB rows, bottom-up, into the host's
// buffer, with progress and cancel; and positioning at any row.
#include "plugin/rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode/band.h"
#include "decode/convert.h"
#include "decode/decode.h"
#include "decode/orient.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "plugin/image.h"

namespace {

// Rows up to this long take their fix-up one row late (ORFXread_rows).
constexpr uint32_t LATE_FIX_BYTES = 2048;

// rowsPerStrip is never 0 once a directory is read; keep every division
// safe all the same.
uint32_t rows_per_strip(const TiffDirectory &dir) {
    return dir.rowsPerStrip != 0 ? dir.rowsPerStrip : 0xFFFFFFFFu;
}

// Whether a row can be decoded straight into a host row `rowStride` bytes
// long: the host row holds a whole DIB row of the page's own depth, and the
// DIB row holds everything decode_row writes (dibStride may still describe
// the page before a page change).
bool decodes_in_place(const TiffImage *image, uint32_t rowStride) {
    return !needs_sample_conversion(&image->dir) && rowStride >= image->dibStride &&
           bits_per_pixel(image->dir) == image->dibBitCount &&
           row_buffer_bytes(&image->dir) <= image->dibStride;
}

// The band's scratch row: the image's own block, zeroed for every band as
// a block of its own would be. A planar page gathers its three planes in
// it: on its own when the planes are interleaved straight into the host's
// row, behind the decoded row when the host's row is a slice of the DIB row.
struct ScratchRow {
    uint8_t *bytes = nullptr;
    uint8_t *planes = nullptr;  // the planes' bytesPerRow bytes, for planar pages
};

// `rowBytes` bytes, and behind them `planeBytes` more for the planes, all
// zero. The image keeps one scratch block, locked, from the first band
// that needs it until the image is released (release_image_scratch), and
// grows it when a page needs more; a band then makes no allocation and
// takes no lock for it. False when the block cannot be had or grown (the
// image keeps the block it had).
bool alloc_scratch(TiffImage *image, ScratchRow *scratch, uint32_t rowBytes, uint32_t planeBytes = 0) {
    const uint64_t bytes = static_cast<uint64_t>(rowBytes) + planeBytes;
    if (bytes > 0xFFFFFFFFu) return false;
    const uint32_t size = static_cast<uint32_t>(bytes);
    if (image->scratchRow == 0) {
        const uint32_t handle = global_alloc(BLOCK_FLAGS, size);
        if (handle == 0) return false;
        auto *data = static_cast<uint8_t *>(global_lock(handle));
        if (data == nullptr) {
            global_free(handle);
            return false;
        }
        image->scratchRow = handle;
        image->scratchSize = size;
        image->scratchBytes = data;
        scratch->bytes = data;
        return true;  // a new block is zero already
    }
    if (image->scratchSize < size) {
        global_unlock(image->scratchRow);
        const uint32_t resized = global_realloc(image->scratchRow, size, BLOCK_FLAGS);
        // The block, moved or not, is locked again either way.
        image->scratchBytes = static_cast<uint8_t *>(global_lock(image->scratchRow));
        if (image->scratchBytes == nullptr) {
            global_free(image->scratchRow);
            image->scratchRow = 0;
            image->scratchSize = 0;
            return false;
        }
        if (resized == 0) return false;
        image->scratchSize = size;
    }
    std::memset(image->scratchBytes, 0, size);
    scratch->bytes = image->scratchBytes;
    return true;
}

// The low 32 bits of an address, as the trace shows it in two halves.
uint32_t address_bits(const void *address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

// The share of the host's total that each row of a page of `length` rows
// is worth: row r's share is total x (r + 1) / length - total x r / length,
// so the shares of all the page's rows add up to `total` exactly and a host
// may count the page in any unit (bytes, rows, percent, ...). Consecutive
// rows take no division: with total = base x length + frac, a row is worth
// base, and 1 more where frac x (r + 1) / length passes a whole number;
// `rem` is frac x r modulo length for the row r counted next.
struct RowShares {
    bool ready = false;
    uint32_t total = 0;
    uint32_t length = 0;
    uint32_t base = 0;
    uint32_t frac = 0;
    uint32_t rem = 0;
};

// Starts counting shares of `total` at row `row`.
void start_shares(RowShares *shares, uint32_t total, uint32_t length, uint32_t row) {
    shares->ready = true;
    shares->total = total;
    shares->length = length;
    shares->base = length != 0 ? total / length : 0;
    shares->frac = length != 0 ? total % length : 0;
    shares->rem = length != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(shares->frac) * row % length) : 0;
}

// The share of the next row, which lies on the page.
uint32_t next_share(RowShares *shares) {
    uint32_t share = shares->base;
    const uint32_t room = shares->length - shares->frac;
    if (shares->rem >= room) {
        shares->rem -= room;
        ++share;
    } else {
        shares->rem += shares->frac;
    }
    return share;
}

// Counts a row just delivered in the host's progress block: its `share` in
// `done` (which stops at `total`) and its `rowStride` bytes in
// `accumulated` (which stops at the largest 32-bit value). Returns true when
// the host's procedure is due: more than `threshold` bytes have been
// delivered since it last ran, or the row is the page's last.
bool count_progress(ProgressInfo *progress, uint32_t rowStride, uint32_t share, bool lastRow) {
    const uint64_t done = static_cast<uint64_t>(progress->done) + share;
    progress->done = done > progress->total ? progress->total : static_cast<uint32_t>(done);
    const uint64_t accumulated = static_cast<uint64_t>(progress->accumulated) + rowStride;
    progress->accumulated = accumulated > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(accumulated);
    return progress->callback != nullptr && (progress->accumulated > progress->threshold || lastRow);
}

// Calls the host's procedure with the share done so far; every byte
// accumulated is then reported, and counting starts again from 0. Returns
// false when the procedure asks to stop.
bool call_progress(ProgressInfo *progress) {
    progress->accumulated = 0;
    // 64-bit, so that totals above 42,949,672 still give the right
    // percentage; done never exceeds total, so neither does 100. A total of
    // 0 counts nothing as done.
    const uint32_t percent =
        progress->total != 0
            ? static_cast<uint32_t>(static_cast<uint64_t>(progress->done) * 100 / progress->total)
            : 0;
    return progress->callback(progress->context, percent, progress->userData) != 0;
}

// The byte of a 2-bit row widened to 4-bit pixels: DIB byte k holds the two
// pixels of source byte k / 2 in its high (even k) or low (odd k) half.
uint8_t widened_byte(uint8_t source, uint32_t k) {
    const uint32_t pair = (k % 2 == 0) ? (source >> 4) : (source & 0x0F);
    return static_cast<uint8_t>((((pair >> 2) & 3) << 4) | (pair & 3));
}

}  // namespace

int32_t check_row_layout(const TiffDirectory *dir) {
    const bool ccitt = dir->compression == COMPRESS_CCITT_RLE || dir->compression == COMPRESS_CCITT_G3 ||
                       dir->compression == COMPRESS_CCITT_G4;
    // The CCITT decoders write bilevel rows only: a fax page that claims
    // more bits per pixel, or extra samples, would fill a DIB row with 1-bit
    // data.
    if (ccitt && (bits_per_pixel(*dir) != 1 || needs_sample_conversion(dir))) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_UNSUPPORTED;
    }
    // 16-bit samples, extra samples and CMYK become 8-bit grey or 24-bit
    // pixels through the planned conversion, or are refused by its plan.
    const bool converts = needs_sample_conversion(dir);
    if (converts) {
        SampleConversion conv;
        const int32_t code = plan_conversion(dir, &conv);
        if (code != RC_OK) return code;
    }
    // DIB rows come in 1, 4, 8 and 24 bits per pixel: bilevel, 4-bit and
    // 8-bit pages as they are, 2-bit pages widened to 4 bits, and RGB only
    // from three 8-bit samples. Any other layout (3 bits per pixel, one
    // 24-bit sample, ...) would reach the host as a picture that is not the
    // file's.
    const uint32_t p = bits_per_pixel(*dir);
    const bool deliverable = converts || p == 1 || p == 2 || p == 4 || p == 8 ||
                             (p == 24 && dir->samplesPerPixel == 3 && dir->bitsPerSample == 8);
    if (!deliverable) {
        set_error_id(IDS_BAD_BITS_PER_SAMPLE);
        return RC_UNSUPPORTED;
    }
    // Separate planes are interleaved from whole 8-bit samples: three of
    // them make the one planar layout with a DIB form.
    if (!converts && dir->planarConfig == PLANAR_SEPARATE && dir->samplesPerPixel > 1 && p != 24) {
        set_error_id(IDS_BAD_PLANAR);
        return RC_UNSUPPORTED;
    }
    // Tiled and planar pages pass through a band of rows, and transposed
    // pages through a buffer of the whole page, each held to its limit.
    // Their rows are cropped, mirrored and turned by the page's width,
    // which must agree with its row size.
    if ((page_uses_band(dir) || dir->orientation != 1) && !row_size_agrees(*dir)) {
        set_error_id(IDS_BAD_HEADER);
        return RC_READ_ERROR;
    }
    BandShape shape;
    if (page_uses_band(dir)) {
        const int32_t code = plan_band_shape(dir, &shape);
        if (code != RC_OK) return code;
    }
    uint32_t turnStride, turnBytes;
    if (is_transposed(*dir)) return plan_turn(dir, &turnStride, &turnBytes);
    return RC_OK;
}

uint32_t scratch_row_bytes(const TiffDirectory *dir) {
    const uint32_t bytes = row_buffer_bytes(dir);
    uint64_t least = static_cast<uint64_t>(dir->bytesPerRow) + 3;
    // A transposed page's rows are as long as the page's columns.
    const uint64_t pictureBytes =
        (static_cast<uint64_t>(picture_width(*dir)) * bits_per_pixel(*dir) + 7) / 8 + 3;
    if (pictureBytes > least) least = pictureBytes;
    return least > bytes ? static_cast<uint32_t>(least) : bytes;
}

namespace {

// How the rows of one band reach the host's rows. Nothing a row's decoding
// changes decides it (only a page change does), so it is chosen once per
// ORFXread_rows call.
enum class RowPath : uint8_t {
    Direct,     // decode_row straight into the host's row
    LateFix,    // uncompressed chunky row read into the host's row, its fix-up one row late
    Planar,     // uncompressed planes gathered in the scratch row, interleaved into the host's row
    Converted,  // decoded into the scratch row, then copied or widened to the host's row
    Banded,     // a tiled or planar page's row taken from the band straight into the host's row
    Oriented,   // turned, taken from the band bottom-up, or mirrored in the scratch row, then as Converted
};

// One ORFXread_rows call, from the image's lock to its unlock. Its
// destructor is the call's one cleanup, however the call ends: the row
// still waiting for its late fix-up gets it, the strip offsets and the
// scratch row are released and the image is unlocked.
struct RowBand {
    uint32_t handle;
    TiffImage *image;
    RowPath path = RowPath::Direct;
    uint32_t firstByte = 0;
    uint32_t rowStride = 0;
    ScratchRow scratch;
    // The strip offsets stay locked for the band (the strip changes and the
    // planar rows look them up), except while a progress procedure runs.
    StripTable strips{};
    // The host row read last on the LateFix path, before its fix-up.
    uint8_t *pending = nullptr;
    // Tiled and planar pages: the band, locked for the call; transposed
    // pages: the whole page, turned.
    bool banded = false;
    BandView band;
    bool turned = false;
    TurnView turn;
    // The DIB row's padding as it lies in the host's row: padCount bytes
    // from padFrom, set to 0 once the row is complete, so that the same
    // page always gives the same bytes whatever the host's buffer held.
    // Padding of up to 4 bytes in a host row of 4 or more is cleared with
    // one 32-bit store (padByWord): the word that ends with it, at padWord,
    // keeps the bytes padKeep selects.
    uint32_t padFrom = 0;
    uint32_t padCount = 0;
    bool padByWord = false;
    uint32_t padWord = 0;
    uint32_t padKeep = 0;
    // The rows' shares of the host's progress total.
    RowShares shares;
    // The page's sample conversion, when its rows take one.
    bool converts = false;
    SampleConversion conversion{};

    RowBand(uint32_t lockedHandle, TiffImage *lockedImage) : handle(lockedHandle), image(lockedImage) {}
    RowBand(const RowBand &) = delete;
    RowBand &operator=(const RowBand &) = delete;
    ~RowBand();
};

// Clears the DIB row's padding in the host's row `dest`: the fix-ups work
// on whole 32-bit units and complement or swap the bytes behind the last
// pixel, and rows copied from the scratch row bring its bytes along.
inline void clear_padding(const RowBand *band, uint8_t *dest) {
    if (band->padByWord) {
        uint32_t word;
        std::memcpy(&word, dest + band->padWord, 4);
        word &= band->padKeep;
        std::memcpy(dest + band->padWord, &word, 4);
    } else if (band->padCount != 0) {
        std::memset(dest + band->padFrom, 0, band->padCount);
    }
}

// Gives the row read last on the LateFix path its fix-up, and clears its
// padding. Every row is fixed before anything else may look at it: before
// a progress procedure is called, and before the call returns.
void finish_pending(RowBand *band) {
    if (band->pending != nullptr) {
        fix_row_colours(band->image, band->pending);
        clear_padding(band, band->pending);
    }
    band->pending = nullptr;
}

RowBand::~RowBand() {
    finish_pending(this);
    close_turn(&turn);
    close_band(&band);
    close_strip_table(&strips);
    unlock_image(handle);
}

// The host's slice of a DIB row made by the sample conversion: bytes from
// firstByte to firstByte + rowStride, within the row's width x dibBytes
// bytes (host bytes beyond them stay as they were). Whole pixels are
// converted straight into the host's row; a pixel cut by either end of the
// slice is converted aside and its share copied.
void deliver_samples(const SampleConversion *conv, const TiffDirectory &dir, uint8_t *dest,
                     const uint8_t *samples, uint32_t firstByte, uint32_t rowStride) {
    const uint32_t d = conv->dibBytes;
    // The pixels the decoded row holds: after a failed page change the width
    // may no longer be the one bytesPerRow was computed from.
    const uint64_t pixels = std::min<uint64_t>(dir.width, dir.bytesPerRow / conv->pixelBytes);
    const uint64_t rowBytes = pixels * d;
    if (firstByte >= rowBytes) return;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(firstByte) + rowStride, rowBytes);
    uint64_t at = firstByte;
    while (at < end) {
        const uint32_t pixel = static_cast<uint32_t>(at / d);
        const uint32_t lead = static_cast<uint32_t>(at % d);
        const uint8_t *source = samples + static_cast<size_t>(pixel) * conv->pixelBytes;
        uint8_t *out = dest + (at - firstByte);
        const uint64_t whole = lead == 0 ? (end - at) / d : 0;
        if (whole > 0) {
            convert_samples(conv, source, out, static_cast<uint32_t>(whole));
            at += whole * d;
            continue;
        }
        uint8_t one[3];
        convert_samples(conv, source, one, 1);
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(d - lead, end - at));
        std::memcpy(out, one + lead, take);
        at += take;
    }
}

// A row that does not decode straight into the host's row: decoded into
// the scratch row (planes gathered behind it) or taken from the band or
// the turned page, then converted, the host's slice copied, or 2-bit
// pixels widened.
int32_t deliver_converted(RowBand *band, uint8_t *dest) {
    TiffImage *image = band->image;
    uint8_t *scratch = band->scratch.bytes;
    const uint32_t firstByte = band->firstByte;
    const uint32_t rowStride = band->rowStride;
    const TiffDirectory &dir = image->dir;
    // The picture's row: turned from the whole page, from the band in the
    // order the picture's rows are stored, or decoded from the strips.
    int32_t code;
    if (band->turned)
        code = turn_row(image, &band->turn, &band->band, &band->strips, image->currentRow, scratch);
    else if (band->banded)
        code = band_row(image, &band->band, &band->strips, stored_row(dir, image->currentRow), scratch);
    else if (band->scratch.planes != nullptr)
        code = assemble_planar_into(image, scratch, band->scratch.planes, &band->strips);
    else
        code = decode_row(image, scratch);
    if (code != RC_OK) return code;
    if (!band->turned && mirrors_rows(dir)) mirror_row(scratch, dir.width, bits_per_pixel(dir));
    if (band->converts) {
        deliver_samples(&band->conversion, dir, dest, scratch, firstByte, rowStride);
        return RC_OK;
    }

    const uint32_t p = bits_per_pixel(dir);
    const uint32_t scratchBytes = scratch_row_bytes(&dir);

    if (p == image->dibBitCount) {
        // The host's slice of the DIB row; only what the scratch row holds
        // is copied, and host bytes beyond it stay as they were.
        if (firstByte >= scratchBytes) return RC_OK;
        uint32_t count = scratchBytes - firstByte;
        if (count > rowStride) count = rowStride;
        std::memcpy(dest, scratch + firstByte, count);
        return RC_OK;
    }

    if (p == 2 && image->dibBitCount == 4) {
        // Whole pairs of DIB bytes, from DIB byte firstByte on; each 4-bit
        // pixel keeps its 2-bit value and with it its palette index.
        const uint32_t count = rowStride / 2 * 2;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t k = static_cast<uint64_t>(firstByte) + i;
            if (k / 2 >= scratchBytes) break;
            dest[i] = widened_byte(scratch[k / 2], static_cast<uint32_t>(k));
        }
        return RC_OK;
    }

    // Depths that no conversion serves (3 or 5 to 7 bits per pixel, a DIB
    // header of another depth, ...) never get here from the exports, which
    // refuse such pages (check_row_layout) and such headers; the row is
    // decoded and the host's row left alone.
    return RC_OK;
}

// Decodes the next row of the band's image and places it in the host's row
// `dest`, by the band's path.
inline int32_t deliver_row(RowBand *band, uint8_t *dest) {
    TiffImage *image = band->image;
    int32_t code = RC_OK;
    switch (band->path) {
        case RowPath::Direct:
            code = decode_row(image, dest);
            break;
        case RowPath::LateFix:
            // The previous row's fix-up runs once this row's bytes are read:
            // its bytes are then no longer in flight from the host's copy.
            // Its padding is cleared with it.
            code = read_raw_row(image, dest);
            finish_pending(band);
            if (code == RC_OK) band->pending = dest;
            return code;
        case RowPath::Planar:
            code = assemble_planar_into(image, dest, band->scratch.bytes, &band->strips);
            break;
        case RowPath::Banded:
            code = band_row(image, &band->band, &band->strips, image->currentRow, dest);
            break;
        case RowPath::Converted:
        case RowPath::Oriented:
            code = deliver_converted(band, dest);
            break;
    }
    clear_padding(band, dest);
    return code;
}

// Where the DIB row's padding lies in the band's host rows: the bytes from
// the one after the last pixel up to dibStride. A host row holds DIB byte
// firstByte + i at i when its row is copied or widened from the scratch
// row, else DIB byte i; only the bytes inside the host's rowStride count.
void plan_padding(RowBand *band) {
    const TiffImage *image = band->image;
    const uint64_t dataEnd = (static_cast<uint64_t>(image->dibBitCount) * picture_width(image->dir) + 7) / 8;
    const bool copied = band->path == RowPath::Converted || band->path == RowPath::Oriented;
    const uint64_t shift = copied ? band->firstByte : 0;
    const uint64_t from = dataEnd > shift ? dataEnd : shift;
    uint64_t to = static_cast<uint64_t>(image->dibStride);
    if (to > shift + band->rowStride) to = shift + band->rowStride;
    if (to <= from) return;
    band->padFrom = static_cast<uint32_t>(from - shift);
    band->padCount = static_cast<uint32_t>(to - from);
    // The word that ends with the padding, when the host's row holds it.
    const uint32_t end = band->padFrom + band->padCount;
    if (band->padCount <= 4 && end >= 4) {
        band->padByWord = true;
        band->padWord = end - 4;
        uint8_t keep[4];
        for (uint32_t i = 0; i < 4; ++i) keep[i] = band->padWord + i < band->padFrom ? 0xFF : 0x00;
        std::memcpy(&band->padKeep, keep, 4);
    }
}

// Chooses the band's path and gets the scratch row (and for tiled and
// planar pages the band of rows) it needs. RC_NO_MEMORY with IDS_NO_MEMORY
// when they cannot be had.
int32_t plan_band(RowBand *band) {
    TiffImage *image = band->image;
    const TiffDirectory &dir = image->dir;
    const bool inPlace = decodes_in_place(image, band->rowStride);
    // Pages whose samples are converted decode into the scratch row; the
    // conversion is planned once for the band (check_row_layout accepted it).
    band->converts = needs_sample_conversion(&dir) && plan_conversion(&dir, &band->conversion) == RC_OK;
    if (dir.orientation != 1 || page_uses_band(&dir)) {
        // Pages the Orientation tag turns, flips or mirrors go through the
        // scratch row.
        band->banded = page_uses_band(&dir);
        band->turned = is_transposed(dir);
        band->path = dir.orientation != 1 ? RowPath::Oriented
                     : inPlace            ? RowPath::Banded
                                          : RowPath::Converted;
        plan_padding(band);
        if (band->banded) {
            const int32_t code = open_band(image, &band->band);
            if (code != RC_OK) return code;
        }
        if (band->turned) {
            const int32_t code = open_turn(image, &band->turn);
            if (code != RC_OK) return code;
        }
        plan_padding(band);
        if (band->path == RowPath::Banded && band->rowStride > image->dibStride) return RC_OK;
        if (alloc_scratch(image, &band->scratch, scratch_row_bytes(&dir))) return RC_OK;
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    const bool planar = dir.compression == COMPRESS_NONE && !is_raw_chunky(&dir);
    // Short uncompressed chunky rows decoded in place take their fix-up (the
    // complement or colour swap) one row late: the row's bytes are then no
    // longer in flight from the host's copy when the fix-up loads them.
    // Longer rows are fixed at once, while they are still in the L1 cache
    // (the next row's copy would push them out).
    const bool lateFix = inPlace && is_raw_chunky(&dir) && dir.bytesPerRow <= LATE_FIX_BYTES &&
                         (dir.photometric == PHOTO_WHITE_IS_ZERO || dir.photometric == PHOTO_RGB);
    band->path = !inPlace  ? RowPath::Converted
                 : lateFix ? RowPath::LateFix
                 : planar  ? RowPath::Planar
                           : RowPath::Direct;
    plan_padding(band);
    // A host row of exactly one DIB row still gets its scratch row; rows
    // decoded in place never touch it, unless planes are gathered there.
    // Planar rows always get one, so that no row allocates its own: the
    // planes alone on the Planar path, the planes behind the decoded row on
    // the Converted path.
    const bool needed = band->rowStride <= image->dibStride || band->path == RowPath::Converted ||
                        band->path == RowPath::Planar;
    if (!needed) return RC_OK;
    const uint32_t rowBytes = scratch_row_bytes(&dir);
    bool ok;
    if (band->path != RowPath::Converted || !planar) {
        ok = alloc_scratch(image, &band->scratch, rowBytes);
    } else {
        ok = alloc_scratch(image, &band->scratch, rowBytes, dir.bytesPerRow);
        if (ok) band->scratch.planes = band->scratch.bytes + rowBytes;
    }
    if (ok) return RC_OK;
    set_error_id(IDS_NO_MEMORY);
    return RC_NO_MEMORY;
}

// The strip after the row just delivered: the file moves to its start and
// the decoding state is reset. Only pages of more than one strip change.
void next_strip(RowBand *band) {
    TiffImage *image = band->image;
    const TiffDirectory &dir = image->dir;
    if (dir.stripCount <= 1) return;
    image->io->seek(image->file,
                    strip_start_in(image, &band->strips, image->currentRow / rows_per_strip(dir)),
                    SEEK_FROM_START);
    reset_strip_state(image, image->currentRow / rows_per_strip(dir));
}

}  // namespace

int32_t ORFXAPI ORFXread_rows(uint32_t handle, void *buffer, uint32_t rowCount, uint32_t rowStride,
                              uint32_t firstByte, ProgressInfo *progress) {
    const uint32_t bufferBits = address_bits(buffer);
    const uint32_t progressBits = address_bits(progress);
    debug_trace(4, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", TRACE_SOURCE, "read_rows", handle,
                bufferBits >> 16, bufferBits & 0xFFFF, rowCount, rowStride, firstByte, progressBits >> 16,
                progressBits & 0xFFFF);
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    RowBand band(handle, image);
    if (rowCount == 0) return RC_OK;
    int32_t code = image_check_ready(image);
    if (code == RC_OK) code = check_row_layout(&image->dir);
    if (code != RC_OK) return code;
    // Rows are delivered in the form of the DIB header last built: one of
    // the page's own depth, of 4 bits for 2-bit pixels, or of 8 or 24 bits
    // for converted samples. Before any header, or after a page change to
    // another depth without a new one, there is no such form and the rows
    // would reach the host as nothing.
    if (dib_bit_count(&image->dir) != image->dibBitCount) {
        set_error_id(IDS_LINE_ERROR);
        return RC_READ_ERROR;
    }
    // Only the page's own rows: a band that runs past the last row gets the
    // rows up to it, then fails. Past the last strip the decoders would
    // start again at the first one, or read what follows the page.
    const uint32_t length = picture_length(image->dir);
    const uint32_t onPage = image->currentRow < length ? length - image->currentRow : 0;
    const uint32_t deliverable = rowCount < onPage ? rowCount : onPage;
    if (deliverable == 0) {
        set_error_id(IDS_LINE_ERROR);
        return RC_READ_ERROR;
    }

    band.firstByte = firstByte;
    band.rowStride = rowStride;
    code = plan_band(&band);
    if (code != RC_OK) return code;
    open_strip_table(image, &band.strips);

    // The page's row currentRow goes to the buffer's last row and each later
    // row to the one before it: the band lies bottom-up, like a DIB.
    uint8_t *rows = static_cast<uint8_t *>(buffer);
    // The row after which the current strip ends, found with one division
    // per call rather than one per row.
    const uint32_t rowsPerStrip = rows_per_strip(image->dir);
    uint64_t stripEnd = (static_cast<uint64_t>(image->currentRow) / rowsPerStrip + 1) * rowsPerStrip;
    for (uint32_t i = 0; i < deliverable; ++i) {
        uint32_t rowsLeft = rowCount - 1 - i;
        debug_trace(32, &rowsLeft, 0);
        debug_trace(4, "\t%sRows = %d, lCodes = %lx", TRACE_SOURCE, rowsLeft,
                    static_cast<unsigned long>(image->bitBuffer));
        code = deliver_row(&band, rows + static_cast<size_t>(rowsLeft) * rowStride);
        if (code != RC_OK) {
            debug_trace(64, "\t\t%s: read_row error, rows=%d: %d", TRACE_SOURCE, rowsLeft, code);
            return code;
        }
        ++image->currentRow;

        // The row just delivered completed a strip: on to the next one.
        // A row count that wraps to 0 is a strip boundary as well. Banded
        // pages find each unit from its offset as the band is filled.
        if (!band.banded && !band.turned && (image->currentRow == stripEnd || image->currentRow == 0)) {
            stripEnd = static_cast<uint64_t>(image->currentRow) + rowsPerStrip;
            next_strip(&band);
        }

        if (progress == nullptr) continue;
        // Counted from the host's total as it stands: a procedure that
        // changes it has the rows after count their share of the new one.
        if (!band.shares.ready || band.shares.total != progress->total)
            start_shares(&band.shares, progress->total, length, image->currentRow - 1);
        if (count_progress(progress, rowStride, next_share(&band.shares), image->currentRow == length)) {
            // The host's procedure sees every row delivered so far finished,
            // and the strip offsets unlocked.
            finish_pending(&band);
            close_strip_table(&band.strips);
            if (!call_progress(progress)) return RC_CANCELLED;
            open_strip_table(image, &band.strips);
        }
    }
    if (deliverable < rowCount) {
        set_error_id(IDS_LINE_ERROR);
        return RC_READ_ERROR;
    }
    return RC_OK;
}

int32_t seek_row(TiffImage *image, uint32_t rowIndex) {
    // A record whose page change could not get its memory stays unusable
    // until a later page change succeeds.
    int32_t code = image_check_ready(image);
    if (code == RC_OK) code = check_row_layout(&image->dir);
    if (code != RC_OK) return code;

    // A banded page fills its band for whichever row comes next, and a
    // transposed page turns the whole page at its first row.
    const TiffDirectory &dir = image->dir;
    if (page_uses_band(&dir) || is_transposed(dir)) {
        image->currentRow = rowIndex;
        return RC_OK;
    }
    const uint32_t rowsPerStrip = rows_per_strip(dir);
    // A compressed page is decoded forward to the row, but never past its
    // own end: a row beyond the page is reached as reading the whole page
    // leaves the state, after its last row, however far beyond it lies.
    const uint32_t target = dir.compression != COMPRESS_NONE && rowIndex > dir.length ? dir.length : rowIndex;
    const uint32_t strip = dir.stripCount > 1 ? target / rowsPerStrip : 0;
    const uint32_t position = strip_start(image, strip);
    reset_strip_state(image, strip);
    image->io->seek(image->file, position, SEEK_FROM_START);
    const uint32_t skip = target % rowsPerStrip;

    if (dir.compression == COMPRESS_NONE) {
        // One relative seek. A row beyond 32 bits of file lies past any
        // file the host can hand over: the seek goes to the last position
        // instead (a relative seek would wrap round in the host), and the
        // next row's read comes up short.
        const uint64_t distance = static_cast<uint64_t>(dir.bytesPerRow) * skip;
        if (position + distance > 0xFFFFFFFFu) {
            image->io->seek(image->file, 0xFFFFFFFFu, SEEK_FROM_START);
        } else {
            image->io->seek(image->file, static_cast<uint32_t>(distance), SEEK_FROM_CURRENT);
        }
        image->currentRow = rowIndex;
        return RC_OK;
    }

    if (skip == 0) {
        image->currentRow = rowIndex;
        return RC_OK;
    }
    ScratchRow scratch;
    if (!alloc_scratch(image, &scratch, scratch_row_bytes(&dir))) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    for (uint32_t i = 0; i < skip; ++i) {
        code = decode_row(image, scratch.bytes);
        if (code != RC_OK) return code;
    }
    image->currentRow = rowIndex;
    return RC_OK;
}

void release_image_scratch(TiffImage *image) {
    if (image->scratchRow == 0) return;
    global_unlock(image->scratchRow);
    global_free(image->scratchRow);
    image->scratchRow = 0;
    image->scratchSize = 0;
    image->scratchBytes = nullptr;
}

int32_t ORFXAPI ORFXset_row(uint32_t handle, uint32_t rowIndex) {
    debug_trace(4, "\t%s-->set_row(%d,%d)", TRACE_SOURCE, handle, rowIndex);
    TiffImage *image = lock_image(handle);
    if (image == nullptr) return RC_BAD_HANDLE;
    const int32_t code = seek_row(image, rowIndex);
    unlock_image(handle);
    return code;
}
