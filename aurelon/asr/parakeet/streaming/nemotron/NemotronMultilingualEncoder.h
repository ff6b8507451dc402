#pragma once

#include <memory>
#include <stop_token>
#include <variant>

namespace platform::coreml {
class MLModel;
class MLFeatureProvider;
}  // namespace platform::coreml

namespace aurelon {

class NemotronSplitEncoder;

// The multilingual Nemotron encoder in either of its forms: one model that takes all encoder inputs,
// or the split encoder's three pieces. The chunk pipeline calls prediction() with the whole encoder's
// inputs ("mel", "mel_length", "cache_channel", "cache_time", "cache_len", "prompt_id") and gets the
// whole encoder's outputs back, whichever form is loaded. Copies share the held model or pieces.
//
//   auto encoder = NemotronMultilingualEncoder::single(MLModel::load(folder / "encoder.mlmodelc"));
//   auto outputs = encoder.prediction(inputs);
class NemotronMultilingualEncoder {
public:
    using Single = std::shared_ptr<const platform::coreml::MLModel>;
    using Split = std::shared_ptr<const NemotronSplitEncoder>;

    static NemotronMultilingualEncoder single(Single model);
    static NemotronMultilingualEncoder split(Split encoder);

    bool isSplit() const { return std::holds_alternative<Split>(form_); }
    // The held model or pieces (null for the other form).
    const Single& singleModel() const;
    const Split& splitEncoder() const;

    // One run of the single model with default options (its outputs as they are), or the split
    // encoder's prediction. Model errors pass through.
    std::shared_ptr<platform::coreml::MLFeatureProvider> prediction(
        const platform::coreml::MLFeatureProvider& inputs, std::stop_token stop = {}) const;

private:
    explicit NemotronMultilingualEncoder(std::variant<Single, Split> form) : form_(std::move(form)) {}
    std::variant<Single, Split> form_;
};

}  // namespace aurelon
