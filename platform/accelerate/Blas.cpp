#include "platform/accelerate/Blas.h"

#include <cblas.h>

namespace platform::accelerate {

void sgemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void setBlasThreadCount(int count) {
    openblas_set_num_threads(count < 1 ? 1 : count);
}

int blasThreadCount() {
    return openblas_get_num_threads();
}

}  // namespace platform::accelerate
