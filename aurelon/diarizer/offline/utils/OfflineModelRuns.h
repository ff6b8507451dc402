#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

class AppLogger;

// How the offline stages run their models and read what comes back.
struct OfflineModelRuns {
    OfflineModelRuns() = delete;

    using Provider = std::shared_ptr<platform::coreml::MLFeatureProvider>;

    // What a prediction was asked to do: the model and the inputs, one provider per batch item.
    struct Prediction {
        const platform::coreml::MLModel& model;
        const std::vector<Provider>& inputs;
    };
    using Observer = std::function<void(const Prediction&)>;

    // One prediction of `input` with default options.
    static Provider prediction(const platform::coreml::MLModel& model, const Provider& input);
    // One result per input, in order, with default options, run side by side by the runtime's batch
    // prediction (MLModel::predictions): a failure is its error naming the batch item, a stop request
    // dispatch::CancellationError.
    static std::vector<Provider> predictions(const platform::coreml::MLModel& model,
                                             const std::vector<Provider>& inputs, std::stop_token stop = {});

    // Sees every prediction of the offline stages before it runs (a profiler, a test); an empty
    // function removes it. Process-wide; called on the predicting thread.
    static void setObserver(Observer observer);

    // The array's elements as 32-bit floats in logical row-major order. Single-precision arrays
    // without padding are read in place; any other layout or element type is read through its strides
    // into `scratch`, so storage is never assumed dense from its start.
    static std::span<const float> floats(const platform::coreml::MLMultiArray& array,
                                         std::vector<float>& scratch);

    // Writes "[Profiling] " + message + a line break to standard error; a failed write becomes the
    // warning "Failed to write profiling log: ..." on `logger`.
    static void emitProfileLog(std::string_view message, const AppLogger& logger);
};

}  // namespace aurelon
