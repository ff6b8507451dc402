/*
 * Runs the Silero voice activity model over audio in chunks of 4,096 samples. Files and buffers
 * are resampled first, samples are checked for non-finite values, and chunkStep() then brings each
 * chunk to full length in normalized_ before runModel() adds the carried context and recurrent
 * state and reads the outputs back. That state lives outside the manager: each VadResult holds the
 * outputState that the next chunk of the same audio has to be given. Calls share the model and the
 * reused input buffers, so mutex_ is held while chunks are scored.
 */
#include "aurelon/vad/VadManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The model sees the last samples of the previous chunk in front of the current one, in a single
// row.
constexpr std::int64_t kModelInputLength = VadState::contextLength + VadManager::chunkSize;  // 4160

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowercased(std::string text) {
    // The parameter is unsigned because std::tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The output of that exact name when it holds an array; otherwise the first output, in name order,
// whose lower-cased name contains the lower-cased candidate, if that one holds an array.
std::shared_ptr<MLMultiArray> findOutput(const platform::coreml::MLFeatureProvider& outputs,
                                         const std::string& candidate) {
    if (auto exact = outputs.featureValue(candidate); exact && exact->multiArrayValue())
        return exact->multiArrayValue();
    const std::string wanted = lowercased(candidate);
    for (const auto& name : outputs.featureNames()) {
        // Wanting "new_hidden_state" also accepts an output called "New_Hidden_State_1". The first
        // name that matches settles the search, even when it holds no array.
        if (lowercased(name).find(wanted) == std::string::npos) continue;
        auto value = outputs.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    }
    return nullptr;
}

// Writes `values` into elements [offset, offset + count) of a single-precision array.
void write(MLMultiArray& array, std::int64_t offset, const float* values, std::int64_t count) {
    // Covers an empty state vector, whose data pointer may be null and must not reach memcpy. The
    // upper bound is the caller's duty: nothing here compares offset + count with the array's
    // size.
    if (count <= 0) return;
    if (array.isContiguous()) {
        std::memcpy(array.data<float>() + offset, values, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    float* data = array.data<float>();
    // In an array with gaps in its layout, an element's number differs from its place in memory,
    // so each one is looked up.
    for (std::int64_t k = 0; k < count; ++k) data[array.storageOffset(offset + k)] = values[k];
}

// Counts in units of sizeof(float), so it fits only single-precision arrays such as the ones
// runModel() requests.
void clear(MLMultiArray& array) {
    if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * sizeof(float));
        return;
    }
    float* data = array.data<float>();
    for (std::int64_t k = 0; k < array.count(); ++k) data[array.storageOffset(k)] = 0.0f;
}

// The first `count` elements of an output array, whatever its element type and layout.
void readLeading(const MLMultiArray& array, std::int64_t count, std::vector<float>& into) {
    // runModel() makes sure beforehand that the array has `count` elements, because the copy below
    // reads that many without checking.
    into.resize(static_cast<std::size_t>(count));
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(into.data(), array.data<float>(), static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    // Slower path that converts each element, for instance when the model returns half precision.
    for (std::int64_t k = 0; k < count; ++k)
        into[static_cast<std::size_t>(k)] = static_cast<float>(array.value(k));
}

}  // namespace

// One prediction copied out of the model's arrays; chunkStep() moves both vectors on into the
// result's outputState.
struct VadManager::ModelOutput {
    float probability = 0;
    std::vector<float> hidden;
    std::vector<float> cell;
};

// The base folder is the one that holds the models root ("Models").
VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler, std::stop_token stop)
    : VadManager(config, FamilyModelLoader::modelsRoot().parent_path(), progressHandler,
                 DownloadConfig::defaultConfig(), stop) {}

// `modelDirectory` is the folder above "Models", which is appended here. Loading happens inside
// the constructor, so a failed load throws and no manager comes into being.
VadManager::VadManager(VadConfig config, const fs::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
                       std::stop_token stop)
    : logger_("VadManager"),
      config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      normalized_(chunkSize) {
    const auto started = std::chrono::steady_clock::now();
    loadModel(modelDirectory / "Models", progressHandler, downloadConfig, stop);
    logger_.info("VAD system initialized in " + fixedDecimal(secondsSince(started), 2) + "s");
}

