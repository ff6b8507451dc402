// The two entry points: one window, and long audio in windows decoded in parallel.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CohereDecoding.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "aurelon/asr/cohere/CoherePipelineLog.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sliding windows of 35 s every 30 s.
constexpr std::int64_t kSlidingHop = 480000;

}  // namespace

// Resolved once per call and then shared read-only by its windows, so each of them starts from the
// same prompt and obeys the same limits.
struct CoherePipeline::WindowSettings {
    std::vector<int> prompt;
    // The most tokens a window may generate.
    int budget = 0;
    float repetitionPenalty = 1.0f;
    // A size of 0 leaves repeats alone; 3 bars a run of three tokens that the window has already
    // produced.
    int noRepeatNgram = 0;
};

// Replaces each choice the caller left out with the model's default and throws on a bad one. Both
// entry points call it before they look at the samples, so a wrong setting is reported even for
// empty audio.
CoherePipeline::WindowSettings CoherePipeline::resolveSettings(const LoadedModels& models,
                                                               std::optional<Language> language,
                                                               TranscriptMode transcriptMode,
                                                               std::optional<int> maxNewTokens,
                                                               std::optional<float> repetitionPenalty,
                                                               std::optional<int> noRepeatNgram) {
    // The lock ends with this function and is not held while windows are decoded.
    std::lock_guard lock(mutex_);
    WindowSettings settings;
    settings.prompt = CohereAsrConfig::promptSequence(models.model, language, transcriptMode);
    // The prompt fills cache slots first, and the step for its last token already yields the first
    // new token, hence the + 1. With 108 slots and a prompt of 6 tokens the budget is 108 - 6 + 1
    // = 103. A prompt longer than the cache gives 0 rather than a negative budget.
    const int defaultBudget = std::max(models.cacheLength - static_cast<int>(settings.prompt.size()) + 1, 0);
    // A caller can lower the budget but not raise it past the cache: with a default of 103, 500
    // becomes 103, 3 stays 3 and -5 becomes 0.
    settings.budget = !maxNewTokens       ? defaultBudget
                      : *maxNewTokens < 0 ? 0
                                          : std::min(*maxNewTokens, defaultBudget);
    settings.repetitionPenalty =
        repetitionPenalty.value_or(CohereAsrConfig::defaultRepetitionPenalty(models.model));
    // The comparison is negated so that NaN, which is not greater than anything, is refused along
    // with zero and negative values.
    if (!(settings.repetitionPenalty > 0.0f))
        throw CohereAsrError::invalidInput("repetitionPenalty must be positive (1.0 disables it), got " +
                                           shortestFloatDecimal(settings.repetitionPenalty));
    settings.noRepeatNgram = noRepeatNgram.value_or(CohereAsrConfig::defaultNoRepeatNgram(models.model));
    return settings;
}

