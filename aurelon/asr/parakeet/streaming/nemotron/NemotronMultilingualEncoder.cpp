/*
 * Holds either one encoder model or a split encoder in a variant and sends each prediction to the
 * form present. The factories refuse null, so prediction() uses the held pointer unchecked; a
 * moved-from encoder must not be run.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualEncoder.h"

#include <stdexcept>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

NemotronMultilingualEncoder NemotronMultilingualEncoder::single(Single model) {
    if (!model) throw std::invalid_argument("a single encoder needs its model");
    return NemotronMultilingualEncoder(std::move(model));
}

NemotronMultilingualEncoder NemotronMultilingualEncoder::split(Split encoder) {
    if (!encoder) throw std::invalid_argument("a split encoder needs its pieces");
    return NemotronMultilingualEncoder(std::move(encoder));
}

const NemotronMultilingualEncoder::Single& NemotronMultilingualEncoder::singleModel() const {
    // The method returns a reference, so the null for the other form needs an object that outlives
    // the call.
    static const Single none;
    const auto* model = std::get_if<Single>(&form_);
    return model ? *model : none;
}

const NemotronMultilingualEncoder::Split& NemotronMultilingualEncoder::splitEncoder() const {
    static const Split none;
    const auto* encoder = std::get_if<Split>(&form_);
    return encoder ? *encoder : none;
}

std::shared_ptr<platform::coreml::MLFeatureProvider> NemotronMultilingualEncoder::prediction(
    const platform::coreml::MLFeatureProvider& inputs, std::stop_token stop) const {
    if (const auto* encoder = std::get_if<Split>(&form_))
        return (*encoder)->prediction(inputs, std::move(stop));
    // The stop token goes to the split form alone; a single model's run gets no means to be
    // cancelled.
    return std::get<Single>(form_)->prediction(inputs);
}

}  // namespace aurelon
