#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {

// The persistent buffers of a stateful model (key/value caches, recurrent state), made by
// MLModel::makeState() and passed to predictions. Every function of a bundle that declares a state of
// the same name, type and shape can use one state object, so a prefill function and a step function
// share their cache. Predictions that use the same state run one at a time.
class MLState {
public:
    explicit MLState(const std::map<std::string, MLFeatureDescription>& descriptions);

    // Gives `body` the state's buffer (contiguous, in the state's declared element type). Throws when
    // the state has no buffer of that name.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

    const std::map<std::string, std::shared_ptr<MLMultiArray>>& buffers() const { return buffers_; }
    // The buffer of one state, or null.
    std::shared_ptr<MLMultiArray> buffer(const std::string& stateName) const;

    // Held by a prediction for its whole run.
    std::mutex& predictionMutex() { return mutex_; }

private:
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
    std::mutex mutex_;
};

}  // namespace platform::coreml
