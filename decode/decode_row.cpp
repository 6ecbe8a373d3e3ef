// decode_row.cpp - one row of the current page in the page's own pixel
// format, with the fix-ups that bring it closer to a DIB row: WhiteIsZero
// data complemented, 24-bit RGB turned into BGR, the LZW horizontal
// predictor undone, uncompressed planar rows interleaved.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/simd.h"

#if TIF_HAVE_SSE2
#include <emmintrin.h>
#endif
#if TIF_HAVE_SSSE3_DISPATCH
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "codecs/ccitt.h"
#include "codecs/deflate.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "codecs/lzw_compat.h"
#include "codecs/packbits.h"
#include "decode/band.h"
#include "decode/convert.h"
#include "decode/decode.h"
#include "decode/kernels.h"
#include "platform/error_slot.h"
#include "platform/platform.h"

namespace {

bool is_ccitt(uint32_t compression) {
    return compression == COMPRESS_CCITT_RLE || compression == COMPRESS_CCITT_G3 ||
           compression == COMPRESS_CCITT_G4;
}

int32_t read_uncompressed(TiffImage *image, uint8_t *row) {
    const int32_t code = read_raw_row(image, row);
    if (code == RC_OK) fix_row_colours(image, row);
    return code;
}

int32_t decode_lzw(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    LzwDecoder *lzw = image->lzw;
    // A page change whose decoder could not be created leaves none behind.
    if (lzw == nullptr) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    // The decoder fills rowBytes bytes; it was made for this page's rows,
    // but never let it write past what the caller's row holds.
    if (lzw->rowBytes > row_buffer_bytes(&dir)) return RC_DECODE_ERROR;
    const int32_t result = decode_unit_row(image, row, dir.width, lzw->rowBytes);
    if (uses_predictor(dir)) undo_row_predictor(dir, row, dir.bytesPerRow, dir.samplesPerPixel, dir.width);
    fix_row_colours(image, row);
    return result;
}

// A Deflate strip row, with the predictor and the colour step.
int32_t decode_deflate(TiffImage *image, uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    if (image->inflate == nullptr) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    const int32_t result = inflate_row(image, image->inflate, row, dir.bytesPerRow);
    if (uses_predictor(dir)) undo_row_predictor(dir, row, dir.bytesPerRow, dir.samplesPerPixel, dir.width);
    fix_row_colours(image, row);
    return result;
}

// A JPEG strip row, with the colour step: YCbCr pages decode to RGB.
int32_t decode_jpeg(TiffImage *image, uint8_t *row) {
    if (image->jpeg == nullptr) {
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    const int32_t result = jpeg_unit_row(image, image->jpeg, row, image->dir.bytesPerRow);
    fix_row_colours(image, row);
    return result;
}

}  // namespace

void undo_row_predictor(const TiffDirectory &dir, uint8_t *row, uint32_t rowBytes, uint32_t samples,
                        uint32_t width) {
    const uint64_t pixelBytes = static_cast<uint64_t>(samples) * (dir.bitsPerSample / 8);
    if ((dir.bitsPerSample == 8 || dir.bitsPerSample == 16) && pixelBytes != 0) {
        // Only the pixels the row holds: after a failed page change the
        // width may no longer be the one the row's size was computed from.
        const uint32_t pixels = static_cast<uint32_t>(std::min<uint64_t>(width, rowBytes / pixelBytes));
        undo_predictor(row, pixels, samples, dir.bitsPerSample, dir.byteOrder == BYTE_ORDER_MM);
    } else {
        undo_predictor_bytes(row, rowBytes, samples * dir.bitsPerSample);
    }
}

int32_t read_raw_row(TiffImage *image, uint8_t *row) {
    const uint32_t bytes = image->dir.bytesPerRow;
    const int32_t got = image->io->read(image->file, row, bytes);
    if (got < 0) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    // Fewer bytes than asked for: the file ends within the row.
    if (static_cast<uint32_t>(got) != bytes) return unexpected_end();
    if (image->dir.fillOrder == 2) reverse_bits(row, bytes);
    return RC_OK;
}

void fix_row_colours(TiffImage *image, uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    // Rows that are converted keep their samples as decoded: the conversion
    // complements and orders the channels itself.
    if (needs_sample_conversion(&dir)) return;
    if (dir.photometric == PHOTO_WHITE_IS_ZERO) {
        invert_row(image, row);
    } else if (dir.photometric == PHOTO_RGB) {
        swap_rgb(row, dir.bytesPerRow, bits_per_pixel(dir));
    }
}

bool is_raw_chunky(const TiffDirectory *dir) {
    return dir->compression == COMPRESS_NONE &&
           !(dir->planarConfig == PLANAR_SEPARATE && dir->samplesPerPixel != 1);
}

uint32_t row_buffer_bytes(const TiffDirectory *dir) {
    uint64_t bytes = dir->bytesPerRow;
    if (is_ccitt(dir->compression)) {
        const uint64_t ccittBytes = (static_cast<uint64_t>(dir->width) + 7) / 8;
        if (ccittBytes > bytes) bytes = ccittBytes;
    }
    bytes = (bytes + 3) & ~static_cast<uint64_t>(3);
    // Directory limits keep rows far below this; saturate rather than wrap.
    if (bytes > 0xFFFFFFFCu) bytes = 0xFFFFFFFCu;
    return static_cast<uint32_t>(bytes);
}

#if TIF_HAVE_SSSE3_DISPATCH
namespace {

// What the processor runs, asked of libgcc once and kept in a constant-
// initialised word: a function-local static would need a guarded
// initialisation, a lock that pulls the threads runtime into the Windows DLL
// (whose start-up then aborts the process when no thread-local slot is
// free), and asking libgcc on every row costs a call. Threads that race on
// the first row store the same value.
std::atomic<uint32_t> cpuFeatures{0};

uint32_t detect_cpu_features() {
    __builtin_cpu_init();
    uint32_t features = CPU_KNOWN;
    if (__builtin_cpu_supports("ssse3")) features |= CPU_SSSE3;
    // libgcc also checks that the system saves the wide registers.
    if (__builtin_cpu_supports("avx2")) features |= CPU_AVX2;
    return features;
}

bool has_avx2() {
    return (cpu_features() & CPU_AVX2) != 0;
}
bool has_ssse3() {
    return (cpu_features() & CPU_SSSE3) != 0;
}

}  // namespace

uint32_t cpu_features() {
    uint32_t features = cpuFeatures.load(std::memory_order_relaxed);
    if (features == 0) {
        features = detect_cpu_features();
        cpuFeatures.store(features, std::memory_order_relaxed);
    }
    return features;
}

void limit_cpu_features(uint32_t allowed) {
    cpuFeatures.store(detect_cpu_features() & (allowed | CPU_KNOWN), std::memory_order_relaxed);
}
#else
uint32_t cpu_features() {
    return CPU_KNOWN;
}
void limit_cpu_features(uint32_t) {}
#endif

#if TIF_HAVE_SSSE3_DISPATCH
// Complements n bytes (n >= 32) in 32-byte pieces. The last piece is loaded
// before anything is stored and stored last: where it overlaps the pieces
// before it, it writes the same complemented bytes again.
__attribute__((target("avx2"))) void invert_bytes_avx2(uint8_t *p, size_t n) {
    const __m256i ones = _mm256_set1_epi32(-1);
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n - 32));
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), _mm256_xor_si256(a, ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i + 32), _mm256_xor_si256(b, ones));
    }
    if (i + 32 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), _mm256_xor_si256(a, ones));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + n - 32), _mm256_xor_si256(last, ones));
}
#endif

