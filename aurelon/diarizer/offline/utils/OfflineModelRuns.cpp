/*
 * Funnels the model calls of the offline stages through one place, so a single process-wide
 * observer can see them before they run. A call first goes through notify, which hands the model
 * and its inputs to the observer if there is one, and then on to the Core ML runtime. The observer
 * sits in a lazily created slot guarded by a mutex, with an atomic flag that spares predictions
 * the lock while nothing is installed. Separate helpers read output arrays as floats and write
 * profiling lines to standard error.
 */
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

namespace {

// The mutex guards `observer`. The flag repeats whether one is set and is written under the same
// lock, so the two agree once the lock is released.
struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const OfflineModelRuns::Observer> observer;
    std::atomic<bool> installed{false};
};

ObserverSlot& slot() {
    static ObserverSlot instance;
    return instance;
}

// The observer runs on a shared copy after the lock is released. It may therefore call setObserver
// itself without deadlock, and a removal on another thread cannot destroy it in mid-call. It also
// means that a call already under way can outlast its removal.
void notify(const platform::coreml::MLModel& model, const std::vector<OfflineModelRuns::Provider>& inputs) {
    auto& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) return;
    std::shared_ptr<const OfflineModelRuns::Observer> observer;
    {
        std::lock_guard lock(s.mutex);
        observer = s.observer;
    }
    // The pointer is tested again because the observer may have been removed between the flag
    // check and the lock.
    if (observer && *observer) (*observer)(OfflineModelRuns::Prediction{model, inputs});
}

}  // namespace

void OfflineModelRuns::setObserver(Observer observer) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // Has to be taken before the move below, which leaves `observer` in an unspecified state.
    const bool installed = static_cast<bool>(observer);
    s.observer = installed ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    s.installed.store(installed, std::memory_order_release);
}

OfflineModelRuns::Provider OfflineModelRuns::prediction(const platform::coreml::MLModel& model,
                                                        const Provider& input) {
    // Wrapped in a vector so that observers see a single prediction as a batch of one.
    const std::vector<Provider> inputs{input};
    notify(model, inputs);
    return model.prediction(*input);
}

std::vector<OfflineModelRuns::Provider> OfflineModelRuns::predictions(const platform::coreml::MLModel& model,
                                                                      const std::vector<Provider>& inputs,
                                                                      std::stop_token stop) {
    notify(model, inputs);
    // The runtime runs the items side by side on its thread pool.
    return model.predictions(inputs, {}, std::move(stop));
}

std::span<const float> OfflineModelRuns::floats(const platform::coreml::MLMultiArray& array,
                                                std::vector<float>& scratch) {
    // The span points into either the array or `scratch`, so both must outlive it, and a later
    // call with the same `scratch` can invalidate it.
    if (array.dataType() == platform::coreml::MLMultiArrayDataType::float32 && array.isContiguous())
        return {array.data<float>(), static_cast<std::size_t>(array.count())};
    scratch = array.toFloatVector();
    return scratch;
}

void OfflineModelRuns::emitProfileLog(std::string_view message, const AppLogger& logger) {
    std::string line = "[Profiling] ";
    line.append(message);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    // write may accept part of the line, so the loop continues from the first unwritten byte. An
    // interrupted call is repeated.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            logger.warning(std::string("Failed to write profiling log: ") +
                           (written < 0 ? std::strerror(errno) : "nothing written"));
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace aurelon
