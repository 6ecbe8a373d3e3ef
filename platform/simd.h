// simd.h - which vector instruction sets the plug-in's fast paths are built
// for. SSE2 is part of every x86 target it is built for; SSSE3 and AVX2 code
// is compiled for the function that needs it and chosen at run time. A build
// configured with TIF_SIMD=OFF (TIF_NO_SIMD defined) has none of them: every
// fast path falls back to its plain byte loop.
#pragma once

#if !defined(TIF_NO_SIMD) && (defined(__SSE2__) || defined(_M_X64))
#define TIF_HAVE_SSE2 1
#endif
#if defined(TIF_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#define TIF_HAVE_SSSE3_DISPATCH 1
#endif
