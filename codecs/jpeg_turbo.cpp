// jpeg_turbo.cpp - JPEG units through libjpeg-turbo's jpeglib API.
//
// Each unit's stream is read from the input buffer by a source manager of
// our own; the page's JPEGTables are read once into the decoder's block and
// given to the library as a tables-only stream before every unit, so that
// abbreviated streams find them and a damaged unit's tables last no longer
// than the unit. The decoding choices are libtiff's RGBA reader's, so that
// both show the same pixels: the colour space from the photometric
// interpretation, not from the stream's markers (YCbCr to RGB by the
// library, every other stream as stored), the accurate integer inverse DCT
// and the library's smooth upsampling.
//
// The library reports errors by longjmp. Every call into it happens inside
// run_unit_row, a plain function with no objects that have destructors,
// which holds the setjmp; the callbacks the library calls hold none either.
// Warnings that mean data was dropped or invented fail the row.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it; jerror.h names the
// library's message codes.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs/jpeg.h"
#include "decode/input.h"
#include "platform/error_slot.h"
#include "platform/platform.h"
#include "resources/limits.h"

struct JpegDecoder {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    std::jmp_buf jump;
    TiffImage *image;     // the image of the call in progress
    uint32_t created;     // 1 once jpeg_create_decompress succeeded
    uint32_t unit;        // the unit being decoded
    uint32_t fresh;       // 1 until the unit's first row
    uint32_t started;     // 1 while a stream is begun and not aborted
    uint32_t rowsLeft;    // rows of the unit still to deliver
    int32_t failure;      // RC_OK, or the result of the row that failed
    uint32_t failedId;    // the error id that failure stored
    int32_t errorCode;    // the library's message code of its last error
    uint32_t lost;        // 1 once a warning said data was dropped or invented
    uint32_t hitEnd;      // 1 once the file ended inside the stream
    uint32_t feeding;     // 1 while the source gives the tables, 0 the unit
    uint32_t tablesRead;  // 1 once the page's tables are in `tables`
    uint32_t tablesBytes;
    uint8_t endMarker[2];  // the EOI given where the data runs out
    uint8_t tables[MAX_JPEG_TABLES_BYTES];
};

namespace {

JpegDecoder *owner(j_decompress_ptr cinfo) {
    return static_cast<JpegDecoder *>(cinfo->client_data);
}

// Error exits return to run_unit_row's setjmp.
void on_error(j_common_ptr cinfo) {
    JpegDecoder *d = static_cast<JpegDecoder *>(cinfo->client_data);
    d->errorCode = cinfo->err->msg_code;
    std::longjmp(d->jump, 1);
}

// Warnings that change no pixel: markers the library does not use or
// understands only in part.
bool harmless_warning(int code) {
    return code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC;
}

// Level -1 is a warning; traces (0 and above) are ignored. Nothing is ever
// printed.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    JpegDecoder *d = static_cast<JpegDecoder *>(cinfo->client_data);
    if (!harmless_warning(cinfo->err->msg_code)) d->lost = 1;
}

void no_output(j_common_ptr) {}

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

// Where the data runs out: an EOI marker, which ends any marker search and
// makes the entropy decoder supply zeros and warn if it needs more.
void give_end_marker(JpegDecoder *d) {
    d->endMarker[0] = 0xFF;
    d->endMarker[1] = JPEG_EOI;
    d->src.next_input_byte = d->endMarker;
    d->src.bytes_in_buffer = 2;
}

// Bytes of the input buffer that hold file data: a load cut short by the
// end of the file holds fewer.
uint32_t valid_input(const TiffImage *image) {
    if (image->inShort == 0) return image->inSize;
    return image->inShort >= image->inSize ? 0 : image->inSize - image->inShort;
}

boolean source_fill(j_decompress_ptr cinfo) {
    JpegDecoder *d = owner(cinfo);
    if (d->feeding) {
        // A tables stream without its EOI.
        give_end_marker(d);
        return TRUE;
    }
    TiffImage *image = d->image;
    refill_input(image);
    const uint32_t valid = valid_input(image);
    if (valid == 0) {
        d->hitEnd = 1;
        image->inPos = image->inSize;
        give_end_marker(d);
        return TRUE;
    }
    d->src.next_input_byte = image_in_buf(image);
    d->src.bytes_in_buffer = valid;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    JpegDecoder *d = owner(cinfo);
    if (count <= 0) return;
    uint64_t left = static_cast<uint64_t>(count);
    while (left > d->src.bytes_in_buffer) {
        left -= d->src.bytes_in_buffer;
        d->src.bytes_in_buffer = 0;
        source_fill(cinfo);
        // Past the end of the data there is only the end marker to skip.
        if (d->hitEnd || d->feeding) return;
    }
    d->src.next_input_byte += left;
    d->src.bytes_in_buffer -= static_cast<size_t>(left);
}

