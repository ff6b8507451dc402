/*
 * Simulates a microphone without any audio device. Buffers passed to deliver() go to the pre-roll
 * while idle and to the recording between beginRecording() and endRecording(), and the same call
 * updates level, peak and the time of the last loud sound. The getters report that state, with
 * times taken from the injected clock. A mutex guards the buffers and meters, and it is not
 * recursive, so a method holding it must not call another that locks it.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "voxtil/dictation/AudioCapture.h"

namespace testing::app {

// A microphone fed by the test: deliver() hands over one converted buffer (16 kHz mono) at the
// clock's now, metered the way the capture meters (20-ms frames, loudness relative to the recording's
// peak with a floor of 0.005, a pre-roll of the last 8,000 samples).
class FakeAudioCapture final : public voxtil::AudioCapture {
public:
    ~FakeAudioCapture() override;

    explicit FakeAudioCapture(platform::dispatch::Clock& clock) : clock_(clock) {}

    // Makes the next start() throw this error.
    std::exception_ptr startError;
    int startCount = 0;
    int stopCount = 0;

    void start() override {
        if (running_) return;
        // Thrown before the count and the state change, so a failed start leaves startCount and
        // isRunning() as they were. The error stays set until the test clears it.
        if (startError) std::rethrow_exception(startError);
        ++startCount;
        std::lock_guard lock(mutex_);
        startRequestedAt_ = now();
        firstBufferDelay_.reset();
        preRoll_.clear();
        running_ = true;
    }

    // Leaves recorded samples and the recording flag alone, so endRecording() still returns what
    // arrived before the stop.
    void stop() override {
        if (!running_) return;
        ++stopCount;
        running_ = false;
    }

    bool isRunning() const override { return running_; }

    // Returns whether the engine was already running, which also decides if the recording can open
    // with sound from before the call.
    bool beginRecording() override {
        const bool wasRunning = running_;
        // Must come before the lock below, because start() takes the same mutex. If it throws, the
        // previous recording is untouched.
        start();
        std::lock_guard lock(mutex_);
        recorded_.clear();
        if (wasRunning) {
            // Keeps at most the newest 4,000 samples, 250 ms at 16 kHz. With 8,000 held the older
            // half is dropped; with 1,000 held all of them are used. They do not count towards
            // peak_, which restarts at zero.
            const std::size_t keep = std::min<std::size_t>(preRoll_.size(), 4'000);
            recorded_.assign(preRoll_.end() - static_cast<std::ptrdiff_t>(keep), preRoll_.end());
        }
        preRoll_.clear();
        peak_ = 0;
        lastLoudAt_ = now();
        recording_ = true;
        return wasRunning;
    }

    Recording endRecording() override {
        std::lock_guard lock(mutex_);
        recording_ = false;
        Recording recording{std::move(recorded_), peak_};
        // A moved-from vector has an unspecified value, so clearing it makes sampleCount() zero
        // again.
        recorded_.clear();
        return recording;
    }

    float peak(long index) const override {
        std::lock_guard lock(mutex_);
        const std::size_t start = index < 0 ? 0 : static_cast<std::size_t>(index);
        if (start >= recorded_.size()) return 0;
        // Loudest frame from the index to the end of the recording. Frames are counted from that
        // index, and the infinite threshold is harmless because only the peak is used.
        return framePeak(recorded_.data() + start, recorded_.size() - start,
                         std::numeric_limits<float>::infinity())
            .peak;
    }

    std::size_t sampleCount() const override {
        std::lock_guard lock(mutex_);
        return recorded_.size();
    }
    std::vector<float> recordedSamples() const override {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    float currentLevel() const override {
        std::lock_guard lock(mutex_);
        return level_;
    }
    float currentPeak() const override {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    double quietMilliseconds() const override {
        std::lock_guard lock(mutex_);
        return now() - lastLoudAt_;
    }
    double lastBufferTime() const override {
        std::lock_guard lock(mutex_);
        return lastBufferAt_;
    }
    std::optional<double> micStartDelay() const override {
        std::lock_guard lock(mutex_);
        return firstBufferDelay_;
    }

    bool isRecording() const {
        std::lock_guard lock(mutex_);
        return recording_;
    }

    // One converted buffer arriving now; ignored while the engine is stopped.
    void deliver(const std::vector<float>& samples) {
        if (!running_ || samples.empty()) return;
        const double t = now();
        std::lock_guard lock(mutex_);
        if (!firstBufferDelay_) firstBufferDelay_ = t - startRequestedAt_;
        lastBufferAt_ = t;
        // Uses the peak from before this buffer: with peak_ at 0.1 a frame must exceed 0.01 to be
        // loud, and with peak_ at 0.02 the floor of 0.005 applies.
        const float threshold = std::max(0.1f * peak_, 0.005f);
        const auto analysis = framePeak(samples.data(), samples.size(), threshold);
        // Rises at once but falls by at most 40 percent per buffer: after 0.1, near-silent buffers
        // give 0.06, then 0.036.
        level_ = std::max(0.6f * level_, analysis.peak);
        if (recording_) {
            recorded_.insert(recorded_.end(), samples.begin(), samples.end());
            peak_ = std::max(peak_, analysis.peak);
            // Equality means no frame was loud, so the earlier time stands. Otherwise the quiet
            // tail is subtracted: 320 quiet samples put the last loud moment 20 ms before t.
            if (analysis.trailingQuiet < samples.size()) {
                lastLoudAt_ = t - static_cast<double>(analysis.trailingQuiet) / 16'000.0 * 1'000.0;
            }
        } else {
            preRoll_.insert(preRoll_.end(), samples.begin(), samples.end());
            if (preRoll_.size() > 8'000) {
                preRoll_.erase(preRoll_.begin(), preRoll_.end() - 8'000);
            }
        }
    }

    struct FrameAnalysis {
        float peak = 0;
        std::size_t trailingQuiet = 0;
    };

    // The peak is the highest RMS of a 320-sample frame, not the highest single sample. For three
    // full frames at 0.001, 0.1 and 0.001 with threshold 0.005, the peak is 0.1 and trailingQuiet
    // is 960 - 640 = 320.
    static FrameAnalysis framePeak(const float* samples, std::size_t count, float threshold) {
        FrameAnalysis result;
        result.trailingQuiet = count;
        for (std::size_t start = 0; start < count; start += 320) {
            const std::size_t length = std::min<std::size_t>(320, count - start);
            double sum = 0;
            for (std::size_t i = 0; i < length; ++i) sum += double(samples[start + i]) * samples[start + i];
            // Divides by the real length, so a short last frame is not made to look quieter.
            const float value = static_cast<float>(std::sqrt(sum / double(length)));
            result.peak = std::max(result.peak, value);
            if (value > threshold) result.trailingQuiet = count - (start + length);
        }
        return result;
    }

private:
    double now() const { return clock_.milliseconds(); }

    platform::dispatch::Clock& clock_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool recording_ = false;
    std::vector<float> recorded_;
    std::vector<float> preRoll_;
    float level_ = 0;
    float peak_ = 0;
    double startRequestedAt_ = 0;
    std::optional<double> firstBufferDelay_;
    double lastLoudAt_ = 0;
    double lastBufferAt_ = 0;
};

}  // namespace testing::app
