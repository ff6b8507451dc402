/*
 * Decodes audio by reading one sample per encoder frame, and records each decode in a log that the
 * recogniser shares with its clones. A decode first enters itself in the log, then waits if the
 * gate is on, then builds its hypothesis, lets the hook change it and reports itself finished.
 * Tests use the log to wait for decodes to start or finish and to choose the order in which they
 * end. One mutex guards the log, and one condition variable announces its changes.
 */
#pragma once

// A recogniser for unit tests of the chunker's logic. It "hears" tokens written into the audio: the
// middle sample of an encoder frame holding a value v >= 0.0005 is the token round(v * 1000) at that
// frame, so every window decodes exactly the tokens its samples hold, at their global frames.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkRecognizer.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon::testing_chunks {

// Shared by a recogniser and its clones: what was decoded where, and an optional gate that holds
// decodes until the test lets them finish.
struct FakeDecodeLog {
    // Recorded when a decode starts, before any waiting at the gate, so the order of calls is the
    // order of arrival and not of completion.
    struct Call {
        std::int64_t globalFrameOffset = 0;
        int worker = 0;
        std::int64_t policy = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::vector<std::int64_t> finished;  // globalFrameOffsets of finished decodes
    int active = 0;
    int nextWorker = 1;
    // No method here turns the gate on; a test sets it directly, and it has to be set before the
    // decodes it should hold, since each decode reads it once on entry.
    bool gated = false;
    std::vector<std::int64_t> released;  // globalFrameOffsets allowed to finish
    bool releaseAll = false;

    // Counts started decodes, including those held at the gate, so a test can wait until several
    // are in flight before it releases one.
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calls.size() >= count; });
    }
    // The offset stays in the list, so a release may come before its decode arrives, and every
    // later decode at the same offset passes too.
    void release(std::int64_t offset) {
        {
            std::lock_guard lock(mutex);
            released.push_back(offset);
        }
        changed.notify_all();
    }
    // Lets through the decodes now waiting and all later ones; nothing here closes the gate again.
    void openGate() {
        {
            std::lock_guard lock(mutex);
            releaseAll = true;
        }
        changed.notify_all();
    }
    // An offset is listed as finished only after the adjust hook has run, so the result is
    // complete by the time this returns.
    void waitForFinished(std::int64_t offset) {
        std::unique_lock lock(mutex);
        changed.wait(lock,
                     [&] { return std::find(finished.begin(), finished.end(), offset) != finished.end(); });
    }
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Answers the recogniser interface from public fields that a test sets up beforehand. Clones copy
// these fields as they are at cloning time, so later changes to the original do not reach them,
// while the log stays shared through its pointer.
class FakeChunkRecognizer final : public ChunkRecognizer {
public:
    ASRConfig configValue;
    std::optional<AsrModelVersion> version = AsrModelVersion::v2;
    bool melContext = true;
    std::vector<double> ladder;
    std::shared_ptr<const AsrVocabulary> vocab;
    std::optional<std::uint64_t> identity = 42;
    std::shared_ptr<FakeDecodeLog> log = std::make_shared<FakeDecodeLog>();
    int workerId = 0;
    bool clonable = true;
    // Test hooks: change a decode's result, or throw, by the window's global frame offset.
    std::function<void(std::int64_t offset, std::int64_t policy, TdtHypothesis&)> adjust;
    // Sees the whole input of every decode, padding included.
    std::function<void(std::span<const float> samples, std::int64_t length)> onSamples;
    mutable std::vector<std::string> infoLines;
    std::function<void(std::int64_t index, std::int64_t count, std::int64_t start, std::int64_t end,
                       const std::vector<int>& ids)>
        onReport;

    FakeChunkRecognizer() {
        AsrVocabulary v;
        // Ids 1 to 999 have a piece; id 0 and ids from 1000 up are unknown to the vocabulary.
        for (int id = 1; id < 1000; ++id) v[id] = "\u2581w" + std::to_string(id);
        vocab = std::make_shared<const AsrVocabulary>(std::move(v));
    }

