#pragma once

// Code between VOXTIL_TARGET_BEGIN("avx2,fma") and VOXTIL_TARGET_END() is compiled for the named
// instruction sets whatever the build's own target, so kernels for several processors live in one
// file and are picked at run time. GCC takes its target pragma; clang ignores that pragma, so there
// every function of the region gets the target attribute instead.

#define VOXTIL_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define VOXTIL_TARGET_BEGIN(features) \
    VOXTIL_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define VOXTIL_TARGET_END() VOXTIL_PRAGMA(clang attribute pop)
#else
#define VOXTIL_TARGET_BEGIN(features) VOXTIL_PRAGMA(GCC push_options) VOXTIL_PRAGMA(GCC target(features))
#define VOXTIL_TARGET_END() VOXTIL_PRAGMA(GCC pop_options)
#endif

// Whether the compiler has the half-precision vector type and arithmetic of AVX512-FP16 for such a
// region: GCC from 12 on, clang from 16 on (clang 14 and 15 know the type only when the whole build
// targets a processor with it).
#if defined(__x86_64__) && ((!defined(__clang__) && __GNUC__ >= 12) || \
                            (defined(__clang__) && __clang_major__ >= 16) || defined(__AVX512FP16__))
#define VOXTIL_HALF_ARITHMETIC 1
#endif
