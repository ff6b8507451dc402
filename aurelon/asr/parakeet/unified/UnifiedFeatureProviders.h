#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLFeatureProvider.h"

namespace aurelon {

// The inputs of the three models of a unified set, by the names the models fix. Each provider wraps
// the caller's arrays in feature values once, when it is made, and answers exactly its own names
// (any other name gives nothing).

// "mel", "mel_length", and "prompt_id" only when a prompt array is given (the Nemotron family).
class UnifiedEncoderFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    UnifiedEncoderFeatureProvider(Array mel, Array melLength, Array promptId = nullptr);

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    std::set<std::string> featureNames_;
    platform::coreml::MLFeatureValue mel_;
    platform::coreml::MLFeatureValue melLength_;
    std::optional<platform::coreml::MLFeatureValue> promptId_;
};

// "targets", "target_length", "h_in", "c_in" of the prediction network.
class UnifiedDecoderFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    UnifiedDecoderFeatureProvider(Array hIn, Array cIn, Array targets, Array targetLength);

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::coreml::MLFeatureValue hIn_;
    platform::coreml::MLFeatureValue cIn_;
    platform::coreml::MLFeatureValue targets_;
    platform::coreml::MLFeatureValue targetLength_;
};

// "encoder_step" and "decoder_step" of the joint decision network.
class UnifiedJointDecisionFeatureProvider final : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    UnifiedJointDecisionFeatureProvider(Array encoderStep, Array decoderStep);

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    platform::coreml::MLFeatureValue encoderStep_;
    platform::coreml::MLFeatureValue decoderStep_;
};

}  // namespace aurelon
