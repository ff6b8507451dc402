#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLFeatureValue.h"

namespace platform::coreml {

// Anything that hands features to a prediction by name. Implement it to feed a model from memory
// the caller already owns; a prediction asks only for the names its model needs.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under `name`, or nothing.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a map of values; predictions return their outputs in one.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

    const std::map<std::string, MLFeatureValue>& dictionary() const { return features_; }
    // The multi-array under `name`, or null.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;

private:
    std::map<std::string, MLFeatureValue> features_;
};

}  // namespace platform::coreml
