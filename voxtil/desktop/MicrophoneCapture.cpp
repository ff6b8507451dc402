/*
 * Converts tapped microphone buffers to the target format and stores them in a recording or a
 * rolling pre-roll, metering loudness on the way. The engine's tap feeds State::consume(), which
 * converts before taking the lock and then updates samples and meters under it; the getters take
 * the same lock. start() sets up the converter before it installs the tap and runs the engine.
 * beginRecording() starts the engine if needed and seeds the recording from the pre-roll, while
 * endRecording() moves the samples out and leaves the engine running.
 */
#include "voxtil/desktop/MicrophoneCapture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/avfoundation/AVAudioConverter.h"

namespace voxtil {

using namespace platform::avfoundation;

// What the audio thread works on. It is shared so that the tap can hold it weakly: a buffer being
// consumed keeps it alive, and one that comes after the capture is gone finds nothing.
struct MicrophoneCapture::State {
    explicit State(platform::dispatch::Clock& c)
        : clock(c), target(*AVAudioFormat::standard(targetRate, 1)) {}

    platform::dispatch::Clock& clock;
    const AVAudioFormat target;
    // Replaced only by start() while the engine is stopped, so the audio thread never sees a change.
    std::unique_ptr<AVAudioConverter> converter;

    // Guards the fields below it. The converter and the target format are used without it.
    mutable std::mutex lock;
    std::vector<float> recorded;
    std::vector<float> preRoll;
    bool recording = false;
    float level = 0;
    float peak = 0;
    double startRequestedAt = 0;
    std::optional<double> firstBufferDelay;
    double lastLoudAt = 0;
    double lastBufferAt = 0;

    double now() const { return clock.milliseconds(); }