// Takes a ready model and loads nothing. A null pointer is accepted here and shows up later:
// isAvailable() is false and scoring a chunk throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<platform::coreml::MLModel> vadModel)
    : logger_("VadManager"),
      config_(config),
      audioConverter_(std::make_unique<AudioConverter>()),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      vadModel_(std::move(vadModel)),
      normalized_(chunkSize) {
    logger_.info("VAD initialized with provided model");
}

// Defined here, where AudioConverter and ANEMemoryOptimizer are complete types, as std::unique_ptr
// needs them to be in order to delete its object.
VadManager::~VadManager() = default;

void VadManager::loadModel(const fs::path& modelsDirectory, const DownloadProgressHandler& progressHandler,
                           const DownloadConfig& downloadConfig, std::stop_token stop) {
    const std::string& name = ModelNames::VAD::sileroVadFile;
    auto models = ModelHub::loadModels(Repo::vad, {name}, modelsDirectory, config_.computeUnits, std::nullopt,
                                       downloadConfig, progressHandler, stop);
    auto found = models.find(name);
    // An entry that exists but holds no model counts as missing, so a successful load always
    // leaves vadModel_ set.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = std::move(found->second);
    logger_.info("VAD model loaded successfully");
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // One NaN or infinity would enter the recurrent state and the carried context, and every later
    // chunk scored from that state would be NaN: neither speech nor silence, so an open segment never
    // ends. A file holding one is refused with the same error.
    AudioConverter::requireFinite(chunk);
    std::lock_guard lock(mutex_);
    // To continue a stream, the caller passes the outputState of the previous result; without a
    // state the chunk is scored as the start of new audio.
    if (inputState) return chunkStep(chunk, *inputState);
    return chunkStep(chunk, VadState::initial());
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples, std::stop_token stop) {
    // Empty input gives an empty list before the lock and before the model is looked at, so it
    // does not fail even without a model.
    if (samples.empty()) return {};
    AudioConverter::requireFinite(samples);
    std::lock_guard lock(mutex_);
    return processAllLocked(samples, stop);
}

// The caller must hold mutex_. It calls chunkStep() directly because processChunk() would take the
// lock again.
std::vector<VadResult> VadManager::processAllLocked(std::span<const float> samples, std::stop_token stop) {
    // Rounds up so that a partial last chunk is scored too: 10,000 samples give (10,000 + 4,095) /
    // 4,096 = 3 chunks of 4,096, 4,096 and 1,808 samples.
    const std::size_t chunks = (samples.size() + chunkSize - 1) / chunkSize;
    std::vector<VadResult> results;
    results.reserve(chunks);
    const VadState initial = VadState::initial();
    for (std::size_t i = 0; i < chunks; ++i) {
        // Tested before each chunk, so a stop request does not have to wait for the rest of a long
        // recording.
        platform::dispatch::checkCancellation(stop);
        const std::size_t offset = i * chunkSize;
        const auto chunk = samples.subspan(offset, std::min<std::size_t>(chunkSize, samples.size() - offset));
        // Each chunk depends on the state the one before it produced, so the chunks cannot be
        // scored in parallel or out of order.
        results.push_back(chunkStep(chunk, i == 0 ? initial : results.back().outputState));
    }
    return results;
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile, std::stop_token stop) {
    // Converted before processAudioSamples() takes the lock, so a long file does not hold up other
    // callers while it is being resampled.
    const std::vector<float> samples = audioConverter_->resampleAudioFile(audioFile);
    return processAudioSamples(samples, stop);
}

std::vector<VadResult> VadManager::process(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                           std::stop_token stop) {
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return processAudioSamples(samples, stop);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples, std::stop_token stop) {
    return processAudioSamples(samples, stop);
}

// Scores one chunk from `state` without changing it; the new state is in the result. The caller
// must hold mutex_, because normalized_ and the pooled input arrays are overwritten by every call.
VadResult VadManager::chunkStep(std::span<const float> chunk, const VadState& state) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto started = std::chrono::steady_clock::now();

    // Exactly 4,096 samples: the first ones of a longer chunk, a shorter one extended with its last
    // sample (silence when it is empty).
    const std::size_t kept = std::min<std::size_t>(chunk.size(), chunkSize);
    // Skipped for an empty chunk, whose data pointer may be null.
    if (kept > 0) std::memcpy(normalized_.data(), chunk.data(), kept * sizeof(float));
    // normalized_ still holds the previous chunk, so the tail has to be overwritten. For a chunk
    // of 1,808 samples, positions 1,808 to 4,095 all repeat the sample at 1,807.
    std::fill(normalized_.begin() + static_cast<std::ptrdiff_t>(kept), normalized_.end(),
              kept > 0 ? chunk[kept - 1] : 0.0f);

    ModelOutput output;
    runModel(state, output);

    VadResult result;
    result.probability = output.probability;
    // Judges this chunk alone against the default threshold; unlike segmentation, it has no second
    // threshold and no memory of earlier chunks.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    result.outputState.hiddenState = std::move(output.hidden);
    result.outputState.cellState = std::move(output.cell);
    // Taken from the chunk after it was brought to full length, so after a short chunk the context
    // can consist of the repeated last sample. It is the stretch that runModel() puts in front of
    // the next chunk.
    result.outputState.context.assign(normalized_.end() - VadState::contextLength, normalized_.end());
    result.processingTime = secondsSince(started);
    return result;
}

