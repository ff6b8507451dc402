// Live transcription through the sliding-window recogniser over the batch recogniser.
//
// BM_TenMinutesLive queues 10 minutes of audio in 100 ms buffers for the scripted Parakeet v3 test set
// with encoder work (feed-forward layers over every frame, so a window costs what a real encoder's
// does) and finishes. Counters: realTimeFactor (audio seconds per second of processing) and
// outsideShare, the part of the time spent outside the batch recogniser's window decodes (copying,
// cutting, merging, text and publishing; the target is under 0.03).
//
// BM_WindowLatency feeds the same audio, but whenever a buffer completes a window it waits for that
// window's update before sending more, so latency_ms and maxLatency_ms measure a window's own road
// from its last sample to its update (taking the buffer, cutting, decoding, merging, publishing),
// without queueing behind earlier windows; decodePerWindow_ms is the decode's part of it.
//
// BM_OneHourMemory streams an hour through the set without encoder work and reports the largest
// sample buffer the recogniser held against its bound (two chunks, both contexts and one input
// buffer), and how resident memory grew per hour while the token lists grew.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/sliding_window/WindowRecognizer.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/ParakeetBenchSet.h"
#include "platform/accelerate/Blas.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/foundation/ProcessInfo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kBufferSamples = 1600;  // 100 ms

// The v3 test set, with `workLayers` layers of encoder work: a word every four frames.
std::shared_ptr<const aurelon::AsrModels> models(std::int64_t workLayers) {
    return parakeetbench::scriptedV3Models(workLayers);
}

// The batch recogniser, with the time spent in its window decodes added up.
class TimedRecognizer final : public aurelon::WindowRecognizer {
public:
    explicit TimedRecognizer(std::shared_ptr<aurelon::AsrManager> manager) : inner_(std::move(manager)) {}
    double decodeSeconds() const { return static_cast<double>(decodeNanoseconds_.load()) / 1e9; }

    std::optional<aurelon::AsrModelVersion> modelVersion() const override { return inner_.modelVersion(); }
    std::int64_t decoderLayerCount() const override { return inner_.decoderLayerCount(); }
    std::shared_ptr<const aurelon::AsrVocabulary> vocabulary() const override { return inner_.vocabulary(); }
    std::int64_t sampleRate() const override { return inner_.sampleRate(); }
    ChunkResult transcribeChunk(std::span<const float> samples, aurelon::TdtDecoderState& state,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTimestamps,
                                std::int64_t offset, bool isLastChunk,
                                std::optional<aurelon::Language> language, std::int64_t stableTokenFloor,
                                std::int64_t previousWindowTokenStart) override {
        const auto start = Clock::now();
        auto result =
            inner_.transcribeChunk(samples, state, previousTokens, previousTimestamps, offset, isLastChunk,
                                   language, stableTokenFloor, previousWindowTokenStart);
        decodeNanoseconds_ +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return result;
    }
    std::string convertTokensToText(const std::vector<int>& ids) const override {
        return inner_.convertTokensToText(ids);
    }
    TokenArrays droppingUnknownTokens(TokenArrays arrays) const override {
        return inner_.droppingUnknownTokens(std::move(arrays));
    }
    std::vector<aurelon::TokenTiming> createTokenTimings(const TokenArrays& arrays) const override {
        return inner_.createTokenTimings(arrays);
    }
    float calculateConfidence(std::int64_t count, bool isEmpty,
                              const std::vector<float>& confidences) const override {
        return inner_.calculateConfidence(count, isEmpty, confidences);
    }
    std::int64_t stableStreamingTokenCount(const std::vector<int>& tokens,
                                           const std::vector<int>& timestamps) const override {
        return inner_.stableStreamingTokenCount(tokens, timestamps);
    }
    void cleanup() override { inner_.cleanup(); }

private:
    aurelon::AsrManagerWindowRecognizer inner_;
    std::atomic<std::int64_t> decodeNanoseconds_{0};
};

// Speech-like audio: a tone whose loudness rises and falls, with short pauses.
std::shared_ptr<const platform::avfoundation::AVAudioPCMBuffer> buffer(std::int64_t from) {
    static const auto format = *platform::avfoundation::AVAudioFormat::standard(16000, 1);
    std::shared_ptr<platform::avfoundation::AVAudioPCMBuffer> out =
        platform::avfoundation::AVAudioPCMBuffer::make(format, kBufferSamples);
    out->setFrameLength(kBufferSamples);
    float* data = out->floatChannelData()[0];
    for (std::int64_t i = 0; i < kBufferSamples; ++i) {
        data[i] = parakeetbench::speechLikeSample(static_cast<double>(from + i) / kRate);
    }
    return out;
}

