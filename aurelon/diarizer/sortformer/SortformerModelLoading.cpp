/*
 * Loads a Core ML model from a path and copies named prediction outputs into packed vectors or an
 * integer, with steady-clock helpers for timing. A source model is compiled into a bundle that is
 * deleted whether or not the load succeeds. The output readers go through one lookup and return an
 * empty optional for an output that is absent or of another type, so a caller can try several
 * names before it gives up. The vectors own their data and do not depend on the output array
 * afterwards.
 */
#include "aurelon/diarizer/sortformer/SortformerModelLoading.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon::sortformer_detail {

namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<platform::coreml::MLModel> loadLocalModel(
    const fs::path& path, const platform::coreml::MLModelConfiguration& configuration) {
    // Returns before any cleanup is set up, so a bundle the caller owns is never deleted.
    if (path.extension() == ".mlmodelc") return platform::coreml::MLModel::load(path, configuration);
    const fs::path compiled = platform::coreml::MLModel::compileModel(path);
    const auto removeCompiled = [&] {
        // The error_code overloads do not throw, so a failed deletion neither spoils a good load
        // nor replaces the load's own exception.
        std::error_code ignored;
        fs::remove_all(compiled, ignored);
        fs::remove(compiled.parent_path(), ignored);  // only when the compiler's folder is now empty
    };
    try {
        auto model = platform::coreml::MLModel::load(compiled, configuration);
        // The loaded model keeps its weights mapped; the files can go.
        removeCompiled();
        return model;
    } catch (...) {
        removeCompiled();
        throw;
    }
}

namespace {

std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& output,
                                          const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

}  // namespace

std::optional<std::vector<float>> float32Output(const platform::coreml::MLFeatureProvider& output,
                                                const std::string& name) {
    const auto array = arrayOutput(output, name);
    if (!array || array->dataType() != MLMultiArrayDataType::float32) return std::nullopt;
    const auto count = static_cast<std::size_t>(array->count());
    std::vector<float> values(count);
    const float* data = array->data<float>();
    if (array->isContiguous()) {
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(values.data(), data, count * sizeof(float));
    } else {
        // Strided storage: with rows of 3 stored 4 apart, element 3 is read from offset 4, and the
        // result is packed.
        for (std::size_t i = 0; i < count; ++i)
            values[i] = data[array->storageOffset(static_cast<std::int64_t>(i))];
    }
    return values;
}

std::optional<std::vector<float>> float16Output(const platform::coreml::MLFeatureProvider& output,
                                                const std::string& name) {
    const auto array = arrayOutput(output, name);
    if (!array || array->dataType() != MLMultiArrayDataType::float16) return std::nullopt;
    const auto count = static_cast<std::size_t>(array->count());
    std::vector<float> values(count);
    const std::uint16_t* data = array->data<std::uint16_t>();
    if (array->isContiguous()) {
        platform::accelerate::convertHalfToFloat(data, values.data(), count);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            values[i] = platform::accelerate::halfBitsToFloat(
                data[array->storageOffset(static_cast<std::int64_t>(i))]);
    }
    return values;
}

std::optional<std::int64_t> firstIntegerOutput(const platform::coreml::MLFeatureProvider& output,
                                               const std::string& name) {
    const auto array = arrayOutput(output, name);
    // An empty array has no element 0 to read; it counts as a missing output.
    if (!array || array->count() == 0) return std::nullopt;
    // A count that is not a representable integer is as unreadable as a missing one.
    return ModelOutputs::wholeNumber(array->value(0));
}

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double secondsSince(std::int64_t startNanoseconds) {
    // Subtracting as integers first keeps whole nanoseconds; a large clock value turned into a
    // double could lose them.
    return static_cast<double>(steadyNanoseconds() - startNanoseconds) / 1e9;
}

}  // namespace aurelon::sortformer_detail
