/*
 * Fronts the PocketTTS model store, synthesiser and voice cloner with one object. Synthesis and
 * session calls first settle the temperature, check that the manager was initialised and pick the
 * voice, then run the synthesiser inside `withModelStore`. The lock guards only the initialised
 * flag and the default voice, and it is released before the store or synthesiser is called.
 * Cloning calls go to the store or the cloner without looking at the flag.
 */
#include "aurelon/tts/pockettts/PocketTtsManager.h"

#include <fstream>
#include <system_error>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsVoiceCloner.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace Synth = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   PocketTtsComputeUnits computeUnits, DownloadConfig downloadConfig)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        std::move(computeUnits), std::move(downloadConfig))),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

// Defined here because the header only forward-declares `PocketTtsModelStore`, and destroying the
// `unique_ptr` needs the complete type.
PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize(std::stop_token stop) {
    // Loading comes first and outside the lock. If it throws, the flag keeps its earlier value, so
    // a first attempt that fails leaves the manager unavailable.
    modelStore_->loadIfNeeded(stop);
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

float PocketTtsManager::resolveTemperature(std::optional<float> temperature) const {
    // Only an absent temperature takes the default; an explicit 0 stays 0. No lock is needed, as
    // `language_` is const.
    return temperature.value_or(defaultTemperature(language_));
}

// The check covers the moment of the call: a `cleanup` that follows does not stop work that has
// already passed it.
void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

PocketTtsManager::Resolved PocketTtsManager::resolve(std::optional<std::string> voice,
                                                     std::optional<float> temperature) const {
    const float resolved = resolveTemperature(temperature);
    // One lock covers both the flag and the default voice, so they belong to the same moment. The
    // flag is tested inline because `requireInitialized` takes the same non-recursive mutex and
    // would deadlock here.
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    // The default voice is copied out, so a later `setDefaultVoice` cannot change a request
    // already resolved.
    return {resolved, voice ? std::move(*voice) : defaultVoice_};
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text,
                                                       std::optional<std::string> voice,
                                                       std::optional<float> temperature, bool deEss,
                                                       int maxTokensPerChunk, std::stop_token stop) {
    // Runs the detailed variant and keeps only its audio.
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk, stop).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text,
                                                       const PocketTtsVoiceData& voiceData,
                                                       std::optional<float> temperature, bool deEss,
                                                       int maxTokensPerChunk, std::stop_token stop) {
    const float resolved = resolveTemperature(temperature);
    // Voice data from the caller needs no name lookup, so the flag check alone replaces `resolve`.
    requireInitialized();
    // `Synth::synthesize` has no parameter for the store; the store goes to `withModelStore`, so
    // the call has to be made inside this callable.
    return Synth::withModelStore(*modelStore_,
                                 [&] {
                                     return Synth::synthesize(text, voiceData, resolved, std::nullopt, deEss,
                                                              maxTokensPerChunk, language_, stop);
                                 })
        .audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                            std::optional<std::string> voice,
                                                            std::optional<float> temperature, bool deEss,
                                                            int maxTokensPerChunk, std::stop_token stop) {
    // Resolving before entering the store means an uninitialised manager throws without starting
    // any synthesis.
    const Resolved resolved = resolve(std::move(voice), temperature);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesize(text, resolved.voice, resolved.temperature, std::nullopt, deEss,
                                 maxTokensPerChunk, language_, stop);
    });
}

// Returns a stream of frames instead of finished audio. There is no `deEss` option here, unlike in
// the calls that return whole audio.
Synth::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                         std::optional<std::string> voice,
                                                         std::optional<float> temperature,
                                                         int maxTokensPerChunk, std::stop_token stop) {
    const Resolved resolved = resolve(std::move(voice), temperature);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, resolved.voice, resolved.temperature, std::nullopt,
                                          maxTokensPerChunk, language_, stop);
    });
}

Synth::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                         const PocketTtsVoiceData& voiceData,
                                                         std::optional<float> temperature,
                                                         int maxTokensPerChunk, std::stop_token stop) {
    const float resolved = resolveTemperature(temperature);
    // The same check as in the named-voice variant, made now rather than when the first frame is
    // read.
    requireInitialized();
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, resolved, std::nullopt, maxTokensPerChunk,
                                          language_, stop);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice,
                                                                std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const Resolved resolved = resolve(std::move(voice), temperature);
    // The name is looked up only after `resolve` has passed, and the local handle stays in scope
    // until the session is built.
    const auto voiceData = modelStore_->voiceData(resolved.voice);
    return buildSession(*voiceData, resolved.temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const float resolved = resolveTemperature(temperature);
    requireInitialized();
    return buildSession(voiceData, resolved, seed);
}

// Shared end of both `makeSession` variants. It checks nothing itself, so callers must have
// verified initialisation and settled the temperature. An absent seed is passed on as absent.
std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData,
                                                                 float temperature,
                                                                 std::optional<std::uint64_t> seed) {
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                                        std::optional<std::string> voice, std::optional<float> temperature,
                                        bool deEss, int maxTokensPerChunk, std::stop_token stop) {
    const Resolved resolved = resolve(std::move(voice), temperature);
    // The whole result is held in memory before the file is touched, so an exception during
    // synthesis leaves the target alone. The later view over these bytes carries an explicit size,
    // so zero bytes in the audio do not cut it short.
    const std::vector<std::uint8_t> audio =
        Synth::withModelStore(*modelStore_, [&] {
            return Synth::synthesize(text, resolved.voice, resolved.temperature, std::nullopt, deEss,
                                     maxTokensPerChunk, language_, stop);
        }).audio;
    // Written beside the target and renamed over it, so a failure never leaves half a file or
    // removes the old one.
    platform::foundation::writeFileAtomically(
        outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    // Logged only once the write has returned, and with the file name alone, not its directory.
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    // Affects requests resolved from now on; those already resolved hold their own copy.
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Only the flag changes. New synthesis and session calls throw until `initialize` runs again,
    // while cloning keeps working.
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const {
    return modelStore_->isMimiEncoderAvailable();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& recording,
                                                std::stop_token stop) {
    // The encoder must be loaded before the store can clone. The stop token goes to this load
    // only; the cloning call does not take it.
    modelStore_->loadMimiEncoderIfNeeded(stop);
    return modelStore_->cloneVoice(recording);
}

// The span does not own its samples, so the caller must keep them alive for the whole call.
PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples, std::stop_token stop) {
    modelStore_->loadMimiEncoderIfNeeded(stop);
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice,
                                       const std::filesystem::path& file) const {
    // Needs neither the store nor the flag, so a voice can be saved before `initialize` or after
    // `cleanup`.
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& recording,
                                                      const std::filesystem::path& file,
                                                      std::stop_token stop) {
    modelStore_->loadMimiEncoderIfNeeded(stop);
    PocketTtsVoiceData voice = modelStore_->cloneVoice(recording);
    // Saving comes before the return, so if it throws the caller gets no voice, even though
    // cloning succeeded.
    PocketTtsVoiceCloner::saveVoice(voice, file);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
    // The result can be passed to the overloads that take voice data, which still require an
    // initialised manager.
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace aurelon
