/*
 * Turns text, phonemes or token ids and a reference clip into 48 kHz speech, and owns the loaded
 * models that do it. The three request methods take requestMutex_, reduce their input to ids and
 * pause positions, and meet in synthesizeSpans, which plans the spans, runs and re-draws their
 * passes, and joins the audio while it prepares the next span's prompt. initialize() must have
 * succeeded first; cleanup() takes the same request lock before it drops the models. mutex_ guards
 * the shared pointers and is not held while models load or run. Where locks nest, requestMutex_
 * comes first, then g2pMutex_, then mutex_.
 */
#include "aurelon/tts/vesktts/VeskTtsManager.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/PolyphaseResampler.h"
#include "aurelon/tts/vesktts/VeskTtsContinuation.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"
#include "aurelon/tts/vesktts/VeskTtsSynthesizer.h"
#include "aurelon/tts/vesktts/VeskTtsTokenizer.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

namespace C = VeskTtsConstants;
namespace Continuation = VeskTtsContinuation;
using platform::foundation::fixedDecimal;
using platform::foundation::shortestFloatDecimal;

// The kept pass of one span.
struct SpanPass {
    VeskTtsSynthesisResult result;
    // Found once per pass and used twice: to count its pauses and, if the pass is kept, to trim
    // its silences at the join.
    Continuation::SpeechRuns speech;
    // How many re-draws the span took, not which of them was kept.
    int redraws = 0;
    // Inner pauses beyond those allowed, at least 0; passes are ranked by it.
    int residualPauses = 0;
};

// Called at the start of each pass and nowhere else, so a stop requested during a pass takes
// effect at the next one, and one requested during the last pass still returns the audio.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw platform::dispatch::CancellationError();
}

// A pass makes at most the largest vocoder bucket of frames, so it has fewer inner pauses than it has
// 10 ms windows. Evenly spread positions give every span, which holds at least one of the `tokens`,
// at least allowance ÷ tokens − 2 of them (one lost at each end to truncation and rounding): past
// (windows + 3) per token every pause of every span is excused whatever the allowance, so a larger
// one changes nothing and is not spelt out position by position (INT_MAX of them would be 16 GB).
int boundedPauseAllowance(int allowance, std::size_t tokens) {
    constexpr std::int64_t windowsPerPass =
        static_cast<std::int64_t>(C::vocoderBuckets.back()) * C::hop48k / (C::outputSampleRate / 100);
    // Counting at least one token keeps the bound above zero for an empty text.
    const std::int64_t bound =
        (windowsPerPass + 3) * std::max<std::int64_t>(static_cast<std::int64_t>(tokens), 1);
    // A negative allowance passes through unchanged and then yields no positions. The result is
    // never above `allowance`, so it fits an int.
    return static_cast<int>(std::min<std::int64_t>(allowance, bound));
}

}  // namespace

VeskTtsManager::VeskTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                               std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride)
    : logger_("VeskTtsManager"),
      directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

VeskTtsManager::~VeskTtsManager() = default;

// If initialize() throws, the half-made manager is destroyed and the exception reaches the caller,
// so a returned manager has its models loaded.
std::unique_ptr<VeskTtsManager> VeskTtsManager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, std::string variant,
    std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride, std::stop_token stop) {
    auto manager = std::make_unique<VeskTtsManager>(std::move(cacheDirectory), std::move(variant),
                                                    computeUnitsOverride);
    manager->initialize({}, stop);
    return manager;
}

// synthesizer_ and store_ are set and cleared together under mutex_, so testing one is enough. The
// answer may be out of date as soon as the lock is released.
bool VeskTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// Returns a share, null before initialize() and after cleanup(). A caller may still hold it when
// cleanup() unloads the models.
std::shared_ptr<VeskTtsModelStore> VeskTtsManager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// Loads without holding a lock, so isAvailable() and store() don't wait for a download. Two calls
// at once may therefore both load; the first to finish publishes its pair and the other's is
// dropped.
void VeskTtsManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
    }
    // Both new objects stay local until everything has loaded, so an exception on the way changes
    // no member.
    auto store = std::make_shared<VeskTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    store->loadIfNeeded(progressHandler, stop);
    auto synthesizer = std::make_shared<const VeskTtsSynthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        // Another call may have published in the meantime; replacing its pair would swap the
        // models under a request that may already be using them.
        if (synthesizer_) return;
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("VeskTTS ready (variant: " + variant_ + ")");
}