// Takes one window through mel, encoder and decoder. It uses no pipeline object, just its
// arguments, so several tasks can run it at once. A null label marks a call made outside
// decodeWindows and turns off the log prefix and the debug line.
CoherePipeline::TranscriptionResult CoherePipeline::transcribeWindow(
    std::span<const float> audio, const LoadedModels& models, const WindowSettings& settings,
    const CohereMelSpectrogram::Config& melConfig, const std::string* label, std::stop_token stop) {
    const auto start = Clock::now();
    CohereMelSpectrogram extractor(melConfig);
    auto features = extractor.compute(audio);
    // Gives the encoder its fixed number of frames. This is also where audio over 35 s is cut for
    // transcribe, which hands over all its samples.
    auto [paddedMel, featureLength] = CohereMelSpectrogram::padOrTruncate(
        std::move(features.mel), features.validFrames, CohereDecoding::melFrames);
    if (featureLength <= 0) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    const auto encoderStart = Clock::now();
    const auto encoded = CohereDecoding::runEncoder(paddedMel, featureLength, *models.encoder, models.model);
    const double encoderSeconds = secondsSince(encoderStart);
    // The mel is not needed after the encoder, so it is let go before the decoder loop starts.
    paddedMel = {};

    const auto decoderStart = Clock::now();
    // The stop token goes to the decoder alone; mel extraction and the encoder run to their end
    // once begun.
    auto decoded = CohereDecoding::decodeCacheExternal(
        encoded.hidden, encoded.encoderValidFrames, settings.prompt, settings.budget,
        settings.repetitionPenalty, settings.noRepeatNgram, *models.decoder, models.numDecoderLayers,
        models.numKVHeads, models.headDim, models.cacheLength, models.cacheDataType,
        usesStaticSelfMask(models.decoderVariant), stop);
    const double decoderSeconds = secondsSince(decoderStart);

    const std::string prefix = label ? *label + ": " : std::string();
    // The budget ran out before the end token came. A budget of 0 counts as well: the window then
    // has no tokens and is still reported as capped.
    if (decoded.hitCap)
        pipelineLogger().warning(prefix + "Window hit the " + std::to_string(settings.budget) +
                                 "-token decode cap without EOS (" + std::to_string(models.cacheLength) +
                                 "-slot cache); trailing speech in this window was dropped.");
    if (label)
        pipelineLogger().debug(prefix + std::to_string(decoded.tokens.size()) + " tokens, encoder " +
                               fixedDecimal(encoderSeconds, 3) + "s, decoder " +
                               fixedDecimal(decoderSeconds, 3) + "s" + (decoded.hitCap ? ", hit cap" : ""));

    TranscriptionResult result;
    // The text has to be made before the next line moves the tokens out of decoded.
    result.text = convertTokensToText(decoded.tokens, models.vocabulary);
    result.tokenIds = std::move(decoded.tokens);
    result.encoderSeconds = encoderSeconds;
    result.decoderSeconds = decoderSeconds;
    // Includes the mel and text steps, so it is more than the encoder and decoder times together.
    result.totalSeconds = secondsSince(start);
    result.cappedWindows = decoded.hitCap ? 1 : 0;
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(
    std::span<const float> audio, const LoadedModels& models, std::optional<Language> language,
    TranscriptMode transcriptMode, std::optional<int> maxNewTokens, std::optional<float> repetitionPenalty,
    std::optional<int> noRepeatNgram, std::stop_token stop) {
    const auto settings =
        resolveSettings(models, language, transcriptMode, maxNewTokens, repetitionPenalty, noRepeatNgram);
    const auto count = static_cast<std::int64_t>(audio.size());
    // This branch just warns; the cut itself happens in transcribeWindow. For 584000 samples it
    // reports 36.50 s and 1.50 s dropped.
    if (count > CohereAsrConfig::maxSamples) {
        const double seconds = static_cast<double>(count) / CohereAsrConfig::sampleRate;
        const double dropped =
            static_cast<double>(count - CohereAsrConfig::maxSamples) / CohereAsrConfig::sampleRate;
        pipelineLogger().warning(
            "Audio of " + fixedDecimal(seconds, 2) +
            " s is longer than one 35 s window; transcribe decodes the first 35 s and drops " +
            fixedDecimal(dropped, 2) + " s. Use transcribeLong for longer audio.");
    }
    return transcribeWindow(audio, models, settings, melConfig_, nullptr, std::move(stop));
}

// Decodes the ranges with a bounded number of tasks and returns the results in the order of the
// ranges, whatever order they finish in. The ranges must not be empty, because at least one window
// is started.
std::vector<std::pair<CoherePipeline::SampleRange, CoherePipeline::TranscriptionResult>>
CoherePipeline::decodeWindows(const std::vector<SampleRange>& ranges, std::span<const float> audio,
                              const LoadedModels& models, const WindowSettings& settings,
                              const CohereMelSpectrogram::Config& melConfig, int maxConcurrency,
                              std::stop_token stop) {
    using Delivery = std::pair<std::size_t, std::optional<TranscriptionResult>>;
    const std::size_t windows = ranges.size();
    // Negative values become 0 before the cast, which would otherwise turn them into a huge count.
    // With 10 windows, 0 gives 1, 4 gives 4 and 100 gives 10.
    const std::size_t inFlight =
        std::max<std::size_t>(1, std::min(windows, static_cast<std::size_t>(std::max(maxConcurrency, 0))));
    // Tasks finish in any order, so each result is stored under its window's index. A slot that
    // stays empty means the window was cancelled.
    std::vector<std::optional<TranscriptionResult>> slots(windows);

    platform::dispatch::TaskGroup<Delivery> group(platform::dispatch::ThreadPool::shared(), stop);
    std::size_t started = 0;
    const auto startWindow = [&](std::size_t k) {
        const auto& range = ranges[k];
        // Each window holds a copy of its own samples only while it decodes.
        std::vector<float> samples(audio.begin() + range.lower, audio.begin() + range.upper);
        std::string label = "Window " + std::to_string(k) + " [" +
                            fixedDecimal(static_cast<double>(range.lower) / 16000.0, 2) + "s, " +
                            fixedDecimal(static_cast<double>(range.upper) / 16000.0, 2) + "s)";
        // Models, settings and mel configuration are captured by reference and must outlive the
        // tasks; the samples and the label belong to the task itself. The lambda is mutable so
        // that the samples can be moved out, not copied.
        group.spawn([k, samples = std::move(samples), label = std::move(label), &models, &settings,
                     &melConfig](std::stop_token windowStop) mutable -> Delivery {
            // Moving the samples into a local frees them when the body returns, even if the
            // closure lives longer.
            const std::vector<float> own = std::move(samples);
            // A window that has not begun when the stop arrives delivers nothing, and its empty
            // slot is turned into an error below.
            if (windowStop.stop_requested()) return {k, std::nullopt};
            return {k, transcribeWindow(own, models, settings, melConfig, &label, windowStop)};
        });
    };
    for (; started < inFlight; ++started) startWindow(started);
    // Each delivery makes room for one more window, so the number in flight stays at the limit
    // until none are left to start. An error thrown inside a window reaches the caller as it is.
    while (auto delivered = group.next()) {
        slots[delivered->second.first] = std::move(delivered->second.second);
        if (started < windows) startWindow(started++);
    }

    std::vector<std::pair<SampleRange, TranscriptionResult>> results;
    results.reserve(windows);
    for (std::size_t k = 0; k < windows; ++k) {
        // One missing window fails the whole call, since a transcript with a silent gap would look
        // complete. The first gap in window order is named, in samples.
        if (!slots[k])
            throw CohereAsrError::decodingFailed("Window " + std::to_string(ranges[k].lower) + "..<" +
                                                 std::to_string(ranges[k].upper) +
                                                 " was not decoded (cancelled).");
        results.emplace_back(ranges[k], std::move(*slots[k]));
    }
    return results;
}

// Handles audio of any length: up to 35 s goes through transcribeWindow directly, longer audio is
// cut into ranges, decoded by decodeWindows and merged into one result.
CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(
    std::span<const float> audio, const LoadedModels& models, std::optional<Language> language,
    TranscriptMode transcriptMode, std::optional<int> maxNewTokens, std::optional<float> repetitionPenalty,
    std::optional<int> noRepeatNgram, ChunkingMode chunking, bool skipSilentWindows, int maxConcurrency,
    std::stop_token stop) {
    const auto t0 = Clock::now();
    const auto settings =
        resolveSettings(models, language, transcriptMode, maxNewTokens, repetitionPenalty, noRepeatNgram);
    const auto emptyResult = [&] {
        TranscriptionResult result;
        result.totalSeconds = secondsSince(t0);
        return result;
    };
    const auto count = static_cast<std::int64_t>(audio.size());
    // Exactly 560000 samples still count as one window, and the chunking mode is not consulted.
    // Empty audio also comes here: it gives an empty result when silence is skipped and an error
    // otherwise.
    if (count <= CohereAsrConfig::maxSamples) {
        if (skipSilentWindows && isEffectivelySilent(audio, silencePeakThreshold)) return emptyResult();
        return transcribeWindow(audio, models, settings, melConfig_, nullptr, std::move(stop));
    }

    if (!language && chunking.kind == ChunkingMode::Kind::automatic)
        pipelineLogger().info(
            "Long audio with language detection uses the 35 s sliding window; pass .japanese or .chinese, or "
            "chunking: .pauseAligned(), for pause-aligned chunks.");
    const auto geometry = pauseGeometry(chunking, language, CohereAsrConfig::sampleRate);
    // A geometry means cutting at pauses; none means overlapping windows. For 560001 samples the
    // latter gives [0, 560000) and [480000, 560001).
    std::vector<SampleRange> ranges =
        geometry ? pauseAlignedChunks(audio, geometry->maxSamples, geometry->searchSamples,
                                      CohereAsrConfig::pauseEnergyWindowSamples)
                 : slidingWindowRanges(count, CohereAsrConfig::maxSamples, kSlidingHop);
    if (skipSilentWindows) {
        const std::size_t planned = ranges.size();
        // Silent ranges go before decoding, so the window numbers in the log count the remaining
        // ranges, not the planned ones.
        std::erase_if(ranges, [&](const SampleRange& range) {
            return isEffectivelySilent(audio.subspan(static_cast<std::size_t>(range.lower),
                                                     static_cast<std::size_t>(range.upper - range.lower)),
                                       silencePeakThreshold);
        });
        if (ranges.size() != planned)
            pipelineLogger().info("Skipped " + std::to_string(planned - ranges.size()) +
                                  " silent window(s) of " + std::to_string(planned) + ".");
        if (ranges.empty()) return emptyResult();
    }

    auto decoded =
        decodeWindows(ranges, audio, models, settings, melConfig_, maxConcurrency, std::move(stop));
    TranscriptionResult result;
    std::vector<WindowTokens> windowTokens;
    windowTokens.reserve(decoded.size());
    for (auto& [range, window] : decoded) {
        // These are sums over windows that may run side by side, so they can exceed totalSeconds.
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        result.cappedWindows += window.cappedWindows;
        // Only the tokens are moved out here; the window texts are still needed below.
        windowTokens.push_back({range, std::move(window.tokenIds)});
    }
    // Drops the tokens that neighbouring windows repeat in their overlap, so it relies on the
    // windows being in time order.
    result.tokenIds = stitchTokens(windowTokens);

    // Pause-aligned chunks of a language written without spaces keep their own texts, joined as they
    // are; the detokenised stream would be the same pieces, but texts are trimmed per window.
    bool joinTexts = false;
    std::vector<std::string> texts;
    if (geometry) {
        for (auto& [range, window] : decoded) {
            auto trimmed = platform::foundation::unicode::trimmed(window.text);
            if (!trimmed.empty()) texts.push_back(std::move(trimmed));
        }
        // A given language settles the question, whatever the texts look like. Without one, every
        // text has to be free of whitespace and look spaceless; a single Latin word is enough to
        // switch to detokenising.
        if (language) {
            joinTexts = CohereAsrConfig::writesWithoutSpaces(*language);
        } else {
            joinTexts = std::all_of(texts.begin(), texts.end(), [](const std::string& text) {
                for (const char32_t c : platform::foundation::unicode::toCodePoints(text))
                    if (platform::foundation::unicode::isWhitespace(c) ||
                        platform::foundation::unicode::isNewline(c))
                        return false;
                return looksSpaceless(text);
            });
        }
    }
    if (joinTexts) {
        for (const auto& text : texts) result.text += text;
    } else {
        // Built from the stitched tokens, not from the window texts, which would say the overlap
        // twice.
        result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    }
    result.totalSeconds = secondsSince(t0);
    return result;
}

}  // namespace aurelon