#if TIF_HAVE_SSE2
// As invert_bytes_avx2, with 16-byte pieces (n >= 16).
void invert_bytes_sse2(uint8_t *p, size_t n) {
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 16));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), _mm_xor_si128(a, ones));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i + 16), _mm_xor_si128(b, ones));
    }
    if (i + 16 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), _mm_xor_si128(a, ones));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), _mm_xor_si128(last, ones));
}
#endif

// In 8-byte words, then one 4-byte word.
void invert_bytes_scalar(uint8_t *p, size_t n) {
    uint8_t *const end = p + n;
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        word = ~word;
        std::memcpy(p, &word, 8);
    }
    if (end - p >= 4) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        word = ~word;
        std::memcpy(p, &word, 4);
    }
}

void invert_bytes(uint8_t *p, size_t n) {
#if TIF_HAVE_SSSE3_DISPATCH
    if (n >= 32 && has_avx2()) {
        invert_bytes_avx2(p, n);
        return;
    }
#endif
#if TIF_HAVE_SSE2
    if (n >= 16) {
        invert_bytes_sse2(p, n);
        return;
    }
#endif
    invert_bytes_scalar(p, n);
}

void invert_row(TiffImage *image, uint8_t *row) {
    // Whole 32-bit units: the row's bytes and up to 3 bytes behind them,
    // which every row buffer holds.
    invert_bytes(row, (static_cast<size_t>(image->dir.bytesPerRow) + 3) & ~static_cast<size_t>(3));
}

