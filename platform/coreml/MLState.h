#pragma once

#include <cstdint>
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
//
// Predictions compute in single precision: a half- or double-precision state also keeps its values as
// floats beside its buffer, and a prediction reads and writes those in place; only the elements it
// wrote are converted back into the buffer when it ends, so a step that writes one row of a large
// cache costs one row. A function whose every use of a half-precision state widens the values as it
// reads them (attention over a key/value cache) computes on the buffer itself instead, and the
// single-precision copy is dropped (made again, whole, if a function that needs it runs later).
class MLState {
public:
    explicit MLState(const std::map<std::string, MLFeatureDescription>& descriptions);
    ~MLState();
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    // Gives `body` the state's buffer (contiguous, in the state's declared element type); what it
    // writes there is what the next prediction sees. Throws when the state has no buffer of that name.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body);

    // Held by a prediction for its whole run.
    std::mutex& predictionMutex() { return mutex_; }

    // For predictions, with predictionMutex() held. `buffer` is null when the state has no such name;
    // `values` are the state's values as the runtime computes with them (the buffer's own storage for
    // single-precision and integer states), up to date with the buffer.
    // With `halfInPlace`, a contiguous half-precision buffer is given as it is (`half` set: `values`
    // are its 16-bit values).
    struct Working {
        std::shared_ptr<MLMultiArray> buffer;
        void* values = nullptr;
        bool half = false;
    };
    Working working(const std::string& stateName, bool halfInPlace = false);
    // Bytes of the single-precision copies the state holds now.
    std::size_t workingCopyBytes();
    // Carries elements [begin, end) of the working values, written by a prediction, into the buffer.
    void commit(const std::string& stateName, std::int64_t begin, std::int64_t end);

private:
    struct Entry {
        std::shared_ptr<MLMultiArray> buffer;
        float* values = nullptr;  // the single-precision copy, when the buffer holds another type
        bool valuesCurrent = false;
    };
    Entry* find(const std::string& stateName);

    std::map<std::string, Entry> entries_;
    std::mutex mutex_;
};

}  // namespace platform::coreml