    // One tapped buffer, on the audio thread.
    void consume(const AVAudioPCMBuffer& input) {
        if (!converter || input.frameLength() == 0) return;
        auto output =
            AVAudioPCMBuffer::make(target, outputCapacity(input.format().sampleRate(), input.frameLength()));
        if (!output) return;
        // The converter may ask for input more than once in one call. Answering noDataNow the
        // second time keeps the buffer from being converted twice, without ending the stream for
        // later buffers.
        bool handedOver = false;
        std::optional<AVError> error;
        const auto status = converter->convert(
            *output, &error, [&](std::uint32_t, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
                if (handedOver) {
                    s = AVAudioConverterInputStatus::noDataNow;
                    return nullptr;
                }
                handedOver = true;
                s = AVAudioConverterInputStatus::haveData;
                return &input;
            });
        if (status == AVAudioConverterOutputStatus::error || error || output->frameLength() == 0) return;
        const float* samples = output->floatChannelData() ? output->floatChannelData()[0] : nullptr;
        if (!samples) return;
        const std::size_t count = output->frameLength();

        const double at = now();
        std::lock_guard guard(lock);
        if (!firstBufferDelay) firstBufferDelay = at - startRequestedAt;
        lastBufferAt = at;
        // The peak is the one before this buffer. At a peak of 0.2 a frame is loud above 0.02;
        // below a peak of 0.05 the floor of 0.005 decides.
        const float threshold = std::max(0.1f * peak, 0.005f);
        const auto analysed = framePeak(samples, count, threshold);
        // The level rises at once and falls by at most 40 % a buffer: 0.5 followed by silence
        // reads 0.3, then 0.18.
        level = std::max(0.6f * level, analysed.peak);
        if (recording) {
            recorded.insert(recorded.end(), samples, samples + count);
            peak = std::max(peak, analysed.peak);
            if (analysed.trailingQuiet < count) {
                // The buffer's end is taken as now, so 320 quiet samples at its end put the last
                // loud moment 20 ms back.
                lastLoudAt = at - static_cast<double>(analysed.trailingQuiet) / targetRate * 1000.0;
            }
        } else {
            preRoll.insert(preRoll.end(), samples, samples + count);
            if (preRoll.size() > preRollLimit) {
                // The oldest samples go first: 7,900 held plus 400 new make 8,300, and the first
                // 300 are dropped.
                preRoll.erase(preRoll.begin(),
                              preRoll.begin() + static_cast<long>(preRoll.size() - preRollLimit));
            }
        }
    }
};

MicrophoneCapture::FramePeak MicrophoneCapture::framePeak(const float* samples, std::size_t count,
                                                          float threshold) {
    FramePeak result;
    std::size_t lastLoudEnd = 0;
    bool anyLoud = false;
    for (std::size_t start = 0; start < count; start += frameLength) {
        const std::size_t end = std::min(count, start + frameLength);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        // The last frame may be short and is divided by its own length, so a loud remainder is not
        // watered down.
        const auto value = static_cast<float>(std::sqrt(sum / static_cast<double>(end - start)));
        result.peak = std::max(result.peak, value);
        if (value > threshold) {
            anyLoud = true;
            lastLoudEnd = end;
        }
    }
    // With no loud frame the result equals count, which consume() reads as "leave lastLoudAt
    // alone".
    result.trailingQuiet = anyLoud ? count - lastLoudEnd : count;
    return result;
}

std::uint32_t MicrophoneCapture::outputCapacity(double inputRate, std::uint32_t frames) {
    // The fraction is cut before the margin is added: 1,024 frames at 48 kHz give 341.3, so 341 +
    // 64 = 405. The rate must be above zero, which start() checks first.
    return static_cast<std::uint32_t>(targetRate / inputRate * frames) + 64;
}

MicrophoneCapture::MicrophoneCapture(std::unique_ptr<AudioEngine> engine, platform::dispatch::MainLoop& loop,
                                     platform::dispatch::Clock& clock)
    : engine_(std::move(engine)), loop_(loop), state_(std::make_shared<State>(clock)) {}

MicrophoneCapture::~MicrophoneCapture() {
    engine_->setConfigurationChangeHandler(nullptr);
    engine_->removeTap();
    engine_->stop();
}

void MicrophoneCapture::start() {
    if (isRunning_) return;
    const auto format = engine_->inputFormat();
    // Written as a negated comparison so that a rate that is not a number is refused as well.
    if (!format || !(format->sampleRate() > 0) || format->channelCount() == 0)
        throw CaptureError::noInputDevice();
    auto converter = AVAudioConverter::make(*format, state_->target);
    if (!converter) throw CaptureError::converterUnavailable();
    state_->converter = std::move(converter);
    {
        // Only the start time, the delay and the pre-roll are reset. The recording is left alone,
        // so a restart in the middle of one continues it.
        std::lock_guard guard(state_->lock);
        state_->startRequestedAt = state_->now();
        state_->firstBufferDelay.reset();
        state_->preRoll.clear();
    }
    // If engine_->start() threw last time, its tap is still installed while isRunning_ is false;
    // it is removed before a new one goes in.
    engine_->removeTap();
    std::weak_ptr<State> weak = state_;
    engine_->installTap(tapBufferSize, *format, [weak](const AVAudioPCMBuffer& buffer) {
        if (auto state = weak.lock()) state->consume(buffer);
    });
    // The handler is set once and outlives stop(); configurationChanged() ignores changes while
    // the capture is stopped.
    if (!observing_) {
        observing_ = true;
        // The handler may run on any thread; the restart happens on the main loop, and not at all
        // once the capture is gone.
        std::weak_ptr<State> alive = state_;
        engine_->setConfigurationChangeHandler([this, alive] {
            loop_.post([this, alive] {
                if (alive.lock()) configurationChanged();
            });
        });
    }
    engine_->start();
    isRunning_ = true;
}

void MicrophoneCapture::configurationChanged() {
    // The posted call may run after stop(), and must not start the microphone again then.
    if (!isRunning_) return;
    engine_->removeTap();
    engine_->stop();
    // start() returns at once while this is true, so it has to be cleared first.
    isRunning_ = false;
    try {
        start();
    } catch (...) {
        // The capture stays stopped; the next recording tries again.
    }
}

void MicrophoneCapture::stop() {
    if (!isRunning_) return;
    engine_->removeTap();
    engine_->stop();
    isRunning_ = false;
}

bool MicrophoneCapture::beginRecording() {
    // Must be read before start() sets it. If start() throws, the earlier recording is untouched.
    const bool wasRunning = isRunning_;
    start();
    std::lock_guard guard(state_->lock);
    state_->recorded.clear();
    if (wasRunning) {
        const auto& pre = state_->preRoll;
        // The newest samples are taken: all of 1,600 held, but only the last 4,000 of 8,000.
        const std::size_t keep = std::min(pre.size(), preRollKept);
        state_->recorded.insert(state_->recorded.end(), pre.end() - static_cast<long>(keep), pre.end());
    }
    state_->preRoll.clear();
    state_->peak = 0;
    // Quiet time counts from the start of the recording until a loud frame arrives. The prepended
    // pre-roll affects neither this nor the peak.
    state_->lastLoudAt = state_->now();
    state_->recording = true;
    return wasRunning;
}

AudioCapture::Recording MicrophoneCapture::endRecording() {
    std::lock_guard guard(state_->lock);
    state_->recording = false;
    Recording result;
    result.samples = std::move(state_->recorded);
    // Reassigned because a moved-from vector's content is unspecified; a second call then returns
    // no samples. The peak stays until the next beginRecording().
    state_->recorded = {};
    result.peak = state_->peak;
    return result;
}

float MicrophoneCapture::peak(long index) const {
    std::lock_guard guard(state_->lock);
    const long start = std::max(0L, index);
    if (start >= static_cast<long>(state_->recorded.size())) return 0;
    // Frames are counted from `index`, so the result depends on where it falls. The infinite
    // threshold makes no frame loud, as only the peak is wanted.
    return framePeak(state_->recorded.data() + start,
                     state_->recorded.size() - static_cast<std::size_t>(start),
                     std::numeric_limits<float>::infinity())
        .peak;
}

std::size_t MicrophoneCapture::sampleCount() const {
    std::lock_guard guard(state_->lock);
    return state_->recorded.size();
}

std::vector<float> MicrophoneCapture::recordedSamples() const {
    std::lock_guard guard(state_->lock);
    return state_->recorded;
}

float MicrophoneCapture::currentLevel() const {
    std::lock_guard guard(state_->lock);
    return state_->level;
}

float MicrophoneCapture::currentPeak() const {
    std::lock_guard guard(state_->lock);
    return state_->peak;
}

double MicrophoneCapture::quietMilliseconds() const {
    std::lock_guard guard(state_->lock);
    // Read against the clock, so it also grows between buffers and when none arrive.
    return state_->now() - state_->lastLoudAt;
}

double MicrophoneCapture::lastBufferTime() const {
    std::lock_guard guard(state_->lock);
    return state_->lastBufferAt;
}

std::optional<double> MicrophoneCapture::micStartDelay() const {
    std::lock_guard guard(state_->lock);
    return state_->firstBufferDelay;
}

}  // namespace voxtil
