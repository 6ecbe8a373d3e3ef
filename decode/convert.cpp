// convert.cpp - sample conversion (16 to 8 bits, alpha over white, CMYK,
// extra samples dropped) from decoded chunky pixels to DIB pixels, and the
// horizontal predictor at 8 and 16 bits. The rules are listed in convert.h.
#include "decode/convert.h"

#include <cstdint>
#include <cstring>

#include "decode/decode.h"
#include "decode/kernels.h"
#include "platform/error_slot.h"

#if TIF_HAVE_SSE2
#include <emmintrin.h>
#endif
#if TIF_HAVE_SSSE3_DISPATCH
#include <tmmintrin.h>
#endif

namespace {

// What each photometric interpretation converts: the colour channels one
// pixel has and the conversion that makes DIB pixels of them. An entry of
// 0 channels has no conversion (a palette is indexed, not converted).
struct PhotometricLayout {
    uint32_t channels;
    uint32_t kind;
};
constexpr PhotometricLayout LAYOUTS[] = {
    {1, CONVERT_GREY},  // 0 WhiteIsZero
    {1, CONVERT_GREY},  // 1 BlackIsZero
    {3, CONVERT_RGB},   // 2 RGB
    {0, 0},             // 3 palette
    {0, 0},             // 4 transparency mask
    {4, CONVERT_CMYK},  // 5 separated (CMYK)
};
constexpr uint32_t LAYOUT_COUNT = sizeof(LAYOUTS) / sizeof(LAYOUTS[0]);

int32_t refuse(uint32_t errorId) {
    set_error_id(errorId);
    return RC_UNSUPPORTED;
}

// The nearest 8-bit value of a 16-bit one.
inline uint32_t reduce16_plain(uint32_t v) {
    return (v * 255 + 32767) / 65535;
}

// One sample of the pixel at `p`, reduced to 8 bits.
inline uint32_t sample_plain(const SampleConversion *conv, const uint8_t *p, uint32_t offset) {
    if (conv->bytesPerSample == 1) return p[offset];
    const uint32_t v = (uint32_t(p[offset + conv->highByte]) << 8) | p[offset + 1 - conv->highByte];
    return reduce16_plain(v);
}

// A colour c over white with alpha a, as the header's rule says.
inline uint32_t over_white_plain(uint32_t c, uint32_t a, uint32_t alpha) {
    const uint32_t p = alpha == ALPHA_UNASSOCIATED ? (c * a + 127) / 255 : c;
    const uint32_t out = p + (255 - a);
    return out > 255 ? 255 : out;
}

inline uint32_t ink_plain(uint32_t ink, uint32_t black) {
    return (255 - ink) * (255 - black) / 255;
}

}  // namespace

int32_t plan_conversion(const TiffDirectory *dir, SampleConversion *conv) {
    std::memset(conv, 0, sizeof *conv);
    const uint32_t bits = dir->bitsPerSample, samples = dir->samplesPerPixel;
    const PhotometricLayout layout = dir->photometric < LAYOUT_COUNT ? LAYOUTS[dir->photometric] : LAYOUTS[3];
    // Row refusals carry the Bits/Sample or Planar message (RC_UNSUPPORTED
    // has no other). Interpretations without a conversion (a palette with
    // extra samples, CMYK of another ink set or without its four inks, an
    // interpretation the directory does not know) are refused with the
    // photometric message when the directory is read; only a failed page
    // change leaves them in the record, and their rows get the first.
    if ((bits != 8 && bits != 16) || layout.channels == 0) return refuse(IDS_BAD_BITS_PER_SAMPLE);
    if (dir->photometric == PHOTO_PALETTE && samples > 1) return refuse(IDS_BAD_BITS_PER_SAMPLE);
    if (layout.kind == CONVERT_CMYK && (dir->inkSet != 1 || samples < 4))
        return refuse(IDS_BAD_BITS_PER_SAMPLE);
    // ExtraSamples names the samples after the channels; it cannot name more
    // than there are (an alpha declared on a pixel without room for it).
    if (samples < layout.channels || dir->extraSamples > samples - layout.channels)
        return refuse(IDS_BAD_BITS_PER_SAMPLE);
    if (dir->planarConfig == PLANAR_SEPARATE && samples > 1) return refuse(IDS_BAD_PLANAR);

    conv->kind = layout.kind;
    conv->bytesPerSample = bits / 8;
    conv->highByte = bits == 16 && dir->byteOrder == BYTE_ORDER_II ? 1 : 0;
    conv->pixelBytes = samples * conv->bytesPerSample;
    conv->dibBytes = layout.kind == CONVERT_GREY ? 1 : 3;
    for (uint32_t c = 0; c < 4; ++c) conv->channel[c] = (c < layout.channels ? c : 0) * conv->bytesPerSample;
    conv->invert = dir->photometric == PHOTO_WHITE_IS_ZERO ? 1 : 0;
    // A CMYK page's extra samples are dropped, alpha included.
    if (dir->alpha != 0 && layout.kind != CONVERT_CMYK) {
        conv->alpha = dir->alpha;
        conv->alphaOffset = (layout.channels + dir->alphaExtra) * conv->bytesPerSample;
    }
    return RC_OK;
}