// The source at the input buffer's read position, as the buffer holds it
// now: the image block may have moved since the last call.
void source_from_input(JpegDecoder *d, TiffImage *image) {
    d->feeding = 0;
    const uint32_t valid = valid_input(image);
    const uint32_t pos = image->inPos < valid ? image->inPos : valid;
    d->src.next_input_byte = image_in_buf(image) + pos;
    d->src.bytes_in_buffer = valid - pos;
}

// The read position back into the input buffer.
void source_to_input(JpegDecoder *d, TiffImage *image) {
    const uint8_t *buf = image_in_buf(image);
    const uint8_t *at = d->src.next_input_byte;
    if (d->feeding || at < buf || at > buf + image->inSize) {
        image->inPos = image->inSize;
        return;
    }
    image->inPos = static_cast<uint32_t>(at - buf);
}

// Reads the page's tables into the decoder, the file put back where it
// was. RC_OK when the page has none.
int32_t read_tables(TiffImage *image, JpegDecoder *d) {
    const TiffDirectory &dir = image->dir;
    d->tablesRead = 1;
    d->tablesBytes = 0;
    if (dir.jpegTablesBytes == 0) return RC_OK;
    if (dir.jpegTablesBytes > MAX_JPEG_TABLES_BYTES) return RC_DECODE_ERROR;
    const uint64_t at = static_cast<uint64_t>(image->baseOffset) + dir.jpegTablesOffset;
    if (at > 0xFFFFFFFFu) return RC_DECODE_ERROR;
    const uint32_t back = image->io->seek(image->file, 0, SEEK_FROM_CURRENT);
    image->io->seek(image->file, static_cast<uint32_t>(at), SEEK_FROM_START);
    const int32_t got = image->io->read(image->file, d->tables, dir.jpegTablesBytes);
    image->io->seek(image->file, back, SEEK_FROM_START);
    if (got < 0) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    if (static_cast<uint32_t>(got) != dir.jpegTablesBytes) return unexpected_end();
    d->tablesBytes = dir.jpegTablesBytes;
    return RC_OK;
}

// The colour spaces the library is told: the photometric interpretation
// decides, whatever markers the stream carries.
bool set_colour_space(JpegDecoder *d, const TiffDirectory &dir) {
    jpeg_decompress_struct &c = d->cinfo;
    const int samples = static_cast<int>(unit_samples(dir));
    if (c.num_components != samples) return false;
    if (dir.jpegColour == JPEG_COLOUR_YCBCR) {
        c.jpeg_color_space = JCS_YCbCr;
        c.out_color_space = JCS_RGB;
        return true;
    }
    J_COLOR_SPACE space = JCS_UNKNOWN;
    if (samples == 1) {
        space = JCS_GRAYSCALE;
    } else if (samples == 3) {
        space = JCS_RGB;
    } else if (samples == 4) {
        space = JCS_CMYK;
    }
    c.jpeg_color_space = space;
    c.out_color_space = space;
    return true;
}

// What a failed unit answers, from what the library and the source saw.
int32_t unit_failure(const JpegDecoder *d, bool libraryError) {
    if (libraryError && (d->errorCode == JERR_OUT_OF_MEMORY || d->errorCode == JERR_NO_BACKING_STORE)) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    if (d->hitEnd) return unexpected_end();
    return RC_DECODE_ERROR;
}

