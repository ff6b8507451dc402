// The unified offline recogniser: window layout, one window's decoding, the seam merge and the three
// transcription entry points.

#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManagerImpl.h"
#include "aurelon/asr/parakeet/unified/UnifiedEncoderRun.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLModelConfiguration;

namespace {

// Turns a whole recording into text by cutting it into overlapping windows, decoding each from a
// clean state and folding the token lists together one seam at a time. Text and timings both come
// from that merged list, and a vocabulary session, if one is set, then rewrites the text. Shared
// state sits in Impl under two locks: windowMutex covers one window's work, and mutex covers short
// reads and writes of pointers, settings and counters. windowMutex is taken first, so code holding
// mutex must not go on to wait for it. The vocabulary tables must be loaded before a transcription
// starts, the models before its first window.
constexpr std::int64_t kWindowSeconds = 15;

// The window arithmetic needs a whole frame inside 15 s, and 15 s of samples in 64 bits.
const UnifiedConfig& checkedForBatches(const UnifiedConfig& config) {
    // Divides the limit instead of multiplying the rate, so the test itself cannot overflow. It
    // must precede the next test, which does multiply.
    if (config.sampleRate() > std::numeric_limits<std::int64_t>::max() / kWindowSeconds)
        throw std::invalid_argument("Invalid unified configuration for whole recordings: sampleRate (" +
                                    std::to_string(config.sampleRate()) + ") overflows a 15 s window");
    // A longer frame would round the window down to zero samples, and the stride with it, so
    // chunkStarts() would not advance.
    if (config.frameSamples() > kWindowSeconds * config.sampleRate())
        throw std::invalid_argument("Invalid unified configuration for whole recordings: frameSamples (" +
                                    std::to_string(config.frameSamples()) + ") is longer than 15 s");
    return config;
}

// Replaces each word-start marker (U+2581) with a space and copies other bytes unchanged, so
// multi-byte characters survive. Near the end of the piece compare() sees a shorter substring,
// which simply does not match.
std::string pieceText(const std::string& piece) {
    static const std::string kMarker = "\xE2\x96\x81";
    std::string text;
    text.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.compare(at, kMarker.size(), kMarker) == 0) {
            text += ' ';
            at += kMarker.size();
        } else {
            text += piece[at++];
        }
    }
    return text;
}

std::string textOf(const std::vector<DecodedToken>& tokens, const Tokenizer& tokenizer) {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) ids.push_back(token.token);
    return tokenizer.decode(ids);
}

// Empty once white space and line breaks are trimmed.
bool isBlank(const std::string& text) {
    namespace unicode = platform::foundation::unicode;
    // Works on code points rather than bytes, so white space outside ASCII can be recognised too.
    for (const char32_t c : unicode::toCodePoints(text))
        if (!unicode::isWhitespace(c) && !unicode::isNewline(c)) return false;
    return true;
}

}  // namespace

// ---- layout

std::int64_t UnifiedBatchLayout::windowSamples() const {
    const std::int64_t frame = config_.frameSamples();
    // Evaluated left to right: the integer division drops the partial frame before the
    // multiplication. 240,000 / 1280 gives 187 frames, so 640 samples of the 15 s are left out of
    // the window.
    return kWindowSeconds * config_.sampleRate() / frame * frame;
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    const std::int64_t frame = config_.frameSamples();
    // The cap of half a window keeps the stride above zero. If a frame is as long as the window,
    // half a window holds no whole frame and the overlap becomes 0.
    return std::min(windowSamples() / 2, 2 * config_.sampleRate()) / frame * frame;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t stride = strideSamples(), overlap = overlapSamples();
    if (stride >= totalSamples) return starts;
    // A start is kept if its window brings audio the previous one lacked. With a stride of 207,360
    // and an overlap of 32,000, a recording of 220,000 samples gets one window, as 239,360 is past
    // its end; one of 240,000 gets a second, starting at 207,360.
    for (std::int64_t start = stride; start < totalSamples; start += stride)
        if (start + overlap < totalSamples) starts.push_back(start);
    return starts;
}

// ---- construction and state