void convert_samples_plain(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib,
                           uint32_t pixels) {
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint8_t *p = samples + static_cast<size_t>(i) * conv->pixelBytes;
        uint32_t colour[3];
        if (conv->kind == CONVERT_CMYK) {
            const uint32_t black = sample_plain(conv, p, conv->channel[3]);
            for (uint32_t c = 0; c < 3; ++c)
                colour[c] = ink_plain(sample_plain(conv, p, conv->channel[c]), black);
        } else {
            const uint32_t channels = conv->kind == CONVERT_GREY ? 1 : 3;
            for (uint32_t c = 0; c < channels; ++c) {
                colour[c] = sample_plain(conv, p, conv->channel[c]);
                if (conv->invert) colour[c] = 255 - colour[c];
            }
            if (conv->alpha != ALPHA_NONE) {
                const uint32_t a = sample_plain(conv, p, conv->alphaOffset);
                for (uint32_t c = 0; c < channels; ++c)
                    colour[c] = over_white_plain(colour[c], a, conv->alpha);
            }
        }
        if (conv->dibBytes == 1) {
            dib[i] = static_cast<uint8_t>(colour[0]);
        } else {
            uint8_t *out = dib + 3 * static_cast<size_t>(i);
            out[0] = static_cast<uint8_t>(colour[2]);
            out[1] = static_cast<uint8_t>(colour[1]);
            out[2] = static_cast<uint8_t>(colour[0]);
        }
    }
}

