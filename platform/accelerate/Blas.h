#pragma once

#include <cstdint>

namespace platform::accelerate {

// Row-major single-precision products over OpenBLAS.
//
// OpenBLAS runs one thread per call; a large product is split into row or column bands that run on
// the shared thread pool, the calling thread taking one band itself, and into no more bands than the
// pool has idle threads for. Products started from several threads at once (a pool of recognisers
// decoding windows side by side) therefore share the pool's threads instead of each waking a full set
// of BLAS threads, and a caller that finds the pool busy computes the whole product itself. Every
// element of the result is computed by exactly one band, over the whole inner dimension.
// Matrix-vector products use kernels of our own: a row's figure never depends on the other rows.
//
//   C (m x n) = alpha * op(A) (m x k) * op(B) (k x n) + beta * C
void sgemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);
// The same product in one OpenBLAS call on the calling thread, never split into bands. OpenBLAS
// rounds an element differently depending on the shape of the product and on where in it the element
// falls, and the banded form cuts a product according to how many pool threads are idle; this form
// gives an element the same bits whenever the shape, the element's place and its inputs are the same.
void sgemmUnbanded(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a,
                   int lda, const float* b, int ldb, float beta, float* c, int ldc);
//   y (m) = alpha * A (m x n) * x (n) + beta * y
void sgemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y);
//   y = alpha * op(A) * x + beta * y, with A (m x n) as stored: y has m elements, or n when transposed.
void sgemv(bool transposeA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
           float* y);
// The same with A held as half-precision values (16-bit patterns), widened as they are read: the
// results are those of the single-precision form on the widened matrix, to the bit.
void sgemv(bool transposeA, int m, int n, float alpha, const std::uint16_t* a, int lda, const float* x,
           float beta, float* y);

// Double precision, as above: dgemm splits large products into bands on the shared pool; dgemv
// calls OpenBLAS directly (its callers make few, large calls).
void dgemm(bool transposeA, bool transposeB, int m, int n, int k, double alpha, const double* a, int lda,
           const double* b, int ldb, double beta, double* c, int ldc);
//   y = alpha * op(A) * x + beta * y, with A (m x n) as stored: y has m elements, or n when transposed.
void dgemv(bool transposeA, int m, int n, double alpha, const double* a, int lda, const double* x,
           double beta, double* y);

// The most bands one product is split into (process-wide); 1 keeps every product on its caller.
// Values below 1 mean the default, the shared pool's thread count.
void setBlasThreadCount(int count);
int blasThreadCount();

}  // namespace platform::accelerate