// The unit's stream opened (on its first row) and one row decoded. All
// library calls of the row path are here, after the setjmp: nothing in
// this frame or below it owns anything a longjmp would leak.
int32_t run_unit_row(JpegDecoder *d, TiffImage *image, uint8_t *out, uint32_t bytes) {
    jpeg_decompress_struct *c = &d->cinfo;
    if (setjmp(d->jump) != 0) {
        jpeg_abort_decompress(c);
        d->started = 0;
        return unit_failure(d, true);
    }
    if (d->fresh) {
        d->fresh = 0;
        if (d->started) jpeg_abort_decompress(c);
        d->started = 1;
        d->lost = 0;
        d->hitEnd = 0;
        const TiffDirectory &dir = image->dir;
        if (d->tablesBytes != 0) {
            d->feeding = 1;
            d->src.next_input_byte = d->tables;
            d->src.bytes_in_buffer = d->tablesBytes;
            // A tables stream holds no frame; one that does is no tables.
            if (jpeg_read_header(c, FALSE) != JPEG_HEADER_TABLES_ONLY) return RC_DECODE_ERROR;
            if (d->lost) return RC_DECODE_ERROR;
        }
        source_from_input(d, image);
        jpeg_read_header(c, TRUE);
        // The frame is the unit: its size, its samples, 8 bits each.
        const uint64_t rowBytes = unit_row_bytes(dir);
        const uint64_t rows = rowBytes != 0 ? unit_decoded_bytes(dir, d->unit) / rowBytes : 0;
        if (c->data_precision != 8 || c->image_width != unit_width(dir) || c->image_height != rows)
            return RC_DECODE_ERROR;
        if (!set_colour_space(d, dir)) return RC_DECODE_ERROR;
        c->dct_method = JDCT_ISLOW;
        c->do_fancy_upsampling = TRUE;
        c->quantize_colors = FALSE;
        jpeg_start_decompress(c);
        if (static_cast<uint64_t>(c->output_width) * c->output_components != bytes) return RC_DECODE_ERROR;
        d->rowsLeft = static_cast<uint32_t>(rows);
        if (d->lost) return unit_failure(d, false);
    }
    if (d->rowsLeft == 0) return RC_DECODE_ERROR;
    JSAMPROW rowPointer = out;
    if (jpeg_read_scanlines(c, &rowPointer, 1) != 1) return RC_DECODE_ERROR;
    --d->rowsLeft;
    if (d->lost) return unit_failure(d, false);
    return RC_OK;
}

// Sets up the library's state in the decoder's block; false when the
// library cannot get its memory.
bool create_library_state(JpegDecoder *d) {
    d->cinfo.err = jpeg_std_error(&d->err);
    d->err.error_exit = on_error;
    d->err.emit_message = on_message;
    d->err.output_message = no_output;
    d->cinfo.client_data = d;
    if (setjmp(d->jump) != 0) return false;
    jpeg_create_decompress(&d->cinfo);
    d->cinfo.client_data = d;
    d->created = 1;
    d->cinfo.mem->max_memory_to_use = static_cast<long>(MAX_JPEG_MEMORY);
    d->src.init_source = source_init;
    d->src.fill_input_buffer = source_fill;
    d->src.skip_input_data = source_skip;
    d->src.resync_to_restart = jpeg_resync_to_restart;
    d->src.term_source = source_term;
    d->src.bytes_in_buffer = 0;
    d->src.next_input_byte = nullptr;
    d->cinfo.src = &d->src;
    return true;
}

}  // namespace

bool jpeg_available() {
    return true;
}

JpegDecoder *jpeg_unit_create() {
    const uint32_t handle = global_alloc(BLOCK_FLAGS, sizeof(JpegDecoder));
    if (handle == 0) return nullptr;
    JpegDecoder *d = static_cast<JpegDecoder *>(global_lock(handle));
    if (d == nullptr) {
        global_free(handle);
        return nullptr;
    }
    if (!create_library_state(d)) {
        if (d->created) jpeg_destroy_decompress(&d->cinfo);
        global_unlock(handle);
        global_free(handle);
        return nullptr;
    }
    d->fresh = 1;
    d->failure = RC_OK;  // rows may come before any unit is reset
    return d;
}

void jpeg_unit_free(JpegDecoder *d) {
    if (d == nullptr) return;
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    const uint32_t handle = global_handle(d);
    if (handle == 0) return;
    global_unlock(handle);
    global_free(handle);
}

void jpeg_unit_reset(JpegDecoder *d, uint32_t unit) {
    if (d == nullptr) return;
    d->unit = unit;
    d->fresh = 1;
    d->failure = RC_OK;
    d->failedId = 0;
}

int32_t jpeg_unit_row(TiffImage *image, JpegDecoder *d, uint8_t *out, uint32_t bytes) {
    if (d->failure != RC_OK) {
        if (d->failedId != 0) set_error_id(d->failedId);
        return d->failure;
    }
    int32_t result = RC_OK;
    if (!d->tablesRead) result = read_tables(image, d);
    if (result == RC_OK) {
        d->image = image;
        if (!d->fresh) source_from_input(d, image);
        d->errorCode = 0;
        result = run_unit_row(d, image, out, bytes);
        source_to_input(d, image);
        d->image = nullptr;
    }
    if (result != RC_OK) {
        d->failure = result;
        d->failedId = get_error_id();
        if (result == RC_DECODE_ERROR) d->failedId = 0;
    }
    return result;
}
