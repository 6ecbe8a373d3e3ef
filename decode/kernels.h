// kernels.h - the byte loops of the row fix-ups and their vector forms, one
// function each. Row decoding calls the dispatchers (invert_bytes, swap_rgb,
// interleave_planes), which take the widest form the processor runs and
// finish with the byte loop; the forms are declared here so that tests can
// hold each one against its byte loop. Vector forms exist only in builds
// that have them (platform/simd.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/simd.h"

// The processor's features as the dispatchers see them: CPU_KNOWN, plus
// CPU_SSSE3 and CPU_AVX2 where the processor runs them (always CPU_KNOWN
// alone in a build without run-time dispatch).
constexpr uint32_t CPU_KNOWN = 1, CPU_SSSE3 = 2, CPU_AVX2 = 4;
uint32_t cpu_features();
// For tests: from now on the dispatchers use only the features in `allowed`
// that the processor has (~0u gives them all back). Not thread-safe against
// rows being decoded meanwhile, and not exported.
void limit_cpu_features(uint32_t allowed);

// Complements n bytes, n a multiple of 4.
void invert_bytes(uint8_t *p, size_t n);
void invert_bytes_scalar(uint8_t *p, size_t n);
#if TIF_HAVE_SSE2
void invert_bytes_sse2(uint8_t *p, size_t n);  // n >= 16
#endif
#if TIF_HAVE_SSSE3_DISPATCH
void invert_bytes_avx2(uint8_t *p, size_t n);  // n >= 32, AVX2 processors only
#endif

// swap_rgb's steps: each vector form swaps whole pixels inside the first
// `count` bytes and returns the pixels done; swap_rgb_sse2 and
// swap_rgb_scalar start at pixel `from`, and swap_rgb_scalar also swaps the
// last, partial group of bytes.
void swap_rgb_scalar(uint8_t *row, uint32_t count, uint32_t from);
#if TIF_HAVE_SSE2
uint32_t swap_rgb_sse2(uint8_t *row, uint32_t count, uint32_t from);
#endif
#if TIF_HAVE_SSSE3_DISPATCH
uint32_t swap_rgb_ssse3(uint8_t *row, uint32_t count);  // SSSE3 processors only
uint32_t swap_rgb_avx2(uint8_t *row, uint32_t count);   // count >= 96, AVX2 processors only
#endif

// Interleaves three planes of `count` bytes into blue-green-red pixels:
// pixel j is blue[j], green[j], red[j]. The scalar form starts at pixel
// `from`; the vector form does whole 16-pixel steps and returns the pixels
// done.
void interleave_planes(uint8_t *row, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                       uint32_t count);
void interleave_planes_scalar(uint8_t *row, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                              uint32_t count, uint32_t from);
#if TIF_HAVE_SSSE3_DISPATCH
uint32_t interleave_planes_ssse3(uint8_t *row, const uint8_t *red, const uint8_t *green, const uint8_t *blue,
                                 uint32_t count);  // SSSE3 processors only
#endif