// Fills `output` from one prediction on `state` and normalized_. A std::exception thrown on the
// way, by the prediction or by the checks on its outputs, is logged and leaves as
// modelProcessingFailed, so callers have one error to handle.
void VadManager::runModel(const VadState& state, ModelOutput& output) {
    try {
        auto audio = memoryOptimizer_->getPooledBuffer("vad_audio_input", {1, kModelInputLength},
                                                       MLMultiArrayDataType::float32);
        auto hidden = memoryOptimizer_->getPooledBuffer("vad_hidden_state", {1, VadState::stateLength},
                                                        MLMultiArrayDataType::float32);
        auto cell = memoryOptimizer_->getPooledBuffer("vad_cell_state", {1, VadState::stateLength},
                                                      MLMultiArrayDataType::float32);
        // Zeroed first because the state's vectors may be shorter than the model's inputs: what
        // they do not cover must be 0, not left over from an earlier chunk. A longer vector is cut
        // by the std::min below.
        clear(*audio);
        write(
            *audio, 0, state.context.data(),
            std::min<std::int64_t>(VadState::contextLength, static_cast<std::int64_t>(state.context.size())));
        // Follows directly on the context, so the two together fill all 4,160 elements.
        write(*audio, VadState::contextLength, normalized_.data(), chunkSize);
        clear(*hidden);
        write(*hidden, 0, state.hiddenState.data(),
              std::min<std::int64_t>(VadState::stateLength,
                                     static_cast<std::int64_t>(state.hiddenState.size())));
        clear(*cell);
        write(
            *cell, 0, state.cellState.data(),
            std::min<std::int64_t>(VadState::stateLength, static_cast<std::int64_t>(state.cellState.size())));

        const platform::coreml::MLDictionaryFeatureProvider inputs({
            {"audio_input", platform::coreml::MLFeatureValue(audio)},
            {"hidden_state", platform::coreml::MLFeatureValue(hidden)},
            {"cell_state", platform::coreml::MLFeatureValue(cell)},
        });
        const auto outputs = vadModel_->prediction(inputs);

        // Always throws, so the code after each check can rely on the condition that was tested.
        auto fail = [&](const std::string& logged, const std::string& detail) {
            logger_.error(logged);
            throw VadError::modelProcessingFailed(detail);
        };
        // All three outputs are found and measured before anything is copied, so a refused
        // prediction leaves `output` untouched.
        const auto probability = findOutput(*outputs, "vad_output");
        if (!probability) fail("No vad output found", "No VAD output");
        const auto nextHidden = findOutput(*outputs, "new_hidden_state");
        if (!nextHidden) fail("No new hidden state output found", "No new hidden state output");
        const auto nextCell = findOutput(*outputs, "new_cell_state");
        if (!nextCell) fail("No new cell state output found", "No new cell state output");

        // A model that returns less than it must is refused rather than read past its arrays.
        if (probability->count() < 1) fail("VAD output is empty", "Empty VAD output");
        // Only too few values are an error; of a longer array, readLeading() takes the first
        // stateLength.
        for (const auto& [array, label] : {std::pair{nextHidden, "hidden"}, std::pair{nextCell, "cell"}}) {
            if (array->count() < VadState::stateLength) {
                const std::string text = std::string("New ") + label + " state output has " +
                                         std::to_string(array->count()) + " values, fewer than " +
                                         std::to_string(VadState::stateLength);
                fail(text, text);
            }
        }
        output.probability = static_cast<float>(probability->value(0));
        readLeading(*nextHidden, VadState::stateLength, output.hidden);
        readLeading(*nextCell, VadState::stateLength, output.cell);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

}  // namespace aurelon