UnifiedVocabularyTables::UnifiedVocabularyTables(std::shared_ptr<const Tokenizer> tokenizerIn)
    : tokenizer(std::move(tokenizerIn)) {
    auto table = std::make_shared<AsrVocabulary>();
    // The table is keyed by int, so ids outside that range are left out; a plain cast could land
    // them on another token's id.
    for (const auto& [id, piece] : tokenizer->vocabulary())
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())
            table->emplace(static_cast<int>(id), piece);
    // Has to be set before the next line, which derives the token classes from it.
    vocabulary = std::move(table);
    classes = ChunkProcessor::tokenClassesOf(vocabulary);
}

UnifiedAsrManager::Impl::Impl(MLModelConfiguration configuration)
    : audioConverter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false),
      mlConfiguration(std::move(configuration)) {}

// Members are initialised in declaration order, so config_ is filled before checkedForBatches()
// reads it. The check runs on the member, as the parameter has been moved from by then.
UnifiedAsrManager::UnifiedAsrManager(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      layout_(checkedForBatches(config_)),
      impl_(std::make_unique<Impl>(configuration
                                       ? std::move(*configuration)
                                       : MLModelConfigurationUtils::defaultConfiguration(
                                             platform::coreml::MLComputeUnits::cpuAndNeuralEngine))) {}

// Defined here because the unique_ptr needs the complete Impl to destroy it, and the public header
// only declares that type.
UnifiedAsrManager::~UnifiedAsrManager() = default;

MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mlConfiguration;
}

void UnifiedAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(impl_->mutex);
    impl_->mlConfiguration = std::move(configuration);
}

std::shared_ptr<const UnifiedVocabularyTables> UnifiedAsrManager::requireVocabulary() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->vocabulary) throw ASRError::notInitialized();
    // Handing out shared ownership lets a running transcription keep its tables if the manager
    // drops or replaces its own.
    return impl_->vocabulary;
}

std::shared_ptr<const VocabularyBoostingSession> UnifiedAsrManager::session() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->vocabularyBoosting;
}

bool UnifiedAsrManager::vocabularyBoostingConfigured() const {
    return session() != nullptr;
}

void UnifiedAsrManager::setProgressHandler(ProgressHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->progressHandler = std::move(handler);
}

// ---- windows

std::vector<DecodedToken> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples,
                                                              std::int64_t chunkStart, std::int64_t chunkEnd,
                                                              std::vector<float>& buffer) {
    Impl& impl = *impl_;
    // Held for the whole window: the decoder is reset and then decoded with, and another window in
    // between would mix the two states.
    std::lock_guard window(impl.windowMutex);
    std::shared_ptr<UnifiedMelExtractor> melExtractor;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<UnifiedRnntDecoder> decoder;
    std::shared_ptr<platform::coreml::MLMultiArray> prompt;
    {
        // Held just long enough to copy the pointers, so setters and getters need not wait for the
        // encoder.
        std::lock_guard lock(impl.mutex);
        melExtractor = impl.melExtractor;
        encoder = impl.encoder;
        decoder = impl.rnntDecoder;
        prompt = impl.promptIdArray;
    }
    // The prompt is not tested, since a null one is valid for models without a language prompt.
    if (!melExtractor || !encoder || !decoder) throw ASRError::notInitialized();

    // One buffer per transcription, zeroed for each window.
    buffer.assign(static_cast<std::size_t>(kWindowSeconds * config_.sampleRate()), 0.0f);
    // Tells the mel front end how much of the buffer is real audio. For the window from 207,360 to
    // 240,000 that is 32,640 samples, followed by 207,360 zeros. The limit keeps the copy inside
    // the buffer.
    const std::int64_t count =
        std::min<std::int64_t>(chunkEnd - chunkStart, static_cast<std::int64_t>(buffer.size()));
    std::copy_n(samples.begin() + chunkStart, count, buffer.begin());
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto features = melExtractor->features(buffer, count);
    const auto encoding = Clock::now();
    const auto encoded = runUnifiedEncoder(*encoder, features, prompt);
    const auto decoding = Clock::now();
    {
        // Reached once the encoder has returned, so a window that throws earlier adds nothing to
        // these counters.
        std::lock_guard lock(impl.mutex);
        impl.statistics.encoderCalls += 1;
        impl.statistics.melTime += encoding - started;
        impl.statistics.encoderTime += decoding - encoding;
    }
    // Every window is decoded from the start-of-stream state.
    decoder->reset();
    // Decodes the valid frames and passes the window's first frame within the recording. The
    // division is exact because starts are multiples of a whole-frame stride: 207,360 / 1280 is
    // frame 162.
    const auto emissions =
        decoder->decode(*encoded.encoded, {0, encoded.validFrames}, chunkStart / config_.frameSamples());
    {
        std::lock_guard lock(impl.mutex);
        impl.statistics.decodeTime += Clock::now() - decoding;
    }
    std::vector<DecodedToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions)
        tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