#if TIF_HAVE_SSSE3_DISPATCH
namespace {

// Byte shuffles for 16 pixels (48 bytes, three vectors): output vector j
// takes from input vector v the bytes mask[j][v] names (-128 selects zero).
// In the byte stream, a red byte (offset 0 mod 3) takes the byte two ahead
// of it and a blue byte (2 mod 3) the byte two behind it.
struct SwapMasks {
    int8_t mask[3][3][16];
};

constexpr SwapMasks make_swap_masks() {
    SwapMasks m{};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 16; ++i) {
            const int k = 16 * j + i;
            const int from = k % 3 == 0 ? k + 2 : k % 3 == 2 ? k - 2 : k;
            for (int v = 0; v < 3; ++v) m.mask[j][v][i] = (int8_t)(from / 16 == v ? from % 16 : -128);
        }
    return m;
}

alignas(16) constexpr SwapMasks kSwapMasks = make_swap_masks();

// Where the bytes of a 96-byte block (32 pixels) come from: a red byte
// (offset 0 mod 3) takes the byte two ahead of it, a blue byte (2 mod 3)
// the byte two behind it; mask bytes are -1 there.
struct SwapBlendMasks {
    int8_t red[96];
    int8_t blue[96];
};

constexpr SwapBlendMasks make_swap_blend_masks() {
    SwapBlendMasks m{};
    for (int k = 0; k < 96; ++k) {
        m.red[k] = (int8_t)(k % 3 == 0 ? -1 : 0);
        m.blue[k] = (int8_t)(k % 3 == 2 ? -1 : 0);
    }
    return m;
}

alignas(32) constexpr SwapBlendMasks kSwapBlendMasks = make_swap_blend_masks();

// The swapped form of the 96 bytes at p, as three vectors. Lanes of 16
// bytes are shifted by two bytes with alignr, the two bytes crossing in
// from the neighbouring lane; the block's own first and last pixels need
// nothing from outside it.
struct Swapped96 {
    __m256i y0, y1, y2;
};

__attribute__((target("avx2"))) inline Swapped96 swap96(const uint8_t *p, const __m256i *red,
                                                        const __m256i *blue) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
    // The lanes following and preceding each vector's two lanes.
    const __m256i n01 = _mm256_permute2x128_si256(x0, x1, 0x21);
    const __m256i n12 = _mm256_permute2x128_si256(x1, x2, 0x21);
    const __m256i n2 = _mm256_permute2x128_si256(x2, x2, 0x81);
    const __m256i p0 = _mm256_permute2x128_si256(x0, x0, 0x08);
    const __m256i ahead0 = _mm256_alignr_epi8(n01, x0, 2);
    const __m256i ahead1 = _mm256_alignr_epi8(n12, x1, 2);
    const __m256i ahead2 = _mm256_alignr_epi8(n2, x2, 2);
    const __m256i behind0 = _mm256_alignr_epi8(x0, p0, 14);
    const __m256i behind1 = _mm256_alignr_epi8(x1, n01, 14);
    const __m256i behind2 = _mm256_alignr_epi8(x2, n12, 14);
    Swapped96 out;
    out.y0 = _mm256_blendv_epi8(_mm256_blendv_epi8(x0, ahead0, red[0]), behind0, blue[0]);
    out.y1 = _mm256_blendv_epi8(_mm256_blendv_epi8(x1, ahead1, red[1]), behind1, blue[1]);
    out.y2 = _mm256_blendv_epi8(_mm256_blendv_epi8(x2, ahead2, red[2]), behind2, blue[2]);
    return out;
}

__attribute__((target("avx2"))) inline void store96(uint8_t *p, const Swapped96 &v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v.y0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), v.y1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 64), v.y2);
}

}  // namespace

