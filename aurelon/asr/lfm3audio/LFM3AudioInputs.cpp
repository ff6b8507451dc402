/*
 * Holds the named arrays of a model call, keeping the fixed list of names apart from the current
 * bindings, so a name can be listed while it has no value.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"

namespace aurelon {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

LFM3AudioInputs::LFM3AudioInputs(const Arrays& arrays) {
    for (const auto& [name, array] : arrays) {
        featureNames_.insert(name);
        // A null array leaves its name listed but unbound, and featureValue gives nullopt for it
        // until set binds one.
        if (array) values_.emplace(name, MLFeatureValue(array));
    }
}

void LFM3AudioInputs::set(const std::shared_ptr<MLMultiArray>& array, const std::string& name) {
    const auto it = values_.find(name);
    if (it != values_.end() && it->second.multiArrayValue() == array) return;
    if (!array) {
        if (it != values_.end()) values_.erase(it);
        return;
    }
    if (it != values_.end()) {
        it->second = MLFeatureValue(array);
    } else {
        values_.emplace(name, MLFeatureValue(array));
    }
}

std::optional<MLFeatureValue> LFM3AudioInputs::featureValue(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

const std::shared_ptr<MLMultiArray>& LFM3AudioInputs::array(const std::string& name) const {
    // A reference is returned, so the null answer needs an object that outlives the call.
    static const std::shared_ptr<MLMultiArray> none;
    const auto it = values_.find(name);
    return it == values_.end() ? none : it->second.multiArrayValue();
}

}  // namespace aurelon
