// jpeg.h - JPEG (compression 7) unit decoder: each strip or tile is one
// baseline or progressive 8-bit JPEG stream, abbreviated streams completed
// from the page's JPEGTables, decoded row by row from the input buffer.
// The build picks the library behind it: libjpeg-turbo (jpeg_turbo.cpp);
// a build without one has no JPEG pages (jpeg_available() is false and the
// directory refuses compression 7).
#pragma once

#include <cstdint>

#include "decode/tiff_image.h"

// The decoder of one page: a block locked from jpeg_unit_create until
// jpeg_unit_free, which holds the library's state and the page's tables.
struct JpegDecoder;

// Whether this build decodes JPEG pages.
bool jpeg_available();
// nullptr when the memory cannot be had.
JpegDecoder *jpeg_unit_create();
void jpeg_unit_free(JpegDecoder *decoder);  // accepts nullptr
// A new unit starts: the file is at the first byte of unit `unit` (its
// index among every unit of the page, plane after plane) and the input
// buffer is empty. Accepts nullptr.
void jpeg_unit_reset(JpegDecoder *decoder, uint32_t unit);
// The next row of the unit, `bytes` bytes (the unit's width times its
// samples), into `out`: YCbCr streams as RGB, every other stream as its
// samples are stored. RC_OK; RC_DECODE_ERROR for a damaged stream, one
// whose frame is not the unit's size or samples, tables missing, or data
// the library had to invent or drop; IDS_UNEXPECTED_EOF with RC_READ_ERROR
// for a stream that the end of the file cuts short; IDS_NO_MEMORY with
// RC_NO_MEMORY when the library cannot get its memory. After a failure
// every later row of the unit fails the same way.
int32_t jpeg_unit_row(TiffImage *image, JpegDecoder *decoder, uint8_t *out, uint32_t bytes);
