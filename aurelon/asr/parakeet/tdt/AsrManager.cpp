/*
 * Turns samples, audio buffers and audio files into text with token timings, and owns the model
 * set that the decoding reads. The transcribe overloads take the operation lock and resample where
 * needed. They then meet in transcribeWithState, which decodes one window itself and hands longer
 * audio to the chunker through transcribeLongAudio; large files reach the chunker directly from
 * disk. Models, vocabulary and punctuation ids sit behind a second, briefly held lock and are read
 * as copied snapshots, so a swap does not pull them from under a running decode. Models must be
 * installed, by the constructor or loadModels, before a transcription can succeed.
 */
#include "aurelon/asr/parakeet/tdt/AsrManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "aurelon/asr/parakeet/sliding_window/AsrManagerChunkRecognizer.h"
#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ASRConstants.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/AudioSourceFactory.h"
#include "aurelon/shared/MLArrayCache.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Stands in until a model set is installed; install then replaces it with ids derived from that
// set's vocabulary.
const std::set<int>& defaultPunctuationIds() {
    static const std::set<int> ids{7883, 7956, 8020};
    return ids;
}

// Text made up only of spaces and tabs becomes empty. Line breaks at either end are kept.
std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one matches at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    VOXTIL_GCC12_WARNINGS_END
}

}  // namespace

// The members are initialised in the order the header declares them, so config_ is ready when the
// converter reads its resampler quality. By then the config parameter has been moved from and must
// not be read here.
AsrManager::AsrManager(WorkerClone, ASRConfig config, Installed installed)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(std::make_unique<AudioConverter>(std::nullopt, config_.resamplerQuality, false)),
      predictionOptions_(AsrModels::optimizedPredictionOptions()),
      asrModels_(std::move(installed.models)),
      vocabulary_(std::move(installed.vocabulary)),
      punctuationTokenIds_(std::move(installed.punctuationTokenIds)) {}

