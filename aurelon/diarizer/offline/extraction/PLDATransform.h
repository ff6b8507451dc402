#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class ANEMemoryOptimizer;

// Maps 256-value speaker embeddings to the 128 PLDA "rho" features VBx clusters in, through the
// PldaRho model ("embeddings" [n, 256] -> "rho" [n, 128], n up to 32), and carries psi, the
// between-speaker variance of each rho dimension, which VBx uses as phi. Copies share the model and
// the buffer pool; the pool locks itself, so a transform may be used from several threads.
class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    const std::shared_ptr<const platform::coreml::MLModel>& pldaRhoModel() const { return pldaRhoModel_; }
    const std::vector<double>& psi() const { return psi_; }
    // psi, as VBx reads it.
    const std::vector<double>& phiParameters() const { return psi_; }

    // One rho vector per embedding, in order, in batches of at most 32 after one warm-up prediction.
    // Every embedding must have 256 values (invalidConfiguration before any prediction); an empty
    // input gives an empty result without touching the model. CancellationError when `stop` fires
    // before a batch.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    // The rho vector of one embedding of 256 values (invalidConfiguration otherwise).
    std::vector<double> transform(std::span<const float> embedding, std::stop_token stop = {}) const;

    // Cosine similarity of two rho vectors; 0 unless `a` has 128 values, `b` as many, and both norms
    // are positive.
    double score(std::span<const double> a, std::span<const double> b) const;

    // One batch of at most maxBatchSize embeddings (invalidBatchSize beyond it).
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;

private:
    void performWarmup() const;

    std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace aurelon
