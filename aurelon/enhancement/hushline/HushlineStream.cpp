#include "aurelon/enhancement/hushline/HushlineStream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "aurelon/enhancement/hushline/HushlineManager.h"
#include "aurelon/enhancement/hushline/HushlineTypes.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::dispatch::CancellationError;

namespace {

// The product of the dimensions. A model file may declare dimensions whose product passes 64 bits;
// such a count is reported as the largest one, which no call size equals.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    std::int64_t count = 1;
    for (auto dimension : shape)
        if (__builtin_mul_overflow(count, dimension, &count)) return std::numeric_limits<std::int64_t>::max();
    return count;
}

// The declared shape of a multi-array feature, or nothing when the feature is not one.
const std::vector<std::int64_t>* arrayShape(
    const std::map<std::string, platform::coreml::MLFeatureDescription>& features, const std::string& name) {
    auto found = features.find(name);
    if (found == features.end() || found->second.type != MLFeatureType::multiArray) return nullptr;
    static const std::vector<std::int64_t> open;
    return found->second.multiArrayConstraint ? &found->second.multiArrayConstraint->shape : &open;
}

void fillFloats(MLMultiArray& array, const float* values) {
    if (array.isContiguous()) {
        std::memcpy(array.dataPointer(), values, static_cast<std::size_t>(array.count()) * sizeof(float));
        return;
    }
    float* data = array.data<float>();
    for (std::int64_t k = 0; k < array.count(); ++k) data[array.storageOffset(k)] = values[k];
}

const std::shared_ptr<MLMultiArray>* multiArrayOutput(const platform::coreml::MLFeatureProvider& outputs,
                                                      const std::string& name,
                                                      std::optional<MLFeatureValue>& holder) {
    holder = outputs.featureValue(name);
    if (!holder || !holder->multiArrayValue()) return nullptr;
    return &holder->multiArrayValue();
}

}  // namespace

struct HushlineStream::Impl {
    struct OperationWaiter {
        std::string id;
        std::function<void()> run;
        bool started = false;
        bool finished = false;
        // Handed the stream by the caller before it: runs its own operation and serves the queue.
        bool promoted = false;
        // Each waiter sleeps on its own: a finished operation wakes exactly its caller.
        std::condition_variable_any done;
    };

    std::shared_ptr<platform::coreml::MLModel> model;
    std::int64_t samplesPerCall = 0;
    Predict predict;
    std::shared_ptr<MLMultiArray> micInput;
    std::shared_ptr<MLMultiArray> refInput;
    std::vector<std::string> stateNames;
    std::map<std::string, std::vector<std::int64_t>> stateShapes;
    std::map<std::string, std::shared_ptr<MLMultiArray>> states;
    std::vector<float> pendingMic;
    std::vector<float> pendingRef;
    std::int64_t leadingSamplesToDrop = HushlineManager::outputDelaySamples;
    std::int64_t samplesIn = 0;
    std::int64_t samplesOut = 0;

    // The operation lock. Only the operation running touches the clip's fields above, so they need no
    // mutex of their own; `lockMutex` guards the lock's own bookkeeping.
    mutable std::mutex lockMutex;
    bool operationInProgress = false;
    std::deque<std::shared_ptr<OperationWaiter>> operationWaiters;

    static std::map<std::string, std::shared_ptr<MLMultiArray>> zeroStates(
        const std::vector<std::string>& names,
        const std::map<std::string, std::vector<std::int64_t>>& shapes) {
        std::map<std::string, std::shared_ptr<MLMultiArray>> zeroed;
        for (const auto& name : names) {
            auto shape = shapes.find(name);
            if (shape == shapes.end()) continue;
            auto array = MLMultiArray::create(shape->second, MLMultiArrayDataType::float32);
            std::memset(array->dataPointer(), 0, array->storageByteCount());
            zeroed.emplace(name, std::move(array));
        }
        return zeroed;
    }