// Swaps every whole pixel inside the first count bytes (count >= 96) in
// 96-byte blocks; returns the pixels done. The last block, ending at the
// last whole pixel, is swapped from bytes loaded before anything is stored
// and stored last: where it overlaps the blocks before it, it writes the
// same swapped bytes again.
__attribute__((target("avx2"))) uint32_t swap_rgb_avx2(uint8_t *row, uint32_t count) {
    __m256i red[3], blue[3];
    for (int j = 0; j < 3; ++j) {
        red[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(kSwapBlendMasks.red + 32 * j));
        blue[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(kSwapBlendMasks.blue + 32 * j));
    }
    const uint32_t pixels = count / 3;
    uint8_t *const lastBlock = row + 3 * static_cast<size_t>(pixels - 32);
    const Swapped96 last = swap96(lastBlock, red, blue);
    uint32_t g = 0;
    for (; g + 32 <= pixels; g += 32) {
        uint8_t *p = row + 3 * static_cast<size_t>(g);
        store96(p, swap96(p, red, blue));
    }
    store96(lastBlock, last);
    return pixels;
}

// Swaps the pixels of whole 48-byte blocks inside the first count bytes;
// returns the pixels done.
__attribute__((target("ssse3"))) uint32_t swap_rgb_ssse3(uint8_t *row, uint32_t count) {
    const auto mask = [](int j, int v) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(kSwapMasks.mask[j][v]));
    };
    const __m128i m00 = mask(0, 0), m01 = mask(0, 1);
    const __m128i m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2);
    const __m128i m21 = mask(2, 1), m22 = mask(2, 2);
    uint32_t g = 0;
    for (; 3 * (g + 16) <= count; g += 16) {
        uint8_t *p = row + 3 * static_cast<size_t>(g);
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                         _mm_or_si128(_mm_shuffle_epi8(x0, m00), _mm_shuffle_epi8(x1, m01)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16),
                         _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x0, m10), _mm_shuffle_epi8(x1, m11)),
                                      _mm_shuffle_epi8(x2, m12)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32),
                         _mm_or_si128(_mm_shuffle_epi8(x1, m21), _mm_shuffle_epi8(x2, m22)));
    }
    return g;
}
#endif

#if TIF_HAVE_SSE2
uint32_t swap_rgb_sse2(uint8_t *row, uint32_t count, uint32_t from) {
    uint32_t g = from;
    // 16 pixels, 48 bytes, per step, all inside the first count bytes. In
    // the byte stream, a red byte (offset 0 mod 3) takes the byte two ahead
    // of it and a blue byte (2 mod 3) the byte two behind it; "ahead" and
    // "behind" are the vectors shifted by two bytes, with the bytes that
    // cross into the neighbouring vector shifted in from it.
    const __m128i keep0 = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
    const __m128i red0 = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1);
    const __m128i blue0 = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
    // Vector 1 starts at stream offset 16 (1 mod 3), vector 2 at 32 (2 mod 3).
    const __m128i keep1 = red0, red1 = blue0, blue1 = keep0;
    const __m128i keep2 = blue0, red2 = keep0, blue2 = red0;
    for (; 3 * (g + 16) <= count; g += 16) {
        uint8_t *p = row + 3 * static_cast<size_t>(g);
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        const __m128i ahead0 = _mm_or_si128(_mm_srli_si128(x0, 2), _mm_slli_si128(x1, 14));
        const __m128i ahead1 = _mm_or_si128(_mm_srli_si128(x1, 2), _mm_slli_si128(x2, 14));
        const __m128i ahead2 = _mm_srli_si128(x2, 2);
        const __m128i behind0 = _mm_slli_si128(x0, 2);
        const __m128i behind1 = _mm_or_si128(_mm_slli_si128(x1, 2), _mm_srli_si128(x0, 14));
        const __m128i behind2 = _mm_or_si128(_mm_slli_si128(x2, 2), _mm_srli_si128(x1, 14));
        const __m128i y0 =
            _mm_or_si128(_mm_and_si128(x0, keep0),
                         _mm_or_si128(_mm_and_si128(ahead0, red0), _mm_and_si128(behind0, blue0)));
        const __m128i y1 =
            _mm_or_si128(_mm_and_si128(x1, keep1),
                         _mm_or_si128(_mm_and_si128(ahead1, red1), _mm_and_si128(behind1, blue1)));
        const __m128i y2 =
            _mm_or_si128(_mm_and_si128(x2, keep2),
                         _mm_or_si128(_mm_and_si128(ahead2, red2), _mm_and_si128(behind2, blue2)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), y0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), y1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), y2);
    }
    return g;
}
#endif

