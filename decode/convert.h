// convert.h - the step between decoding and the DIB row for pages whose
// samples are not already DIB pixels: 16-bit samples, extra samples (alpha
// and unspecified ones) and CMYK. A page's conversion is planned once from
// its directory; each row of decoded chunky pixels (predictor undone,
// 16-bit samples in the file's byte order) is then turned into DIB pixels,
// 8-bit grey or 24-bit blue-green-red, with no state beyond the plan.
//
// The rules, each one for every layout:
// - 16 to 8 bits: the nearest 8-bit value, (v x 255 + 32767) / 65535.
// - Alpha is composited over white, since the host draws none: a colour c
//   with alpha a (both 8-bit, after the reduction) is first made associated,
//   p = c for associated alpha and (c x a + 127) / 255 for unassociated,
//   and the DIB gets min(255, p + 255 - a).
// - Unspecified extra samples, and any sample after the first alpha, are
//   dropped; so are all extra samples of a CMYK page.
// - CMYK (InkSet 1): R = (255 - C)(255 - K) / 255, G from M and B from Y
//   likewise, rounded down.
// - WhiteIsZero grey is complemented after the reduction, before alpha.
#pragma once

#include <cstdint>

#include "platform/simd.h"
#include "tiffdir/tiff_directory.h"

constexpr uint32_t CONVERT_GREY = 0;  // one channel to an 8-bit grey DIB
constexpr uint32_t CONVERT_RGB = 1;   // red, green, blue to a 24-bit DIB
constexpr uint32_t CONVERT_CMYK = 2;  // cyan, magenta, yellow, black to a 24-bit DIB

constexpr uint32_t ALPHA_NONE = 0;
constexpr uint32_t ALPHA_ASSOCIATED = 1;
constexpr uint32_t ALPHA_UNASSOCIATED = 2;

// One page's plan. Every offset is a byte offset within one decoded pixel.
struct SampleConversion {
    uint32_t kind;            // CONVERT_GREY, CONVERT_RGB or CONVERT_CMYK
    uint32_t alpha;           // ALPHA_NONE, ALPHA_ASSOCIATED or ALPHA_UNASSOCIATED
    uint32_t invert;          // 1: WhiteIsZero grey, complemented
    uint32_t bytesPerSample;  // 1 or 2
    uint32_t highByte;        // 0 or 1: where a 16-bit sample's high byte lies
    uint32_t pixelBytes;      // bytes of one decoded pixel
    uint32_t dibBytes;        // bytes of one DIB pixel: 1 or 3
    uint32_t channel[4];      // offset of each colour channel's sample (grey, RGB or CMYK order)
    uint32_t alphaOffset;     // offset of the alpha sample, when there is one
};

// needs_sample_conversion (tiffdir/tiff_directory.h) says which pages come
// here.

// Plans the conversion of a page for which needs_sample_conversion holds.
// RC_OK, or RC_UNSUPPORTED with the error id stored that names the reason:
// IDS_BAD_PLANAR for separate planes, IDS_BAD_BITS_PER_SAMPLE for the rest:
// samples other than 8 or 16 bits, fewer samples than the channels,
// ExtraSamples declaring more samples than the pixel has beside them, and
// the interpretations that the directory refuses with the photometric
// message (a palette with extra samples, CMYK of another ink set or of
// fewer than 4 samples), which only a failed page change leaves behind.
int32_t plan_conversion(const TiffDirectory *dir, SampleConversion *conv);

// One row: `pixels` decoded pixels at `samples` to `pixels` DIB pixels at
// `dib`. The dispatcher takes a fast form where the build has one, and the
// plain form otherwise; both give the same bytes.
void convert_samples(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib, uint32_t pixels);
void convert_samples_plain(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib,
                           uint32_t pixels);
#if TIF_HAVE_SSE2
// The fast form: loops specialised by layout. False when it has none for
// this plan (the dispatcher then runs the plain form).
bool convert_samples_fast(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib,
                          uint32_t pixels);
#endif

// Undoes horizontal differencing in place: each sample gets the sum of
// itself and the same sample of the pixel before it, modulo 2^bits. 8 and
// 16 bits per sample; 16-bit samples are in the file's byte order
// (`bigEndian`). 8-bit rows of one or three samples take the running-sum
// loops; undo_predictor_plain is their twin for every layout.
void undo_predictor(uint8_t *row, uint32_t pixels, uint32_t samplesPerPixel, uint32_t bitsPerSample,
                    bool bigEndian);
void undo_predictor_plain(uint8_t *row, uint32_t pixels, uint32_t samplesPerPixel, uint32_t bitsPerSample,
                          bool bigEndian);
// The byte loops of 8-bit rows: count bytes, three bytes a pixel when
// bitsPerPixel is 24, else one.
void undo_predictor_bytes(uint8_t *row, uint32_t count, uint32_t bitsPerPixel);
