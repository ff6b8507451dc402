/*
 * Adapts arrays to the by-name lookup through which a Core ML model reads its inputs. Each
 * constructor moves its arrays into feature values, and from then on featureNames and featureValue
 * answer from that fixed state. The two methods must agree: a name listed by one needs a value
 * from the other.
 */
#include "aurelon/asr/parakeet/unified/UnifiedFeatureProviders.h"

namespace aurelon {

using platform::coreml::MLFeatureValue;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(Array mel, Array melLength, Array promptId)
    : featureNames_{"mel", "mel_length"}, mel_(std::move(mel)), melLength_(std::move(melLength)) {
    // The name and the value are added together, so without a prompt the list omits "prompt_id"
    // and the lookup for it is empty.
    if (promptId) {
        promptId_ = MLFeatureValue(std::move(promptId));
        featureNames_.insert("prompt_id");
    }
}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
    return featureNames_;
}

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "mel") return mel_;
    if (name == "mel_length") return melLength_;
    if (name == "prompt_id") return promptId_;
    return std::nullopt;
}

// The states come first here, although the names are listed with the targets first. The four
// parameters share one type, so swapped arguments would still compile.
UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(Array hIn, Array cIn, Array targets,
                                                             Array targetLength)
    : hIn_(std::move(hIn)),
      cIn_(std::move(cIn)),
      targets_(std::move(targets)),
      targetLength_(std::move(targetLength)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "targets") return targets_;
    if (name == "target_length") return targetLength_;
    if (name == "h_in") return hIn_;
    if (name == "c_in") return cIn_;
    return std::nullopt;
}

// Both arrays have the same type, so their order at the call decides which network output goes
// under which name.
UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(Array encoderStep, Array decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(
    const std::string& name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return std::nullopt;
}

}  // namespace aurelon