void swap_rgb_scalar(uint8_t *row, uint32_t count, uint32_t from) {
    const uint32_t groups = count / 3 + (count % 3 != 0);
    for (uint32_t g = from; g < groups; ++g) {
        uint8_t *pixel = row + 3 * static_cast<size_t>(g);
        const uint8_t red = pixel[0];
        pixel[0] = pixel[2];
        pixel[2] = red;
    }
}

void swap_rgb(uint8_t *row, uint32_t count, uint32_t bitsPerPixel) {
    if (bitsPerPixel != 24 || count == 0) return;
    uint32_t g = 0;
#if TIF_HAVE_SSSE3_DISPATCH
    if (count >= 96 && has_avx2()) {
        g = swap_rgb_avx2(row, count);
    } else if (has_ssse3()) {
        g = swap_rgb_ssse3(row, count);
    }
#endif
#if TIF_HAVE_SSE2
    g = swap_rgb_sse2(row, count, g);
#endif
    swap_rgb_scalar(row, count, g);
}

void interleave_planes_scalar(uint8_t *row, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                              uint32_t count, uint32_t from) {
    for (uint32_t j = from; j < count; ++j) {
        uint8_t *pixel = row + 3 * static_cast<size_t>(j);
        pixel[0] = blue[j];
        pixel[1] = green[j];
        pixel[2] = red[j];
    }
}

#if TIF_HAVE_SSSE3_DISPATCH
// 16 pixels per step: each of the three output vectors gathers its bytes
// from the three planes with one byte shuffle each (-128 selects zero).
__attribute__((target("ssse3"))) uint32_t interleave_planes_ssse3(uint8_t *row, const uint8_t *red,
                                                                  const uint8_t *green, const uint8_t *blue,
                                                                  uint32_t count) {
    const int8_t Z = -128;
    const __m128i b0 = _mm_setr_epi8(0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z, 5);
    const __m128i g0 = _mm_setr_epi8(Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z);
    const __m128i r0 = _mm_setr_epi8(Z, Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z);
    const __m128i b1 = _mm_setr_epi8(Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10, Z);
    const __m128i g1 = _mm_setr_epi8(5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10);
    const __m128i r1 = _mm_setr_epi8(Z, 5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z);
    const __m128i b2 = _mm_setr_epi8(Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z, Z);
    const __m128i g2 = _mm_setr_epi8(Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z);
    const __m128i r2 = _mm_setr_epi8(10, Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15);
    uint32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(red + j));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i *>(green + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blue + j));
        uint8_t *out = row + 3 * static_cast<size_t>(j);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_or_si128(_mm_shuffle_epi8(b, b0),
                                      _mm_or_si128(_mm_shuffle_epi8(g, g0), _mm_shuffle_epi8(r, r0))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(b, b1),
                                      _mm_or_si128(_mm_shuffle_epi8(g, g1), _mm_shuffle_epi8(r, r1))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32),
                         _mm_or_si128(_mm_shuffle_epi8(b, b2),
                                      _mm_or_si128(_mm_shuffle_epi8(g, g2), _mm_shuffle_epi8(r, r2))));
    }
    return j;
}
#endif

void interleave_planes(uint8_t *row, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                       uint32_t count) {
    uint32_t done = 0;
#if TIF_HAVE_SSSE3_DISPATCH
    if (has_ssse3()) done = interleave_planes_ssse3(row, red, green, blue, count);
#endif
    interleave_planes_scalar(row, red, green, blue, count, done);
}