    // The first `count` values of an output in element order; values it lacks stay 0.
    static void floats(const MLMultiArray& array, std::int64_t count, float* into) {
        std::fill(into, into + count, 0.0f);
        const std::int64_t available = std::min(array.count(), count);
        if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
            std::memcpy(into, array.data<float>(), static_cast<std::size_t>(available) * sizeof(float));
            return;
        }
        for (std::int64_t k = 0; k < available; ++k) into[k] = static_cast<float>(array.value(k));
    }

    void clearClip() {
        states.clear();
        pendingMic.clear();
        pendingRef.clear();
        samplesIn = 0;
        samplesOut = 0;
        leadingSamplesToDrop = HushlineManager::outputDelaySamples;
    }

    // Takes a waiter that gave up out of the queue; one already running is not there.
    void cancelOperation(const std::string& id) {
        auto found = std::find_if(operationWaiters.begin(), operationWaiters.end(),
                                  [&](const auto& waiter) { return waiter->id == id; });
        if (found != operationWaiters.end()) operationWaiters.erase(found);
    }

    // Runs `body` as one whole operation, after every operation that reached the stream before it.
    // The caller that finds the stream free runs its own operation and then, in arrival order, the
    // operations that were queued when its own ended, so the model runs back to back instead of
    // waiting for each waiting thread to wake up; then it hands the stream to the next caller still
    // waiting, which does the same. A caller therefore never serves more than the queue it found, and
    // its own return stays bounded however busy the stream is. A waiting caller sleeps until its
    // operation has run (on whichever thread) and gets its result or error. A waiter whose stop token
    // fires before its operation started leaves the queue with CancellationError. Any failure of a
    // body discards the clip.
    template <class Body>
    auto exclusive(const std::stop_token& stop, Body body) {
        std::optional<decltype(body())> result;
        std::exception_ptr error;
        auto operation = [&] {
            try {
                if (stop.stop_requested()) throw CancellationError();  // stopped before it began
                try {
                    result.emplace(body());
                } catch (...) {
                    clearClip();
                    throw;
                }
            } catch (...) {
                error = std::current_exception();
            }
        };

        std::unique_lock lock(lockMutex);
        if (stop.stop_requested()) throw CancellationError();
        bool holding = !operationInProgress;
        if (holding) {
            operationInProgress = true;
        } else {
            auto waiter = std::make_shared<OperationWaiter>();
            waiter->id = platform::foundation::makeUuidString();
            waiter->run = operation;
            operationWaiters.push_back(waiter);
            waiter->done.wait(lock, stop, [&] { return waiter->finished || waiter->promoted; });
            if (!waiter->finished && !waiter->promoted) {
                if (!waiter->started) {
                    cancelOperation(waiter->id);
                    throw CancellationError();
                }
                // Already running elsewhere with references to this frame: wait for it to end.
                waiter->done.wait(lock, [&] { return waiter->finished; });
            }
            holding = waiter->promoted;
        }
        if (holding) {
            lock.unlock();
            operation();
            lock.lock();
            // Waiters that give up meanwhile leave the queue, so it may shrink below the batch.
            for (std::size_t batch = operationWaiters.size(); batch > 0 && !operationWaiters.empty();
                 --batch) {
                auto next = operationWaiters.front();
                operationWaiters.pop_front();
                next->started = true;
                lock.unlock();
                next->run();
                lock.lock();
                next->finished = true;
                // Woken without the lock held, so the caller does not wake only to wait for it.
                lock.unlock();
                next->done.notify_one();
                lock.lock();
            }
            if (operationWaiters.empty()) {
                operationInProgress = false;
            } else {
                auto next = operationWaiters.front();
                operationWaiters.pop_front();
                next->promoted = true;
                lock.unlock();
                next->done.notify_one();
                lock.lock();
            }
        }
        lock.unlock();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }

    // One model call on a window of `samplesPerCall` samples of each queue; writes as many samples.
    void runCall(const float* mic, const float* reference, float* into, const std::stop_token& stop) {
        if (stop.stop_requested()) throw CancellationError();
        if (states.empty()) states = zeroStates(stateNames, stateShapes);
        fillFloats(*micInput, mic);
        if (reference)
            fillFloats(*refInput, reference);
        else
            std::memset(refInput->dataPointer(), 0, refInput->storageByteCount());

        std::map<std::string, MLFeatureValue> features;
        features.emplace("mic", MLFeatureValue(micInput));
        features.emplace("ref", MLFeatureValue(refInput));
        for (const auto& name : stateNames) features.emplace("in_" + name, MLFeatureValue(states.at(name)));

        std::shared_ptr<platform::coreml::MLFeatureProvider> outputs;
        try {
            const platform::coreml::MLDictionaryFeatureProvider provider(std::move(features));
            outputs = predict ? predict(*model, provider) : model->prediction(provider);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            if (stop.stop_requested()) throw CancellationError();
            throw HushlineError::modelProcessingFailed(error.what());
        }
        if (stop.stop_requested()) throw CancellationError();
        if (!outputs) throw HushlineError::modelProcessingFailed("missing 'enhanced' output");

        std::optional<MLFeatureValue> holder;
        for (const auto& name : stateNames) {
            const auto* state = multiArrayOutput(*outputs, "out_" + name, holder);
            if (!state) throw HushlineError::modelProcessingFailed("missing state output '" + name + "'");
            // The returned array is the next call's input as it is, without a copy.
            states[name] = *state;
        }
        const auto* enhanced = multiArrayOutput(*outputs, "enhanced", holder);
        if (!enhanced) throw HushlineError::modelProcessingFailed("missing 'enhanced' output");
        floats(**enhanced, samplesPerCall, into);
    }

    // Runs every whole window of the queues and drops the consumed front once.
    std::vector<float> runWindows(const std::stop_token& stop) {
        const auto n = static_cast<std::size_t>(samplesPerCall);
        const std::size_t windows = pendingMic.size() / n;
        std::vector<float> output(windows * n);
        for (std::size_t w = 0; w < windows; ++w)
            runCall(pendingMic.data() + w * n, pendingRef.data() + w * n, output.data() + w * n, stop);
        const auto consumed = static_cast<std::ptrdiff_t>(windows * n);
        pendingMic.erase(pendingMic.begin(), pendingMic.begin() + consumed);
        pendingRef.erase(pendingRef.begin(), pendingRef.begin() + consumed);
        return output;
    }

    // Removes the lag at the start of the clip and counts what is returned.
    std::vector<float> emit(std::vector<float> output) {
        if (leadingSamplesToDrop > 0) {
            const auto dropped =
                std::min<std::int64_t>(static_cast<std::int64_t>(output.size()), leadingSamplesToDrop);
            output.erase(output.begin(), output.begin() + dropped);
            leadingSamplesToDrop -= dropped;
        }
        samplesOut += static_cast<std::int64_t>(output.size());
        return output;
    }

    // Windows run straight from the caller's samples; only a window's worth that straddles two calls
    // passes through the queues, so they never hold more than one window. An empty `reference` with
    // samples in `mic` stands for silence.
    std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                        const std::stop_token& stop) {
        const bool silent = reference.size() != mic.size();
        samplesIn += static_cast<std::int64_t>(mic.size());
        const auto n = static_cast<std::size_t>(samplesPerCall);
        const std::size_t windows = (pendingMic.size() + mic.size()) / n;
        // Room for a flush's samples too, so a caller appending them copies nothing.
        std::vector<float> output;
        output.reserve(windows * n + 2 * n);
        output.resize(windows * n);
        const auto appendReference = [&](std::size_t from, std::size_t to) {
            if (silent)
                pendingRef.resize(pendingRef.size() + (to - from), 0.0f);
            else
                pendingRef.insert(pendingRef.end(), reference.begin() + static_cast<std::ptrdiff_t>(from),
                                  reference.begin() + static_cast<std::ptrdiff_t>(to));
        };
        std::size_t used = 0;
        std::size_t window = 0;
        if (windows > 0 && !pendingMic.empty()) {
            used = n - pendingMic.size();
            pendingMic.insert(pendingMic.end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(used));
            appendReference(0, used);
            runCall(pendingMic.data(), pendingRef.data(), output.data(), stop);
            pendingMic.clear();
            pendingRef.clear();
            window = 1;
        }
        for (; window < windows; ++window, used += n)
            runCall(mic.data() + used, silent ? nullptr : reference.data() + used, output.data() + window * n,
                    stop);
        pendingMic.insert(pendingMic.end(), mic.begin() + static_cast<std::ptrdiff_t>(used), mic.end());
        appendReference(used, mic.size());
        return emit(std::move(output));
    }

    std::vector<float> flushExclusive(const std::stop_token& stop) {
        const std::int64_t remaining = samplesIn - samplesOut;
        if (remaining < 1) {
            clearClip();
            return {};
        }
        // The extra hop pushes the lagging end of the signal out of the model.
        const auto length = static_cast<std::int64_t>(pendingMic.size());
        const std::int64_t padded = (length + HushlineManager::outputDelaySamples + samplesPerCall - 1) /
                                    samplesPerCall * samplesPerCall;
        pendingMic.resize(static_cast<std::size_t>(padded), 0.0f);
        pendingRef.resize(static_cast<std::size_t>(padded), 0.0f);
        auto output = emit(runWindows(stop));
        if (static_cast<std::int64_t>(output.size()) > remaining)
            output.resize(static_cast<std::size_t>(remaining));
        clearClip();
        return output;
    }
};

