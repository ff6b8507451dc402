#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace platform::coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
struct MLModelConfiguration;
}  // namespace platform::coreml

namespace aurelon {

struct NemotronMultilingualStreamingConfig;

// The multilingual Nemotron encoder as three smaller models that together compute the whole encoder:
// a front end from mel frames to pre-encoded frames, the lower half of the encoder layers and the
// upper half. A prediction takes the whole encoder's inputs ("mel", "mel_length", "cache_channel",
// "cache_time", "cache_len", "prompt_id"), cuts each per-layer cache ([1, layers, a, b] float32) into
// one half per model, runs the three models one after another and stacks the halves' returned caches
// back together, so the caller sees the whole encoder's outputs ("encoded", "encoded_length",
// "cache_channel_out", "cache_time_out", "cache_len_out").
//
//   auto encoder = NemotronSplitEncoder::load(folder / NemotronSplitEncoder::subdirectory, configuration);
//   encoder->validate(config);                 // the pieces must fit the model's metadata
//   auto outputs = encoder->prediction(inputs);
//
// Immutable and stateless (the caches travel in the inputs and outputs), so predictions may overlap.
// Every failure of its own is ASRError::processingFailed; model errors pass through.
class NemotronSplitEncoder {
    struct Passkey {};

public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // The folder of the three bundles, relative to the multilingual model repository and its local copy.
    static inline const std::string subdirectory = "encoder-split/2240ms";
    static inline const std::string frontendFile = "encoder_frontend.mlmodelc";
    static inline const std::string lowerLayersFile = "encoder_body_0_11.mlmodelc";
    static inline const std::string upperLayersFile = "encoder_body_12_23.mlmodelc";

    // Loads the front end, then the lower, then the upper half from `directory`. A bundle that is not
    // there is "Split encoder piece <name> not found in <directory>"; model load errors pass through;
    // the first failure ends the load. A stop request between loads is CancellationError.
    static std::shared_ptr<const NemotronSplitEncoder> load(
        const std::filesystem::path& directory, const platform::coreml::MLModelConfiguration& configuration,
        std::stop_token stop = {});
    // Whether all three bundles are complete in `directory` (the model cache's rule for downloads).
    static bool isCached(const std::filesystem::path& directory);

    NemotronSplitEncoder(Passkey, std::shared_ptr<const platform::coreml::MLModel> frontend,
                         std::shared_ptr<const platform::coreml::MLModel> lowerLayers,
                         std::shared_ptr<const platform::coreml::MLModel> upperLayers);
    // Over models loaded elsewhere (all three required).
    static std::shared_ptr<const NemotronSplitEncoder> make(
        std::shared_ptr<const platform::coreml::MLModel> frontend,
        std::shared_ptr<const platform::coreml::MLModel> lowerLayers,
        std::shared_ptr<const platform::coreml::MLModel> upperLayers);

    // Whether the pieces fit the configuration: the front end's "mel" input is [1, melFeatures,
    // totalMelFrames] and both halves take half of each configured cache (a 4-element shape with its
    // layer count halved; other shapes as they are). An odd configured layer count fits no split.
    // Otherwise "The split encoder (mel <mel>, per-half caches <channel> / <time>) does not match this
    // model's metadata (mel [1, <melFeatures>, <totalMelFrames>], caches <channel> / <time>)".
    void validate(const NemotronMultilingualStreamingConfig& config) const;

    // The whole encoder's outputs for the whole encoder's inputs. Every input is checked, and both
    // caches cut, before any model runs: a missing input is "Split encoder: missing <name>"; a cache
    // that is not float32 [>= 1, even layer count, a, b] (the time cache with the channel cache's layer
    // count) is "Split encoder: unexpected cache layout <shape>". Halves' outputs that do not stack
    // are "Split encoder: cannot stack caches <a> and <b>". A stop request between the model runs is
    // CancellationError.
    std::shared_ptr<platform::coreml::MLFeatureProvider> prediction(
        const platform::coreml::MLFeatureProvider& inputs, std::stop_token stop = {}) const;

    // A new contiguous float32 array [1, hi - lo, a, b] holding layers lo ..< hi of batch 0 of `cache`
    // (read through its strides). "Split encoder: unexpected cache layout <shape>" when the cache is
    // not a four-dimensional float32 array with a batch and at least `hi` layers, or lo > hi.
    static Array layers(const platform::coreml::MLMultiArray& cache, std::int64_t lo, std::int64_t hi);
    // A new contiguous float32 array holding a's layers followed by b's (dimension 1). "Split encoder:
    // cannot stack caches <a> and <b>" unless both are four-dimensional float32 arrays whose dimensions
    // 0, 2 and 3 agree.
    static Array stackLayers(const platform::coreml::MLMultiArray& a,
                             const platform::coreml::MLMultiArray& b);

    const std::shared_ptr<const platform::coreml::MLModel>& frontend() const { return frontend_; }
    const std::shared_ptr<const platform::coreml::MLModel>& lowerLayers() const { return lowerLayers_; }
    const std::shared_ptr<const platform::coreml::MLModel>& upperLayers() const { return upperLayers_; }

private:
    std::shared_ptr<const platform::coreml::MLModel> frontend_;
    std::shared_ptr<const platform::coreml::MLModel> lowerLayers_;
    std::shared_ptr<const platform::coreml::MLModel> upperLayers_;
};

}  // namespace aurelon