#if TIF_HAVE_SSE2
namespace {

// The fast form's arithmetic: the same values as the plain rules, without
// divisions. Each identity holds over the whole range it is used on (the
// twin tests run every input): round(v x 255 / 65535) for every 16-bit v;
// (x + 127) / 255 for x up to 255 x 255; x / 255 for x up to 255 x 255.
inline uint32_t reduce16_fast(uint32_t v) {
    return ((v + 128) * 65281u) >> 24;
}
inline uint32_t div255_round(uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}
inline uint32_t div255_floor(uint32_t x) {
    return (x + 1 + (x >> 8)) >> 8;
}

template <uint32_t Bytes>
inline uint32_t sample_fast(const uint8_t *p, uint32_t offset, uint32_t highByte) {
    if (Bytes == 1) return p[offset];
    return reduce16_fast((uint32_t(p[offset + highByte]) << 8) | p[offset + 1 - highByte]);
}

template <uint32_t Alpha>
inline uint32_t over_white_fast(uint32_t c, uint32_t a) {
    const uint32_t p = Alpha == ALPHA_UNASSOCIATED ? div255_round(c * a) : c;
    const uint32_t out = p + 255 - a;
    return out > 255 ? 255 : out;
}

// One loop per kind, alpha and sample size, with the channel offsets fixed
// (the planner always puts the channels first, in order); the pixel's size
// and the alpha's offset come from the plan.
template <uint32_t Bytes, uint32_t Alpha>
void grey_fast(const SampleConversion *conv, const uint8_t *s, uint8_t *dib, uint32_t pixels) {
    const uint32_t step = conv->pixelBytes, hb = conv->highByte, ao = conv->alphaOffset;
    const uint32_t flip = conv->invert ? 255 : 0;
    for (uint32_t i = 0; i < pixels; ++i, s += step) {
        uint32_t g = sample_fast<Bytes>(s, 0, hb) ^ flip;
        if (Alpha != ALPHA_NONE) g = over_white_fast<Alpha>(g, sample_fast<Bytes>(s, ao, hb));
        dib[i] = static_cast<uint8_t>(g);
    }
}

template <uint32_t Bytes, uint32_t Alpha>
void rgb_fast(const SampleConversion *conv, const uint8_t *s, uint8_t *dib, uint32_t pixels) {
    const uint32_t step = conv->pixelBytes, hb = conv->highByte, ao = conv->alphaOffset;
    for (uint32_t i = 0; i < pixels; ++i, s += step, dib += 3) {
        uint32_t r = sample_fast<Bytes>(s, 0, hb);
        uint32_t g = sample_fast<Bytes>(s, Bytes, hb);
        uint32_t b = sample_fast<Bytes>(s, 2 * Bytes, hb);
        if (Alpha != ALPHA_NONE) {
            const uint32_t a = sample_fast<Bytes>(s, ao, hb);
            r = over_white_fast<Alpha>(r, a);
            g = over_white_fast<Alpha>(g, a);
            b = over_white_fast<Alpha>(b, a);
        }
        dib[0] = static_cast<uint8_t>(b);
        dib[1] = static_cast<uint8_t>(g);
        dib[2] = static_cast<uint8_t>(r);
    }
}

template <uint32_t Bytes>
void cmyk_fast(const SampleConversion *conv, const uint8_t *s, uint8_t *dib, uint32_t pixels) {
    const uint32_t step = conv->pixelBytes, hb = conv->highByte;
    for (uint32_t i = 0; i < pixels; ++i, s += step, dib += 3) {
        const uint32_t white = 255 - sample_fast<Bytes>(s, 3 * Bytes, hb);
        dib[0] = static_cast<uint8_t>(div255_floor((255 - sample_fast<Bytes>(s, 2 * Bytes, hb)) * white));
        dib[1] = static_cast<uint8_t>(div255_floor((255 - sample_fast<Bytes>(s, Bytes, hb)) * white));
        dib[2] = static_cast<uint8_t>(div255_floor((255 - sample_fast<Bytes>(s, 0, hb)) * white));
    }
}

template <uint32_t Bytes>
bool convert_fast_sized(const SampleConversion *conv, const uint8_t *s, uint8_t *dib, uint32_t pixels) {
    switch (conv->kind * 3 + conv->alpha) {
        case CONVERT_GREY * 3 + ALPHA_NONE:
            grey_fast<Bytes, ALPHA_NONE>(conv, s, dib, pixels);
            return true;
        case CONVERT_GREY * 3 + ALPHA_ASSOCIATED:
            grey_fast<Bytes, ALPHA_ASSOCIATED>(conv, s, dib, pixels);
            return true;
        case CONVERT_GREY * 3 + ALPHA_UNASSOCIATED:
            grey_fast<Bytes, ALPHA_UNASSOCIATED>(conv, s, dib, pixels);
            return true;
        case CONVERT_RGB * 3 + ALPHA_NONE:
            rgb_fast<Bytes, ALPHA_NONE>(conv, s, dib, pixels);
            return true;
        case CONVERT_RGB * 3 + ALPHA_ASSOCIATED:
            rgb_fast<Bytes, ALPHA_ASSOCIATED>(conv, s, dib, pixels);
            return true;
        case CONVERT_RGB * 3 + ALPHA_UNASSOCIATED:
            rgb_fast<Bytes, ALPHA_UNASSOCIATED>(conv, s, dib, pixels);
            return true;
        case CONVERT_CMYK * 3 + ALPHA_NONE:
            cmyk_fast<Bytes>(conv, s, dib, pixels);
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace {

// 16-bit samples to their nearest 8-bit values, 16 at a time (SSE2):
// (t - (t >> 8)) >> 8 with t = v + 128 is round(v x 255 / 65535) for every
// v, and t saturating at 65535 changes no result (all v from 65407 give
// 255). Returns the samples done.
uint32_t reduce16_sse2(const uint8_t *s, uint8_t *out, uint32_t count, bool bigEndian) {
    const __m128i half = _mm_set1_epi16(128);
    auto reduce = [&](__m128i v) {
        if (bigEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        const __m128i t = _mm_adds_epu16(v, half);
        return _mm_srli_epi16(_mm_sub_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * static_cast<size_t>(i)));
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * static_cast<size_t>(i) + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(reduce(a), reduce(b)));
    }
    return i;
}

}  // namespace

#if TIF_HAVE_SSSE3_DISPATCH
// Pixels of four 8-bit samples to blue-green-red, four at a time: RGB with
// the alpha fourth (associated or unassociated, over white), or CMYK. Each
// 16-byte store writes 12 bytes of pixels and 4 that the next store
// overwrites, so the loop stops while 6 pixels' room remains. Returns the
// pixels done.
__attribute__((target("ssse3"))) uint32_t convert_four_ssse3(const SampleConversion *conv, const uint8_t *s,
                                                             uint8_t *dib, uint32_t pixels) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i bgr = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
    const bool cmyk = conv->kind == CONVERT_CMYK;
    const bool unassociated = conv->alpha == ALPHA_UNASSOCIATED;
    // Two pixels of 16-bit lanes; the fourth lane's result is dropped.
    auto two = [&](__m128i x) {
        const __m128i last = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xFF), 0xFF);
        if (cmyk) {
            const __m128i prod = _mm_mullo_epi16(_mm_sub_epi16(full, x), _mm_sub_epi16(full, last));
            return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(prod, one), _mm_srli_epi16(prod, 8)), 8);
        }
        __m128i p = x;
        if (unassociated) {
            const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, last), half);
            p = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        }
        return _mm_add_epi16(p, _mm_sub_epi16(full, last));  // at most 510: packus clamps to 255
    };
    uint32_t i = 0;
    for (; i + 6 <= pixels; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * static_cast<size_t>(i)));
        const __m128i packed =
            _mm_packus_epi16(two(_mm_unpacklo_epi8(x, zero)), two(_mm_unpackhi_epi8(x, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dib + 3 * static_cast<size_t>(i)),
                         _mm_shuffle_epi8(packed, bgr));
    }
    return i;
}
#endif

