/*
 * Loads the Core ML encoder, one of three decoder variants and the token vocabulary, and works out
 * the decoder's cache geometry from the inputs it declares. loadModels() drives the sequence: it
 * settles the compute units, loads both models, probes the decoder, compares the result with the
 * layout expected for the requested model, and reads the vocabulary last. The probes depend on the
 * key cache of layer 0 having four dimensions, of which 1 is the KV heads, 2 the slots and 3 the
 * size per head. A mismatch throws CohereAsrError, so a caller gets either a complete LoadedModels
 * or an exception.
 */
#include "aurelon/asr/cohere/CoherePipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CoherePipelineLog.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLFeatureDescription;
using platform::coreml::MLFeatureType;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArrayConstraint;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraintType;

namespace {

const std::string kEncoderFile = "cohere_encoder.mlmodelc";
const std::string kVocabFile = "vocab.json";

// The multi-array constraint of an input, or nothing when the input is missing or no multi-array.
const MLMultiArrayConstraint* arrayInput(const MLModel& model, const std::string& name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(name);
    if (found == inputs.end() || found->second.type != MLFeatureType::multiArray ||
        !found->second.multiArrayConstraint)
        return nullptr;
    // Points into the model's own description and owns nothing, so it is for use while the model
    // is loaded.
    return &*found->second.multiArrayConstraint;
}

// Layer 0 stands for every layer here. The probes read dimensions 1 to 3 of this shape, so any
// other rank is refused before they index it.
const MLMultiArrayConstraint& rank4KeyCache(const MLModel& decoder, const std::string& path) {
    const auto* constraint = arrayInput(decoder, "k_cache_0");
    if (constraint == nullptr || constraint->shape.size() != 4)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             " is not cache-external (missing rank-4 k_cache_0).");
    return *constraint;
}

// A decimal id with at most one leading sign, the whole key read; nothing otherwise.
std::optional<int> tokenKey(std::string_view key) {
    // std::from_chars takes a minus sign but no plus, so a plus is removed first. Without the
    // second test "+-5" would then be read as -5.
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (!key.empty() && key.front() == '-') return std::nullopt;
    }
    int value = 0;
    const auto result = std::from_chars(key.data(), key.data() + key.size(), value, 10);
    // The end pointer must reach the end of the key, which rejects "12a". A leading space or a
    // value too large for int fails in from_chars itself.
    if (result.ec != std::errc() || result.ptr != key.data() + key.size() || key.empty()) return std::nullopt;
    return value;
}

}  // namespace

// loadModels() appends this name to the decoder directory, so the variant alone decides which file
// is opened.
const char* CoherePipeline::compiledFileName(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3:
            return "cohere_decoder_cache_external_v3.mlmodelc";
        case DecoderVariant::v2:
            return "cohere_decoder_cache_external_v2.mlmodelc";
        case DecoderVariant::v1:
            return "cohere_decoder_cache_external.mlmodelc";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new variant is not handled above.
    return "";
}

// For these variants probeCacheLength() also requires the attention mask to be as long as the
// cache.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) {
    return variant != DecoderVariant::v1;
}

const char* CoherePipeline::rawValue(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3:
            return "v3";
        case DecoderVariant::v2:
            return "v2";
        case DecoderVariant::v1:
            return "v1";
    }
    return "";
}

// Takes only the settings, not the extractor, whose scratch memory serves one caller at a time.
CoherePipeline::CoherePipeline(const CohereMelSpectrogram& mel) : melConfig_(mel.config()) {}

CoherePipeline::CoherePipeline(const CohereMelSpectrogram::Config& melConfig) : melConfig_(melConfig) {}

const char* CoherePipeline::describe(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpu-only";
        case MLComputeUnits::cpuAndGPU:
            return "cpu-gpu";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpu-ane";
    }
    return "unknown";
}

// Scales the valid mel frames to encoder frames, rounding up so that a partly filled frame counts,
// and keeps the result between 1 and encoderSeqLen. With 10 of 100 mel frames valid and 13 encoder
// frames, 1.3 becomes 2; a feature length of 0 still gives 1. melFrames must be positive.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames,
                                       int encoderFrames) {
    // Working in double keeps the fraction that std::ceil needs and avoids overflow in the integer
    // product.
    const double frames =
        std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) / melFrames);
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(encoderSeqLen), frames)));
}

// Counts layers upwards from 0 and stops at the first index that lacks its key or its value cache.
// Inputs for layers 0, 1 and 3 therefore give 2.
int CoherePipeline::decoderLayerCount(const std::vector<std::string>& inputNames) {
    const auto has = [&](const std::string& name) {
        return std::find(inputNames.begin(), inputNames.end(), name) != inputNames.end();
    };
    int layers = 0;
    while (has("k_cache_" + std::to_string(layers)) && has("v_cache_" + std::to_string(layers))) ++layers;
    return layers;
}

