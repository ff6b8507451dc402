#include "platform/coreml/MLState.h"

#include "platform/coreml/MLModelError.h"

namespace platform::coreml {

MLState::MLState(const std::map<std::string, MLFeatureDescription>& descriptions) {
    for (const auto& [name, description] : descriptions) {
        if (!description.stateConstraint) continue;
        // New state starts as zeros.
        buffers_[name] = MLMultiArray::create(description.stateConstraint->bufferShape,
                                              description.stateConstraint->dataType);
    }
}

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    auto array = buffer(stateName);
    if (!array)
        throw MLModelError(MLModelError::Code::featureType,
                           "the state has no buffer named '" + stateName + "'");
    std::lock_guard lock(mutex_);
    body(*array);
}

std::shared_ptr<MLMultiArray> MLState::buffer(const std::string& stateName) const {
    auto found = buffers_.find(stateName);
    return found == buffers_.end() ? nullptr : found->second;
}

}  // namespace platform::coreml