// Folds the windows from left to right: each new token list is merged into the result so far,
// which ends up sorted by frame and cleared of words doubled at seams. An empty recording has no
// windows and yields no tokens.
std::vector<DecodedToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples,
                                                           const UnifiedVocabularyTables& tables,
                                                           const std::stop_token& stop) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const SpanAudioSampleSource source(samples);
    // Only for its merge operations.
    const ChunkProcessor chunker(source, n, nullptr, 2.0, 1280, 0);
    const std::int64_t window = layout_.windowSamples(), frame = config_.frameSamples();
    std::vector<DecodedToken> merged;
    std::optional<ChunkProcessor::WindowFrames> previous;
    std::vector<float> buffer;
    const auto starts = layout_.chunkStarts(n);
    ProgressHandler progress;
    {
        std::lock_guard lock(impl_->mutex);
        // Copied once, so a handler installed during this transcription takes effect from the next
        // one.
        progress = impl_->progressHandler;
    }
    for (std::size_t index = 0; index < starts.size(); ++index) {
        // Also tested before the first window. Stopping discards the tokens merged so far.
        if (stop.stop_requested()) throw platform::dispatch::CancellationError();
        const std::int64_t start = starts[index];
        const std::int64_t end = std::min(n, start + window);
        auto tokens = transcribeWindow(samples, start, end, buffer);
        // A partial last frame is dropped: an end at sample 240,000 becomes frame 187. In that
        // recording the two windows are frames 0 to 187 and 162 to 187.
        const ChunkProcessor::WindowFrames current{start / frame, end / frame};
        // With nothing to join to, as after silent opening windows, the new tokens are taken as
        // they are and no merge is counted.
        if (!previous || merged.empty()) {
            merged = std::move(tokens);
        } else {
            std::optional<ChunkProcessor::SeamWindows> seam;
            if (config_.seamTimingRealignment()) seam = ChunkProcessor::SeamWindows{*previous, current};
            merged = chunker.mergeChunks(merged, tokens, tables.classes->spliceSafe,
                                         tables.classes->caseVariants, std::nullopt, seam);
            // This lock ends with the branch, so the progress handler below runs without it.
            std::lock_guard lock(impl_->mutex);
            impl_->statistics.merges += 1;
            impl_->statistics.lastSeam = seam;
        }
        // Updated even if the window gave no tokens, so the next seam describes neighbouring
        // windows.
        previous = current;
        if (progress) progress(static_cast<double>(index + 1) / static_cast<double>(starts.size()));
    }
    // Several tokens can share a frame, and a stable sort keeps them in spoken order.
    // tokenTimings() relies on this order when it trims an end to the next start.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
    return chunker.collapseSeamWordDuplicates(merged, *tables.vocabulary);
}

// ---- timings and results

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<DecodedToken>& tokens,
                                                         double secondsPerFrame,
                                                         const Tokenizer::Vocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    timings.reserve(tokens.size());
    for (const auto& token : tokens) {
        const auto piece = vocabulary.find(token.token);
        // Tokens without a piece are skipped, so the timings can be fewer than the tokens and the
        // two lists must not be matched by index.
        if (piece == vocabulary.end()) continue;
        const double start = static_cast<double>(token.timestamp) * secondsPerFrame;
        // At 0.08 s per frame, two tokens on frame 10 both start at 0.80, so the first shrinks to
        // zero length. For frames 10 and 12 the first keeps its end at 0.88 and a gap remains.
        if (!timings.empty() && timings.back().endTime > start)
            timings.back().endTime = std::max(start, timings.back().startTime);
        timings.emplace_back(pieceText(piece->second), static_cast<int>(token.token), start,
                             start + secondsPerFrame, token.confidence);
    }
    // In a clip of 1 s, a token on frame 12 would run from 0.96 to 1.04 and is cut to 1.0.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration)
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    return timings;
}