HushlineStream::HushlineStream(std::shared_ptr<platform::coreml::MLModel> model, std::int64_t samplesPerCall,
                               Predict predict)
    : impl_(std::make_unique<Impl>()) {
    const auto& description = model->modelDescription();
    const auto* micShape = arrayShape(description.inputDescriptionsByName, "mic");
    const auto* refShape = arrayShape(description.inputDescriptionsByName, "ref");
    if (!micShape || !refShape) throw HushlineError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    const std::int64_t consumed = elementCount(*micShape);
    if (consumed != samplesPerCall || *refShape != *micShape)
        throw HushlineError::modelLoadingFailed("model consumes " + std::to_string(consumed) +
                                                " samples per call, expected " +
                                                std::to_string(samplesPerCall));

    impl_->micInput = MLMultiArray::create(*micShape, MLMultiArrayDataType::float32);
    impl_->refInput = MLMultiArray::create(*refShape, MLMultiArrayDataType::float32);

    // The input map is ordered by name, so the names come out sorted.
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        if (name.rfind("in_", 0) != 0 || feature.type != MLFeatureType::multiArray) continue;
        const std::string state = name.substr(3);
        if (!description.outputDescriptionsByName.count("out_" + state))
            throw HushlineError::modelLoadingFailed("state '" + state + "' has no matching output");
        impl_->stateNames.push_back(state);
        impl_->stateShapes[state] =
            feature.multiArrayConstraint ? feature.multiArrayConstraint->shape : std::vector<std::int64_t>{};
    }
    if (impl_->stateNames.empty())
        throw HushlineError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    std::sort(impl_->stateNames.begin(), impl_->stateNames.end());
    impl_->states = Impl::zeroStates(impl_->stateNames, impl_->stateShapes);

    impl_->model = std::move(model);
    impl_->samplesPerCall = samplesPerCall;
    impl_->predict = std::move(predict);
    // Room for a window and whatever arrives beside it, so steady use never grows the queues.
    impl_->pendingMic.reserve(static_cast<std::size_t>(2 * samplesPerCall));
    impl_->pendingRef.reserve(static_cast<std::size_t>(2 * samplesPerCall));
}