bool convert_samples_fast(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib,
                          uint32_t pixels) {
    // The loops take the channels at their usual places only.
    const uint32_t channels = conv->kind == CONVERT_GREY ? 1 : conv->kind == CONVERT_RGB ? 3 : 4;
    for (uint32_t c = 0; c < channels; ++c)
        if (conv->channel[c] != c * conv->bytesPerSample) return false;
    // 16-bit grey or RGB without extra samples: the samples reduced in
    // order, then red and blue exchanged.
    if (conv->bytesPerSample == 2 && conv->alpha == ALPHA_NONE && conv->kind != CONVERT_CMYK &&
        !conv->invert && conv->pixelBytes == 2 * channels) {
        const uint32_t count = pixels * channels;
        const uint32_t done = reduce16_sse2(samples, dib, count, conv->highByte == 0);
        for (uint32_t i = done; i < count; ++i)
            dib[i] =
                static_cast<uint8_t>(sample_fast<2>(samples + 2 * static_cast<size_t>(i), 0, conv->highByte));
        if (channels == 3) swap_rgb(dib, count, 24);
        return true;
    }
    uint32_t done = 0;
#if TIF_HAVE_SSSE3_DISPATCH
    const bool four = conv->bytesPerSample == 1 && conv->pixelBytes == 4 &&
                      (conv->kind == CONVERT_CMYK ||
                       (conv->kind == CONVERT_RGB && conv->alpha != ALPHA_NONE && conv->alphaOffset == 3));
    if (four && (cpu_features() & CPU_SSSE3) != 0) done = convert_four_ssse3(conv, samples, dib, pixels);
#endif
    samples += static_cast<size_t>(done) * conv->pixelBytes;
    dib += static_cast<size_t>(done) * conv->dibBytes;
    pixels -= done;
    if (conv->bytesPerSample == 1) return convert_fast_sized<1>(conv, samples, dib, pixels);
    if (conv->bytesPerSample == 2) return convert_fast_sized<2>(conv, samples, dib, pixels);
    return false;
}
#endif