// The largest size the model accepts in one dimension, falling back to the default shape where the
// constraint says nothing. A dimension the shape does not have gives 0, which the probes reject
// together with empty sizes.
std::int64_t CoherePipeline::maxExtent(const std::vector<std::int64_t>& shape,
                                       const platform::coreml::MLMultiArrayShapeConstraint* shapeConstraint,
                                       int dimension) {
    if (dimension < 0 || static_cast<std::size_t>(dimension) >= shape.size()) return 0;
    const auto d = static_cast<std::size_t>(dimension);
    if (shapeConstraint == nullptr) return shape[d];
    switch (shapeConstraint->type) {
        case MLMultiArrayShapeConstraintType::enumerated: {
            std::optional<std::int64_t> largest;
            // Candidates of a lower rank are skipped. For 1x8x108x64 and 1x8x256x64, dimension 2
            // gives 256; with no usable candidate the default shape decides.
            for (const auto& candidate : shapeConstraint->enumeratedShapes)
                if (d < candidate.size()) largest = std::max(largest.value_or(candidate[d]), candidate[d]);
            return largest.value_or(shape[d]);
        }
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint->sizeRangeForDimension;
            // An open upper end (-1) admits any size; the default shape is the size to plan for.
            if (d < ranges.size() && ranges[d].second >= 0) return ranges[d].second;
            // Also the answer when the constraint lists no range for this dimension.
            return shape[d];
        }
        case MLMultiArrayShapeConstraintType::unspecified:
            break;
    }
    return shape[d];
}

// Reads the slot count from dimension 2 of the layer 0 key cache and, for variants with a static
// mask, cross-checks it. Failing here gives an error that names the file and the variant.
int CoherePipeline::probeCacheLength(const MLModel& decoder, DecoderVariant variant,
                                     const std::string& path) {
    const auto& keys = rank4KeyCache(decoder, path);
    const std::int64_t slots = maxExtent(keys.shape, &keys.shapeConstraint, 2);
    if (slots < 1)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             " declares an empty KV cache (k_cache_0 shape " +
                                             ModelOutputs::shapeText(keys.shape) + ").");
    if (!usesStaticSelfMask(variant)) return static_cast<int>(slots);
    // The mask's last dimension is the one compared: a 108-slot cache needs a mask ending in 108.
    // A missing mask, or one without dimensions, is refused like a wrong length.
    const auto* mask = arrayInput(decoder, "attention_mask");
    if (mask != nullptr && !mask->shape.empty() &&
        maxExtent(mask->shape, &mask->shapeConstraint, static_cast<int>(mask->shape.size()) - 1) == slots)
        return static_cast<int>(slots);
    throw CohereAsrError::decodingFailed(
        "Decoder at " + path + ": static attention_mask length does not match the " + std::to_string(slots) +
        "-slot KV cache (variant " + rawValue(variant) + ").");
}

// Finds the number of layers from the input names and the head layout from the shape of layer 0.
// It compares nothing with a known model; loadModels() does that.
CoherePipeline::DecoderLayoutProbe CoherePipeline::probeDecoderLayout(const MLModel& decoder,
                                                                      const std::string& path) {
    std::vector<std::string> names;
    for (const auto& [name, description] : decoder.modelDescription().inputDescriptionsByName)
        names.push_back(name);
    const int layers = decoderLayerCount(names);
    if (layers < 1)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             " declares no k_cache_N/v_cache_N input pairs.");
    // The pair count above looks at names only, so the type and rank of k_cache_0 still have to be
    // checked here.
    const auto& keys = rank4KeyCache(decoder, path);
    const std::int64_t kvHeads = maxExtent(keys.shape, &keys.shapeConstraint, 1);
    const std::int64_t headDim = maxExtent(keys.shape, &keys.shapeConstraint, 3);
    if (kvHeads < 1 || headDim < 1)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             " declares an empty KV head layout (k_cache_0 shape " +
                                             ModelOutputs::shapeText(keys.shape) + ").");
    return {layers, static_cast<int>(kvHeads), static_cast<int>(headDim)};
}

namespace {

// Turns a JSON object of id-to-text pairs into a map keyed by the integer id.
CoherePipeline::Vocabulary loadVocabulary(const std::filesystem::path& vocabDir) {
    const std::string text = platform::foundation::readFile(vocabDir / kVocabFile);
    // Runs on the raw text, so a file that fails the depth check never reaches the parser.
    if (!platform::foundation::jsonDepthWithin(text))
        throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    const auto json = nlohmann::json::parse(text);
    // A single value that is not a string refuses the whole file, so the get<std::string>() below
    // cannot fail on type.
    bool strings = json.is_object();
    if (strings)
        for (const auto& item : json.items())
            if (!item.value().is_string()) {
                strings = false;
                break;
            }
    if (!strings) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    CoherePipeline::Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    // Keys that are not whole decimal numbers are skipped without an error, so the map can be
    // smaller than the file. Keys such as "7" and "+7" give the same id, and the one visited later
    // wins.
    for (const auto& item : json.items())
        if (const auto id = tokenKey(item.key())) vocabulary[*id] = item.value().get<std::string>();
    return vocabulary;
}

}  // namespace

