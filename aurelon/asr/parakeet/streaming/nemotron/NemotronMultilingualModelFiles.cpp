/*
 * Turns the entries of a model directory into loaded models and the options to run them with.
 * locateModelBundle() settles on a compiled bundle, compiling a package when needed and keeping
 * the result through cacheBeside(); its answer then goes to load(), which also clears away a
 * bundle that could not be kept. The disk serves as the cache between runs, and the only state
 * shared in the process is a fixed set of names and the lock around staging. computeUnitOverride()
 * comes before loading, makePredictionOptions() after it, since it reads the loaded model's
 * description.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLPredictionOptions;

namespace {

// Copies the compiled bundle into a staging folder beside the package and renames it into place, so a
// reader never sees half a bundle and the temporary folder may lie on another file system. Throws
// std::filesystem::filesystem_error when any step fails; the staging folder is then gone.
void cacheBeside(const fs::path& compiledBundle, const fs::path& target) {
    // Several recognisers of one process may compile the same package; one stages at a time.
    static std::mutex staging;
    std::lock_guard lock(staging);
    // For the target "decoder.mlmodelc" in process 4711 the stage is
    // ".decoder.mlmodelc.staging-4711". The process id keeps two processes from sharing a stage,
    // which the lock cannot do, and the common parent folder lets the rename stay on one file
    // system.
    std::string stageName = ".";
    stageName += target.filename().string();
    stageName += ".staging-";
    stageName += std::to_string(::getpid());
    const fs::path stage = target.parent_path() / stageName;
    std::error_code error;
    // The link itself is examined, not what it points to, so a symbolic link on this path counts
    // as taken and is left alone.
    const auto status = fs::symlink_status(stage, error);
    if (fs::exists(status)) {
        // A folder is what an interrupted stage of this process id left; anything else is not ours.
        if (!fs::is_directory(status))
            throw fs::filesystem_error("the staging path is taken", stage,
                                       std::make_error_code(std::errc::file_exists));
        fs::remove_all(stage);
    }
    try {
        fs::copy(compiledBundle, stage, fs::copy_options::recursive);
        // The caller found no such entry before compiling, so one seen here was put there in the
        // meantime. It has to go first because a rename does not replace a folder that has
        // contents.
        if (NemotronMultilingualModelFiles::entryExists(target)) fs::remove_all(target);
        fs::rename(stage, target);
    } catch (...) {
        // The error code form does not throw on a failed cleanup, so the first error is the one
        // that reaches the caller.
        fs::remove_all(stage, error);
        throw;
    }
}

}  // namespace

void NemotronMultilingualModelFiles::validateMetadata(const NemotronMultilingualStreamingConfig& config) {
    // Arrays, ids and prompts are made from these numbers; they must be usable before anything changes.
    config.validateForStreaming();
    // The prompt is fed to the encoder as a 32-bit integer.
    constexpr std::int64_t promptLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    // With num_prompts 128 the ids 0 to 127 pass. The limit is exclusive, hence the added 1,
    // computed in 64 bits so it cannot overflow: however large num_prompts is, the highest id
    // accepted is 2147483647.
    if (config.defaultPromptId < 0 || config.defaultPromptId >= std::min(config.numPrompts, promptLimit))
        nemotron_metadata::invalid("default_prompt_id", "must be from 0 to num_prompts - 1");
}

bool NemotronMultilingualModelFiles::entryExists(const fs::path& path) {
    std::error_code error;
    // Links are not followed, so a dangling link counts as an entry. A missing path gives false
    // without throwing.
    return fs::exists(fs::symlink_status(path, error));
}

const std::set<std::string>& NemotronMultilingualModelFiles::loopbackOutputNames() {
    // A backing is written again by the next run, and that run would be reading the same array as
    // its input.
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

MLModelConfiguration NemotronMultilingualModelFiles::computeUnitOverride(const std::string& name,
                                                                         const MLModelConfiguration& base,
                                                                         const AppLogger& logger) {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return base;
    // Matching and logging both use the upper-case form, so "cpu_and_gpu" is accepted and logged
    // as "CPU_AND_GPU".
    const std::string value = platform::foundation::unicode::uppercased(raw);
    std::optional<MLComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY")
        units = MLComputeUnits::cpuOnly;
    else if (value == "CPU_AND_GPU")
        units = MLComputeUnits::cpuAndGPU;
    else if (value == "ALL")
        units = MLComputeUnits::all;
    else if (value == "CPU_AND_NE")
        units = MLComputeUnits::cpuAndNeuralEngine;
    // A variable set to the empty string is not null, so it ends here with a warning, unlike an
    // unset one.
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return configuration;
}

std::optional<MLPredictionOptions> NemotronMultilingualModelFiles::makePredictionOptions(
    const MLModel* model) {
    if (model == nullptr) return std::nullopt;
    MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().count(name) != 0 || !description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        if (shape.empty()) continue;  // a shape the model leaves open
        bool fixed = true;
        // One dimension below 1 rules out the whole output, as there is no size to allocate: [1,
        // 1, 8] passes, [1, 0] does not.
        for (const std::int64_t dimension : shape) fixed = fixed && dimension >= 1;
        if (!fixed) continue;
        try {
            options.outputBackings[name] =
                MLMultiArray::create(shape, description.multiArrayConstraint->dataType);
        } catch (const std::exception&) {
            // An output that cannot be backed is simply allocated by each prediction.
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

std::string NemotronMultilingualModelFiles::compiledEncoderName(const fs::path& directory) {
    return entryExists(directory / "encoder_v2.mlmodelc") ? "encoder_v2.mlmodelc" : "encoder.mlmodelc";
}

bool NemotronMultilingualModelFiles::hasModel(const fs::path& directory, const std::string& name) {
    return entryExists(directory / (name + ".mlmodelc")) || entryExists(directory / (name + ".mlpackage"));
}

NemotronMultilingualModelFiles::LocatedBundle NemotronMultilingualModelFiles::locateModelBundle(
    const fs::path& directory, const std::string& compiled, const std::string& uncompiled,
    const AppLogger& logger) {
    if (entryExists(directory / compiled)) return {directory / compiled, false};
    const fs::path package = directory / uncompiled;
    if (!entryExists(package))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " +
                                         directory.string());
    // The kept bundle is named after the package, not after `compiled`: a request for
    // "encoder_v2.mlmodelc" with "decoder.mlpackage" looks for "decoder.mlmodelc". This check is
    // what saves later calls from compiling again.
    const fs::path cached = directory / (fs::path(uncompiled).stem().string() + ".mlmodelc");
    if (entryExists(cached)) return {cached, false};
    logger.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    // This stands outside the try block, so a package that fails to compile is reported to the
    // caller and nothing has yet been written to the directory.
    const fs::path temporary = MLModel::compileModel(package);
    try {
        cacheBeside(temporary, cached);
    } catch (const fs::filesystem_error& error) {
        logger.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                       "); using temp path.");
        // A directory that cannot be written to costs a compilation at each start but does not
        // prevent loading. The caller must pass this result to load(), which does the deleting.
        return {temporary, true};
    }
    std::error_code ignored;
    // The bundle is already in place, so a failure to delete the compiler's folder does not
    // matter.
    fs::remove_all(temporary.parent_path(), ignored);
    return {cached, false};
}

std::shared_ptr<MLModel> NemotronMultilingualModelFiles::load(const LocatedBundle& bundle,
                                                              const MLModelConfiguration& configuration) {
    if (!bundle.temporary) return MLModel::load(bundle.url, configuration);
    // The compiler's fresh folder holds nothing but this bundle.
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{bundle.url.parent_path()};
    // The guard's destructor runs after the load has returned or thrown, so the files exist while
    // they are read. A temporary bundle can therefore be loaded only once.
    return MLModel::load(bundle.url, configuration);
}

}  // namespace aurelon
