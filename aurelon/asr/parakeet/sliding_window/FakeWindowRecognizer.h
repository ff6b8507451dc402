#pragma once

// Test-only: a batch recogniser whose window decodes are scripted, for tests of the sliding window's
// logic. Its token helpers are the real recogniser's (an AsrManager without models, holding the
// fake's vocabulary); only the decode is scripted, window by window in call order. Every decode is
// recorded, and a test can hold a decode until it lets it go.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/WindowRecognizer.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace aurelon::testing_windows {

inline const std::string kMark = "\xE2\x96\x81";

class FakeWindowRecognizer final : public WindowRecognizer {
public:
    // What one decode returns, or throws.
    struct Window {
        std::vector<int> tokens;
        std::vector<int> timestamps;  // window-local frames
        std::vector<float> confidences;
        std::int64_t dropped = 0;
        std::exception_ptr error;
    };
    // What one decode was given.
    struct Call {
        std::int64_t sampleCount = 0;
        float firstSample = 0;
        float lastSample = 0;
        std::int64_t globalFrameOffset = 0;
        bool isLastChunk = false;
        std::optional<Language> language;
        std::int64_t stableTokenFloor = 0;
        std::int64_t previousWindowTokenStart = 0;
        std::vector<int> previousTokens;
        std::optional<std::vector<int>> previousTimestamps;
        bool stateWasFresh = false;  // no last token in the carried state
    };

    // Pieces by id: each id not listed is "▁w<id>".
    explicit FakeWindowRecognizer(AsrVocabulary pieces = {}) {
        for (int id = 0; id < 200; ++id)
            if (!pieces.count(id)) pieces[id] = kMark + "w" + std::to_string(id);
        helpers_.setVocabulary(std::move(pieces));
    }

    std::vector<Window> script;
    std::optional<AsrModelVersion> version = AsrModelVersion::v3;
    std::atomic<std::int64_t> layers = 2;  // a negative count cannot be allocated
    // Changes the token timings the revision is built from (to make them unsound).
    std::function<void(std::vector<TokenTiming>&)> adjustTimings;

    // Every decode from index `index` on waits until release() (or releaseAll()).
    void holdFrom(std::size_t index) {
        std::lock_guard lock(mutex_);
        holdFrom_ = index;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++released_;
        }
        changed_.notify_all();
    }
    void releaseAll() {
        {
            std::lock_guard lock(mutex_);
            holdFrom_.reset();
        }
        changed_.notify_all();
    }
    // Blocks until decode `index` has begun.
    void waitForDecode(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() > index; });
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<AsrModelVersion> modelVersion() const override { return version; }
    std::int64_t decoderLayerCount() const override { return layers; }
    std::shared_ptr<const AsrVocabulary> vocabulary() const override { return helpers_.vocabulary(); }
    std::int64_t sampleRate() const override { return 16000; }

    ChunkResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTokenTimestamps,
                                std::int64_t globalFrameOffset, bool isLastChunk,
                                std::optional<Language> language, std::int64_t stableTokenFloor,
                                std::int64_t previousWindowTokenStart) override {
        Window window;
        {
            std::unique_lock lock(mutex_);
            const std::size_t index = calls_.size();
            calls_.push_back({static_cast<std::int64_t>(samples.size()),
                              samples.empty() ? 0.0f : samples.front(),
                              samples.empty() ? 0.0f : samples.back(), globalFrameOffset, isLastChunk,
                              language, stableTokenFloor, previousWindowTokenStart, previousTokens,
                              previousTokenTimestamps, !decoderState.lastToken.has_value()});
            changed_.notify_all();
            if (holdFrom_ && index >= *holdFrom_) {
                const std::size_t ticket = index - *holdFrom_;
                changed_.wait(lock, [&] { return !holdFrom_ || released_ > ticket; });
            }
            if (index < script.size()) window = script[index];
        }
        if (window.error) std::rethrow_exception(window.error);
        if (!window.tokens.empty()) decoderState.lastToken = window.tokens.back();
        ChunkResult result;
        result.tokens = window.tokens;
        result.timestamps = window.timestamps;
        result.confidences = window.confidences;
        if (result.confidences.empty()) result.confidences.assign(window.tokens.size(), 0.95f);
        result.encoderSequenceLength = static_cast<std::int64_t>(samples.size()) / 1280;
        result.droppedPreviousTokens = window.dropped;
        return result;
    }

    std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
        return helpers_.convertTokensToText(tokenIds);
    }
    TokenArrays droppingUnknownTokens(TokenArrays arrays) const override {
        return helpers_.droppingUnknownTokens(std::move(arrays.tokenIds), std::move(arrays.timestamps),
                                              std::move(arrays.confidences),
                                              std::move(arrays.tokenDurations));
    }
    std::vector<TokenTiming> createTokenTimings(const TokenArrays& arrays) const override {
        auto timings = helpers_.createTokenTimings(arrays.tokenIds, arrays.timestamps, arrays.confidences,
                                                   arrays.tokenDurations);
        if (adjustTimings) adjustTimings(timings);
        return timings;
    }
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override {
        return helpers_.calculateConfidence(tokenCount, isEmpty, tokenConfidences);
    }
    std::int64_t stableStreamingTokenCount(const std::vector<int>& tokens,
                                           const std::vector<int>& timestamps) const override {
        const auto pieces = helpers_.vocabulary();
        std::vector<std::string> list;
        for (int id : tokens) {
            const auto found = pieces->find(id);
            list.push_back(found == pieces->end() ? std::string() : found->second);
        }
        return AsrManager::stableTokenCount(list, timestamps, version);
    }
    void cleanup() override {
        std::lock_guard lock(mutex_);
        ++cleanups;
    }
    int cleanups = 0;

private:
    AsrManager helpers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::optional<std::size_t> holdFrom_;
    std::size_t released_ = 0;
};

// A buffer of 16 kHz mono float samples (the recogniser's own format).
inline std::shared_ptr<const platform::avfoundation::AVAudioPCMBuffer> monoBuffer(
    std::span<const float> samples) {
    auto format = platform::avfoundation::AVAudioFormat::standard(16000, 1);
    std::shared_ptr<platform::avfoundation::AVAudioPCMBuffer> buffer =
        platform::avfoundation::AVAudioPCMBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return buffer;
}

// Samples whose values count their own index from `from` (exact in single precision below 2^24), so a
// window's first and last sample name its range.
inline std::vector<float> countingSamples(std::int64_t from, std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k)
        samples[static_cast<std::size_t>(k)] = static_cast<float>(from + k);
    return samples;
}

}  // namespace aurelon::testing_windows
