#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLFeatureProvider;
}  // namespace platform::coreml

namespace aurelon {

// Runs the HushlineVQE model over audio that arrives in pieces of any length: microphone and
// reference samples are queued, the model runs on consecutive windows of exactly `samplesPerCall`
// samples, its recurrent state tensors ("in_X" -> "out_X") go from each call to the next, and the
// model's output lag of 256 samples is removed, so across one clip (the audio up to flush(), reset()
// or a failed operation) output sample i is the enhanced input sample i, and after flush() there are
// exactly as many output samples as input samples. Each clip starts from the zero state.
//
// Any number of threads may call one stream. enhance(), flush() and reset() run whole and one at a
// time, in the order they reached a busy stream (first come, first served); a caller whose stop
// token fires while it waits leaves the queue with CancellationError and the others go on. The model
// is shared with the manager and every other stream, read-only.
class HushlineStream {
public:
    // The one model call of a window. The default runs the model's prediction; a caller may put
    // something around it (a test holds calls at a gate this way).
    using Predict = std::function<std::shared_ptr<platform::coreml::MLFeatureProvider>(
        const platform::coreml::MLModel&, const platform::coreml::MLFeatureProvider&)>;

    // Checks the model's tensors ("mic" and "ref" of `samplesPerCall` elements, at least one
    // "in_X"/"out_X" state pair) and throws HushlineError::modelLoadingFailed when they do not fit.
    HushlineStream(std::shared_ptr<platform::coreml::MLModel> model, std::int64_t samplesPerCall,
                   Predict predict = {});
    ~HushlineStream();
    HushlineStream(const HushlineStream&) = delete;
    HushlineStream& operator=(const HushlineStream&) = delete;

    std::int64_t samplesPerCall() const;
    // The number of recurrent state tensors.
    std::int64_t stateCount() const;

    // Queues the samples and returns the enhanced samples that became available (possibly none).
    // Unequal counts throw HushlineError::lengthMismatch before anything changes. A model failure
    // throws HushlineError::modelProcessingFailed and discards the clip; a stop throws
    // platform::dispatch::CancellationError.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference,
                               std::stop_token stop = {});
    // The same against a silent reference.
    std::vector<float> enhance(std::span<const float> mic, std::stop_token stop = {});
    // Ends the clip: runs what is still queued (padded with silence) and returns the rest of its
    // enhanced samples.
    std::vector<float> flush(std::stop_token stop = {});
    // Ends the clip without output.
    void reset(std::stop_token stop = {});

    // Operations waiting for their turn right now.
    std::size_t waitingOperations() const;
    // Samples queued and not yet run, and the room the queues keep for them.
    std::size_t pendingSamples() const;
    std::size_t pendingCapacity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