int32_t assemble_planar_into(TiffImage *image, uint8_t *row, uint8_t *planes, const StripTable *table) {
    TiffDirectory &dir = image->dir;
    const HostIoProcs *io = image->io;
    const uint32_t rowsPerStrip = dir.rowsPerStrip != 0 ? dir.rowsPerStrip : 0xFFFFFFFFu;
    const uint32_t strip = image->currentRow / rowsPerStrip;
    const uint32_t rowInStrip = image->currentRow % rowsPerStrip;

    // Three planes of plane bytes each, all read before the row fails on one
    // the file does not hold (a failed or short read, a plane row beyond
    // 4 GiB), so that the file position is restored either way.
    const uint32_t plane = dir.bytesPerRow / 3;
    std::memset(planes, 0, dir.bytesPerRow);
    const uint32_t resume = io->seek(image->file, 0, SEEK_FROM_CURRENT);
    bool failed = false, cut = false;
    for (uint32_t p = 0; p < 3; ++p) {
        const uint64_t index = static_cast<uint64_t>(strip) + static_cast<uint64_t>(p) * dir.stripCount;
        // An index past every strip yields the first strip, as strip_start
        // answers for any index beyond its table.
        const uint32_t stripIndex = index > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
        const uint64_t position = static_cast<uint64_t>(strip_start_in(image, table, stripIndex)) +
                                  static_cast<uint64_t>(dir.width) * rowInStrip;
        if (position > 0xFFFFFFFFu) {
            cut = true;  // past any file the host can hand over
            continue;
        }
        io->seek(image->file, static_cast<uint32_t>(position), SEEK_FROM_START);
        const int32_t got = io->read(image->file, planes + static_cast<size_t>(p) * plane, plane);
        if (got < 0)
            failed = true;
        else if (static_cast<uint32_t>(got) < plane)
            cut = true;
    }
    io->seek(image->file, resume, SEEK_FROM_START);
    if (failed) {
        set_error_id(IDS_READ_ERROR);
        return RC_READ_ERROR;
    }
    if (cut) return unexpected_end();
    if (dir.fillOrder == 2) reverse_bits(planes, 3 * static_cast<size_t>(plane));

    // Planes come red, green, blue; the DIB wants blue, green, red.
    const uint8_t *red = planes;
    const uint8_t *green = planes + plane;
    const uint8_t *blue = planes + 2 * static_cast<size_t>(plane);
    interleave_planes(row, red, green, blue, plane);
    return RC_OK;
}

