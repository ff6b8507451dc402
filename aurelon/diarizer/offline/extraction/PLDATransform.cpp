/*
 * Turns speaker embeddings into rho vectors by running them through a Core ML model in batches.
 * The list form of transform checks the whole input, runs a warm-up prediction, then hands slices
 * of at most maxBatchSize to transformBatch, which fills the input array, predicts and copies the
 * rho rows out as doubles. The single-embedding form goes through the same path. score is separate
 * arithmetic on two finished rho vectors and does not touch the model.
 */
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"

#include <cmath>
#include <cstring>
#include <string>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArrayDataType;

// Wraps the array under the input name the model expects; warm-up and real batches both go through
// here, so the name is kept in one place.
std::shared_ptr<ZeroCopyDiarizerFeatureProvider> embeddingsProvider(
    std::shared_ptr<platform::coreml::MLMultiArray> array) {
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        ZeroCopyDiarizerFeatureProvider::Features{{"embeddings", MLFeatureValue(std::move(array))}});
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<const platform::coreml::MLModel> pldaRhoModel,
                             std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

// Returns one row per embedding, in input order. Empty input returns before the model is touched.
std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    if (embeddings.empty()) return {};
    // Every size is checked before any prediction, so one bad embedding fails the call without
    // wasting model runs on the others.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(embedding.size()));
        }
    }
    std::vector<std::vector<double>> output;
    output.reserve(embeddings.size());
    // Warm-up is only an optimisation: its failure is logged and the real batches still run,
    // reporting their own errors.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    const std::span<const std::vector<float>> all(embeddings);
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        // Cancellation is looked at between batches; a prediction already under way is not
        // interrupted from here.
        platform::dispatch::checkCancellation(stop);
        // The last slice may be short: two full batches plus one embedding make a final slice of
        // 1.
        const std::size_t end = std::min(all.size(), start + static_cast<std::size_t>(maxBatchSize));
        auto rows = transformBatch(all.subspan(start, end - start));
        for (auto& row : rows) output.push_back(std::move(row));
    }
    return output;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding, std::stop_token stop) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " +
                                                            std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}}, stop);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Cosine similarity. For vectors starting 3, 4 and 4, 3 with zeros after, the result is 24 / (5 *
// 5) = 0.96. Wrong or unequal sizes give 0 instead of an error.
double PLDATransform::score(std::span<const double> a, std::span<const double> b) const {
    if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0.0;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += a[k] * b[k];
        normA += a[k] * a[k];
        normB += b[k] * b[k];
    }
    const double denominator = std::sqrt(normA) * std::sqrt(normB);
    // Written as a negation so that a NaN norm also returns 0; a test for <= 0 would let NaN
    // through.
    if (!(denominator > 0)) return 0.0;
    return dot / denominator;
}

void PLDATransform::performWarmup() const {
    auto array = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MLMultiArrayDataType::float32);
    // A pooled buffer can hold values from earlier use, so it is cleared, padding included.
    std::memset(array->dataPointer(), 0, array->storageByteCount());
    OfflineModelRuns::prediction(*pldaRhoModel_, embeddingsProvider(array));
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    std::span<const std::vector<float>> batch) const {
    const auto n = static_cast<std::int64_t>(batch.size());
    if (n == 0) return {};
    // transform already slices to this limit; the check keeps the method's own precondition
    // explicit.
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    }
    auto array = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MLMultiArrayDataType::float32);
    float* rows = array->data<float>();
    // Rows may be padded for alignment, so row j starts at j times the stride, which can exceed
    // embeddingDimension.
    const std::int64_t rowStride = array->strides()[0];
    for (std::int64_t j = 0; j < n; ++j) {
        const auto& row = batch[static_cast<std::size_t>(j)];
        std::memcpy(rows + j * rowStride, row.data(),
                    std::min<std::size_t>(row.size(), embeddingDimension) * sizeof(float));
    }
    const auto output = OfflineModelRuns::prediction(*pldaRhoModel_, embeddingsProvider(array));
    const auto value = output->featureValue("rho");
    if (!value || !value->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // Declared outside the call because values may point into it and is read until the loop ends.
    std::vector<float> scratch;
    const auto values = OfflineModelRuns::floats(*value->multiArrayValue(), scratch);
    // Only too few values are an error; anything beyond n rows is ignored. Output rows are read
    // back to back, rhoDimension apart.
    if (static_cast<std::int64_t>(values.size()) < n * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho output holds " +
                                                        std::to_string(values.size()) + " values, expected " +
                                                        std::to_string(n * rhoDimension));
    }
    std::vector<std::vector<double>> result(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const float* source = values.data() + j * rhoDimension;
        result[static_cast<std::size_t>(j)].assign(source, source + rhoDimension);
    }
    return result;
}

}  // namespace aurelon
