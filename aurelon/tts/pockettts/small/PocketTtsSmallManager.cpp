/*
 * Loads a voice pack and turns text into 24 kHz audio, as a live session, a stream of frames,
 * samples, WAV bytes or a file. The synthesis calls are layered: file, bytes, samples, stream and
 * finally makeSession, which builds an engine and finds or prepares the voice. One mutex guards
 * the loaded pack, the cache of voice snapshots and the default voice. Slow work runs outside it
 * on copies taken under the lock, so a pack can be replaced meanwhile. A pack has to be loaded,
 * directly or through initialize, before voices can be listed or speech made.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallManager.h"

#include <algorithm>
#include <chrono>

#include "aurelon/shared/AudioWAV.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallDownloader.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallSession.h"
#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/DecimalText.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::foundation::fixedDecimal;

// Every sound the manager makes or filters is 24 kHz mono, whatever arch.json says.
constexpr double sampleRate = 24000;

PocketTTSError notInitialized() {
    return PocketTTSError::modelNotFound("PocketTTS small model not initialized");
}

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The logger is created on first use, which the language makes safe across threads.
const AppLogger& PocketTtsSmallManager::logger() {
    static const AppLogger instance("PocketTtsSmallManager");
    return instance;
}

// Nothing is loaded here. The free function needs its aurelon:: prefix because the method of the
// same name would hide it.
PocketTtsSmallManager::PocketTtsSmallManager(PocketTtsSmallModel model, std::optional<std::string> defaultVoice,
                                             platform::coreml::MLComputeUnits computeUnits,
                                             PocketTtsSmallMimiPrecision mimiPrecision)
    : model_(model),
      computeUnits_(computeUnits),
      mimiPrecision_(mimiPrecision),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : aurelon::defaultVoice(model)) {}

PocketTtsSmallManager::~PocketTtsSmallManager() = default;

// Returns a copy, since a reference would be read after the lock is gone.
std::string PocketTtsSmallManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void PocketTtsSmallManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

bool PocketTtsSmallManager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return loaded_.has_value();
}

// Gives nothing until a pack is loaded; afterwards a copy that a later load does not alter.
std::optional<PocketTtsSmallArch> PocketTtsSmallManager::arch() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return std::nullopt;
    return loaded_->constants->arch;
}

// Fetching the pack happens without the lock. If it throws, load is not reached and a pack loaded
// earlier stays in use.
void PocketTtsSmallManager::initialize(const std::optional<fs::path>& directory,
                                       const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    load(PocketTtsSmallDownloader::ensurePack(model_, directory, progressHandler, stop));
}

// The constants and models are built completely before the lock is taken, so a failure in either
// leaves the previous pack and its cached voices as they were.
void PocketTtsSmallManager::load(const fs::path& packDirectory) {
    auto constants =
        std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(packDirectory));
    // Refused before the models load: the fused form has nothing to run without this function.
    if (mimiPrecision_ == PocketTtsSmallMimiPrecision::fp16Fused && !constants->state.hasFusedGenerateDecode())
        throw PocketTtsSmallEngine::EngineError::fusedFunctionMissing();
    // Timing starts after the constants are read, so the logged figure is about the models.
    const Clock::time_point start = Clock::now();
    PocketTtsSmallModels models(packDirectory, computeUnits_, mimiPrecision_);
    const PocketTtsSmallArch& arch = constants->arch;
    // The text is put together before the swap because arch refers into the constants. Once they
    // have been handed over and the lock released, another load could free them.
    const std::string line = "Loaded PocketTTS " + std::string(rawValue(model_)) + " (" +
                             std::to_string(arch.dModel) + "-d, " + std::to_string(arch.numLayers) + "L, mimi " +
                             rawValue(mimiPrecision_) + ") in ";
    {
        std::lock_guard lock(mutex_);
        loaded_ = Loaded{std::move(constants), std::move(models), packDirectory};
        // Cleared under the same lock as the swap, so no caller can combine the new pack with a
        // snapshot made for the old one.
        voiceCache_.clear();
    }
    logger().info(line + fixedDecimal(secondsSince(start), 2) + "s");
}

std::vector<std::string> PocketTtsSmallManager::availableVoices() const {
    std::shared_ptr<const PocketTtsSmallConstants> constants;
    {
        std::lock_guard lock(mutex_);
        if (!loaded_) throw notInitialized();
        // The shared pointer keeps the constants alive while the names are read without the lock,
        // even if another pack is loaded meanwhile.
        constants = loaded_->constants;
    }
    return constants->voiceNames();
}

// Lists the voices whose snapshots makeSession has cached since the last load. With no pack loaded
// the list is empty and nothing is thrown.
std::vector<std::string> PocketTtsSmallManager::preparedVoices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, snapshot] : voiceCache_) names.push_back(name);
    return names;
}

// Gives each session an engine of its own. The voice's snapshot comes from the cache if it is
// there, otherwise it is prepared on this new engine and then stored for later sessions.
std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallManager::makeSession(std::optional<std::string> voice,
                                                                          std::optional<float> temperature,
                                                                          std::optional<std::uint64_t> seed) {
    Loaded loaded;
    std::string name;
    std::shared_ptr<const Fp16Snapshot> snapshot;
    {
        std::lock_guard lock(mutex_);
        if (!loaded_) throw notInitialized();
        // Copying the whole record keeps constants and models from the same pack together for the
        // rest of the call.
        loaded = *loaded_;
        name = voice ? std::move(*voice) : defaultVoice_;
        if (const auto found = voiceCache_.find(name); found != voiceCache_.end()) snapshot = found->second;
    }
    const PocketTtsSmallConstants& constants = *loaded.constants;
    auto engine = std::make_unique<PocketTtsSmallEngine>(loaded.models, loaded.constants);

    // The lock is not held here, so two calls may prepare the same new voice at once; each uses
    // its own result and the later one stays in the cache.
    if (!snapshot) {
        // A voice stored as a KV snapshot only needs converting. Any other voice is conditioning
        // rows that must be run through the model.
        if (constants.hasKVSnapshot(name)) {
            snapshot = std::make_shared<const Fp16Snapshot>(engine->fp16Snapshot(constants.loadVoice(name)));
        } else {
            const PocketTtsSmallVoiceConditioning conditioning = constants.loadVoiceConditioning(name);
            // The order matters: zero the state, prefill the voice's rows, then capture. Anything
            // left in the buffers or a position other than 0 would become part of the cached
            // voice.
            engine->resetToZero();
            engine->prefill(conditioning.rows, conditioning.count);
            snapshot = std::make_shared<const Fp16Snapshot>(engine->captureSnapshot());
        }
        std::lock_guard lock(mutex_);
        // A snapshot of a pack that was replaced meanwhile belongs to no cache.
        if (loaded_ && loaded_->constants == loaded.constants) voiceCache_[name] = snapshot;
    }

    PocketTtsSmallSession::Parts parts;
    parts.engine = std::move(engine);
    parts.constants = loaded.constants;
    parts.voiceSnapshot = std::move(snapshot);
    parts.temperature = temperature.value_or(constants.arch.temperature);
    // Tests whether a seed was given, not its value, so a seed of 0 is honoured. Without one,
    // sessions differ from each other.
    parts.seed = seed ? *seed : platform::crypto::secureSeed();
    // Only this model gets a text normalizer; for the others the part keeps its default.
    if (model_ == PocketTtsSmallModel::tessel31m)
        parts.textNormalizer = [](std::string_view text) { return TesselTextNormalizer::normalize(text); };
    auto session = PocketTtsSmallSession::make(std::move(parts));
    // Started before it is returned, so callers can enqueue text at once.
    session->start();
    return session;
}

// One text through one session. An error in preparing the voice is thrown from here, before the
// caller has a stream.
PocketTtsSynthesizer::FrameStream PocketTtsSmallManager::synthesizeStreaming(std::string_view text,
                                                                             std::optional<std::string> voice,
                                                                             std::optional<float> temperature,
                                                                             std::optional<std::uint64_t> seed,
                                                                             std::stop_token stop) {
    const auto session = makeSession(std::move(voice), temperature, seed);
    // The stream is taken before any text goes in, so the consumer is in place before there is
    // something to speak.
    PocketTtsSynthesizer::FrameStream frames = session->frames(stop);
    // The text is copied because the view belongs to the caller, who reads the frames after this
    // call has returned.
    session->enqueue(std::string(text));
    // Marks the end of the input; without it the session would have no sign that no more text is
    // coming.
    session->finish();
    return frames;
}

// Collects the whole stream, then filters it if asked. A stop request throws CancellationError and
// the samples gathered so far are dropped.
std::vector<float> PocketTtsSmallManager::synthesizeSamples(std::string_view text, std::optional<std::string> voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed, bool deEss,
                                                            std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    std::vector<float> samples;
    std::int64_t frameCount = 0;
    {
        // The inner block ends the stream's life before the stop check and the filtering.
        PocketTtsSynthesizer::FrameStream frames =
            synthesizeStreaming(text, std::move(voice), temperature, seed, stop);
        while (auto frame = frames.next(stop)) {
            samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
            ++frameCount;
        }
    }
    // Audio cut short by the caller is not a result.
    if (stop.stop_requested()) throw platform::dispatch::CancellationError();
    // The class name is needed because the bool parameter hides the method. The filter changes the
    // samples in place and its time counts towards the elapsed figure.
    if (deEss) PocketTtsSmallManager::deEss(samples);
    const double elapsed = secondsSince(start);
    const double audioSeconds = static_cast<double>(samples.size()) / sampleRate;
    // RTFx is seconds of audio per second of work: 48000 samples are 2 s, and made in 0.5 s they
    // give 4.0. The lower limit on the elapsed time keeps the division from meeting zero.
    logger().info(std::string(rawValue(model_)) + ": " + std::to_string(frameCount) + " frames, " +
                  fixedDecimal(audioSeconds, 2) + "s audio in " + fixedDecimal(elapsed * 1000, 0) + "ms (RTFx " +
                  fixedDecimal(audioSeconds / std::max(elapsed, 0.000001), 1) + ")");
    return samples;
}

std::vector<std::uint8_t> PocketTtsSmallManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed, bool deEss,
                                                            std::stop_token stop) {
    const std::vector<float> samples = synthesizeSamples(text, std::move(voice), temperature, seed, deEss, stop);
    return AudioWAV::data(samples, sampleRate, true);
}

// De-essing is always on for files, as there is no parameter for it.
void PocketTtsSmallManager::synthesizeToFile(std::string_view text, const fs::path& outputURL,
                                             std::optional<std::string> voice, std::optional<float> temperature,
                                             std::optional<std::uint64_t> seed, std::stop_token stop) {
    // The WAV is complete in memory before the file is touched, so a failed or cancelled synthesis
    // throws without writing to the output path.
    const std::vector<std::uint8_t> wav = synthesize(text, std::move(voice), temperature, seed, true, stop);
    platform::foundation::writeFileAtomically(
        outputURL, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
}

// Works in place and shares the filter of PocketTtsSynthesizer. It uses no state of the manager,
// so it needs no loaded pack.
void PocketTtsSmallManager::deEss(std::span<float> samples) {
    PocketTtsSynthesizer::deEss(samples);
}

}  // namespace aurelon
