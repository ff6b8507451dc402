#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// Loads and holds the StyleTTS2 bundles: the eight defaults at start, and the BERT and sampler bundles
// of a token bucket (64, 128, 256) the first time a sequence needs it, kept until unload(). The
// caller's compute units are a switch: CPU only loads everything on the CPU; any other value gives
// each default bundle its fixed setting (computeUnits(for:)) and the bucket bundles all units.
//
// Thread-safe: each public operation holds the store's lock for its whole run.
class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    StyleTTS2ModelStore(
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);
    ~StyleTTS2ModelStore();

    // Fetches the defaults when missing and loads those not yet loaded; nothing when all eight are.
    // Errors: the downloader's, StyleTTS2Error modelFileNotFound and corruptedModel (the bundles loaded
    // before the failure stay, and the next call loads the rest).
    void loadIfNeeded(std::stop_token stop = {});

    // The loaded default bundle, or StyleTTS2Error::notInitialized.
    Model textEncoder() const;
    Model bert() const;
    Model refEncoder() const;
    Model fusedDiffusionSampler() const;
    Model durationPredictor() const;
    Model fusedF0nHarSource() const;
    Model decoderPre() const;
    Model decoderUpsample() const;

    // The default model up to 57 tokens, else the smallest bucket's, fetched and loaded on first need.
    // More than 256 tokens: noBucketAvailable before anything else.
    Model bertModel(int tokenCount, std::stop_token stop = {});
    Model samplerModel(int tokenCount, std::stop_token stop = {});
    // The smallest bucket size holding `tokenCount` (every count up to 64 gives 64), or noBucketAvailable.
    static int resolveBucket(int tokenCount);

    std::filesystem::path repoDir() const;
    // Drops every model; the folder stays known.
    void unload();

    // The units the store loads `bundleFile` with (a default or bucket bundle name).
    platform::coreml::MLComputeUnits computeUnits(const std::string& bundleFile) const;
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    // The bucket sizes loaded so far, ascending.
    std::vector<int> loadedBertBuckets() const;
    std::vector<int> loadedSamplerBuckets() const;

private:
    Model bucketModel(int tokenCount, bool sampler, std::stop_token stop);
    Model loadBundle(const std::filesystem::path& folder, const std::string& fileName) const;
    Model defaultModel(std::size_t index) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    std::optional<std::filesystem::path> repoDirectory_;
    // The eight defaults in loading order.
    Model defaults_[8];
    std::map<int, Model> bucketBertModels_;
    std::map<int, Model> bucketSamplerModels_;
};

}  // namespace aurelon