float UnifiedAsrManager::detailedConfidence(const std::string& text,
                                            const std::vector<DecodedToken>& merged) {
    // Tested first, so blank text without tokens scores 0.1 rather than 0.5.
    if (isBlank(text)) return 0.1f;
    if (merged.empty()) return 0.5f;
    float sum = 0;
    for (const auto& token : merged) sum += token.confidence;
    return std::clamp(sum / static_cast<float>(merged.size()), 0.1f, 1.0f);
}

ASRResult UnifiedAsrManager::applying(const VocabularyRescorer::RescoreOutput& output,
                                      const ASRResult& base) {
    ASRResult result = base;
    result.text = output.text;
    result.ctcDetectedTerms = output.detectedTerms;
    std::vector<RescoringResult> replacements;
    std::vector<std::string> applied;
    for (const auto& replacement : output.replacements) {
        // Candidates the rescorer decided against are left out of both lists.
        if (!replacement.shouldReplace) continue;
        replacements.push_back(replacement);
        if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
    }
    // An empty list becomes no value, so callers can tell from its presence that something was
    // replaced.
    result.ctcReplacements = replacements.empty() ? std::nullopt : std::optional(std::move(replacements));
    result.ctcAppliedTerms = applied.empty() ? std::nullopt : std::optional(std::move(applied));
    return result;
}

// ---- entry points

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples, std::stop_token stop) {
    return transcribeWithTimings(samples, std::move(stop)).text;
}

std::string UnifiedAsrManager::transcribe(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                          std::stop_token stop) {
    return transcribe(impl_->audioConverter.resampleBuffer(buffer), std::move(stop));
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(
    const std::vector<float>& samples, std::stop_token stop) {
    // The same tables serve decoding, text and timings, so a load in the meantime cannot mix two
    // vocabularies within one result.
    const auto tables = requireVocabulary();
    const auto merged = decodedTokens(samples, *tables, stop);
    TranscriptionWithTimings result{textOf(merged, *tables->tokenizer), {}};
    const auto rate = static_cast<double>(config_.sampleRate());
    result.tokenTimings =
        tokenTimings(merged, static_cast<double>(config_.frameSamples()) / rate,
                     tables->tokenizer->vocabulary(), static_cast<double>(samples.size()) / rate);
    // The session is fetched after decoding, so one configured while the windows ran already
    // applies. If the rescorer returns nothing, the decoded text stands.
    if (const auto boosting = session())
        if (auto output = boosting->rescore(result.text, result.tokenTimings, samples))
            result.text = std::move(output->text);
    return result;
}

ASRResult UnifiedAsrManager::transcribeDetailed(const std::vector<float>& samples, std::stop_token stop) {
    const auto tables = requireVocabulary();
    const auto started = std::chrono::steady_clock::now();
    const auto merged = decodedTokens(samples, *tables, stop);
    const std::string text = textOf(merged, *tables->tokenizer);
    const auto rate = static_cast<double>(config_.sampleRate());
    const double duration = static_cast<double>(samples.size()) / rate;
    auto timings = tokenTimings(merged, static_cast<double>(config_.frameSamples()) / rate,
                                tables->tokenizer->vocabulary(), duration);
    std::optional<VocabularyRescorer::RescoreOutput> output;
    if (const auto boosting = session()) output = boosting->rescore(text, timings, samples);
    // Taken after rescoring, so the time covers decoding, timings and the vocabulary pass.
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The confidence is computed from the decoded text, before rescoring. The timings are moved
    // here, after the rescorer has read them.
    ASRResult base(text, detailedConfidence(text, merged), duration, processingTime, std::move(timings));
    return output ? applying(*output, base) : base;
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config,
                                                    VocabularyBoostingSession::Thresholds thresholds) {
    // Built before the lock is taken, so transcriptions can go on fetching the old session
    // meanwhile. One that already holds the old session finishes with it.
    auto boosting = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? std::move(*config) : VocabularyBoostingSession::itnDefaultConfig(),
        thresholds);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->vocabularyBoosting = std::move(boosting);
    }
    impl_->logger.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) +
                       " terms");
}

}  // namespace aurelon
