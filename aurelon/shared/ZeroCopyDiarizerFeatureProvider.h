#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"

namespace aurelon {

// A feature provider over values that are handed to predictions as they are (arrays are shared, never
// copied). Immutable after creation, so it may be read from any thread.
class ZeroCopyDiarizerFeatureProvider : public platform::coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, platform::coreml::MLFeatureValue>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    explicit ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;
    const Features& features() const { return features_; }

    // The value `outputName` of one model's output under the next model's input name `to`, plus
    // `additionalFeatures` (which it replaces under that name); null when the output is missing.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
        const platform::coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
        Features additionalFeatures);
    // One provider of "waveform" and "mask" per pair, as many as the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<Array>& waveforms, const std::vector<Array>& masks);

private:
    Features features_;
};

// The same provider for general use.
class ZeroCopyFeatureProvider : public platform::coreml::MLFeatureProvider {
public:
    using Features = std::map<std::string, platform::coreml::MLFeatureValue>;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;
    const Features& features() const { return features_; }

    // A provider holding only `outputName` of `from`, named `to`; null when the output is missing.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::coreml::MLFeatureProvider& from,
                                                          const std::string& outputName,
                                                          const std::string& to);

private:
    Features features_;
};

}  // namespace aurelon