int32_t assemble_planar(TiffImage *image, uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    const uint32_t blockBytes = dir.bytesPerRow != 0 ? dir.bytesPerRow : 1;
    const uint32_t block = global_alloc(BLOCK_FLAGS, blockBytes);
    uint8_t *planes = block != 0 ? static_cast<uint8_t *>(global_lock(block)) : nullptr;
    if (planes == nullptr) {
        if (block != 0) global_free(block);
        set_error_id(IDS_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    StripTable table;
    open_strip_table(image, &table);
    const int32_t code = assemble_planar_into(image, row, planes, &table);
    close_strip_table(&table);
    global_unlock(block);
    global_free(block);
    return code;
}

// The result of a CCITT row: a row that consumed bits the file did not
// deliver fails as cut short, whatever the decoder made of them.
static int32_t ccitt_result(TiffImage *image, int32_t decoded) {
    const uint32_t held = image->bitCount > 0 ? static_cast<uint32_t>(image->bitCount) : 0;
    return input_past_end(image, held) ? unexpected_end() : decoded;
}

int32_t decode_unit_row(TiffImage *image, uint8_t *out, uint32_t width, uint32_t bytes) {
    TiffDirectory &dir = image->dir;
    switch (dir.compression) {
        case COMPRESS_NONE: {
            const int32_t got = image->io->read(image->file, out, bytes);
            if (got < 0) {
                set_error_id(IDS_READ_ERROR);
                return RC_READ_ERROR;
            }
            if (static_cast<uint32_t>(got) != bytes) return unexpected_end();
            if (dir.fillOrder == 2) reverse_bits(out, bytes);
            return RC_OK;
        }
        case COMPRESS_CCITT_RLE:
            // Modified Huffman rows start on a byte boundary of the data.
            if (image->bitCount > 0 && image->bitCount % 8 != 0) {
                const int32_t drop = image->bitCount % 8;
                image->bitBuffer <<= drop;
                image->bitCount -= drop;
            }
            if (width == 0) return RC_OK;
            return ccitt_result(image, decode_row_1d(image, out, width));
        case COMPRESS_CCITT_G3:
            if (width == 0) return RC_OK;
            // Two-dimensional Group 3 tiles as two-dimensional strips.
            if (dir.group3Options & 1) return ccitt_result(image, decode_row_g3_2d(image, out, width));
            return ccitt_result(image, decode_row_1d(image, out, width));
        case COMPRESS_CCITT_G4:
            if (width == 0) return RC_OK;
            return ccitt_result(image, decode_row_2d(image, out, width));
        case COMPRESS_LZW: {
            LzwDecoder *lzw = image->lzw;
            if (lzw == nullptr) {
                set_error_id(IDS_NO_MEMORY);
                return RC_NO_MEMORY;
            }
            // The decoder was made for the page's longest stretch; it fills
            // as many bytes as it is told, with or without its history.
            lzw->rowBytes = bytes;
            // Each strip's (or unit's) first row finds out how it is coded.
            // (An end code resets the usual decoder, so a row after one in
            // the same strip looks again.)
            if (lzw->style == LZW_STYLE_UNKNOWN)
                lzw->style = lzw_old_style_strip(image) ? LZW_STYLE_OLD : LZW_STYLE_NEW;
            const int32_t decoded = lzw->style == LZW_STYLE_OLD ? lzw_compat_decode_row(image, out, lzw)
                                                                : lzw_decode_row(image, out, lzw);
            // A code read after the row was full waits for the next row: its
            // bits are not this row's. A row that met the end code had all
            // its data, whatever look-ahead the reset at the end code
            // dropped: the decoder takes an end code only when the file
            // delivered all of its bits, and answers for the end of the file
            // itself otherwise.
            const uint32_t held = (lzw->codeBitCount > 0 ? static_cast<uint32_t>(lzw->codeBitCount) : 0) +
                                  (lzw->heldOver != 0 ? lzw->codeWidth : 0);
            const bool ended = lzw->code == lzw->endCode;
            return !ended && input_past_end(image, held) ? unexpected_end() : decoded;
        }
        case COMPRESS_PACKBITS: {
            const int32_t result = decode_packbits(image, out, bytes);
            return input_past_end(image, 0) ? unexpected_end() : result;
        }
        case COMPRESS_DEFLATE:
        case COMPRESS_DEFLATE_OLD:
            if (image->inflate == nullptr) {
                set_error_id(IDS_NO_MEMORY);
                return RC_NO_MEMORY;
            }
            return inflate_row(image, image->inflate, out, bytes);
        case COMPRESS_JPEG:
            if (image->jpeg == nullptr) {
                set_error_id(IDS_NO_MEMORY);
                return RC_NO_MEMORY;
            }
            return jpeg_unit_row(image, image->jpeg, out, bytes);
        default:
            return RC_OK;
    }
}

void finish_row_colours(TiffImage *image, uint8_t *row) {
    const TiffDirectory &dir = image->dir;
    switch (dir.compression) {
        case COMPRESS_NONE:
        case COMPRESS_LZW:
        case COMPRESS_DEFLATE:
        case COMPRESS_DEFLATE_OLD:
        case COMPRESS_JPEG:
            fix_row_colours(image, row);
            break;
        case COMPRESS_PACKBITS:
            // The PackBits decoder complements WhiteIsZero rows itself.
            if (dir.photometric == PHOTO_RGB) swap_rgb(row, dir.bytesPerRow, bits_per_pixel(dir));
            break;
        default:
            // The CCITT decoders follow the photometric as they write.
            break;
    }
}

int32_t decode_row(TiffImage *image, uint8_t *row) {
    TiffDirectory &dir = image->dir;
    switch (dir.compression) {
        case COMPRESS_NONE:
            // With one sample per pixel the planes are the one plane that a
            // chunky page has: read it as one.
            if (!is_raw_chunky(&dir)) return assemble_planar(image, row);
            return read_uncompressed(image, row);

        case COMPRESS_CCITT_RLE:
        case COMPRESS_CCITT_G3:
        case COMPRESS_CCITT_G4:
            return decode_unit_row(image, row, dir.width, dir.bytesPerRow);

        case COMPRESS_LZW:
            return decode_lzw(image, row);

        case COMPRESS_DEFLATE:
        case COMPRESS_DEFLATE_OLD:
            return decode_deflate(image, row);

        case COMPRESS_JPEG:
            return decode_jpeg(image, row);

        case COMPRESS_PACKBITS: {
            int32_t result = decode_packbits(image, row, dir.bytesPerRow);
            if (input_past_end(image, 0)) result = unexpected_end();
            if (dir.photometric == PHOTO_RGB && !needs_sample_conversion(&dir))
                swap_rgb(row, dir.bytesPerRow, bits_per_pixel(dir));
            return result;
        }

        default:
            // A compression the directory check refused stays in the field
            // after a failed page change; its rows are left as they are.
            return RC_OK;
    }
}