// Ten minutes of 100 ms buffers of the recogniser's own format.
const std::vector<aurelon::SlidingWindowAsrManager::AudioBuffer>& tenMinutes() {
    static const auto audio = [] {
        std::vector<aurelon::SlidingWindowAsrManager::AudioBuffer> list;
        for (std::int64_t at = 0; at < 600 * kRate; at += kBufferSamples) list.push_back(buffer(at));
        return list;
    }();
    return audio;
}

// A recogniser over the v3 set with encoder work, its window decodes timed.
struct Timed {
    std::shared_ptr<TimedRecognizer> recognizer = std::make_shared<TimedRecognizer>(
        std::make_shared<aurelon::AsrManager>(aurelon::ASRConfig::defaultConfig(), models(2)));
    aurelon::SlidingWindowAsrManager sliding;
    Timed() { sliding.installRecognizer(recognizer); }
};

void BM_TenMinutesLive(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    platform::accelerate::setBlasThreadCount(1);
    const auto& audio = tenMinutes();
    double seconds = 0, outside = 0;
    for (auto _ : state) {
        Timed timed;
        timed.sliding.startStreaming();
        // Every buffer is queued at once: the recognition task works through them without pause.
        const auto start = Clock::now();
        for (const auto& buffer : audio) timed.sliding.streamAudio(buffer);
        benchmark::DoNotOptimize(timed.sliding.finish());
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outside = (seconds - timed.recognizer->decodeSeconds()) / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["realTimeFactor"] = 600.0 / seconds;
    state.counters["outsideShare"] = outside;
    if (outside >= 0.03) state.SkipWithError("more than 3% of the time outside the window decodes");
}
BENCHMARK(BM_TenMinutesLive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_WindowLatency(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    platform::accelerate::setBlasThreadCount(1);
    const auto& audio = tenMinutes();
    double meanLatency = 0, maxLatency = 0, decode = 0;
    for (auto _ : state) {
        Timed timed;
        auto updates = timed.sliding.transcriptionUpdates();
        timed.sliding.startStreaming();
        std::vector<double> latencies;
        std::int64_t nextWindowEnd = 208000;
        for (std::size_t k = 0; k < audio.size(); ++k) {
            timed.sliding.streamAudio(audio[k]);
            if (static_cast<std::int64_t>(k + 1) * kBufferSamples < nextWindowEnd) continue;
            // This buffer completes a window: wait for its update before sending more.
            const auto sent = Clock::now();
            if (!updates.next()) state.SkipWithError("the update stream ended");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            nextWindowEnd += 176000;
        }
        benchmark::DoNotOptimize(timed.sliding.finish());
        double total = 0;
        for (double l : latencies) total += l;
        meanLatency = total / static_cast<double>(std::max<std::size_t>(latencies.size(), 1));
        maxLatency = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        decode = timed.recognizer->decodeSeconds() * 1000 / static_cast<double>(latencies.size() + 1);
        state.SetIterationTime(total / 1000);
    }
    state.counters["latency_ms"] = meanLatency;
    state.counters["maxLatency_ms"] = maxLatency;
    state.counters["decodePerWindow_ms"] = decode;
}
BENCHMARK(BM_WindowLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_OneHourMemory(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    platform::accelerate::setBlasThreadCount(1);
    const std::int64_t total = 3600 * kRate;
    const std::int64_t bound = 2 * 176000 + 32000 + 32000 + kBufferSamples;
    std::int64_t largest = 0, windows = 0;
    double growth = 0;
    for (auto _ : state) {
        aurelon::SlidingWindowAsrManager sliding;
        sliding.loadModels(models(0));
        auto updates = sliding.transcriptionUpdates();
        sliding.startStreaming();
        std::int64_t nextWindowEnd = 208000;
        double startResident = 0;
        for (std::int64_t at = 0; at < total; at += kBufferSamples) {
            sliding.streamAudio(buffer(at));
            if (at + kBufferSamples >= nextWindowEnd) {
                if (!updates.next()) state.SkipWithError("the update stream ended");
                largest = std::max(largest, sliding.bufferedSampleCount());
                if (++windows == 5)
                    startResident = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
                nextWindowEnd += 176000;
            }
        }
        const double endResident = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        benchmark::DoNotOptimize(sliding.finish());
        growth = (endResident - startResident) / 1e6;
    }
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["largestBufferedSamples"] = static_cast<double>(largest);
    state.counters["bufferBound"] = static_cast<double>(bound);
    state.counters["residentGrowth_mb"] = growth;
    if (largest >= bound) state.SkipWithError("the sample buffer outgrew its bound");
}
BENCHMARK(BM_OneHourMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
