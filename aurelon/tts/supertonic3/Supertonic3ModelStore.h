#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/supertonic3/Supertonic3Types.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// Owns the engine's models: makes sure the repository is in the cache, reads "tts.json", loads the text
// encoder, duration predictor and vocoder (the caller's compute units) and the vector estimator of the
// chosen variant; bucketed estimators load on first need, one per latent-length bucket.
//
// Thread-safe: each public operation holds the store's lock for its whole run.
class Supertonic3ModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    struct VectorEstimatorChoice {
        Model model;
        std::int64_t paddedLength = 0;
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory,
                          platform::coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);
    ~Supertonic3ModelStore();

    // Downloads what is missing, reads the configuration and loads the eager models; returns at once when
    // all of them are loaded. Errors: Supertonic3Error downloadFailed, modelFileNotFound, corruptedModel.
    void loadIfNeeded(std::stop_token stop = {});

    // The loaded model, or Supertonic3Error::notInitialized.
    Model textEncoder() const;
    Model durationPredictor() const;
    Model vocoder() const;
    // For the dynamic variants the loaded estimator with paddedLength = latentLength; for the bucketed
    // one the smallest bucket (128, 256, 512) not below it, loaded on first need. A length past 512
    // fails with inferenceFailed, stage "vector_estimator".
    VectorEstimatorChoice vectorEstimator(std::int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;
    Supertonic3VectorEstimator vectorEstimatorOption() const { return veOption_; }
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    // The buckets loaded so far, in ascending order.
    std::vector<int> loadedBuckets() const;

    // Drops every model; the folder and configuration stay.
    void unload();

    // The compute units of each model: the caller's for the fixed models and the 16-bit estimator; CPU
    // only, else CPU and GPU (dynamic) or CPU and Neural Engine (buckets) for the quantized estimators.
    platform::coreml::MLComputeUnits vectorEstimatorComputeUnits() const;

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    const platform::coreml::MLModelConfiguration& configuration) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_, durationPredictorModel_, vocoderModel_, vectorEstimatorModel_;
    std::map<int, Model> bucketModels_;
    Supertonic3Config config_;
};

}  // namespace aurelon