CoherePipeline::LoadedModels CoherePipeline::loadModels(const std::filesystem::path& encoderDir,
                                                        const std::filesystem::path& decoderDir,
                                                        const std::filesystem::path& vocabDir, Model model,
                                                        DecoderVariant decoderVariant,
                                                        std::optional<MLComputeUnits> computeUnits,
                                                        std::optional<MLComputeUnits> encoderComputeUnits,
                                                        std::optional<MLComputeUnits> decoderComputeUnits) {
    LoadedModels loaded;
    // The setting for one model wins over the shared one, and the shared one over the default.
    // With computeUnits cpuOnly and encoderComputeUnits all, the encoder gets all and the decoder
    // cpuOnly.
    loaded.encoderComputeUnits =
        encoderComputeUnits.value_or(computeUnits.value_or(defaultEncoderComputeUnits));
    loaded.decoderComputeUnits =
        decoderComputeUnits.value_or(computeUnits.value_or(defaultDecoderComputeUnits));
    MLModelConfiguration encoderConfiguration;
    encoderConfiguration.computeUnits = loaded.encoderComputeUnits;
    MLModelConfiguration decoderConfiguration;
    decoderConfiguration.computeUnits = loaded.decoderComputeUnits;

    const std::filesystem::path encoderPath = encoderDir / kEncoderFile;
    const std::filesystem::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    const std::string decoderText = decoderPath.string();
    // Tested before either load, so a wrong directory or variant is reported without first loading
    // the encoder.
    if (!std::filesystem::exists(decoderPath))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderText +
                                            " (variant: " + rawValue(decoderVariant) + ").");

    pipelineLogger().info("Loading encoder from " + encoderPath.string() + " (" +
                          describe(loaded.encoderComputeUnits) + ")");
    loaded.encoder = MLModel::load(encoderPath, encoderConfiguration);
    pipelineLogger().info("Loading decoder from " + decoderText + " (" +
                          describe(loaded.decoderComputeUnits) + ")");
    loaded.decoder = MLModel::load(decoderPath, decoderConfiguration);

    // Throws unless k_cache_0 is a rank-4 array with at least one slot, so the steps after it can
    // rely on that input.
    loaded.cacheLength = probeCacheLength(*loaded.decoder, decoderVariant, decoderText);
    const auto* keys = arrayInput(*loaded.decoder, "k_cache_0");
    loaded.cacheDataType = keys != nullptr ? keys->dataType : MLMultiArrayDataType::float16;
    const auto layout = probeDecoderLayout(*loaded.decoder, decoderText);
    // Layers and KV heads identify the checkpoint. The size per head is not compared, only taken
    // over from the file.
    const auto expected = CohereAsrConfig::decoderLayout(model);
    if (layout.layers != expected.layers || layout.kvHeads != expected.kvHeads) {
        // Looks up which known model has the layout that was found, so the message can name the
        // export these files belong to as well as the one requested.
        const auto owner = CohereAsrConfig::matching(layout.layers, layout.kvHeads);
        throw CohereAsrError::modelNotFound(
            "Decoder at " + decoderText + " has " + std::to_string(layout.layers) + " layers and " +
            std::to_string(layout.kvHeads) + " KV heads: " +
            (owner ? std::string("the Cohere Transcribe ") + CohereAsrConfig::rawValue(*owner) + " export"
                   : std::string("no known export")) +
            ", not " + CohereAsrConfig::rawValue(model) + " (" + std::to_string(expected.layers) +
            " layers, " + std::to_string(expected.kvHeads) + " KV heads). " +
            "Pass `model:` for the checkpoint these files were exported from.");
    }
    // Filled only once the layout has matched, and from the probed values rather than the expected
    // ones.
    loaded.numDecoderLayers = layout.layers;
    loaded.numKVHeads = layout.kvHeads;
    loaded.headDim = layout.headDim;
    loaded.decoderVariant = decoderVariant;
    loaded.model = model;
    pipelineLogger().info(std::string("Decoder ") + rawValue(decoderVariant) + " (" +
                          CohereAsrConfig::rawValue(model) + "): " + std::to_string(layout.layers) +
                          " layers, " + std::to_string(layout.kvHeads) + " KV heads x " +
                          std::to_string(layout.headDim) + ", " + std::to_string(loaded.cacheLength) +
                          "-slot KV cache");

    // Comes last, so a problem with the vocabulary shows up only after both models have loaded.
    // The exception then releases them along with the local result.
    loaded.vocabulary = loadVocabulary(vocabDir);
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(loaded.vocabulary.size()) + " tokens");
    return loaded;
}

}  // namespace aurelon
