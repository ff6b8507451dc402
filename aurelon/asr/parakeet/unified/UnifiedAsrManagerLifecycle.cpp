// The unified offline recogniser: loading, reset and clean-up, and the streaming interface that
// collects audio and transcribes it at finish().

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManagerImpl.h"
#include "aurelon/asr/parakeet/unified/UnifiedEncoderRun.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// ---- loading

void UnifiedAsrManager::loadModels(std::stop_token stop) {
    // Two nullopt values mean the default models directory and the configuration the manager
    // already has; the empty handler reports no progress.
    loadModels(std::nullopt, std::nullopt, {}, std::move(stop));
}

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                   const std::optional<MLModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Applied before the download starts, because the folder load in the callback below reads it
    // back through mlConfiguration().
    if (configuration) setMlConfiguration(*configuration);
    const UnifiedModelFamily& family = config_.family();
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = root / family.repo().folderName();
    // Names one encoder, the file of this manager's precision, so the other precision's encoder is
    // not asked for. The decoder, the joint model and the vocabulary are the same files for both.
    const std::set<std::string> required{family.offlineEncoderFile(encoderPrecision_), family.decoderFile(),
                                         family.jointDecisionFile(), family.vocab()};
    const std::string variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    // The callback loads from `folder`, the repository's own directory below `root`. It returns
    // true only to give loadWithRecovery<bool> a value; the result is ignored, and a failed load
    // shows as an exception.
    ModelHub::loadWithRecovery<bool>(
        family.repo(), root, required, variant, DownloadConfig(), progressHandler,
        [&] {
            loadModels(folder);
            return true;
        },
        std::move(stop));
}

// Loads a complete set from one folder, encoder first, and builds the RNNT decoder from the two
// small models at the end. The encoder follows the manager's configuration, while the decoder and
// the joint model use the fixed one for small models.
void UnifiedAsrManager::loadModels(const fs::path& from) {
    Impl& impl = *impl_;
    const UnifiedModelFamily& family = config_.family();
    const std::string name = family.displayName();
    impl.logger.info("Loading " + name + " offline CoreML models from " + from.string() + "...");
    const MLModelConfiguration smallModels = unifiedSmallModelConfiguration();

    // Each part replaces the loaded one as soon as it loaded: a failure keeps what came before it.
    const auto install = [&](auto& field, auto value) {
        // The new value is loaded before install() is called, so the lock covers just the
        // assignment and getters on other threads don't wait for a model to load.
        std::lock_guard lock(impl.mutex);
        field = std::move(value);
    };
    // As the first step, a throw here leaves every part of the earlier set in place, and that set
    // goes on transcribing.
    install(impl.encoder, loadUnifiedEncoder(from / family.offlineEncoderFile(encoderPrecision_),
                                             encoderPrecision_, mlConfiguration(), impl.logger));
    // Kept in a local as well as in the field, like `joint` below, so that the RNNT decoder is
    // built from exactly this pair.
    auto decoder = MLModel::load(from / family.decoderFile(), smallModels);
    install(impl.decoder, decoder);
    auto joint = MLModel::load(from / family.jointDecisionFile(), smallModels);
    install(impl.jointDecision, joint);
    install(impl.vocabulary, std::make_shared<const UnifiedVocabularyTables>(
                                 std::make_shared<const Tokenizer>(from / family.vocab())));
    // Stays null for a family without a prompt id. Installing the null still matters: it clears
    // the field, and promptId() then answers nullopt.
    std::shared_ptr<MLMultiArray> prompt;
    if (const auto id = family.promptId()) {
        prompt = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
        prompt->data<std::int32_t>()[0] = static_cast<std::int32_t>(*id);
    }
    install(impl.promptIdArray, std::move(prompt));
    // A new object for each load, so decoder state and a custom state allocator from the previous
    // one do not carry over.
    install(impl.rnntDecoder, std::make_shared<UnifiedRnntDecoder>(decoder, joint, config_));
    // Sized for one full window: at 16 kHz, 15 * 16,000 = 240,000 samples.
    install(impl.melExtractor, std::make_shared<UnifiedMelExtractor>(UnifiedMelExtractor::make(
                                   config_.melFeatures(), 15 * config_.sampleRate())));
    impl.logger.info(name + " offline models loaded (15 s window, 2 s overlap).");
}

// ---- lifecycle

void UnifiedAsrManager::reset() {
    // A reference of its own keeps the decoder alive once `mutex` is released, even if cleanup()
    // drops the field in between.
    std::shared_ptr<UnifiedRnntDecoder> decoder;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->bufferedSamples.clear();
        // clear() alone keeps the capacity; this asks for the memory of a long recording to be
        // given back.
        impl_->bufferedSamples.shrink_to_fit();
        // Without this, samples still in the converter's filter would run into the start of the
        // next stream.
        impl_->resampler.reset();
        impl_->lastTranscript.clear();
        // Tells a finish() that is still transcribing that its audio belongs to an ended stream
        // and must not be put back if it fails.
        impl_->streamGeneration += 1;
        decoder = impl_->rnntDecoder;
    }
    // Nothing was loaded, or cleanup() has run; the buffer and the text are cleared all the same.
    if (!decoder) return;
    // After the window in flight, if any: it resets the decoder for itself anyway.
    std::lock_guard window(impl_->windowMutex);
    // Can throw, for instance std::bad_alloc when new state can't be allocated. The buffer, the
    // resampler and the text are already cleared by then.
    decoder->reset();
}

