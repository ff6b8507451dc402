#pragma once

namespace platform::accelerate {

// Row-major single-precision products over OpenBLAS.
//   C (m x n) = alpha * op(A) (m x k) * op(B) (k x n) + beta * C
void sgemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);
//   y (m) = alpha * A (m x n) * x (n) + beta * y
void sgemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y);

// The number of threads OpenBLAS may use for one call (process-wide).
void setBlasThreadCount(int count);
int blasThreadCount();

}  // namespace platform::accelerate