// g2pMutex_ is held for the whole build, so callers that arrive together wait and share one
// converter. mutex_ is taken just to read and to store the pointer, which keeps isAvailable() and
// store() from waiting for the build.
std::shared_ptr<const VeskTtsG2p> VeskTtsManager::englishG2p() {
    std::lock_guard creating(g2pMutex_);
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    auto g2p = std::make_shared<const VeskTtsG2p>();
    std::lock_guard lock(mutex_);
    g2p_ = g2p;
    return g2p;
}

// The midpoints of n equal parts of the text: n = 4 gives 0.125, 0.375, 0.625 and 0.875, so no
// position lies on either end.
std::vector<double> VeskTtsManager::evenPausePositions(int n) {
    std::vector<double> positions;
    for (int i = 0; i < n; ++i) positions.push_back((i + 0.5) / n);
    return positions;
}

VeskTtsSynthesisResult VeskTtsManager::synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                                  std::string_view promptText, float speed, std::uint64_t seed,
                                                  int maxRedraws, std::stop_token stop) {
    std::lock_guard request(requestMutex_);
    std::shared_ptr<VeskTtsModelStore> store = this->store();
    // Tested before the converter is asked for, so a manager that isn't ready fails without
    // building it.
    if (!store) throw VeskTtsError::notInitialized();
    const std::shared_ptr<const VeskTtsG2p> g2p = englishG2p();
    const std::optional<VeskTtsTokenizer> tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw VeskTtsError::notInitialized();
    const std::vector<std::int32_t> ids = tokenizer->tokenIds(g2p->phonemize(text));
    const std::vector<std::int32_t> promptIds = tokenizer->tokenIds(g2p->phonemize(promptText));
    // Taken from the written text, not its phonemes; the other two request methods have no such
    // text and spread their allowance evenly.
    const std::vector<double> pauses = Continuation::textPausePositions(text);
    return synthesizeSpans(ids, promptAudio, promptIds, speed, seed, maxRedraws, pauses, stop);
}

VeskTtsSynthesisResult VeskTtsManager::synthesizePhonemes(std::string_view phonemes,
                                                          const std::filesystem::path& promptAudio,
                                                          std::string_view promptPhonemes, float speed,
                                                          std::uint64_t seed, int maxRedraws,
                                                          int extraPauseAllowance, std::stop_token stop) {
    std::lock_guard request(requestMutex_);
    std::shared_ptr<VeskTtsModelStore> store = this->store();
    if (!store) throw VeskTtsError::notInitialized();
    const std::optional<VeskTtsTokenizer> tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw VeskTtsError::notInitialized();
    const std::vector<std::int32_t> ids = tokenizer->tokenIds(phonemes);
    const std::vector<std::int32_t> promptIds = tokenizer->tokenIds(promptPhonemes);
    // The allowance is bounded by the number of ids, not by the length of the phoneme string. The
    // temporary vector of positions lives until the call returns, so the span over it stays valid.
    return synthesizeSpans(ids, promptAudio, promptIds, speed, seed, maxRedraws,
                           evenPausePositions(boundedPauseAllowance(extraPauseAllowance, ids.size())), stop);
}

// Needs no store of its own: synthesizeSpans tests that the models are loaded and that the ids are
// known.
VeskTtsSynthesisResult VeskTtsManager::synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                                          const std::filesystem::path& promptAudio,
                                                          std::span<const std::int32_t> promptTokenIds,
                                                          float speed, std::uint64_t seed, int maxRedraws,
                                                          int extraPauseAllowance, std::stop_token stop) {
    std::lock_guard request(requestMutex_);
    return synthesizeSpans(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                           evenPausePositions(boundedPauseAllowance(extraPauseAllowance, tokenIds.size())),
                           stop);
}

