#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform::accelerate {

// Element-wise vector routines in the manner of vDSP. Plain loops over restrict pointers, which the
// compiler vectorises; `out` may alias an input only where noted.

// out[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] * s (out may equal a)
void vsmul(const float* a, float s, float* out, std::size_t n);
// out[i] = a[i] + b[i] (out may equal a or b)
void vadd(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] * a[i] (out may equal a)
void vsq(const float* a, float* out, std::size_t n);
// out[i] = a[i] * s + b[i]
void vsma(const float* a, float s, const float* b, float* out, std::size_t n);
// out[i] = a[i] + s (out may equal a)
void vsadd(const float* a, float s, float* out, std::size_t n);
// out[i] = value
void vfill(float value, float* out, std::size_t n);
// out[i] = ln(a[i]) (out may equal a)
void vlog(const float* a, float* out, std::size_t n);
// out[i] = log10(a[i]) (out may equal a)
void vlog10(const float* a, float* out, std::size_t n);
// out[i] = exp(a[i]) (out may equal a)
void vexp(const float* a, float* out, std::size_t n);
// out[i] = sin(a[i]), within one unit in the last place of the C library's (out may equal a); much
// faster than vsincos where the cosines are not needed
void vsin(const float* a, float* out, std::size_t n);
// sine[i] = sin(a[i]), cosine[i] = cos(a[i]) (neither output may equal a)
void vsincos(const float* a, float* sine, float* cosine, std::size_t n);
// out[i] = sqrt(a[i]), correctly rounded as the C library's (NaN below zero; out may equal a)
void vsqrt(const float* a, float* out, std::size_t n);
// out[i] = atan2(y[i], x[i]) in radians, within two units in the last place of the C library's, with
// its signed zeros, ±pi for negative x, and NaN for a NaN input (out may equal y or x)
void vatan2(const float* y, const float* x, float* out, std::size_t n);
// out[i] = float(a[i]) * scale
void vflt16(const std::int16_t* a, float scale, float* out, std::size_t n);

// The largest value and its index over n values spaced `stride` apart; among equal maxima the lowest
// index wins. NaNs never win over a number. n must be at least 1.
std::pair<float, std::size_t> maxvi(const float* a, std::size_t n, std::size_t stride = 1);
// The largest absolute value over n values, ignoring NaNs; 0 for n = 0.
float maxmgv(const float* a, std::size_t n);
// Whether every value is a finite number.
bool allFinite(const float* a, std::size_t n);
// The dot product of a and b, and the sum of the squares of a. Both sum in eight interleaved single-
// precision lanes that are then added pairwise, so the figure for given values never changes from
// call to call, but may differ in the last bits from a plain left-to-right sum.
float dotpr(const float* a, const float* b, std::size_t n);
float svesq(const float* a, std::size_t n);
// The sum of the values, in the same eight lanes.
float sve(const float* a, std::size_t n);
// dotpr(a, b, n) and svesq(b, n) in one pass over the data, with exactly the same figures.
float dotprSvesq(const float* a, const float* b, std::size_t n, float* squaresOfB);

}  // namespace platform::accelerate
