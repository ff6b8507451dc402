/*
 * Answers feature lookups from a map held in memory, where a missing name gives an empty result
 * and not an error.
 */
#include "platform/coreml/MLFeatureProvider.h"

namespace platform::coreml {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto found = features_.find(name);
    if (found == features_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<MLMultiArray> MLDictionaryFeatureProvider::multiArray(const std::string& name) const {
    auto found = features_.find(name);
    // Null has two causes: no such name, or a value that holds no array. Use featureValue() to
    // tell them apart.
    if (found == features_.end()) return nullptr;
    return found->second.multiArrayValue();
}

}  // namespace platform::coreml
