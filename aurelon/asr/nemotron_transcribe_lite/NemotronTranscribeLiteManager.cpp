/*
 * Turns 16 kHz samples into timed words, and optionally gives each word a speaker. Audio becomes a
 * normalized mel spectrogram, which the encoder reads in overlapping windows; the core frames of
 * each window are stitched into one channel-major array of states. The CTC head reads those states
 * in windows of its own and yields two token ids per encoder frame, which greedyWords joins into
 * words. Public entry points take mutex_ and pass on to the Locked methods, which expect it held,
 * because the step timers and the mel front end are shared. Speaker attribution runs a diarizer on
 * a child task meanwhile and merges its slots at the end.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteConfig.h"
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteSpeakers.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/shared/StepTimer.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using Config = NemotronTranscribeLiteConfig;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannels = Config::encoderChannels;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wraps a length as the one-element int32 array the models take as enc_len. The range check comes
// before the cast, which would otherwise silently change the value.
std::shared_ptr<MLMultiArray> int32Array(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("a model length must fit in 32 bits");
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// The map is taken by value and its pointers are moved into the features; callers that pass a copy
// of their pointer keep their array and can refill it for the next window.
std::shared_ptr<MLDictionaryFeatureProvider> predict(
    const MLModel& model, std::map<std::string, std::shared_ptr<MLMultiArray>> inputs, double& seconds) {
    std::map<std::string, MLFeatureValue> features;
    for (auto& [name, array] : inputs) features.emplace(name, MLFeatureValue(std::move(array)));
    const MLDictionaryFeatureProvider provider(std::move(features));
    std::shared_ptr<platform::coreml::MLFeatureProvider> output;
    {
        // The timer's scope covers the prediction alone, so wrapping the inputs and copying the
        // outputs are not counted as model time.
        StepTimer timer(seconds);
        output = model.prediction(provider);
    }
    auto dictionary = std::dynamic_pointer_cast<MLDictionaryFeatureProvider>(output);
    if (dictionary) return dictionary;
    // Another kind of provider: copy what it holds.
    std::map<std::string, MLFeatureValue> copied;
    for (const auto& name : output->featureNames())
        if (auto value = output->featureValue(name)) copied.emplace(name, *value);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(copied));
}

std::string shapeText(const MLMultiArray& array) {
    std::string text = "[";
    for (std::size_t i = 0; i < array.shape().size(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape()[i]);
    return text + "]";
}

// Clears the whole storage, gaps between strided elements included, not just the elements the
// shape names.
void zeroFill(MLMultiArray& array) {
    std::memset(array.dataPointer(), 0, array.storageByteCount());
}

// One element of an output at a storage offset, whatever its element type.
double elementAt(const MLMultiArray& array, std::int64_t offset) {
    // The offset counts elements, not bytes, and the caller has already multiplied by the strides.
    // Float32 leaves the switch and is read by the last line.
    switch (array.dataType()) {
        case MLMultiArrayDataType::int32:
            return static_cast<const std::int32_t*>(array.dataPointer())[offset];
        case MLMultiArrayDataType::float16:
            return platform::accelerate::halfBitsToFloat(
                static_cast<const std::uint16_t*>(array.dataPointer())[offset]);
        case MLMultiArrayDataType::float64:
            return static_cast<const double*>(array.dataPointer())[offset];
        case MLMultiArrayDataType::float32:
            break;
    }
    return static_cast<const float*>(array.dataPointer())[offset];
}

}  // namespace

std::unique_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    platform::coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler,
    const DownloadConfig& config, std::stop_token stop,
    const NemotronTranscribeLiteModels::PlatformCheck& platformCheck) {
    return std::make_unique<NemotronTranscribeLiteManager>(NemotronTranscribeLiteModels::downloadAndLoad(
        computeUnits, progressHandler, config, std::move(stop), platformCheck));
}

NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(
    NemotronTranscribeLiteModels models, std::shared_ptr<NemotronTranscribeLiteDiarizer> diarizer)
    : models_(std::move(models)), diarizer_(std::move(diarizer)) {
    // Window and filterbank are checked before the front end is built on them: 400 window values
    // and 128 x (512 / 2 + 1) = 32896 filterbank values.
    if (models_.melWindow.size() != static_cast<std::size_t>(Config::melWindowCount) ||
        models_.melFilterbank.size() != static_cast<std::size_t>(Config::melFilterbankCount))
        throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                         std::to_string(models_.melWindow.size()) + ", filterbank " +
                                         std::to_string(models_.melFilterbank.size()));
    if (!models_.encoder || !models_.ctcHead) throw ASRError::notInitialized();
    // Creating the default diarizer loads no models; that happens inside each diarize call.
    if (!diarizer_) diarizer_ = NemotronTranscribeLiteDiarizer::nemotron3();
    // The tables come from models_, since the constructor's parameter has been moved from by now.
    // The floor of 2^-24 is passed in additive mode.
    mel_ = std::make_unique<AudioMelSpectrogram>(
        Config::sampleRate, Config::nMels, Config::nFFT, Config::hopLength, Config::winLength, 0.97f, 1,
        std::ldexp(1.0f, -24), AudioMelSpectrogram::LogFloorMode::additive, false, models_.melWindow,
        models_.melFilterbank);
}

NemotronTranscribeLiteManager::~NemotronTranscribeLiteManager() = default;

// Takes no lock, so it can be called while a transcription holds mutex_, even from the diarizer's
// thread. The two counters are loaded one after the other and need not belong to the same moment.
NemotronTranscribeLiteManager::PredictionCounts NemotronTranscribeLiteManager::predictionCounts() const {
    return {encoderPredictions_.load(), ctcHeadPredictions_.load()};
}

// Waits for a running transcription to finish. A diarizer must not call this from diarize:
// transcribeWithSpeakers holds mutex_ until the diarizer has returned.
NemotronTranscribeLiteManager::StepSeconds NemotronTranscribeLiteManager::stepSeconds() {
    std::lock_guard lock(mutex_);
    return steps_;
}

// Cuts the valid frames into cores of 4000 that meet without gap or overlap, each widened by up to
// 400 context frames per side, so at most 4800 in all. For 9000 frames the cores are 0-4000,
// 4000-8000 and 8000-9000, and the contexts 0-4400, 3600-8400 and 7600-9000. Core and context
// starts are multiples of 8, which lets encodeLocked turn them into encoder frames exactly. No
// frames give no windows.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::encoderWindows(
    int validFrames) {
    std::vector<Window> windows;
    for (int s = 0; s < validFrames; s += Config::coreMelFrames) {
        const int end = std::min(s + Config::coreMelFrames, validFrames);
        windows.push_back({s, end, std::max(0, s - Config::contextMelFrames),
                           std::min(end + Config::contextMelFrames, validFrames)});
    }
    return windows;
}

// The same scheme in encoder frames: cores of 500 and contexts of 50, at most 600 per window. For
// 1200 frames the last window has core 1000-1200 and context 950-1200.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::ctcWindows(int frames) {
    std::vector<Window> windows;
    for (int s = 0; s < frames; s += Config::coreEncoderFrames) {
        const int end = std::min(s + Config::coreEncoderFrames, frames);
        windows.push_back({s, end, std::max(0, s - Config::contextEncoderFrames),
                           std::min(end + Config::contextEncoderFrames, frames)});
    }
    return windows;
}

// Gives each mel band zero mean and unit spread over the valid frames, and turns the layout from
// frame-major to band-major on the way. Frames from valid on stay 0 in the output and do not
// affect the statistics. For a band holding 1 and 3 the mean is 2 and the spread sqrt(2 / 1) =
// 1.414, so the results are about -0.707 and 0.707.
std::vector<float> NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor,
                                                                      int frames, int valid, int nMels) {
    if (frames < 0 || nMels < 0) throw std::invalid_argument("negative frame or band count");
    const std::size_t F = static_cast<std::size_t>(frames);
    const std::size_t B = static_cast<std::size_t>(nMels);
    if (frameMajor.size() < F * B) throw std::invalid_argument("fewer values than frames x bands");
    const std::size_t V = static_cast<std::size_t>(std::clamp(valid, 0, frames));
    std::vector<float> out(B * F, 0.0f);
    if (V == 0) return out;

    // Frame by frame, so the frame-major input is read in order.
    std::vector<double> mean(B, 0.0), scale(B, 0.0);
    for (std::size_t f = 0; f < V; ++f) {
        const float* row = frameMajor.data() + f * B;
        for (std::size_t b = 0; b < B; ++b) mean[b] += row[b];
    }
    for (auto& m : mean) m /= static_cast<double>(V);
    for (std::size_t f = 0; f < V; ++f) {
        const float* row = frameMajor.data() + f * B;
        for (std::size_t b = 0; b < B; ++b) {
            const double d = row[b] - mean[b];
            scale[b] += d * d;
        }
    }
    // One valid frame has no spread: it becomes 0 instead of 0/0.
    const double divisor = V > 1 ? static_cast<double>(V - 1) : 1.0;
    // The small constant keeps the divisor above zero. A band with the same value in every frame
    // has a spread of 0 and comes out as 0 instead of NaN.
    for (auto& s : scale) s = std::sqrt(s / divisor) + 0.00001;

    // Blocks of frames turned band-major, so both sides stay in cache.
    constexpr std::size_t kBlock = 64;
    for (std::size_t f0 = 0; f0 < V; f0 += kBlock) {
        const std::size_t f1 = std::min(V, f0 + kBlock);
        for (std::size_t b = 0; b < B; ++b) {
            float* target = out.data() + b * F;
            const double m = mean[b], s = scale[b];
            for (std::size_t f = f0; f < f1; ++f)
                target[f] = static_cast<float>((frameMajor[f * B + b] - m) / s);
        }
    }
    return out;
}

// Collapses the best id of each step into words: repeats and blanks are dropped, and a piece with
// the word mark opens a new word. With the mark and "he" at step 4 and "llo" at step 6 the result
// is "hello" at 4 x 0.04 = 0.16 s; later pieces do not move the start.
std::vector<NemotronTranscribeLiteManager::TimedText> NemotronTranscribeLiteManager::greedyWords(
    std::span<const std::int32_t> tokenIds, const std::vector<std::string>& vocabulary) {
    std::vector<TimedText> words;
    std::int64_t previous = -1;
    const std::string_view mark = Config::wordStart;
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
        const std::int32_t id = tokenIds[i];
        const bool repeat = id == previous;
        // Updated before any skip, so a blank counts as the previous id. The sequence 7, 7, blank,
        // 7 therefore gives piece 7 twice, not once.
        previous = id;
        if (repeat || id == Config::blankId || id < 0 || static_cast<std::size_t>(id) >= vocabulary.size())
            continue;
        std::string_view piece = vocabulary[static_cast<std::size_t>(id)];
        // Pieces that begin with '<' add no text and leave the current word open.
        if (!piece.empty() && piece.front() == '<') continue;
        const double start = static_cast<double>(i) * Config::ctcFrameSeconds;
        if (piece.starts_with(mark)) {
            while (piece.starts_with(mark)) piece.remove_prefix(mark.size());
            // The text may be empty here, when the piece was the mark alone. The word is kept for
            // now because the next pieces may fill it.
            words.push_back({start, std::string(piece)});
        } else if (!words.empty()) {
            words.back().text += piece;
        } else {
            // The first piece of a recording may lack the mark; it opens a word too, so its text
            // is not lost.
            words.push_back({start, std::string(piece)});
        }
    }
    // Done after the loop, when no more pieces can arrive: what is still empty was a lone mark
    // with nothing behind it.
    std::erase_if(words, [](const TimedText& word) { return word.text.empty(); });
    return words;
}

// Runs each model once at its full window size, 4800 mel frames and 600 encoder frames, and
// discards the outputs. Both runs show up in predictionCounts and stepSeconds, so callers that
// compare counts must allow for them.
void NemotronTranscribeLiteManager::warmup() {
    std::lock_guard lock(mutex_);
    auto mel =
        MLMultiArray::create({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    ++encoderPredictions_;
    predict(*models_.encoder, {{"mel", mel}, {"enc_len", int32Array(Config::windowEncoderFrames)}},
            steps_.encoderPredictions);
    auto states = MLMultiArray::create({1, Config::encoderChannels, Config::windowEncoderFrames},
                                       MLMultiArrayDataType::float32);
    ++ctcHeadPredictions_;
    predict(*models_.ctcHead, {{"states", states}, {"enc_len", int32Array(Config::windowEncoderFrames)}},
            steps_.ctcHeadPredictions);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const std::filesystem::path& audioURL,
                                                                       std::stop_token stop) {
    std::vector<float> samples;
    {
        AudioConverter converter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false);
        // Reading and resampling happen before mutex_ is taken, so a long file does not hold up
        // other calls while it is decoded.
        samples = converter.resampleAudioFile(audioURL);
    }
    return transcribe(std::span<const float>(samples), std::move(stop));
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio,
                                                                       std::stop_token stop) {
    // Held for the whole transcription, so calls on one manager run one after another. Code that
    // already holds the mutex goes to transcribeLocked instead.
    std::lock_guard lock(mutex_);
    return transcribeLocked(audio, std::move(stop));
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encode(
    std::span<const float> audio, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return encodeLocked(audio, std::move(stop));
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(std::span<const float> states, int frames,
                                                                    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return runCtcHeadLocked(states, frames, std::move(stop));
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeLocked(std::span<const float> audio,
                                                                             std::stop_token stop) {
    const auto t0 = Clock::now();
    EncodedStates encoded = encodeLocked(audio, stop);
    NemotronTranscribeLiteResult result;
    result.timings.encoderSeconds = secondsSince(t0);
    const auto t1 = Clock::now();
    const auto ids = runCtcHeadLocked(encoded.states, encoded.frames, stop);
    // Frees the states before the words are built. They take 1280 x 4 = 5120 bytes per encoder
    // frame, about 230 MB for an hour of audio.
    encoded = {};
    {
        StepTimer timer(steps_.words);
        auto words = greedyWords(ids, models_.vocabulary);
        result.words.reserve(words.size());
        // Speakers stay unset here; transcribeWithSpeakers fills them in afterwards.
        for (auto& word : words) result.words.push_back({std::move(word.text), word.start, std::nullopt});
    }
    result.timings.ctcSeconds = secondsSince(t1);
    result.durationSeconds = static_cast<double>(audio.size()) / Config::sampleRate;
    result.timings.totalSeconds = secondsSince(t0);
    return result;
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encodeLocked(
    std::span<const float> audio, std::stop_token stop) {
    // At least two hops, 320 samples, are needed. The next check keeps the frame count far enough
    // below the int limit for the V + 1 and V + 7 computed further down.
    if (audio.size() < 2 * static_cast<std::size_t>(Config::hopLength)) throw ASRError::invalidAudioData();
    if (audio.size() / Config::hopLength >= static_cast<std::size_t>(std::numeric_limits<int>::max() - 8))
        throw ASRError::invalidAudioData();
    const int V = static_cast<int>(audio.size() / Config::hopLength);
    // The centred spectrogram is asked for one frame more than the V valid ones. That frame is
    // left out of the statistics and stays 0, but F is still the row length of the normalized mel.
    // For 96000 samples V is 600 and F is 601.
    const int F = V + 1;
    std::vector<float> normalized;
    {
        AudioMelSpectrogram::FlatResult frameMajor;
        {
            StepTimer timer(steps_.mel);
            frameMajor =
                mel_->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, F);
        }
        StepTimer timer(steps_.normalization);
        normalized = normalizePerFeature(frameMajor.mel, F, V, Config::nMels);
    }  // the frame-major mel goes before the states are allocated

    // Rounds up, so a last group of fewer than 8 mel frames still gets an encoder frame: 100 mel
    // frames give 13.
    const int E = (V + Config::stack - 1) / Config::stack;
    EncodedStates result;
    result.frames = E;
    {
        StepTimer timer(steps_.stateCopies);
        result.states.assign(kChannels * static_cast<std::size_t>(E), 0.0f);
    }

    // One input array serves all windows, so each fill must also clear what a longer window before
    // it left behind.
    auto melInput =
        MLMultiArray::create({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    // Rows are addressed by the array's own strides, since its storage need not be packed as
    // tightly as its shape suggests.
    const std::int64_t bandStride = melInput->strides()[1];
    const std::int64_t frameStride = melInput->strides()[2];
    std::vector<std::uint16_t> halves;
    for (const Window& window : encoderWindows(V)) {
        // A stop takes effect between windows; a prediction that has started runs to its end.
        platform::dispatch::checkCancellation(stop);
        const int L = window.contextEnd - window.contextStart;
        {
            StepTimer timer(steps_.windowFills);
            float* input = melInput->data<float>();
            if (frameStride != 1) zeroFill(*melInput);
            for (int b = 0; b < Config::nMels; ++b) {
                const float* source =
                    normalized.data() + static_cast<std::size_t>(b) * F + window.contextStart;
                float* row = input + b * bandStride;
                if (frameStride == 1) {
                    // Only the frames past the window are cleared: the rest is overwritten.
                    std::memcpy(row, source, static_cast<std::size_t>(L) * sizeof(float));
                    std::fill(row + L, row + Config::windowMelFrames, 0.0f);
                } else {
                    for (int i = 0; i < L; ++i) row[i * frameStride] = source[i];
                }
            }
        }
        // Counted before the call, so a prediction that throws is included.
        ++encoderPredictions_;
        const auto output =
            predict(*models_.encoder, {{"mel", melInput}, {"enc_len", int32Array((L + 7) / 8)}},
                    steps_.encoderPredictions);
        const auto states = output->multiArray("states");
        if (!states) throw ASRError::processingFailed("Encoder returned no states");

        // Maps the core to encoder frames and finds it inside the window's output. For the core
        // 8000-9000 with context from 7600, first is 1000, last is 1125, k is 125 and offset is
        // (8000 - 7600) / 8 = 50. Rounding both ends up makes neighbouring windows meet exactly
        // and the last one end at E.
        const int first = (window.start + 7) / 8;
        const int last = (window.end + 7) / 8;
        const int k = last - first;
        const int offset = (window.start - window.contextStart) / 8;
        // A batch of none names channels and frames it does not hold.
        if (states->rank() != 3 || states->shape()[0] < 1 ||
            states->shape()[1] < static_cast<std::int64_t>(kChannels) || states->shape()[2] < offset + k)
            throw ASRError::processingFailed("Encoder " + ModelNames::NemotronTranscribeLite::encoder +
                                             " returned states " + shapeText(*states) + ", needs " +
                                             std::to_string(kChannels) + " channels and " +
                                             std::to_string(offset + k) + " frames");
        const std::int64_t channelStride = states->strides()[1];
        const std::int64_t timeStride = states->strides()[2];
        // Skips the leading context, which the previous window's core has already supplied.
        const std::int64_t base = offset * timeStride;
        if (states->dataType() == MLMultiArrayDataType::float16) {
            StepTimer timer(steps_.fp16Widening);
            const auto* data = static_cast<const std::uint16_t*>(states->dataPointer());
            halves.resize(static_cast<std::size_t>(k));
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                const std::uint16_t* source = data + base + static_cast<std::int64_t>(ch) * channelStride;
                // The conversion reads consecutive values, so spread-out ones are gathered into
                // halves first.
                if (timeStride != 1) {
                    for (int i = 0; i < k; ++i) halves[static_cast<std::size_t>(i)] = source[i * timeStride];
                    source = halves.data();
                }
                platform::accelerate::convertHalfToFloat(
                    source, result.states.data() + ch * static_cast<std::size_t>(E) + first,
                    static_cast<std::size_t>(k));
            }
        } else if (states->dataType() == MLMultiArrayDataType::float32) {
            StepTimer timer(steps_.stateCopies);
            const auto* data = static_cast<const float*>(states->dataPointer());
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                const float* source = data + base + static_cast<std::int64_t>(ch) * channelStride;
                float* target = result.states.data() + ch * static_cast<std::size_t>(E) + first;
                if (timeStride == 1)
                    std::memcpy(target, source, static_cast<std::size_t>(k) * sizeof(float));
                else
                    for (int i = 0; i < k; ++i) target[i] = source[i * timeStride];
            }
        } else {
            // Other element types are converted one by one through elementAt.
            StepTimer timer(steps_.stateCopies);
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                float* target = result.states.data() + ch * static_cast<std::size_t>(E) + first;
                for (int i = 0; i < k; ++i)
                    target[i] = static_cast<float>(elementAt(
                        *states, base + static_cast<std::int64_t>(ch) * channelStride + i * timeStride));
            }
        }
    }
    return result;
}

// Returns two ids per encoder frame, so step q starts at q x 0.04 s. The states must be
// channel-major with exactly `frames` values per channel, as encodeLocked lays them out, because
// rows are found at ch * count.
std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHeadLocked(std::span<const float> states,
                                                                          int frames, std::stop_token stop) {
    const std::size_t count = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    if (states.size() < kChannels * count)
        throw std::invalid_argument("the states hold fewer than 1280 channels of the frames");
    // A negative frame count has become 0 by now and gives an empty list without running the
    // model.
    std::vector<std::int32_t> ids(2 * count, Config::blankId);
    if (count == 0) return ids;

    auto input = MLMultiArray::create({1, Config::encoderChannels, Config::windowEncoderFrames},
                                      MLMultiArrayDataType::float32);
    const std::int64_t channelStride = input->strides()[1];
    const std::int64_t frameStride = input->strides()[2];
    for (const Window& window : ctcWindows(frames)) {
        platform::dispatch::checkCancellation(stop);
        const int L = window.contextEnd - window.contextStart;
        {
            StepTimer timer(steps_.ctcFeeding);
            float* data = input->data<float>();
            if (frameStride != 1) zeroFill(*input);
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                const float* source =
                    states.data() + ch * count + static_cast<std::size_t>(window.contextStart);
                float* row = data + static_cast<std::int64_t>(ch) * channelStride;
                if (frameStride == 1) {
                    // Only the frames past the window are cleared: the rest is overwritten.
                    std::memcpy(row, source, static_cast<std::size_t>(L) * sizeof(float));
                    std::fill(row + L, row + Config::windowEncoderFrames, 0.0f);
                } else {
                    for (int i = 0; i < L; ++i) row[i * frameStride] = source[i];
                }
            }
        }
        ++ctcHeadPredictions_;
        const auto output = predict(*models_.ctcHead, {{"states", input}, {"enc_len", int32Array(L)}},
                                    steps_.ctcHeadPredictions);
        const auto tokens = output->multiArray("token_ids");
        if (!tokens) throw ASRError::processingFailed("CTC head returned no token_ids");

        // Steps are twice the frames. For the core 500-1000 with context from 450, the first 100
        // steps are context, the next 1000 are kept, and they go to position 1000 of the ids.
        const std::int64_t firstStep = 2 * static_cast<std::int64_t>(window.start - window.contextStart);
        const std::int64_t steps = 2 * static_cast<std::int64_t>(window.end - window.start);
        // A scalar output has no last axis; it counts as 0 available steps and is refused below.
        const std::int64_t lastStride = tokens->rank() > 0 ? tokens->strides().back() : 1;
        const std::int64_t available = tokens->rank() > 0 ? tokens->shape().back() : 0;
        // The steps are read along the last axis at index 0 of the others, which must hold one.
        if (available < firstStep + steps || tokens->count() == 0)
            throw ASRError::processingFailed("CTC head " + ModelNames::NemotronTranscribeLite::ctcHead +
                                             " returned token_ids " + shapeText(*tokens) + ", needs " +
                                             std::to_string(firstStep + steps) + " steps");
        StepTimer timer(steps_.ctcFeeding);
        std::int32_t* target = ids.data() + 2 * static_cast<std::size_t>(window.start);
        if (tokens->dataType() == MLMultiArrayDataType::int32) {
            const auto* source = static_cast<const std::int32_t*>(tokens->dataPointer());
            for (std::int64_t q = 0; q < steps; ++q) target[q] = source[(firstStep + q) * lastStride];
        } else {
            // Ids of another type are read as numbers; one no 32-bit id can be (NaN, out of
            // range) is a blank, a step without a token.
            for (std::int64_t q = 0; q < steps; ++q) {
                const auto id = ModelOutputs::wholeNumber(elementAt(*tokens, (firstStep + q) * lastStride));
                target[q] = id && *id >= std::numeric_limits<std::int32_t>::min() &&
                                    *id <= std::numeric_limits<std::int32_t>::max()
                                ? static_cast<std::int32_t>(*id)
                                : Config::blankId;
            }
        }
    }
    return ids;
}

// Transcribes on the calling thread while the diarizer works on a child task, then matches the two
// by encoder frame. An error from either side ends the call without a result. mutex_ is held until
// both are done, so the diarizer must not call back into methods that lock it.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::coreml::MLComputeUnits diarizerComputeUnits,
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const auto t0 = Clock::now();
    struct Diarized {
        NemotronTranscribeLiteDiarization diarization;
        double seconds = 0;
    };
    // The child shares only the read-only samples and is joined before the call returns, on every path.
    platform::dispatch::Task<Diarized> child(
        [diarizer = diarizer_, audio, diarizerComputeUnits](std::stop_token childStop) {
            const auto start = Clock::now();
            Diarized result;
            result.diarization = diarizer->diarize(audio, diarizerComputeUnits, childStop);
            result.seconds = secondsSince(start);
            return result;
        });
    // Passes the caller's stop on to the child; if it was requested already, the callback runs
    // right here. Declared after child, it is destroyed first, so it cannot reach a child that is
    // gone.
    std::stop_callback forwardCancel(stop, [&child] { child.cancel(); });

    NemotronTranscribeLiteResult transcription;
    try {
        transcription = transcribeLocked(audio, stop);
    } catch (...) {
        // The diarizer's result is of no use now. Waiting without asking for its value drops any
        // error of its own, and the transcription's error is the one rethrown.
        child.cancel();
        child.wait();
        throw;
    }
    // Blocks until the diarizer is done and rethrows its error, in which case the finished
    // transcription is discarded.
    const Diarized diarized = child.value();

    // The same frame counts encodeLocked derived. It has already refused lengths that would not
    // fit in an int, so the cast cannot overflow here.
    const int V = static_cast<int>(audio.size() / Config::hopLength);
    const int E = (V + Config::stack - 1) / Config::stack;
    const auto& d = diarized.diarization;
    const auto slots = NemotronTranscribeLiteSpeakers::speakers(transcription.words, d.probabilities,
                                                                d.frameCount, E, Config::speakerSlots);
    for (std::size_t i = 0; i < transcription.words.size() && i < slots.size(); ++i)
        transcription.words[i].speaker = slots[i];
    transcription.timings.diarizerSeconds = diarized.seconds;
    // Replaces the total set by transcribeLocked, which did not include waiting for the diarizer
    // or assigning the slots.
    transcription.timings.totalSeconds = secondsSince(t0);
    return transcription;
}

}  // namespace aurelon