// The store is taken out under mutex_ but unloaded after that lock is released, so isAvailable()
// answers false without waiting for the unloading. A second call finds no store and does nothing.
void VeskTtsManager::cleanup() {
    std::lock_guard request(requestMutex_);
    std::shared_ptr<VeskTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

// The caller must hold requestMutex_, which is not taken here; without it cleanup() could unload
// the models between two spans. The ids and positions are views that must outlive the call.
VeskTtsSynthesisResult VeskTtsManager::synthesizeSpans(std::span<const std::int32_t> tokenIds,
                                                       const std::filesystem::path& promptAudio,
                                                       std::span<const std::int32_t> promptTokenIds, float speed,
                                                       std::uint64_t seed, int maxRedraws,
                                                       std::span<const double> extraPausePositions,
                                                       std::stop_token stop) {
    std::shared_ptr<VeskTtsModelStore> store;
    std::shared_ptr<const VeskTtsSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        store = store_;
        synthesizer = synthesizer_;
    }
    if (!store || !synthesizer) throw VeskTtsError::notInitialized();

    // Preparation: the prompt at 24 kHz.
    AudioConverter converter(static_cast<double>(C::melSampleRate), AudioConverter::ResamplerQuality::balanced,
                             false);
    std::vector<float> prompt;
    try {
        prompt = converter.resampleAudioFile(promptAudio);
    } catch (const std::exception& error) {
        // Whatever goes wrong in reading the clip is reported as a bad prompt, with its path,
        // before any model runs.
        throw VeskTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    const auto promptSamples = static_cast<std::int64_t>(prompt.size());
    // A warning, not an error: the frames are capped but the transcript isn't, so the pace comes
    // out too fast. Six seconds with 60 prompt tokens count as 469 frames, and 20 text tokens get
    // ⌈469 ÷ 60 × 20⌉ = 157 frames.
    if (promptSamples > C::maxPromptSamples)
        logger_.warning("VeskTTS prompt is " +
                        fixedDecimal(static_cast<double>(promptSamples) / C::melSampleRate, 1) +
                        " s; only the first " + fixedDecimal(C::maxPromptSeconds, 1) +
                        " s condition the model while the whole transcript sets the duration ratio \u2014 trim "
                        "the clip and transcript to match");
    const std::optional<VeskTtsTokenizer> tokenizer = store->loadedTokenizer();
    if (!tokenizer) throw VeskTtsError::notInitialized();
    // Before any span runs: a bad id in a later span would otherwise fail only after the first spoke.
    tokenizer->requireKnownIds(promptTokenIds, "prompt");
    tokenizer->requireKnownIds(tokenIds, "text");
    Continuation::TokenSet pauseTokenIds;
    // A symbol missing from the loaded token table is skipped.
    for (const char* symbol : {",", ".", ";", ":", "!", "?", "-"})
        if (const auto id = tokenizer->id(symbol)) pauseTokenIds.insert(*id);
    // Two sets, because a space is a place to cut the text but no reason for a pause.
    Continuation::TokenSet boundaryTokenIds = pauseTokenIds;
    if (const auto space = tokenizer->id(" ")) boundaryTokenIds.insert(*space);
    const std::int64_t P = VeskTtsMelExtractor::frameCount(std::min<std::int64_t>(promptSamples, C::maxPromptSamples));

    // Span plan.
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    const auto Q = static_cast<std::int64_t>(promptTokenIds.size());
    // First test, on token counts alone: the text must fit one span, and text and transcript
    // together, plus one, the token limit.
    bool oneSpan = T <= C::continuationSpanTokens && T + Q + 1 <= C::maxTokens;
    // Second test, on the estimated frames. It is skipped where the estimate would divide by zero
    // or mean nothing; such a short text then goes to the single pass, which refuses a speed of 0
    // itself.
    if (oneSpan && promptSamples >= C::hopLength / 2 && Q > 0 && speed > 0.0f) {
        // Frames the text needs at the prompt's pace. 100 frames for 20 prompt tokens give 102
        // text tokens 510 frames, which fit; 188 frames for 25 give ⌈767.04⌉ = 768, which don't,
        // so the text is cut.
        const double G = std::ceil(static_cast<double>(P) / static_cast<double>(Q) * static_cast<double>(T) /
                                   static_cast<double>(speed));
        // Prompt and speech share the frame limit, while the speech alone must also fit the
        // largest vocoder bucket.
        oneSpan = static_cast<double>(P) + G <= C::maxFrames && G <= C::vocoderBuckets.back();
    }
    std::vector<std::vector<std::int32_t>> spans;
    if (oneSpan) {
        spans.emplace_back(tokenIds.begin(), tokenIds.end());
    } else {
        const std::int64_t S = Continuation::maxSpanTokens(P, Q, static_cast<double>(speed));
        // An empty transcript counts as one token, which avoids a division by zero and makes the
        // pace the whole clip's frames.
        const double pace = static_cast<double>(P) / static_cast<double>(std::max<std::int64_t>(Q, 1));
        // Either test alone refuses the request. 200 frames for 10 prompt tokens are 20 per token,
        // too slow to be plausible, although spans of 23 tokens would be long enough.
        if (pace > C::maxPromptFramesPerToken || S < C::minimumSpanTokens)
            throw VeskTtsError::inputTooLong(
                "prompt yields " + fixedDecimal(pace, 1) + " mel frames per token (plausible \u2264 " +
                std::to_string(static_cast<int>(C::maxPromptFramesPerToken)) + ") at speed " +
                shortestFloatDecimal(speed) + ", leaving spans of " + std::to_string(S) + " tokens (minimum " +
                std::to_string(C::minimumSpanTokens) +
                "); trim prompt silence or check that the transcript matches the clip");
        spans = Continuation::chunks(tokenIds, S, boundaryTokenIds);
        // Tests the level first, so the message isn't built when it would be dropped.
        if (AppLogger::minimumLevel() <= AppLogger::Level::info)
            logger_.info("VeskTTS continuation synthesis: " + std::to_string(T) + " target tokens in " +
                         std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(S) +
                         " tokens each)");
    }
    std::vector<std::int64_t> lengths;
    for (const auto& span : spans) lengths.push_back(static_cast<std::int64_t>(span.size()));
    // The positions are fractions of the whole text, so the span lengths decide which span each
    // one excuses. With spans of 34, 35 and 34 tokens, 0.5 falls in the middle one.
    const std::vector<std::int64_t> allowances = Continuation::spanPauseAllowances(lengths, extraPausePositions);

    // Spans, one after another: each later span is conditioned on the one before.
    const std::size_t K = spans.size();
    const std::shared_ptr<const PolyphaseResampler> resampler =
        PolyphaseResampler::between(C::outputSampleRate, C::melSampleRate);
    VeskTtsSynthesisResult total;
    // The file's samples serve only as the first span's prompt: moved there, not copied.
    std::vector<float> conditioningAudio = std::move(prompt);
    // A copy, because after each span but the last it is replaced by that span's own ids.
    std::vector<std::int32_t> conditioningIds(promptTokenIds.begin(), promptTokenIds.end());
    for (std::size_t k = 0; k < K; ++k) {
        const std::vector<std::int32_t>& span = spans[k];
        const std::int64_t allowed =
            allowances[k] + Continuation::expectedPauseCount(span, pauseTokenIds, boundaryTokenIds);
        const std::string label = "span " + std::to_string(k + 1) + "/" + std::to_string(K);
        // The first span's audio already has the requested speed, and later spans take their pace
        // from it. At speed 1.5, 52 tokens make 347 frames and the next 51 make ⌈347 ÷ 52 × 51⌉ =
        // 341; applying 1.5 again would leave 227.
        const float passSpeed = k == 0 ? speed : 1.0f;
        // The stride leaves room for a span's re-draws, which add 1, 2 and so on: with a stride of
        // 64 the second span draws from seed + 64, then + 65. Unsigned arithmetic wraps for a seed
        // near the maximum.
        const std::uint64_t spanSeed = seed + static_cast<std::uint64_t>(k) * C::continuationSeedStride;
        // One pass with the given seed, measured but not yet joined. It reads the conditioning
        // audio and ids by reference, so they may be replaced only after the span's last draw.
        const auto run = [&](std::uint64_t passSeed) {
            checkCancellation(stop);
            SpanPass pass;
            // The next span's start noise is drawn while this pass's decoder runs.
            const std::optional<std::uint64_t> nextSeed =
                k + 1 < K ? std::optional(seed + static_cast<std::uint64_t>(k + 1) * C::continuationSeedStride)
                          : std::nullopt;
            pass.result =
                synthesizer->synthesize(conditioningIds, span, conditioningAudio, passSpeed, passSeed, nextSeed);
            pass.speech = Continuation::speechRuns(pass.result.samples, pass.result.sampleRate);
            // Having fewer pauses than allowed is no merit: the count stops at 0, and such a pass
            // is simply accepted.
            pass.residualPauses = static_cast<int>(std::max<std::int64_t>(
                0, Continuation::innerPauseCount(pass.speech, pass.result.sampleRate) - allowed));
            return pass;
        };
        SpanPass best = run(spanSeed);
        int attempt = 0;
        if (best.residualPauses > 0 && maxRedraws > 0) {
            attempt = 1;
            while (true) {
                if (AppLogger::minimumLevel() <= AppLogger::Level::info)
                    logger_.info("VeskTTS " + label + ": " + std::to_string(best.residualPauses) +
                                 " spurious pause(s) beyond the " + std::to_string(allowed) +
                                 " the text allows; re-drawing (attempt " + std::to_string(attempt) + ")");
                SpanPass again = run(spanSeed + static_cast<std::uint64_t>(attempt));
                // Strictly fewer, so a tie keeps the earlier pass: if the first draw and all
                // re-draws have one stray pause each, the first is returned.
                if (again.residualPauses < best.residualPauses) best = std::move(again);
                // Ends at the first pass without stray pauses, or when the re-draws are used up.
                if (best.residualPauses == 0 || attempt == maxRedraws) break;
                ++attempt;
            }
            if (best.residualPauses > 0)
                logger_.warning("VeskTTS " + label + ": " + std::to_string(best.residualPauses) +
                                " spurious pause(s) remain after " + std::to_string(attempt) +
                                " re-draws; keeping the cleanest pass");
        }
        best.redraws = attempt;

        // A single span is returned whole, with its silences, since there is nothing to join. The
        // move is written out because returning a member would otherwise copy it.
        if (K == 1) {
            best.result.redraws = best.redraws;
            best.result.residualPauses = best.residualPauses;
            return std::move(best.result);
        }

        // Join: trim the silence around the speech to the margin, except after a span that ends at a
        // pause, then cross-fade.
        const bool last = k + 1 == K;
        // The last span counts as ending at a pause, so the silence that closes the text is kept.
        const bool endsAtPause =
            last || Continuation::endsWithPausePunctuation(span, pauseTokenIds, boundaryTokenIds);
        const std::vector<float>& samples = best.result.samples;
        const auto margin = static_cast<std::int64_t>(
            std::floor(static_cast<double>(best.result.sampleRate) * C::continuationCrossfadeSeconds));
        std::int64_t start = 0, end = static_cast<std::int64_t>(samples.size());
        // A pass without speech has no runs to trim to and is joined whole.
        if (!best.speech.runs.empty()) {
            const std::int64_t w = best.speech.windowSize;
            // Runs are counted in windows, so they are multiplied up to samples. The first span
            // keeps its leading silence.
            if (k > 0) start = std::max<std::int64_t>(0, best.speech.runs.front().start * w - margin);
            if (!endsAtPause) end = std::min(best.speech.runs.back().end * w + margin, end);
            // Keeps the length passed to subspan from going negative, which would become a huge
            // unsigned size.
            end = std::max(end, start);
        }
        // A callable, so that the resampler can run it while the pool works; each branch below
        // must see it run once. Two margins of 1,440 samples overlapped by a fade of 1,440 leave
        // about 30 ms between the speech of two spans.
        const auto join = [&] {
            Continuation::appendWithCrossfade(
                std::span<const float>(samples).subspan(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start)),
                total.samples,
                static_cast<std::int64_t>(C::continuationCrossfadeSeconds * C::outputSampleRate + 0.5));
        };

        if (last) {
            join();
        } else {
            // The next span's prompt: this one's output at 24 kHz, fitted to its frames. Only the
            // samples the fit keeps are made, through the filter kept for the pair, in bands the pool
            // starts on while this thread joins the span; it then takes the bands left. (Handing all
            // of it to a pool thread and waiting costs more than it hides on a busy machine.)
            const auto kept =
                static_cast<std::size_t>(std::max(best.result.generatedFrames, 0)) * C::hopLength;
            if (samples.empty()) {
                join();
                conditioningAudio.clear();
            } else if (resampler && best.result.sampleRate == C::outputSampleRate) {
                // Taken when there is a filter for the pair of rates and the pass has the rate it
                // was made for; otherwise the general converter below does the work after the
                // join.
                conditioningAudio = resampler->resample(samples, kept, join);
            } else {
                join();
                try {
                    conditioningAudio = converter.resample(samples, best.result.sampleRate);
                } catch (const std::exception& error) {
                    // Reported as an inference failure, not a bad prompt: this audio came from the
                    // models, not from the caller.
                    throw VeskTtsError::inferenceFailed("continuation prompt resample", error.what());
                }
            }
            // Runs after every branch, so the audio's length agrees with the frames the span was
            // given and the next span's pace is reckoned from the right count.
            Continuation::fitPromptLength(conditioningAudio, best.result.generatedFrames);
            // Audio and transcript must change together, since the ratio of their lengths sets the
            // next span's duration.
            conditioningIds = span;
        }
        // Later spans are prompted with generated audio, so the caller's clip is counted from the
        // first one: 200 prompt frames and spans of 347 and 341 give a features length of 888.
        if (k == 0) total.promptFrames = best.result.promptFrames;
        total.generatedFrames += best.result.generatedFrames;
        total.redraws += best.redraws;
        total.residualPauses += best.residualPauses;
    }
    total.sampleRate = C::outputSampleRate;
    total.featuresLength = total.promptFrames + total.generatedFrames;
    return total;
}

}  // namespace aurelon