AsrManager::AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models)
    : AsrManager(WorkerClone{}, std::move(config),
                 Installed{nullptr, std::make_shared<const AsrVocabulary>(), defaultPunctuationIds()}) {
    // Without models the object is still usable as a shell: the vocabulary is empty, the default
    // punctuation ids apply, and isAvailable is false until loadModels is called.
    if (models) install(std::move(models));
    // One window of samples, a length and a two-layer decoder state: the first windows allocate none.
    sharedMLArrayCache().prewarm({{{1, maxModelSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, 640}, MLMultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
}

// ---- state

AsrManager::Installed AsrManager::snapshot() const {
    // All three fields are copied under one lock, so they match each other. The copied pointers
    // keep the models and vocabulary alive even if cleanup or another install drops the manager's
    // own references.
    std::lock_guard lock(stateMutex_);
    return {asrModels_, vocabulary_, punctuationTokenIds_};
}

// The pointer must not be null, as it is dereferenced at once; both callers test it first. The
// vocabulary and punctuation set are built before the lock is taken, so readers wait only for the
// swap, and an exception while building leaves the previous set in place.
void AsrManager::install(std::shared_ptr<const AsrModels> models) {
    auto vocabulary = std::make_shared<const AsrVocabulary>(models->vocabulary);
    std::set<int> punctuation = ASRConstants::punctuationTokenIds(*vocabulary);
    std::lock_guard lock(stateMutex_);
    asrModels_ = std::move(models);
    vocabulary_ = std::move(vocabulary);
    punctuationTokenIds_ = std::move(punctuation);
}

std::shared_ptr<const AsrModels> AsrManager::asrModels() const {
    return snapshot().models;
}

// Each of these accessors takes its own snapshot, so two calls in a row can see different model
// sets if loadModels runs between them. Code that needs matching parts should call asrModels once
// and read them from that pointer.
AsrModels::Model AsrManager::preprocessorModel() const {
    auto models = asrModels();
    return models ? models->preprocessor : nullptr;
}
AsrModels::Model AsrManager::encoderModel() const {
    auto models = asrModels();
    return models ? models->encoder : nullptr;
}
std::vector<EncoderLadderFunction> AsrManager::encoderLadder() const {
    auto models = asrModels();
    return models ? models->encoderLadder : std::vector<EncoderLadderFunction>{};
}
AsrModels::Model AsrManager::decoderModel() const {
    auto models = asrModels();
    return models ? models->decoder : nullptr;
}
AsrModels::Model AsrManager::jointModel() const {
    auto models = asrModels();
    return models ? models->joint : nullptr;
}

std::int64_t AsrManager::decoderLayerCount() const {
    auto models = asrModels();
    // The condition groups as (models && version matches) ? 1 : 2, so a manager without models
    // reports two layers.
    return models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    auto models = asrModels();
    if (!models) return std::nullopt;
    return models->version;
}

bool AsrManager::hasEncoderLadder() const {
    return !encoderLadder().empty();
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
    std::vector<double> seconds;
    for (const auto& function : encoderLadder()) seconds.push_back(function.seconds);
    return seconds;
}

// The configured override wins. Otherwise the version decides, and having no models counts the
// same as v2 and tdtCtc110m: true.
bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    const auto version = modelVersion();
    return !version || *version == AsrModelVersion::v2 || *version == AsrModelVersion::tdtCtc110m;
}

std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
    return snapshot().vocabulary;
}

// Swaps the vocabulary alone: the punctuation ids stay as they were, and the next install
// overwrites both. Callers still holding the old vocabulary pointer keep a valid, unchanged copy.
void AsrManager::setVocabulary(AsrVocabulary vocabulary) {
    auto shared = std::make_shared<const AsrVocabulary>(std::move(vocabulary));
    std::lock_guard lock(stateMutex_);
    vocabulary_ = std::move(shared);
}

std::set<int> AsrManager::punctuationTokenIds() const {
    return snapshot().punctuationTokenIds;
}

std::optional<std::uint64_t> AsrManager::loadedEncoderIdentity() const {
    auto models = asrModels();
    // Either model is enough for an identity, since the fused version has its encoder inside the
    // preprocessor.
    if (!models || (!models->encoder && !models->preprocessor)) return std::nullopt;
    return models->generation;
}

// Works on a snapshot passed in rather than on the members, so every test here looks at the same
// model set.
bool AsrManager::availableFor(const Installed& installed) {
    const auto& models = installed.models;
    if (!models || !models->decoder || !models->joint) return false;
    // The fused version's preprocessor also encodes.
    if (models->version == AsrModelVersion::tdtCtc110m) return models->preprocessor != nullptr;
    return models->preprocessor && models->encoder;
}

bool AsrManager::isAvailable() const {
    return availableFor(snapshot());
}

// Waits for a running transcription to end before swapping. A null pointer leaves the installed
// set as it is. The lock order is operation lock first, then the state lock inside install; taking
// them the other way round could deadlock.
void AsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    std::lock_guard operation(operationMutex_);
    logger_.info("Loading AsrManager with provided models");
    if (models) install(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() {
    sharedMLArrayCache().clear();
}

void AsrManager::cleanup() {
    std::lock_guard operation(operationMutex_);
    {
        // The state lock covers only the pointer reset. Snapshots taken earlier still own the
        // models, so their memory goes when the last of them does. From here on transcriptions
        // throw notInitialized until new models are loaded.
        std::lock_guard lock(stateMutex_);
        asrModels_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    // The clone shares the installed models, vocabulary and punctuation set as they are now.
    Installed installed = snapshot();
    if (!installed.models) return nullptr;
    // The constructor is private, so make_unique cannot reach it. The clone starts with no window
    // handler and a progress emitter of its own.
    return std::unique_ptr<AsrManager>(new AsrManager(WorkerClone{}, config_, std::move(installed)));
}

// ---- progress

void AsrManager::setWindowHandler(WindowHandler handler) {
    std::lock_guard lock(handlerMutex_);
    windowHandler_ = std::move(handler);
}

void AsrManager::reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame,
                              std::int64_t endFrame, const std::vector<int>& tokenIds) const {
    // The handler is copied under the lock and called after it is released, so it may call
    // setWindowHandler itself without deadlock. A call already under way can therefore still reach
    // a handler that has just been replaced.
    WindowHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = windowHandler_;
    }
    if (!handler) return;
    // One encoder frame is 1280 samples, or 0.08 s at 16 kHz, so frame 25 is reported as 2.0 s.
    handler(WindowProgress{index, windowCount, static_cast<double>(startFrame) * 0.08,
                           static_cast<double>(endFrame) * 0.08, convertTokensToText(tokenIds)});
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
    return progressEmitter_.ensureSession();
}

template <class Body>
ASRResult AsrManager::withProgressBracket(std::int64_t sampleCount, Body&& body) {
    // A single window leaves the progress session untouched: 240000 samples run the body directly,
    // 240001 open a session. That session ends exactly one way, finished after a result or failed
    // with the same exception the caller receives.
    if (sampleCount <= maxModelSamples) return body();
    progressEmitter_.ensureSession();
    try {
        ASRResult result = body();
        progressEmitter_.finishSession();
        return result;
    } catch (...) {
        progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

// ---- preprocessor input and text

std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    auto signal = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
    // The array comes from a cache, and copying n samples overwrites all n elements of it. The
    // guard is for an empty span, whose data pointer may be null.
    if (n > 0) std::memcpy(signal->dataPointer(), samples.data(), samples.size() * sizeof(float));
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    // Lets a padded window declare its real length: 240000 samples holding 32000 of audio can be
    // passed with a length of 32000. Without a given length, the whole span counts.
    static_cast<std::int32_t*>(length->dataPointer())[0] =
        static_cast<std::int32_t>(actualLength.value_or(n));
    std::map<std::string, MLFeatureValue> features;
    features["audio_signal"] = MLFeatureValue(signal);
    features["audio_length"] = MLFeatureValue(length);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Ids missing from the vocabulary, empty pieces and "<unk>" add nothing. The pieces are joined
// first, and then each word marker becomes a space. With "_" for the marker, the pieces "_he",
// "llo", "_you" give " hello you", and trimming removes the leading space.
std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    if (tokenIds.empty()) return {};
    const auto vocabulary = this->vocabulary();
    std::string text;
    for (int id : tokenIds) {
        auto piece = vocabulary->find(id);
        if (piece == vocabulary->end() || piece->second.empty() || piece->second == "<unk>") continue;
        text += piece->second;
    }
    replaceAll(text, "\xE2\x96\x81", " ");
    return trimSpacesAndTabs(text);
}

std::shared_ptr<MLMultiArray> AsrManager::extractFeatureValue(const MLFeatureProvider& provider,
                                                              const std::string& key,
                                                              const std::string& errorMessage) {
    auto value = provider.featureValue(key);
    // A missing feature and a feature that is not a multi-array raise the same error.
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
    return value->multiArrayValue();
}

std::vector<std::string> AsrManager::piecesOf(const std::vector<int>& tokens,
                                              const AsrVocabulary& vocabulary) const {
    std::vector<std::string> pieces;
    pieces.reserve(tokens.size());
    for (int token : tokens) {
        auto piece = vocabulary.find(token);
        // An unknown id yields an empty string instead of being skipped, so piece i still belongs
        // to token i and to its timestamp.
        pieces.push_back(piece == vocabulary.end() ? std::string() : piece->second);
    }
    return pieces;
}

// ---- transcription entries

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const BatchWindowReuseContext* reuse) {
    std::lock_guard operation(operationMutex_);
    return withProgressBracket(static_cast<std::int64_t>(samples.size()), [&] {
        return transcribeWithState(samples, decoderState, language, reuse ? reuse->cache().get() : nullptr);
    });
}

ASRResult AsrManager::transcribe(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                 TdtDecoderState& decoderState, std::optional<Language> language) {
    std::lock_guard operation(operationMutex_);
    // Resampling happens under the operation lock because the converter is shared by the entries.
    // The sample count after conversion, not the buffer's own, decides whether progress is
    // reported.
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return withProgressBracket(static_cast<std::int64_t>(samples.size()),
                               [&] { return transcribeWithState(samples, decoderState, language, nullptr); });
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    std::lock_guard operation(operationMutex_);
    if (config_.streamingEnabled) {
        double estimate;
        {
            auto file = platform::avfoundation::AVAudioFile::forReading(url);
            const double fileRate = file->processingFormat().sampleRate();
            // Scales the file's length to the configured rate: 60 s at 48000 Hz is 2880000 frames,
            // or about 960000 samples at 16000 Hz. A file rate of zero gives infinity or NaN here,
            // which the finite test below catches.
            estimate = std::ceil(static_cast<double>(config_.sampleRate) / fileRate *
                                 static_cast<double>(file->length()));
        }
        // A file that reports no usable rate or length cannot be sized, let alone decoded.
        if (!std::isfinite(estimate) || estimate < 0)
            throw ASRError::fileAccessFailed(url, "the file reports no usable sample rate or length");
        // An estimate exactly at the threshold still takes the in-memory path.
        if (estimate > static_cast<double>(config_.streamingThreshold))
            return transcribeDiskBacked(url, decoderState, language);
    }
    const std::vector<float> samples = audioConverter_->resampleAudioFile(url);
    return withProgressBracket(static_cast<std::int64_t>(samples.size()),
                               [&] { return transcribeWithState(samples, decoderState, language, nullptr); });
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
    // When reached from the file overload, this thread already holds the lock, so the mutex has to
    // be recursive.
    std::lock_guard operation(operationMutex_);
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::system_clock::now();
    AudioSourceFactory factory;
    auto made =
        factory.makeDiskBackedSource(url, static_cast<int>(config_.sampleRate), config_.resamplerQuality);
    // A reference into made, which must stay alive until the decode and the cleanup are done.
    const DiskBackedAudioSampleSource& source = made.source;
    const std::int64_t total = source.sampleCount();
    if (total < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        // This check sits outside the try block below, so it has to clean up the source itself
        // before throwing.
        source.cleanup();
        throw ASRError::invalidAudioData();
    }
    try {
        ASRResult result = withProgressBracket(
            total, [&] { return transcribeLongAudio(source, total, nullptr, language, start); });
        source.cleanup();
        return result;
    } catch (...) {
        source.cleanup();
        throw;
    }
}

ASRResult AsrManager::transcribeLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                          BatchWindowReuseCache* reuse, std::optional<Language> language,
                                          std::chrono::system_clock::time_point startTime) {
    const ChunkProcessor processor(source, totalSamples, reuse, 2.0, 1280, 0);
    AsrManagerChunkRecognizer recognizer(*this);
    // The processing time counts from the entry's start on the chunker's monotonic clock.
    const auto elapsed = std::chrono::system_clock::now() - startTime;
    // If opening the source took 300 ms, the chunker is given a start 300 ms before its clock's
    // present time, so that work counts as processing time.
    const auto start =
        ChunkProcessor::Clock::now() - std::chrono::duration_cast<ChunkProcessor::Clock::duration>(elapsed);
    return processor.process(
        recognizer, start, [this](double fraction) { progressEmitter_.report(fraction); }, language);
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, BatchWindowReuseCache* reuse) {
    // Takes no operation lock of its own: the entries above already hold it, and a direct caller
    // must do its own serialising. Missing models are reported before audio that is too short.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const auto start = std::chrono::system_clock::now();

    if (count > maxModelSamples) {
        // Every window of the chunker gets a decoder state of its own; the caller's stays untouched.
        // The caller's samples outlive this blocking call, so the chunker reads them in place.
        SpanAudioSampleSource source(samples);
        return transcribeLongAudio(source, count, reuse, language, start);
    }

    // 20000 samples are 15.6 encoder frames and round up to 16 frames, or 20480 samples. A full
    // window of 240000 is 187.5 frames; 188 frames would need 240640 samples and no longer fit.
    auto [padded, length] = frameAlignedAudio(samples, true);
    // The model input has a fixed size, so zeros fill the rest of the window. The length was
    // obtained before this step and does not grow with it.
    padded.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    // The clip is its own first and last window: no context frames, a global offset of zero, and
    // no limit on which tokens are emitted. The caller's decoder state is passed in directly.
    const InferenceResult decoded =
        executeMLInferenceWithTimings(padded, length, std::nullopt, decoderState, 0, true, std::nullopt, 0,
                                      language, std::nullopt, std::nullopt);

    const double processingTime =
        std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    const TdtHypothesis& h = decoded.hypothesis;
    // The four arrays run in parallel, one entry per token. Filtering them together first means
    // that text, timings and confidence all describe the same tokens.
    TokenArrays kept = droppingUnknownTokens(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    std::string text = convertTokensToText(kept.tokenIds);
    auto timings = createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.tokenDurations);
    // Trimming removed only spaces and tabs, so text holding just line breaks is caught here. This
    // must run before the text is moved into the result.
    const bool isEmpty = text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    const float confidence =
        calculateConfidence(static_cast<std::int64_t>(kept.tokenIds.size()), isEmpty, kept.confidences);
    // The duration comes from the caller's sample count, not the padded window: 32000 samples at
    // 16000 Hz report 2.0 s.
    return ASRResult(std::move(text), confidence,
                     static_cast<double>(count) / static_cast<double>(config_.sampleRate), processingTime,
                     std::move(timings));
}

}  // namespace aurelon
