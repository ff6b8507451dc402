#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLFeatureProvider.h"

namespace aurelon {

// The input provider of an LFM3 model call: one multi-array per name, written in place between
// calls, and rebindable to another array (a stage's input to the previous stage's output, the
// encoder's state to the last call's outputs) without copying.
class LFM3AudioInputs final : public platform::coreml::MLFeatureProvider {
public:
    using Arrays = std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>>;

    explicit LFM3AudioInputs(const Arrays& arrays);

    // Binds `name` to `array`; nothing changes when it is bound to this very array already. A null
    // array removes the binding. The feature names stay those of construction.
    void set(const std::shared_ptr<platform::coreml::MLMultiArray>& array, const std::string& name);

    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;
    // The array bound to `name`, or null.
    const std::shared_ptr<platform::coreml::MLMultiArray>& array(const std::string& name) const;
    const std::map<std::string, platform::coreml::MLFeatureValue>& values() const { return values_; }

private:
    std::map<std::string, platform::coreml::MLFeatureValue> values_;
    std::set<std::string> featureNames_;
};

}  // namespace aurelon
