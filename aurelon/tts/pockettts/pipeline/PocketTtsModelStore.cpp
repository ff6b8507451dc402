/*
 * Fetches one language pack's files, loads its CoreML models and constants, and serves them to
 * synthesis and voice cloning. loadIfNeeded() records the pack's folder, then takes one of two
 * routes: the aneState placement loads a two-function stateful model and the Mimi decoder, while
 * the others load a batch of four separate models and work out their feature names. The accessors
 * read what that call stored, and voiceData() needs the folder it recorded. Cloning has its own
 * step, loadMimiEncoderIfNeeded(), whose choice of encoder decides whether cloned rows must be
 * re-projected. Public operations take the non-recursive mutex_, so the private helpers run with
 * it already held and must not lock it again.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using Names = ModelNames::PocketTTS;
using Clock = std::chrono::steady_clock;

// Number of floats in each of the two projection files. File sizes are compared in bytes, at 4
// bytes a float: 32768 * 4 = 131072.
constexpr std::size_t kProjectionValues = 32768;

// Used for the log line only; a value other than int8 reads as "fp16".
const char* precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// The 6-layer packs other than English: their pack-local encoder is the only one that clones them
// properly, unless the shared encoder's rows can be re-projected.
bool needsPackEncoderOrProjection(PocketTtsLanguage language) {
    // The 24-layer variants are separate enum values, so german gives true while its _24l variant
    // gives false, as do English and French.
    return language == PocketTtsLanguage::german || language == PocketTtsLanguage::italian ||
           language == PocketTtsLanguage::portuguese || language == PocketTtsLanguage::spanish;
}

// One text for two uses: the warning logged when the projection is missing and the error that then
// refuses the clone. The language's raw name goes in twice, so german also yields the suggestion
// "german_24l".
std::string garbledCloningText(PocketTtsLanguage language) {
    const std::string raw = rawValue(language);
    return "PocketTTS live voice cloning for the " + raw + " (6-layer) pack requires the pack-local " +
           Names::mimiEncoderV3File +
           ", which is unavailable \u2014 the shared-encoder fallback produces garbled/truncated output for "
           "this "
           "pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
           raw + "_24l).";
}

// A model file with a single function is loaded without functionName; the stateful file holds two,
// so its loads must name the one they want.
MLModelConfiguration configuration(MLComputeUnits units,
                                   std::optional<std::string> functionName = std::nullopt) {
    MLModelConfiguration config;
    config.computeUnits = units;
    config.functionName = std::move(functionName);
    return config;
}

// Elapsed time with two decimals for the log. The steady clock keeps it right when the system time
// is changed during a load.
std::string secondsSince(Clock::time_point start) {
    return fixedDecimal(std::chrono::duration<double>(Clock::now() - start).count(), 2);
}

// The error_code overload turns a missing or unreadable file into false instead of an exception,
// so callers can probe paths that may not exist.
bool hasSize(const fs::path& file, std::uintmax_t bytes) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return !error && size == bytes;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits, DownloadConfig downloadConfig)
    : logger_("com.aurelon.tts", "PocketTtsModelStore"),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits),
      downloadConfig_(downloadConfig) {}

// Drops only the store's own references: models, constants and voices handed out as shared_ptr
// stay alive with whoever still holds them.
PocketTtsModelStore::~PocketTtsModelStore() = default;

// Holds the lock through download and load, so a second caller waits and then finds the pack
// loaded instead of fetching it twice.
void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Each route has its own mark of being loaded: condStepModel_ for the four-model batch,
    // stateModelsStore_ for the stateful model. The placement is fixed at construction, so one
    // store sets only one of them.
    if (condStepModel_ || stateModelsStore_) return;
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_,
                                                                    placement_, {}, downloadConfig_, stop);
    // Recorded before any model is loaded, so repoDir() and voiceData() can work even when a model
    // load below throws.
    languageRootDirectory_ = root;
    logger_.info(std::string("Loading PocketTTS CoreML models (language=") + rawValue(language_) +
                 ", precision=" + precisionName(precision_) + ")...");

    // This route ends here and leaves the conditioner, flow-LM and flow-decoder members empty;
    // their accessors keep throwing for this placement.
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // The runtime here keeps model state on every system, so no operating-system check applies.
        loadStatePipeline(root);
        constantsBundle_ =
            std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
        logger_.info("PocketTTS constants loaded");
        return;
    }

    const PocketTtsComputeUnits::Resolved units = computeUnits_.resolved(placement_);
    const Clock::time_point start = Clock::now();
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    // The order is fixed: loaded[0] to loaded[3] are assigned to members by position below, so a
    // new or moved entry must be matched there. Precision picks a file only outside the ane
    // placement, which has a single flow-LM step file; int8 with ane still loads that one.
    const std::pair<std::string, MLComputeUnits> files[] = {
        {ane ? Names::condPrefillAneFile : Names::condPrefillFile, units.conditioner},
        {ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_), units.flowLM},
        {Names::flowDecoderFusedFile, units.flowDecoder},
        {Names::mimiDecoderFile, units.mimiDecoder},
    };
    // Loaded into locals first: if the third load throws, the first two are released with this
    // array and the members stay as they were.
    Model loaded[4];
    for (std::size_t k = 0; k < 4; ++k) {
        loaded[k] = MLModel::load(root / files[k].first, configuration(files[k].second));
        logger_.info("Loaded " + files[k].first + " (computeUnits=" + pocketTtsLabel(files[k].second) + ")");
    }
    // Stored only once the whole batch loaded; from here on the store counts as loaded.
    condStepModel_ = loaded[0];
    // The same model object serves both roles, so condStep() and condPrefill() return equal
    // pointers.
    condPrefillModel_ = loaded[0];
    flowlmStepModel_ = loaded[1];
    flowDecoderModel_ = loaded[2];
    mimiDecoderModel_ = loaded[3];

    // The layer count sets how many cache and position names the key sets hold, for example 6 for
    // English and 24 for french24L.
    const int layers = transformerLayers(language_);
    using Kind = PocketTtsLayerKeys::ModelKind;
    PocketTtsLayerKeys flowKeys;
    if (ane) {
        // The ane names follow from the layer count and model kind alone, so the loaded models are
        // not inspected.
        condLayerKeys_ = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
        flowKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        // Outside ane the names are found by inspecting each loaded model, so this must come after
        // the members are assigned. The last argument is the model's label.
        condLayerKeys_ =
            PocketTtsLayerKeys::discover(*condPrefillModel_, Kind::conditioner, layers, "cond_prefill");
        flowKeys = PocketTtsLayerKeys::discover(*flowlmStepModel_, Kind::flowLM, layers, "flowlm_step");
    }
    flowlmLayerKeys_ = std::move(flowKeys);
    // A copy, since one model plays both roles: condPrefillStepLayerKeys() and condStepLayerKeys()
    // must agree.
    condPrefillLayerKeys_ = condLayerKeys_;
    mimiDecoderKeysCache_ = PocketTtsMimiKeys::discover(*mimiDecoderModel_);
    logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");

    constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");
}

// Runs under the lock taken by loadIfNeeded(), which also loads the constants afterwards.
void PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot) {
    const Clock::time_point start = Clock::now();
    const fs::path stateModel = languageRoot / Names::pocketStateFile;
    // A unit set by the caller wins; without one, the flow model runs on CPU and Neural Engine.
    // Both functions get the same units.
    const MLComputeUnits flowUnits = computeUnits_.flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
    // The same file is loaded twice, once for each function, because the function is picked by the
    // configuration at load time.
    Model prefill = MLModel::load(stateModel, configuration(flowUnits, Names::StateFunction::prefill));
    Model generate = MLModel::load(stateModel, configuration(flowUnits, Names::StateFunction::generate));
    // Set only when both functions have loaded, so stateModels() never hands out a pair with just
    // one of them.
    stateModelsStore_ = PocketTtsStateModels{std::move(prefill), std::move(generate)};
    logger_.info("Loaded " + Names::pocketStateFile +
                 " (functions: prefill, generate; computeUnits=" + pocketTtsLabel(flowUnits) + ")");

    // The Mimi decoder stays on the CPU unless the caller chose other units.
    const MLComputeUnits mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
    mimiDecoderModel_ = MLModel::load(languageRoot / Names::mimiDecoderFile, configuration(mimiUnits));
    mimiDecoderKeysCache_ = PocketTtsMimiKeys::discover(*mimiDecoderModel_);
    logger_.info("Loaded " + Names::mimiDecoderFile + " (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
}

// The pair is copied, but both copies point to the same loaded models.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    if (!stateModelsStore_) throw PocketTTSError::modelNotFound("PocketTTS state models not loaded");
    return *stateModelsStore_;
}

// The returned shared_ptr is a copy, so the caller can go on using the model after the lock is
// released and even after the store is gone.
PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    if (!condStepModel_) throw PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded");
    return condStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    if (!condPrefillModel_) throw PocketTTSError::modelNotFound("PocketTTS cond_prefill model not loaded");
    return condPrefillModel_;
}

// Tests the same member that condPrefill() requires, so a caller can choose a path without
// catching an exception. False before a load and for the aneState placement.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

// Gives an empty optional instead of throwing, unlike the other key accessors; empty goes together
// with hasCondPrefill() being false.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    if (!flowlmStepModel_) throw PocketTTSError::modelNotFound("PocketTTS flowlm_step model not loaded");
    return flowlmStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    if (!flowDecoderModel_) throw PocketTTSError::modelNotFound("PocketTTS flow_decoder model not loaded");
    return flowDecoderModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderModel_) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder model not loaded");
    return mimiDecoderModel_;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!condLayerKeys_) throw PocketTTSError::modelNotFound("PocketTTS cond_step layer keys not discovered");
    return *condLayerKeys_;
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!flowlmLayerKeys_)
        throw PocketTTSError::modelNotFound("PocketTTS flowlm_step layer keys not discovered");
    return *flowlmLayerKeys_;
}

// Filled on both load routes, so these names are there for the aneState placement too.
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderKeysCache_)
        throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
    return *mimiDecoderKeysCache_;
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    return *languageRootDirectory_;
}

// Looks in the cache first, then fetches under the lock, so two threads asking for the same new
// name cause one fetch. The name is the key exactly as passed: "alba" and "al-ba" become two
// entries even if they lead to the same file.
std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(std::string_view name,
                                                                         std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // The map's std::less<> allows a lookup by string_view, without building a string for a voice
    // already kept.
    if (const auto cached = voiceCache_.find(name); cached != voiceCache_.end()) return cached->second;
    if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    // If this throws, nothing has been added to the cache and the next call tries again.
    auto voice = std::make_shared<const PocketTtsVoiceData>(
        PocketTtsResourceDownloader::ensureVoice(name, language_, *languageRootDirectory_, stop));
    // The key is copied into a string because the view may not outlive the call.
    voiceCache_.emplace(std::string(name), voice);
    return voice;
}

// Works from directory_ rather than the loaded pack's folder, so it does not depend on
// loadIfNeeded() having run. The members are set only after a load succeeds; a call that throws
// leaves the store without an encoder.
void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // The first encoder loaded stays for the store's life. A store that fell back to the shared
    // encoder does not try for the pack's own again.
    if (mimiEncoderModel_) return;
    const MLModelConfiguration config =
        configuration(computeUnits_.mimiEncoder.value_or(MLComputeUnits::cpuAndGPU));
    if (!isEnglish(language_)) {
        // An empty result means no pack encoder could be had and leads on to the shared one below.
        // A load failure of an encoder that was found throws instead and does not fall back.
        if (const auto packEncoder = PocketTtsResourceDownloader::ensurePackMimiEncoder(
                language_, directory_, downloadConfig_, stop)) {
            logger_.info(std::string("Loading pack-local Mimi encoder (") + rawValue(language_) + ")...");
            const Clock::time_point start = Clock::now();
            mimiEncoderModel_ = MLModel::load(*packEncoder, config);
            // projectionForCloning() reads this flag: rows from the pack's encoder are used as
            // they are, rows from the shared one need the projection.
            mimiEncoderIsPackLocal_ = true;
            logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
            return;
        }
    }
    const fs::path sharedEncoder =
        PocketTtsResourceDownloader::ensureMimiEncoder(directory_, downloadConfig_, stop);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const Clock::time_point start = Clock::now();
    mimiEncoderModel_ = MLModel::load(sharedEncoder, config);
    mimiEncoderIsPackLocal_ = false;
    logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return mimiEncoderModel_;
}

// Judges by the files on disk at the time of the call, not by what is loaded, so the answer can
// change between calls. Without a known pack folder it is false.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    const fs::path& root = *languageRootDirectory_;
    // A pack encoder left incomplete is not used (loading falls back to the shared one), so it does not
    // count.
    if (ModelCache::incompleteFiles(root, {Names::mimiEncoderV3File}).empty()) return true;
    // The pack folder lies two levels below the repository root, where the shared files are: from
    // <repo>/v2.1/german two parents lead back to <repo>.
    const fs::path repo = root.parent_path().parent_path();
    std::error_code error;
    if (!fs::exists(repo / Names::mimiEncoderFile, error)) return false;
    // The shared encoder alone garbles these packs; with both projection files it clones them.
    if (!needsPackEncoderOrProjection(language_)) return true;
    // The same two files and sizes that loadSpeakerProjection() accepts, checked here without
    // reading them. One missing file, or one that is not exactly 131072 bytes, makes the answer
    // false.
    return hasSize(repo / Names::encoderRecoverPinvFile, kProjectionValues * 4) &&
           hasSize(root / Names::constantsBinDir / Names::speakerProjWeightFile, kProjectionValues * 4);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    // Settled before the recording is encoded, so a pack that must refuse does so without running
    // the encoder.
    const auto projection = projectionForCloning();
    return PocketTtsVoiceCloner::cloneVoice(file, *mimiEncoderModel_, projection);
}

// Takes the same steps as the file version; only the source of the audio differs.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    const auto projection = projectionForCloning();
    return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoderModel_, projection);
}

// Decides how the encoder's rows are treated. Pack encoder: no projection. Shared encoder with
// both files: re-project. Shared encoder without them: german, italian, portuguese and spanish
// throw, the other languages go on with the rows as they are.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::projectionForCloning() {
    if (mimiEncoderIsPackLocal_) return std::nullopt;
    auto projection = loadSpeakerProjection();
    // Rows of the shared encoder, not re-projected, give these packs garbled speech: refuse instead.
    if (!projection && needsPackEncoderOrProjection(language_))
        throw PocketTTSError::processingFailed(garbledCloningText(language_));
    return projection;
}

// Only success is cached. While a file is missing or has the wrong size, each clone reads again
// and warns again, and files that arrive later are picked up without a new store.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
    if (speakerProjectionCache_) return speakerProjectionCache_;
    // The encoder can be loaded before the pack; until loadIfNeeded() has recorded the folder
    // there is no place to look.
    if (!languageRootDirectory_) return std::nullopt;
    const fs::path& root = *languageRootDirectory_;
    const fs::path repo = root.parent_path().parent_path();
    auto pinv = loadFloatBin(repo / Names::encoderRecoverPinvFile, kProjectionValues);
    // Read only when the first matrix is there, since one is useless without the other; a missing
    // first file therefore gives no size warning about the second.
    std::optional<std::vector<float>> weight;
    if (pinv)
        weight =
            loadFloatBin(root / Names::constantsBinDir / Names::speakerProjWeightFile, kProjectionValues);
    if (pinv && weight) {
        speakerProjectionCache_.emplace(std::move(*pinv), std::move(*weight));
        return speakerProjectionCache_;
    }
    const std::string raw = rawValue(language_);
    // For these four languages the warning carries the same text as the error
    // projectionForCloning() throws next. The remaining languages get a milder warning, except
    // english2026Apr, which gets none.
    if (needsPackEncoderOrProjection(language_)) {
        logger_.warning(garbledCloningText(language_));
    } else if (language_ != PocketTtsLanguage::english2026Apr) {
        logger_.warning(
            "PocketTTS speaker projection assets missing for " + raw +
            " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in "
            "constants_bin). Live voice cloning will not place the voice correctly until they are "
            "available.");
    }
    return std::nullopt;
}

// An empty result means the file is not usable as exactly expectedCount floats. When no file can
// be read that is silent here; a wrong size is logged.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file,
                                                                    std::size_t expectedCount) const {
    const auto bytes = platform::foundation::readFileIfPresent(file);
    if (!bytes) return std::nullopt;
    // An exact match is required: for 32768 values, 131068 or 131076 bytes are both turned down,
    // so a cut-off matrix is never used in part.
    if (bytes->size() != expectedCount * 4) {
        logger_.warning("PocketTTS projection file " + file.filename().string() + " has " +
                        std::to_string(bytes->size()) + " bytes, expected " +
                        std::to_string(expectedCount * 4) + "; ignoring.");
        return std::nullopt;
    }
    std::vector<float> values(expectedCount);
    // The size check above makes source and target equally long. The bytes are taken over
    // unconverted, so the file must hold floats in the machine's own format and byte order.
    std::memcpy(values.data(), bytes->data(), bytes->size());
    return values;
}

}  // namespace aurelon