void convert_samples(const SampleConversion *conv, const uint8_t *samples, uint8_t *dib, uint32_t pixels) {
#if TIF_HAVE_SSE2
    if (convert_samples_fast(conv, samples, dib, pixels)) return;
#endif
    convert_samples_plain(conv, samples, dib, pixels);
}

// The running sums stay in registers: read back from the row, each byte
// would wait for the store of the one before it.
void undo_predictor_bytes(uint8_t *row, uint32_t count, uint32_t bitsPerPixel) {
    if (bitsPerPixel != 24) {
        if (count == 0) return;
        uint8_t sum = row[0];
        for (uint32_t i = 1; i < count; ++i) {
            sum = static_cast<uint8_t>(sum + row[i]);
            row[i] = sum;
        }
        return;
    }
    if (count < 3) return;
    uint8_t r = row[0], g = row[1], b = row[2];
    uint32_t i = 3;
    for (; i + 3 <= count; i += 3) {
        r = static_cast<uint8_t>(r + row[i]);
        g = static_cast<uint8_t>(g + row[i + 1]);
        b = static_cast<uint8_t>(b + row[i + 2]);
        row[i] = r;
        row[i + 1] = g;
        row[i + 2] = b;
    }
    // A partial pixel at the end (a row of whole pixels has none).
    if (i < count) row[i] = static_cast<uint8_t>(r + row[i]);
    if (i + 1 < count) row[i + 1] = static_cast<uint8_t>(g + row[i + 1]);
}

void undo_predictor_plain(uint8_t *row, uint32_t pixels, uint32_t samplesPerPixel, uint32_t bitsPerSample,
                          bool bigEndian) {
    if (pixels < 2 || samplesPerPixel == 0) return;
    const size_t samples = static_cast<size_t>(pixels) * samplesPerPixel;
    if (bitsPerSample == 8) {
        for (size_t i = samplesPerPixel; i < samples; ++i)
            row[i] = static_cast<uint8_t>(row[i] + row[i - samplesPerPixel]);
        return;
    }
    if (bitsPerSample != 16) return;
    const uint32_t hi = bigEndian ? 0 : 1, lo = 1 - hi;
    for (size_t i = samplesPerPixel; i < samples; ++i) {
        uint8_t *here = row + 2 * i;
        const uint8_t *before = row + 2 * (i - samplesPerPixel);
        const uint32_t sum =
            ((uint32_t(here[hi]) << 8 | here[lo]) + (uint32_t(before[hi]) << 8 | before[lo]));
        here[hi] = static_cast<uint8_t>(sum >> 8);
        here[lo] = static_cast<uint8_t>(sum);
    }
}

void undo_predictor(uint8_t *row, uint32_t pixels, uint32_t samplesPerPixel, uint32_t bitsPerSample,
                    bool bigEndian) {
    if (bitsPerSample == 8 && (samplesPerPixel == 1 || samplesPerPixel == 3)) {
        undo_predictor_bytes(row, pixels * samplesPerPixel, 8 * samplesPerPixel);
        return;
    }
    undo_predictor_plain(row, pixels, samplesPerPixel, bitsPerSample, bigEndian);
}
