/*
 * Wraps one streaming Sortformer Core ML model with the input arrays it is fed from. The two load
 * functions, one for a local path and one through the model hub, choose compute units, time the
 * work and end in the constructor, which allocates six arrays sized by the configuration. Each
 * inference then overwrites those arrays, runs the model and copies the outputs into a result of
 * its own, so results outlive the next call while the inputs do not. Since the arrays are shared
 * between copies, calls must not overlap.
 */
#include "aurelon/diarizer/sortformer/SortformerModels.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerModelLoading.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using namespace sortformer_detail;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

const char* variantCaseName(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    // No default label, so a compiler with switch warnings can report an enumerator that gets no
    // name here.
    switch (variant) {
        case V::fastV2:
            return "fastV2";
        case V::fastV2_1:
            return "fastV2_1";
        case V::balancedV2:
            return "balancedV2";
        case V::balancedV2_1:
            return "balancedV2_1";
        case V::highContextV2:
            return "highContextV2";
        case V::highContextV2_1:
            return "highContextV2_1";
        case V::efficientV2_1:
            return "efficientV2_1";
    }
    return "unknown";
}

// A decimal integer with an optional sign, and nothing else.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Only one sign is taken off: "+" leaves nothing and "+-6" leaves a second sign, and both are
    // refused.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    // Parsed without sign because the magnitude of the smallest 64-bit integer,
    // 9223372036854775808, is one more than the largest positive value.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars stops quietly at the first non-digit: "40 frames" yields 40 without an error, and
    // only the end check refuses it.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    // The smallest value gets its own branch, as its magnitude does not fit std::int64_t and so
    // cannot be cast and then negated.
    if (negative)
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The array must hold 32-bit integers and the value must fit one; nothing is clamped here.
void writeLength(MLMultiArray& array, std::int64_t value) {
    array.data<std::int32_t>()[array.storageOffset(0)] = static_cast<std::int32_t>(value);
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config,
                                   std::shared_ptr<platform::coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // The optimizer is created in the initialiser list, so it exists by now. The shapes are fixed
    // for the life of the set: a later input longer than these is cut, whatever configuration
    // runMainModel is given.
    auto& pool = *memoryOptimizer_;
    chunkArray_ = pool.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                          MLMultiArrayDataType::float32);
    chunkLengthArray_ = pool.createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoArray_ =
        pool.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MLMultiArrayDataType::float32);
    fifoLengthArray_ = pool.createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheArray_ = pool.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                             MLMultiArrayDataType::float32);
    spkcacheLengthArray_ = pool.createAlignedArray({1}, MLMultiArrayDataType::int32);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, platform::foundation::ProcessInfo::physicalMemory());
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::uint64_t physicalMemoryBytes) {
    using V = ModelNames::Sortformer::Variant;
    const auto variant = config.modelVariant;
    // Without a variant this is false, which also keeps the dereference in the warning below from
    // running on an empty optional.
    const bool highContext = variant && (*variant == V::highContextV2 || *variant == V::highContextV2_1);
    const double gibibytes = static_cast<double>(physicalMemoryBytes) / static_cast<double>(1ull << 30);
    // The bound is exclusive: 7.5 GiB gives CPU only, exactly 8 GiB gives all units.
    if (highContext && config.precision == ModelNames::Sortformer::ModelPrecision::fp16 && gibibytes < 8.0) {
        logger().warning(std::string("Loading large fp16 ") + variantCaseName(*variant) + " head on a " +
                         fixedDecimal(gibibytes, 1) +
                         "GB device with .cpuOnly to avoid the multi-minute ANE compile hang. Use "
                         "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                         "computeUnits explicitly to override.");
        return MLComputeUnits::cpuOnly;
    }
    return MLComputeUnits::all;
}

platform::coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    platform::coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only the presence of the variable counts, so CI set to an empty string still selects CPU and
    // Neural Engine.
    configuration.computeUnits = platform::foundation::ProcessInfo::environment("CI")
                                     ? MLComputeUnits::cpuAndNeuralEngine
                                     : MLComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = steadyNanoseconds();
    logger().info("Compiling main model...");
    // Starts from a plain configuration, not defaultConfiguration(), so the CI variable has no say
    // in a local load.
    platform::coreml::MLModelConfiguration configuration;
    // Explicit units skip the recommendation and with it the warning.
    configuration.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto model = loadLocalModel(mainModelPath, configuration);
    logger().info("Loaded main Sortformer model (computeUnits=" +
                  std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    // Covers compiling, when there is any, as well as loading; compilationDuration() returns this
    // number.
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + fixedDecimal(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler,
                                                       const DownloadConfig& downloadConfig,
                                                       std::stop_token stop) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = steadyNanoseconds();
    const fs::path directory = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
    // Checked before the hub is asked for anything: the bundle name is built from the variant, so
    // without one there is nothing to request.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string bundle = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
    const MLComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, units, bundle, downloadConfig,
                                       progressHandler, stop);
    // The result is keyed by the requested bundle name; an absent entry and a null model are
    // treated alike.
    const auto found = models.find(bundle);
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // Includes download time when files had to be fetched, so compilationDuration() is not compile
    // time alone.
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + fixedDecimal(elapsed, 2) + "s");
    return SortformerModels(config, found->second, elapsed);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    if (!mainModel_) return std::nullopt;
    const auto& metadata = mainModel_->modelDescription().metadata.creatorDefined;
    const auto read = [&](const char* key) -> std::optional<std::int64_t> {
        const auto found = metadata.find(key);
        if (found == metadata.end()) return std::nullopt;
        return parseInteger(found->second);
    };
    const auto chunkLen = read("chunk_len");
    const auto left = read("chunk_left_context");
    const auto right = read("chunk_right_context");
    const auto fifo = read("fifo_len");
    const auto cache = read("spkcache_len");
    // All or nothing, because a field left at its default 0 could not be told from a real 0.
    if (!chunkLen || !left || !right || !fifo || !cache) return std::nullopt;
    // The order must follow the struct's fields: all five share one type, so a swap would still
    // compile.
    return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
    const SortformerConfig&) {
    // Each array takes what fits and is zero behind it.
    memoryOptimizer_->optimizedCopy(chunk, *chunkArray_, 0, true);
    memoryOptimizer_->optimizedCopy(fifo, *fifoArray_, 0, true);
    memoryOptimizer_->optimizedCopy(spkcache, *spkcacheArray_, 0, true);
    // Lengths are passed on as given, not worked out from the spans. A caller whose span gets cut
    // must pass a count within the array, as in 188 for 190 cache rows.
    writeLength(*chunkLengthArray_, chunkLength);
    writeLength(*fifoLengthArray_, fifoLength);
    writeLength(*spkcacheLengthArray_, spkcacheLength);

    const platform::coreml::MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue(chunkArray_)},
        {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
        {"spkcache", MLFeatureValue(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue(fifoArray_)},
        {"fifo_lengths", MLFeatureValue(fifoLengthArray_)},
    });
    const auto output = mainModel_->prediction(input);

    MainModelOutput result;
    // An output of the wrong element type counts as missing, so it leads to the next name and not
    // to an error at once.
    auto predictions = float32Output(*output, "speaker_preds_out");
    if (!predictions) predictions = float32Output(*output, "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = std::move(*predictions);

    // An empty array under the first name also falls through to the second.
    auto length = firstIntegerOutput(*output, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstIntegerOutput(*output, "chunk_pre_encoder_lengths");
    if (!length)
        throw SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    // Counts valid rows only; chunkEmbeddings keeps every row of the output, so it can hold more.
    result.chunkLength = *length;

    auto embeddings = float32Output(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) embeddings = float32Output(*output, "chunk_pre_encoder_embs");
    // Half precision comes last: a 32-bit array under the plain name wins over a 16-bit one under
    // the suffixed name, even when 16-bit is accepted.
    if (!embeddings && acceptsHalfPrecisionEmbeddings_)
        embeddings = float16Output(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = std::move(*embeddings);
    return result;
}

}  // namespace aurelon