// Must not throw, yet reset() can, so its exception is swallowed and the models are released
// regardless. The partial callback survives and serves the next load.
void UnifiedAsrManager::cleanup() noexcept {
    try {
        reset();
    } catch (const std::exception&) {
        // The models go below anyway.
    }
    {
        std::lock_guard lock(impl_->mutex);
        // Gives up only the manager's own references: a model handed out earlier by a getter lives
        // until its holder lets go.
        impl_->encoder.reset();
        impl_->decoder.reset();
        impl_->jointDecision.reset();
        impl_->rnntDecoder.reset();
        impl_->melExtractor.reset();
        impl_->vocabulary.reset();
    }
    impl_->logger.info("UnifiedAsrManager resources cleaned up");
}

// ---- the streaming interface

std::string UnifiedAsrManager::displayName() const {
    return config_.family().displayName() + " (offline 15s batch)";
}

// One call may buffer fewer samples than its length suggests: a single 48 kHz frame is a third of
// a 16 kHz sample, and what is incomplete waits in the resampler.
void UnifiedAsrManager::appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) {
    std::vector<float> samples;
    std::lock_guard lock(impl_->mutex);
    impl_->resampler.convert(buffer, samples);
    impl_->bufferedSamples.insert(impl_->bufferedSamples.end(), samples.begin(), samples.end());
}

// Does nothing, since the audio is transcribed as a whole in finish(). Callers of the streaming
// interface can call it at any time, even before loading.
void UnifiedAsrManager::processBufferedAudio(std::stop_token) {}

std::string UnifiedAsrManager::finish(std::stop_token stop) {
    Impl& impl = *impl_;
    // Refused before the buffer is touched.
    requireVocabulary();
    std::vector<float> taken;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(impl.mutex);
        // The last converted samples, still in the resampler's filter, end this stretch of audio.
        impl.resampler.finish(impl.bufferedSamples);
        // Leaves the shared buffer empty without copying, so audio appended during the
        // transcription belongs to the next finish().
        taken.swap(impl.bufferedSamples);
        // Read under the same lock as the swap, so the number matches the stream the samples came
        // from.
        generation = impl.streamGeneration;
    }
    std::string text;
    try {
        // Runs without `mutex`, so other threads and the progress handler can append audio
        // meanwhile. Empty audio gives an empty text.
        text = transcribe(taken, stop);
    } catch (...) {
        // The audio goes back in front of whatever arrived meanwhile, unless the stream was reset.
        std::lock_guard lock(impl.mutex);
        // With 12,800 samples taken and 1,600 appended since, the buffer ends up with 14,400,
        // oldest first. After a reset() the numbers differ and the taken audio is dropped.
        if (impl.streamGeneration == generation) {
            taken.insert(taken.end(), impl.bufferedSamples.begin(), impl.bufferedSamples.end());
            impl.bufferedSamples.swap(taken);
        }
        // The caller sees the original error; the last transcript is unchanged and the partial
        // callback is not called.
        throw;
    }
    PartialTranscriptCallback callback;
    {
        std::lock_guard lock(impl.mutex);
        impl.lastTranscript = text;
        // Copied under the lock and called after it, so the callback may use the manager, even
        // replace itself, without a deadlock on `mutex`.
        callback = impl.partialCallback;
    }
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->partialCallback = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastTranscript;
}

// ---- getters

std::int64_t UnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(impl_->mutex);
    // Samples still inside the resampler are not counted; they join the buffer in finish().
    return static_cast<std::int64_t>(impl_->bufferedSamples.size());
}

UnifiedOfflineStatistics UnifiedAsrManager::statistics() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->statistics;
}

std::shared_ptr<const MLModel> UnifiedAsrManager::encoderModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->encoder;
}

std::shared_ptr<const MLModel> UnifiedAsrManager::decoderModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->decoder;
}

std::shared_ptr<const MLModel> UnifiedAsrManager::jointDecisionModel() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->jointDecision;
}

std::shared_ptr<UnifiedRnntDecoder> UnifiedAsrManager::rnntDecoder() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rnntDecoder;
}

std::optional<std::int32_t> UnifiedAsrManager::promptId() const {
    std::lock_guard lock(impl_->mutex);
    // Null before a load and for a family without a prompt id.
    if (!impl_->promptIdArray) return std::nullopt;
    return impl_->promptIdArray->data<std::int32_t>()[0];
}

bool UnifiedAsrManager::hasTokenizer() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->vocabulary != nullptr;
}

}  // namespace aurelon
