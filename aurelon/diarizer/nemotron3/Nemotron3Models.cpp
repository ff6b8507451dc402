/*
 * Fetches, loads and runs a streaming speaker-prediction model around one reusable group of input
 * arrays and output buffers. The download path clears a stale cache, fetches what is missing and
 * hands over to the loader, which opens or compiles the bundle, reads the raw float assets and
 * builds the object. A step then either passes chunk, cache and FIFO to the model separately, or
 * projects the chunk on the host and packs all three into one array. Both kinds of step fill the
 * shared arrays, predict, and copy the results into vectors the caller owns. The streaming state
 * is only read here, so advancing it between steps is up to the caller.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Models.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t kProjectionRows = 1024;
constexpr std::uintmax_t kProjectionBytes = 2'097'152;  // 1,024 x 512 floats
// Bias given to packed rows that hold no data. It is finite and lies within the 16-bit float
// range, which ends at -65504, so it stays finite if converted to half precision.
constexpr float kMaskedBias = -30000.0f;

const AppLogger& logger() {
    static const AppLogger instance(AppLogger::defaultSubsystem, "Nemotron3Models");
    return instance;
}

using Clock = std::chrono::steady_clock;

// The steady clock never jumps with wall-clock changes, so the reported durations cannot come out
// negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Text made only of whitespace gives an empty string. For "ab\n", first is 0 and the last kept
// index is 1, so the length is 1 - 0 + 1 = 2. discardStaleCache needs this because the release
// marker is written with a trailing newline.
std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Little-endian 32-bit floats, whatever the host's byte order; trailing bytes are ignored.
std::vector<float> decodeFloats(const std::vector<std::uint8_t>& bytes) {
    // The integer division sets the loop bound: 2,050 bytes give 512 floats, and the last byte
    // read is 2,047. A caller that needs an exact file size has to check the byte count itself.
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
        // Copying the bits reinterprets them as a float without breaking the aliasing rules, as a
        // pointer cast would.
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return values;
}

// Uses the error-code overload, so a missing or unreadable file yields nullopt and not an
// exception.
std::optional<std::uintmax_t> fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// The length inputs are 32-bit integer arrays of one element, so the value is narrowed and written
// at the offset of element 0.
void writeLength(MLMultiArray& array, std::int64_t value) {
    array.data<std::int32_t>()[array.storageOffset(0)] = static_cast<std::int32_t>(value);
}

// Rounds up, so a partly filled group of mel frames still counts as one encoder frame: with
// subsampling 8, 17 mel frames give (17 + 7) / 8 = 3. Zero or negative input gives 0.
std::int64_t encoderFrames(std::int64_t melFrames, std::int64_t subsampling) {
    return melFrames <= 0 ? 0 : (melFrames + subsampling - 1) / subsampling;
}

// The output `name` of a prediction as dense floats of at least `expected` values. The runtime hands
// back a buffered output under its name too, so a name missing from the result was never written
// (its buffer would only hold an older step's values).
void readOutput(const platform::coreml::MLFeatureProvider& result, const std::string& name,
                std::int64_t expected, std::vector<float>& out) {
    // The pointer stays null both when the name is absent and when its value is not a multi-array,
    // so one check covers the two cases.
    std::shared_ptr<MLMultiArray> array;
    if (const auto value = result.featureValue(name)) array = value->multiArrayValue();
    if (!array) throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
    Nemotron3Models::readDense(*array, out);
    // Only a shortage is an error. An output larger than expected is kept whole, so `out` may hold
    // more than `expected` values.
    if (static_cast<std::int64_t>(out.size()) < expected) {
        throw Nemotron3Error::inferenceFailed(name + " holds " + std::to_string(out.size()) +
                                              " values, expected " + std::to_string(expected));
    }
}

}  // namespace

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config,
                                 std::shared_ptr<platform::coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection,
                                 double compilationDuration)
    : silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      arrays_(std::make_shared<Arrays>()) {
    // All buffers live behind one shared pointer, so copying the object copies the two asset
    // vectors but not the arrays.
    auto& a = *arrays_;
    a.model = std::move(model);
    a.memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    auto& pool = *a.memoryOptimizer;
    const std::int64_t D = config.preEncoderDims, S = config.numSpeakers, R = config.packedFrames();
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    // Every input is made at the full capacity the configuration allows. Shapes therefore stay
    // fixed from step to step, and the length arrays say how much of each is in use.
    a.chunkArray = pool.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    a.chunkLengthArray = pool.createAlignedArray({1}, i32);
    a.spkcacheArray = pool.createAlignedArray({1, config.spkcacheLen, D}, f32);
    a.spkcacheLengthArray = pool.createAlignedArray({1}, i32);
    a.fifoArray = pool.createAlignedArray({1, config.fifoLen, D}, f32);
    a.fifoLengthArray = pool.createAlignedArray({1}, i32);
    if (config.splitGraph) {
        a.packedArray = pool.createAlignedArray({1, R, D}, f32);
        // runSplit writes these two as plain [r] without strides, so their elements must lie next
        // to each other. The packed array is written through its row stride and may have padded
        // rows.
        a.attnBiasArray = MLMultiArray::create({1, 1, 1, R}, f32);
        a.outputMaskArray = MLMultiArray::create({1, R, 1}, f32);
    }
    // Output buffers take the element type the model declares for that name. Without a model they
    // fall back to 16-bit float, so the object can be built around a null model.
    const auto typeOf = [&](const std::string& name) {
        return a.model ? outputBufferType(a.model->modelDescription(), name) : MLMultiArrayDataType::float16;
    };
    a.predsBacking = pool.createAlignedArray({1, R, S}, typeOf("speaker_preds"));
    a.hiresBacking = pool.createAlignedArray({1, R * config.upsampleFactor, S}, typeOf("speaker_preds_10ms"));
    // The map shares the arrays held in the fields above. Its keys must match the output names
    // that readOutput asks for.
    a.outputBackings = {{"speaker_preds", a.predsBacking}, {"speaker_preds_10ms", a.hiresBacking}};
    // A split graph has no embedding output, since runSplit computes the chunk embeddings on the
    // host, so no buffer is offered for it.
    if (!config.splitGraph) {
        a.embsBacking =
            pool.createAlignedArray({1, config.chunkEncFrames(), D}, typeOf("chunk_pre_encode_embs"));
        a.outputBackings.emplace("chunk_pre_encode_embs", a.embsBacking);
    }
}

const std::shared_ptr<platform::coreml::MLModel>& Nemotron3Models::model() const {
    return arrays_->model;
}
// The output buffers keep the element types chosen at construction, and a backing map that was
// emptied stays empty with the new model. Swap only between steps, as run and runSplit dereference
// this pointer.
void Nemotron3Models::replaceModel(std::shared_ptr<platform::coreml::MLModel> model) {
    arrays_->model = std::move(model);
}
const std::vector<float>& Nemotron3Models::silenceEmbedding() const {
    return silenceEmbedding_;
}
const std::optional<std::vector<float>>& Nemotron3Models::preEncodeProjection() const {
    return preEncodeProjection_;
}
double Nemotron3Models::compilationDuration() const {
    return compilationDuration_;
}
bool Nemotron3Models::usesOutputBackings() const {
    return !arrays_->outputBackings.empty();
}

MLMultiArrayDataType Nemotron3Models::outputBufferType(
    const platform::coreml::MLModelDescription& description, const std::string& name) {
    const auto found = description.outputDescriptionsByName.find(name);
    if (found != description.outputDescriptionsByName.end() && found->second.multiArrayConstraint)
        return found->second.multiArrayConstraint->dataType;
    return MLMultiArrayDataType::float16;
}

// Copies whole rows at once when the layout allows it and otherwise reads element by element.
// `out` is resized to the element count in both cases, so its old contents and length do not
// matter.
void Nemotron3Models::readDense(const MLMultiArray& array, std::vector<float>& out) {
    const std::int64_t count = array.count();
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    if (count <= 0) return;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    const bool floating = array.dataType() == MLMultiArrayDataType::float32 ||
                          array.dataType() == MLMultiArrayDataType::float16;
    // A last stride of 1 means the values of a row are adjacent, which the block copies below
    // depend on. Other element types need a conversion per value and take the slow path.
    if (rank >= 1 && strides.back() == 1 && floating) {
        const bool dense = array.isContiguous();
        bool matrix = true;
        // Padding between rows is manageable only if all leading dimensions are 1, because a
        // single row stride then describes the layout. Writing i + 2 < rank avoids unsigned
        // wrap-around for ranks 0 and 1.
        for (std::size_t i = 0; i + 2 < rank; ++i) matrix = matrix && shape[i] == 1;
        if (dense || matrix) {
            const std::int64_t columns = shape.back();
            const std::int64_t rows = columns > 0 ? count / columns : 0;
            // A dense array advances by its column count: [2, 3, 4] is read as 6 rows of 4. With
            // padding, shape [1, 3, 8] and strides [48, 16, 1] give a row stride of 16, so row 2
            // is read from 32 and written to 16. Rank 1 has no second-to-last stride, hence the
            // extra test.
            const std::int64_t rowStride = dense || rank < 2 ? columns : strides[rank - 2];
            const std::int64_t base = array.storageOffset(0);
            for (std::int64_t r = 0; r < rows; ++r) {
                float* target = out.data() + r * columns;
                if (array.dataType() == MLMultiArrayDataType::float32) {
                    std::memcpy(target, array.data<float>() + base + r * rowStride,
                                static_cast<std::size_t>(columns) * sizeof(float));
                } else {
                    platform::accelerate::convertHalfToFloat(
                        array.data<std::uint16_t>() + base + r * rowStride, target,
                        static_cast<std::size_t>(columns));
                }
            }
            return;
        }
    }
    // Handles transposed layouts and non-float types by logical index, at the cost of one lookup
    // per value.
    for (std::int64_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
}

namespace {

// Runs the model with the set's output buffers; a model that refuses them runs without them from then on.
std::shared_ptr<platform::coreml::MLFeatureProvider> predict(const platform::coreml::MLModel& model,
                                                             const platform::coreml::MLFeatureProvider& input,
                                                             Nemotron3Models::Arrays& arrays) {
    if (arrays.outputBackings.empty()) return model.prediction(input);
    platform::coreml::MLPredictionOptions options;
    options.outputBackings = arrays.outputBackings;
    try {
        // Any standard exception lands in the handler, not just a refusal of the buffers, so an
        // unrelated failure also costs one retry and turns the buffers off.
        return model.prediction(input, options);
    } catch (const std::exception& error) {
        logger().warning(std::string("Output backings rejected (") + error.what() +
                         "); retrying without them");
        // Cleared before the retry so later steps go straight to the plain call. The arrays are
        // shared, so this holds for every copy of the object.
        arrays.outputBackings.clear();
    }
    // Runs outside the try block, so a second failure reaches the caller of run or runSplit.
    return model.prediction(input);
}

}  // namespace

// One step of the monolithic graph. `chunkLength` counts mel frames here, while the returned
// chunkLength counts encoder frames. The model must not be null.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) {
    auto& a = *arrays_;
    Output output;
    auto start = Clock::now();
    a.memoryOptimizer->optimizedCopy(chunk, *a.chunkArray, 0, true);
    a.memoryOptimizer->optimizedCopy(state.spkcache, *a.spkcacheArray, 0, true);
    a.memoryOptimizer->optimizedCopy(state.fifo, *a.fifoArray, 0, true);
    // The input arrays still hold the previous step's values, so all three lengths are rewritten
    // every time along with the data.
    writeLength(*a.chunkLengthArray, chunkLength);
    writeLength(*a.spkcacheLengthArray, state.spkcacheLength);
    writeLength(*a.fifoLengthArray, state.fifoLength);
    const ZeroCopyDiarizerFeatureProvider input({
        {"chunk", MLFeatureValue(a.chunkArray)},
        {"chunk_lengths", MLFeatureValue(a.chunkLengthArray)},
        {"spkcache", MLFeatureValue(a.spkcacheArray)},
        {"spkcache_lengths", MLFeatureValue(a.spkcacheLengthArray)},
        {"fifo", MLFeatureValue(a.fifoArray)},
        {"fifo_lengths", MLFeatureValue(a.fifoLengthArray)},
    });
    output.inputPrepSeconds = secondsSince(start);
    start = Clock::now();
    const auto result = predict(*a.model, input, a);
    output.predictSeconds = secondsSince(start);
    start = Clock::now();

    const std::int64_t R = config.packedFrames(), S = config.numSpeakers;
    // Results may sit in the shared buffers, which the next step overwrites, so they are copied
    // into the Output before returning.
    readOutput(*result, "speaker_preds", R * S, output.predictions);
    readOutput(*result, "speaker_preds_10ms", R * config.upsampleFactor * S, output.highResPredictions);
    readOutput(*result, "chunk_pre_encode_embs", config.chunkEncFrames() * config.preEncoderDims,
               output.chunkEmbeddings);
    output.chunkLength = encoderFrames(chunkLength, config.subsamplingFactor);
    output.readbackSeconds = secondsSince(start);
    return output;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) {
    auto& a = *arrays_;
    // The split arrays exist only if the object was built with splitGraph set, and the projection
    // only if it was passed in. Checking first turns a wrong call into an error instead of a null
    // dereference.
    if (!a.packedArray || !a.attnBiasArray || !a.outputMaskArray || !preEncodeProjection_)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    Output output;
    auto start = Clock::now();
    const std::int64_t E = config.chunkEncFrames(), D = config.preEncoderDims, R = config.packedFrames();
    const std::int64_t S = config.numSpeakers;
    const std::int64_t rowWidth = config.subsamplingFactor * config.melFeatures;
    // The shared dimension of the multiplication may exceed neither the width of a chunk row nor
    // the rows the projection has. With D = 512, 524,288 floats make 1,024 rows. The max keeps a
    // zero D from dividing by zero.
    const std::int64_t projectionRows = std::min<std::int64_t>(
        rowWidth, static_cast<std::int64_t>(preEncodeProjection_->size()) / std::max<std::int64_t>(D, 1));

    // Each encoder row is subsamplingFactor consecutive mel frames; the projection has 1,024 rows.
    a.chunkRows.assign(static_cast<std::size_t>(E * rowWidth), 0.0f);
    // The buffer was just zeroed, so a short chunk leaves zeros at its end, and a chunk longer
    // than E rows is cut off.
    std::copy_n(chunk.begin(), std::min(chunk.size(), a.chunkRows.size()), a.chunkRows.begin());
    output.chunkEmbeddings.assign(static_cast<std::size_t>(E * D), 0.0f);
    if (E > 0 && D > 0 && projectionRows > 0) {
        // Multiplies [E, projectionRows] by [projectionRows, D] into [E, D]. The row step of the
        // chunk stays rowWidth even if fewer columns are used, so each row still starts at the
        // right place.
        platform::accelerate::sgemm(
            false, false, static_cast<int>(E), static_cast<int>(D), static_cast<int>(projectionRows), 1.0f,
            a.chunkRows.data(), static_cast<int>(rowWidth), preEncodeProjection_->data(), static_cast<int>(D),
            0.0f, output.chunkEmbeddings.data(), static_cast<int>(D));
    }

    // Rows past this count come from padding. They remain in chunkEmbeddings, which always has E
    // rows, but are not packed for the model.
    const std::int64_t valid = std::min(encoderFrames(chunkLength, config.subsamplingFactor), E);
    auto& packed = *a.packedArray;
    float* rows = packed.data<float>() + packed.storageOffset(0);
    // Aligned rows can be wider than D, so row addresses must use this stride and not D.
    const std::int64_t stride = packed.strides()[1];
    // Clamping keeps a negative or oversized length in the state from reaching the copy loop.
    const std::int64_t cacheRows = std::clamp<std::int64_t>(state.spkcacheLength, 0, config.spkcacheLen);
    const std::int64_t fifoRows = std::clamp<std::int64_t>(state.fifoLength, 0, config.fifoLen);
    std::int64_t n = 0;
    // Appends rows at the shared counter n, so the sections adjoin without gaps, and stops at R so
    // the packed array cannot overflow. With 10 cache rows, 4 FIFO rows and 3 chunk rows, they
    // fill 0-9, 10-13 and 14-16, and n ends at 17.
    const auto put = [&](const float* source, std::int64_t count) {
        for (std::int64_t r = 0; r < count && n < R; ++r, ++n)
            std::memcpy(rows + n * stride, source + r * D, static_cast<std::size_t>(D) * sizeof(float));
    };
    // The count is also limited by the rows the vector really holds, so a length larger than its
    // data does not read past the end. The order cache, FIFO, chunk fixes which prediction row
    // belongs to which frame.
    put(state.spkcache.data(),
        std::min<std::int64_t>(cacheRows, static_cast<std::int64_t>(state.spkcache.size()) / D));
    put(state.fifo.data(),
        std::min<std::int64_t>(fifoRows, static_cast<std::int64_t>(state.fifo.size()) / D));
    put(output.chunkEmbeddings.data(), valid);
    // Clears rows left over from a longer earlier step, including the alignment padding behind
    // each row.
    for (std::int64_t r = n; r < R; ++r) std::fill_n(rows + r * stride, stride, 0.0f);
    float* bias = a.attnBiasArray->data<float>();
    float* mask = a.outputMaskArray->data<float>();
    // Both arrays are rewritten in full because n changes between steps. With n = 17, rows 0-16
    // get bias 0 and mask 1, and the remaining rows get the masked bias and mask 0.
    for (std::int64_t r = 0; r < R; ++r) {
        bias[r] = r < n ? 0.0f : kMaskedBias;
        mask[r] = r < n ? 1.0f : 0.0f;
    }
    const ZeroCopyDiarizerFeatureProvider input({
        {"packed", MLFeatureValue(a.packedArray)},
        {"attn_bias", MLFeatureValue(a.attnBiasArray)},
        {"output_mask", MLFeatureValue(a.outputMaskArray)},
    });
    output.inputPrepSeconds = secondsSince(start);
    start = Clock::now();
    const auto result = predict(*a.model, input, a);
    output.predictSeconds = secondsSince(start);
    start = Clock::now();
    // Only the two predictions are read back, as the chunk embeddings were already filled before
    // the prediction.
    readOutput(*result, "speaker_preds", R * S, output.predictions);
    readOutput(*result, "speaker_preds_10ms", R * config.upsampleFactor * S, output.highResPredictions);
    output.chunkLength = valid;
    output.readbackSeconds = secondsSince(start);
    return output;
}

void Nemotron3Models::discardStaleCache(const fs::path& repositoryFolder, const fs::path& modelsRoot) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link still counts as present. If
    // the status cannot be read, the folder is treated as absent and nothing is deleted.
    if (!fs::exists(fs::symlink_status(repositoryFolder, error))) return;
    const auto& release = ModelNames::Nemotron3::weightsVersion;
    const auto marker =
        platform::foundation::readFileIfPresent(repositoryFolder / ModelNames::Nemotron3::weightsVersionFile);
    const std::string found = marker ? trimmed(*marker) : std::string();
    // A folder without a readable marker is treated as stale, even if its files happen to be
    // current.
    if (marker && found == release) return;
    logger().info("Cached Nemotron 3 models are from " +
                  (marker ? found : std::string("an earlier release")) + "; replacing with " + release + ".");

    // Only a folder strictly inside the models root is ever removed: never the root itself, a folder
    // beside or above it, or one reached through "..".
    const fs::path leaf = repositoryFolder.filename();
    const fs::path root = fs::weakly_canonical(fs::absolute(modelsRoot));
    // Only the parent is resolved and the last component is kept as given. A link inside the root
    // is therefore judged by where it sits, and removing it deletes the link, not what it points
    // to.
    const fs::path parent = fs::weakly_canonical(fs::absolute(repositoryFolder).parent_path());
    const fs::path inside = (parent / leaf).lexically_relative(root);
    // With root /m, the folder /m/a becomes "a" and passes, /x/a becomes "../x/a" and is refused,
    // and /m itself becomes "." and is refused. A path with a trailing slash has an empty last
    // component and is refused too.
    const bool proper = !leaf.empty() && leaf != "." && leaf != ".." && !inside.empty() &&
                        *inside.begin() != ".." && inside != ".";
    if (!proper) {
        throw Nemotron3Error::modelLoadFailed("Refusing to delete " + repositoryFolder.string() +
                                              ": not a folder inside the models root " + modelsRoot.string());
    }
    fs::remove_all(repositoryFolder);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::coreml::MLComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler,
                                                     const DownloadConfig& downloadConfig,
                                                     std::stop_token stop) {
    const Repo repo = Repo::nemotron3Diarization;
    const fs::path root = cacheDirectory ? *cacheDirectory : ModelHub::defaultModelsDirectory();
    const fs::path folder = root / repo.folderName();
    const std::string bundlePath = config.hubSubdirectory() + "/" + config.modelFileName;
    const fs::path bundle = folder / config.hubSubdirectory() / config.modelFileName;

    // Has to come before the completeness check, or a complete bundle from another release would
    // be kept and used.
    discardStaleCache(folder, root);
    // A download stopped part-way leaves its bundle with coremldata.bin but without the program or the
    // weights, or marked as still being filled: such a bundle is fetched again, and only its missing
    // files come down.
    const auto bundleComplete = [&] {
        // Evaluated anew on each call: once to decide on the download and again before the marker
        // is written.
        return ModelCache::incompleteFiles(bundle.parent_path(), {config.modelFileName}).empty();
    };
    if (!bundleComplete()) {
        logger().info("Downloading " + bundlePath + " from " + repo.remotePath() + "...");
        ModelHub::downloadSubdirectory(repo, bundlePath, folder, downloadConfig, progressHandler, {},
                                       std::nullopt, stop);
    }

    // The assets sit at the top of the repository folder, while the bundle is in a subdirectory,
    // so they are fetched separately.
    std::vector<std::string> assets{ModelNames::Nemotron3::silenceEmbeddingFile};
    if (config.splitGraph) assets.push_back(ModelNames::Nemotron3::preEncodeProjectionFile);
    // Only existence is tested here. An asset of the wrong size is not fetched again now, but it
    // keeps the marker from being written.
    std::set<std::string> missing;
    for (const auto& asset : assets)
        if (!fs::exists(folder / asset)) missing.insert(asset);
    if (!missing.empty()) {
        // The empty path covers the whole repository, so the filter returns true for each path
        // outside `missing` to leave it out. It captures the set by value and does not depend on
        // this scope.
        ModelHub::downloadSubdirectory(
            repo, "", folder, downloadConfig, {},
            [missing](const std::string& path) { return missing.count(path) == 0; }, std::nullopt, stop);
    }

    // The marker vouches for the folder, so it is written only once the bundle is complete and the
    // assets have their sizes; otherwise the next load starts over with a fresh folder.
    const auto silenceBytes = fileSize(folder / ModelNames::Nemotron3::silenceEmbeddingFile);
    // Divides by 4 as decodeFloats does, so this agrees with the check in load: 512 dimensions
    // need 2,048 bytes.
    bool complete = bundleComplete() && silenceBytes &&
                    static_cast<std::int64_t>(*silenceBytes / 4) == config.preEncoderDims;
    // A missing file gives nullopt, which never equals the expected size, so no separate existence
    // test is needed.
    if (config.splitGraph)
        complete =
            complete && fileSize(folder / ModelNames::Nemotron3::preEncodeProjectionFile) == kProjectionBytes;
    if (complete) {
        try {
            platform::foundation::writeFileAtomically(folder / ModelNames::Nemotron3::weightsVersionFile,
                                                      ModelNames::Nemotron3::weightsVersion + "\n");
        } catch (const std::exception&) {
            // A missing marker only costs a download next time.
        }
    }
    // Loading is tried even if the folder was found incomplete, so the caller gets the specific
    // error from load. Without a marker, the next call discards the folder.
    return load(config, bundle, folder, computeUnits);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::coreml::MLComputeUnits computeUnits) {
    return load(config, directory / config.modelFileName, directory, computeUnits);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& bundle,
                                      const fs::path& assetsFolder,
                                      platform::coreml::MLComputeUnits computeUnits) {
    const auto start = Clock::now();
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<platform::coreml::MLModel> model;
    // Swaps the extension, so a bundle named x.mlmodelc is looked for as x.mlpackage in the same
    // folder.
    const fs::path package = bundle.parent_path() / (bundle.stem().string() + ".mlpackage");
    // A compiled bundle is preferred because it spares the compilation. The package is used only
    // if the bundle is absent, not if loading it fails.
    if (fs::exists(bundle)) {
        model = platform::coreml::MLModel::load(bundle, configuration);
    } else if (fs::exists(package)) {
        // Compiled into a temporary folder that goes as soon as the model is loaded.
        const fs::path compiled = platform::coreml::MLModel::compileModel(package);
        // The temporary folder is removed on failure as well as on success. What gets deleted is
        // the parent of the returned path, so compileModel must place its result in a folder of
        // its own.
        try {
            model = platform::coreml::MLModel::load(compiled, configuration);
        } catch (...) {
            platform::foundation::removeIfPresent(compiled.parent_path());
            throw;
        }
        platform::foundation::removeIfPresent(compiled.parent_path());
    } else {
        throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName +
                                              " nor its .mlpackage found at " +
                                              bundle.parent_path().string());
    }

    std::vector<std::uint8_t> silenceBytes;
    // Any read failure is reported as modelLoadFailed, so callers deal with one error type for a
    // bad model folder.
    try {
        silenceBytes =
            platform::foundation::readFileBytes(assetsFolder / ModelNames::Nemotron3::silenceEmbeddingFile);
    } catch (const std::exception&) {
        throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assetsFolder.string());
    }
    auto silence = decodeFloats(silenceBytes);
    // The length must match the encoder width exactly, though up to three stray bytes at the end
    // of the file are dropped by the decoding and go unnoticed.
    if (static_cast<std::int64_t>(silence.size()) != config.preEncoderDims) {
        throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(silence.size()) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));
    }

    // Stays empty for a monolithic graph, which is one of the conditions runSplit tests before it
    // starts.
    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const std::string message =
            "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + assetsFolder.string();
        std::vector<std::uint8_t> bytes;
        try {
            bytes = platform::foundation::readFileBytes(assetsFolder /
                                                        ModelNames::Nemotron3::preEncodeProjectionFile);
        } catch (const std::exception&) {
            throw Nemotron3Error::modelLoadFailed(message);
        }
        // Compares bytes and not floats, so stray trailing bytes are refused as well. Decoding
        // then yields exactly 524,288 values.
        if (bytes.size() != kProjectionBytes) throw Nemotron3Error::modelLoadFailed(message);
        projection = decodeFloats(bytes);
    }
    // Stops the build if the row count and the byte size drift apart: 1,024 x 512 x 4 = 2,097,152.
    static_assert(kProjectionRows * 512 * 4 == static_cast<std::int64_t>(kProjectionBytes));

    // Covers compiling, loading and reading the assets. Downloading happens before the clock
    // starts, and the arrays are allocated after it is read.
    const double duration = secondsSince(start);
    logger().info("Loaded Nemotron 3 diarization model in " + fixedDecimal(duration, 2) + "s");
    return Nemotron3Models(config, std::move(model), std::move(silence), std::move(projection), duration);
}

}  // namespace aurelon