HushlineStream::~HushlineStream() = default;

std::int64_t HushlineStream::samplesPerCall() const {
    return impl_->samplesPerCall;
}

std::int64_t HushlineStream::stateCount() const {
    return static_cast<std::int64_t>(impl_->stateNames.size());
}

std::vector<float> HushlineStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           std::stop_token stop) {
    if (mic.size() != reference.size())
        throw HushlineError::lengthMismatch(static_cast<std::int64_t>(mic.size()),
                                            static_cast<std::int64_t>(reference.size()));
    return impl_->exclusive(stop, [&] { return impl_->enhanceExclusive(mic, reference, stop); });
}

std::vector<float> HushlineStream::enhance(std::span<const float> mic, std::stop_token stop) {
    return impl_->exclusive(stop, [&] { return impl_->enhanceExclusive(mic, {}, stop); });
}

std::vector<float> HushlineStream::flush(std::stop_token stop) {
    return impl_->exclusive(stop, [&] { return impl_->flushExclusive(stop); });
}

void HushlineStream::reset(std::stop_token stop) {
    impl_->exclusive(stop, [&] {
        impl_->clearClip();
        return 0;
    });
}

std::size_t HushlineStream::waitingOperations() const {
    std::lock_guard lock(impl_->lockMutex);
    return impl_->operationWaiters.size();
}

std::size_t HushlineStream::pendingSamples() const {
    return impl_->exclusive({}, [&] { return impl_->pendingMic.size(); });
}

std::size_t HushlineStream::pendingCapacity() const {
    return impl_->exclusive(
        {}, [&] { return std::max(impl_->pendingMic.capacity(), impl_->pendingRef.capacity()); });
}

}  // namespace aurelon