    ASRConfig config() const override { return configValue; }
    std::optional<AsrModelVersion> modelVersion() const override { return version; }
    bool melChunkContext() const override { return melContext; }
    std::int64_t decoderLayerCount() const override { return 2; }
    std::vector<double> encoderLadderSeconds() const override { return ladder; }
    std::shared_ptr<const AsrVocabulary> vocabulary() const override { return vocab; }
    std::optional<std::uint64_t> loadedEncoderIdentity() const override { return identity; }
    std::unique_ptr<ChunkRecognizer> makeWorkerClone() const override {
        // Stands for a recogniser that cannot be cloned, so that callers' handling of a null clone
        // can be tested.
        if (!clonable) return nullptr;
        auto clone = std::make_unique<FakeChunkRecognizer>(*this);
        // Clones may be made while others decode, so the number is taken under the log's mutex.
        // The original is worker 0 and its clones count up from 1.
        std::lock_guard lock(log->mutex);
        clone->workerId = log->nextWorker++;
        return clone;
    }
    const AppLogger& logger() const override {
        static const AppLogger logger("ASR");
        return logger;
    }
    void reportWindow(std::int64_t index, std::int64_t count, std::int64_t start, std::int64_t end,
                      const std::vector<int>& ids) const override {
        if (onReport) onReport(index, count, start, end, ids);
    }
    std::string convertTokensToText(const std::vector<int>& ids) const override {
        std::string text;
        for (int id : ids) {
            auto it = vocab->find(id);
            if (it != vocab->end()) text += it->second;
        }
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            // The word mark takes three bytes in UTF-8 and becomes one space. Ids 1 and 2 give "
            // w1 w2" at first, and the leading space is cut below.
            if (text.compare(i, 3, "\u2581") == 0) {
                out += ' ';
                i += 3;
            } else {
                out += text[i++];
            }
        }
        const auto first = out.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : out.substr(first);
    }
    TokenArrays droppingUnknownTokens(TokenArrays arrays) const override { return arrays; }
    std::vector<TokenTiming> createTokenTimings(const TokenArrays& a) const override {
        std::vector<TokenTiming> timings;
        // A frame is 0.08 s long, so a token at frame 10 runs from 0.8 s to 0.88 s. An id without
        // a piece gets empty text instead of failing.
        for (std::size_t i = 0; i < a.tokenIds.size(); ++i)
            timings.emplace_back(vocab->count(a.tokenIds[i]) ? vocab->at(a.tokenIds[i]) : std::string(),
                                 a.tokenIds[i], a.timestamps[i] * 0.08, a.timestamps[i] * 0.08 + 0.08,
                                 a.confidences[i]);
        return timings;
    }
    float calculateConfidence(std::int64_t, bool isEmpty, const std::vector<float>& c) const override {
        if (isEmpty || c.empty()) return 0.1f;
        float sum = 0;
        for (float x : c) sum += x;
        return sum / static_cast<float>(c.size());
    }

    // Only the samples, their length, the policy, the context frames, the offset and the emit
    // limit shape the result. The decoder state is left untouched, so windows do not depend on
    // each other, and the stop token is ignored, so a gated decode ends only when it is released.
    InferenceResult runInference(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                 std::optional<std::int64_t>, InferenceLengthPolicy lengthPolicy,
                                 TdtDecoderState&, std::int64_t contextFrameAdjustment, bool,
                                 std::optional<bool>, std::int64_t globalFrameOffset, std::optional<Language>,
                                 std::optional<std::int64_t> emitAfter, std::optional<std::int64_t>,
                                 std::stop_token) const override {
        {
            // The call is recorded and announced before the wait; otherwise a test waiting for
            // this call and this decode waiting for its release would block each other. The wait
            // gives up the mutex, so other workers can enter.
            std::unique_lock lock(log->mutex);
            log->calls.push_back({globalFrameOffset, workerId, lengthPolicy.rawValue});
            ++log->active;
            log->changed.notify_all();
            if (log->gated) {
                log->changed.wait(lock, [&] {
                    return log->releaseAll || std::find(log->released.begin(), log->released.end(),
                                                        globalFrameOffset) != log->released.end();
                });
            }
        }
        InferenceResult result;
        const std::int64_t length = originalLength.value_or(static_cast<std::int64_t>(samples.size()));
        // The hooks run without the log's mutex, so clones on different threads can call them at
        // the same time.
        if (onSamples) onSamples(samples, length);
        // A frame is heard only if its middle sample lies within the length: with one context
        // frame, the first sample read is 1920, so a length of 1921 hears it and 1920 does not.
        // The length must not exceed the samples given.
        for (std::int64_t f = contextFrameAdjustment; f * 1280 + 640 < length; ++f) {
            const float v = samples[static_cast<std::size_t>(f * 1280 + 640)];
            // Mel-context frames precede the window's own audio and are cut off.
            const std::int64_t global = globalFrameOffset + f - contextFrameAdjustment;
            // The emit limit is inclusive: a token exactly at that global frame is kept, earlier
            // ones are dropped.
            if (v < 0.0005f || (emitAfter && global < *emitAfter)) continue;
            // Rounding absorbs the single-precision error, so a sample of 0.037 gives id 37.
            result.hypothesis.ySequence.push_back(static_cast<int>(std::lround(v * 1000.0f)));
            result.hypothesis.timestamps.push_back(static_cast<int>(global));
            result.hypothesis.tokenConfidences.push_back(0.9f);
            result.hypothesis.tokenDurations.push_back(1);
        }
        // The same for every window, whatever its length.
        result.encoderSequenceLength = 188;
        if (adjust) adjust(globalFrameOffset, lengthPolicy.rawValue, result.hypothesis);
        {
            std::lock_guard lock(log->mutex);
            --log->active;
            log->finished.push_back(globalFrameOffset);
        }
        log->changed.notify_all();
        return result;
    }
    InferenceResult executeMLInferenceWithTimings(
        std::span<const float> samples, std::optional<std::int64_t> originalLength,
        std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& state,
        std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flush,
        std::int64_t globalFrameOffset, std::optional<Language> language,
        std::optional<std::int64_t> emitAfter, std::optional<std::int64_t> initialTimeIndex,
        std::stop_token stop) const override {
        // Uses a default length policy, so decodes through either entry point share the same log,
        // gate and hooks.
        return runInference(samples, originalLength, actualAudioFrames, InferenceLengthPolicy(), state,
                            contextFrameAdjustment, isLastChunk, flush, globalFrameOffset, language,
                            emitAfter, initialTimeIndex, stop);
    }
};

// A recording whose frame 10 k (k >= 1) holds token 1 + (k - 1) % 99, silence elsewhere.
inline std::vector<float> spokenTokens(std::int64_t samples, std::int64_t every = 10) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    // Only whole frames are written, and frame 0 stays silent. With 240000 samples and the default
    // spacing, the last token is k = 18, at frame 180.
    for (std::int64_t k = 1; k * every * 1280 + 1280 <= samples; ++k) {
        // Ids repeat after 99 tokens: k = 99 holds id 99 and k = 100 holds id 1 again.
        const float v = static_cast<float>(1 + (k - 1) % 99) / 1000.0f;
        for (std::int64_t i = 0; i < 1280; ++i) audio[static_cast<std::size_t>(k * every * 1280 + i)] = v;
    }
    return audio;
}

}  // namespace aurelon::testing_chunks
