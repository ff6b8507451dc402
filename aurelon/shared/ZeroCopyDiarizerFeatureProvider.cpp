/*
 * Wraps a map from names to model feature values so that one model's outputs, or paired waveform
 * and mask arrays, can be fed to the next prediction. Both provider classes answer their name and
 * value queries through the same two file-local helpers, so they behave alike. The static
 * factories build a fresh map and move it into a new shared provider, leaving the source provider
 * untouched.
 */
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"

namespace aurelon {

using platform::coreml::MLFeatureValue;

namespace {

std::set<std::string> namesOf(const std::map<std::string, MLFeatureValue>& features) {
    std::set<std::string> names;
    for (const auto& [name, value] : features) names.insert(name);
    return names;
}

std::optional<MLFeatureValue> lookup(const std::map<std::string, MLFeatureValue>& features,
                                     const std::string& name) {
    // Uses find because the map is const and an unknown name must yield an empty optional, not a
    // new entry.
    auto found = features.find(name);
    if (found == features.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    return namesOf(features_);
}

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    Features additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return nullptr;
    // Assigning through operator[] is what lets the chained value win over an entry the caller
    // already put under this name; insert or emplace would keep the caller's.
    additionalFeatures[to] = *value;
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<Array>& waveforms, const std::vector<Array>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Bounds both index accesses below: 3 waveforms and 2 masks give n = 2, and the third waveform
    // is dropped without an error. An empty list gives no providers.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    providers.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            Features{{"waveform", MLFeatureValue(waveforms[k])}, {"mask", MLFeatureValue(masks[k])}}));
    }
    return providers;
}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    return namesOf(features_);
}

std::optional<MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(
    const platform::coreml::MLFeatureProvider& from, const std::string& outputName, const std::string& to) {
    auto value = from.featureValue(outputName);
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(Features{{to, *value}});
}

}  // namespace aurelon
