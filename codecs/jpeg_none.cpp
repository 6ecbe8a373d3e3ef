// jpeg_none.cpp - the JPEG decoder of a build without a JPEG library: the
// directory refuses JPEG pages there (TIF_HAVE_JPEG unset), so no decoder
// is ever made.
#include "codecs/jpeg.h"

struct JpegDecoder {
    uint32_t unused;
};

bool jpeg_available() {
    return false;
}

JpegDecoder *jpeg_unit_create() {
    return nullptr;
}

void jpeg_unit_free(JpegDecoder *) {}

void jpeg_unit_reset(JpegDecoder *, uint32_t) {}

int32_t jpeg_unit_row(TiffImage *, JpegDecoder *, uint8_t *, uint32_t) {
    return RC_DECODE_ERROR;
}
