#pragma once

// Probes for the offline diarizer's stage tests: a sample source that records every read, and a
// recorder of the predictions the stages run (through their prediction observer). Both write into
// one ordered event list, so a test sees which reads came before which prediction. Header-only,
// because only the speech library's tests know these types.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "platform/coreml/MLModel.h"

namespace testing::diarizer {

struct StageEvent {
    enum class Kind { read, prediction };
    Kind kind = Kind::read;
    // read: the offset and count asked for.
    std::int64_t offset = 0;
    std::int64_t count = 0;
    // prediction: the bundle's name ("Segmentation.mlmodelc"), the providers in the batch and the
    // first dimension of each provider's first input array.
    std::string model;
    std::size_t items = 0;
    std::vector<std::int64_t> leadingDimensions;
    // prediction: copies of every provider's input arrays, by name (when the recorder keeps them).
    std::vector<std::vector<std::pair<std::string, std::vector<float>>>> inputs;
};

class StageEventLog {
public:
    void add(StageEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<StageEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<StageEvent> predictions(const std::string& model) const {
        std::vector<StageEvent> out;
        for (auto& e : events())
            if (e.kind == StageEvent::Kind::prediction && e.model == model) out.push_back(e);
        return out;
    }
    // The batch sizes of the model's predictions, in order.
    std::vector<std::int64_t> batchSizes(const std::string& model) const {
        std::vector<std::int64_t> out;
        for (auto& e : predictions(model))
            out.push_back(e.items > 1 ? static_cast<std::int64_t>(e.items)
                                      : (e.leadingDimensions.empty() ? 0 : e.leadingDimensions.front()));
        return out;
    }
    std::vector<StageEvent> reads() const {
        std::vector<StageEvent> out;
        for (auto& e : events())
            if (e.kind == StageEvent::Kind::read) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<StageEvent> events_;
};

// Reads through to `inner` and logs each read.
class CountingAudioSource final : public aurelon::AudioSampleSource {
public:
    CountingAudioSource(const aurelon::AudioSampleSource& inner, StageEventLog& log)
        : inner_(inner), log_(log) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    void copySamples(float* into, std::int64_t offset, std::int64_t count) const override {
        StageEvent e;
        e.kind = StageEvent::Kind::read;
        e.offset = offset;
        e.count = count;
        log_.add(std::move(e));
        inner_.copySamples(into, offset, count);
    }
    // Samples asked for in all reads.
    std::int64_t samplesRequested() const {
        std::int64_t total = 0;
        for (const auto& e : log_.reads()) total += e.count;
        return total;
    }

private:
    const aurelon::AudioSampleSource& inner_;
    StageEventLog& log_;
};

// Records every prediction of the offline stages while it lives.
class PredictionRecorder {
public:
    explicit PredictionRecorder(StageEventLog& log, bool keepInputs = false) {
        aurelon::OfflineModelRuns::setObserver(
            [&log, keepInputs](const aurelon::OfflineModelRuns::Prediction& p) {
                StageEvent e;
                e.kind = StageEvent::Kind::prediction;
                e.model = p.model.url().filename().string();
                e.items = p.inputs.size();
                for (const auto& provider : p.inputs) {
                    std::vector<std::pair<std::string, std::vector<float>>> arrays;
                    bool first = true;
                    for (const auto& name : provider->featureNames()) {
                        const auto value = provider->featureValue(name);
                        if (!value || !value->multiArrayValue()) continue;
                        if (first) e.leadingDimensions.push_back(value->multiArrayValue()->shape().front());
                        first = false;
                        if (keepInputs) arrays.emplace_back(name, value->multiArrayValue()->toFloatVector());
                    }
                    if (keepInputs) e.inputs.push_back(std::move(arrays));
                }
                log.add(std::move(e));
            });
    }
    ~PredictionRecorder() { aurelon::OfflineModelRuns::setObserver({}); }
    PredictionRecorder(const PredictionRecorder&) = delete;
    PredictionRecorder& operator=(const PredictionRecorder&) = delete;
};

// Makes the n-th prediction (from 1) of one model fail while it lives, as a model that breaks in the
// middle of a run would: the prediction throws `message` before it runs. Every prediction of the
// offline stages is counted.
class FailingPrediction {
public:
    FailingPrediction(std::string model, std::int64_t n, std::string message = "scripted model failure")
        : state_(std::make_shared<State>()) {
        auto state = state_;
        aurelon::OfflineModelRuns::setObserver(
            [state, model = std::move(model), n,
             message = std::move(message)](const aurelon::OfflineModelRuns::Prediction& p) {
                std::int64_t count;
                {
                    std::lock_guard lock(state->mutex);
                    ++state->total;
                    if (p.model.url().filename().string() != model) return;
                    count = ++state->seen;
                }
                if (count == n) throw std::runtime_error(message);
            });
    }
    ~FailingPrediction() { aurelon::OfflineModelRuns::setObserver({}); }
    FailingPrediction(const FailingPrediction&) = delete;
    FailingPrediction& operator=(const FailingPrediction&) = delete;

    std::int64_t seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    // Predictions of every model so far.
    std::int64_t total() const {
        std::lock_guard lock(state_->mutex);
        return state_->total;
    }

private:
    struct State {
        std::mutex mutex;
        std::int64_t seen = 0;
        std::int64_t total = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace testing::diarizer
