#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class AppLogger;
struct NemotronMultilingualStreamingConfig;

// Finding, compiling and configuring the models of a multilingual Nemotron model directory. Every model
// is looked for as a compiled bundle "<name>.mlmodelc" first and as a package "<name>.mlpackage"
// second; a package is compiled once and the bundle kept beside it.
//
//   const auto located = NemotronMultilingualModelFiles::locateModelBundle(folder, "decoder.mlmodelc",
//                                                                          "decoder.mlpackage", logger);
//   auto decoder = NemotronMultilingualModelFiles::load(located, configuration);
struct NemotronMultilingualModelFiles {
    NemotronMultilingualModelFiles() = delete;

    // Whether a recogniser can be built from the configuration: validateForStreaming(), and a default
    // prompt from 0 to num_prompts - 1 that fits the encoder's 32-bit prompt input ("Invalid
    // metadata.json: default_prompt_id must be from 0 to num_prompts - 1").
    static void validateMetadata(const NemotronMultilingualStreamingConfig& config);

    // Outputs fed back as the next call's inputs; they get no output backing.
    static const std::set<std::string>& loopbackOutputNames();

    // The configuration to load one model with, from the environment variable `name` (read afresh):
    // the base when it is unset; for "CPU" or "CPU_ONLY", "CPU_AND_GPU", "ALL", "CPU_AND_NE" (any
    // letter case) a default configuration with only those compute units, logged at info as
    // "<name>=<VALUE> → MLComputeUnits.<code>"; for anything else the base, with the warning
    // "Unknown value for <name>: <VALUE>; ignoring".
    static platform::coreml::MLModelConfiguration computeUnitOverride(
        const std::string& name, const platform::coreml::MLModelConfiguration& base, const AppLogger& logger);

    // Output backings for every fixed-shape multi-array output of the model except the loop-back ones;
    // nothing when the model is absent or no output qualifies.
    static std::optional<platform::coreml::MLPredictionOptions> makePredictionOptions(
        const platform::coreml::MLModel* model);

    // "encoder_v2.mlmodelc" when anything of that name is in the directory, else "encoder.mlmodelc".
    static std::string compiledEncoderName(const std::filesystem::path& directory);

    // A compiled bundle ready to load.
    struct LocatedBundle {
        std::filesystem::path url;
        // A freshly compiled bundle that could not be kept beside its package: load() deletes it (and
        // the temporary folder holding it) once the model is loaded.
        bool temporary = false;
    };
    // The directory's `compiled` bundle when it is there; otherwise its `uncompiled` package's bundle,
    // "<package name>.mlmodelc" beside it, compiled first when missing (logged at info as "Compiling
    // <uncompiled> to .mlmodelc (first run only)..."). The new bundle is staged in the directory and
    // renamed into place, replacing any entry of that name; when that fails the warning "Could not cache
    // compiled model next to .mlpackage (<reason>); using temp path." and the temporary bundle. Neither
    // there: ASRError::processingFailed("Could not find <compiled> or <uncompiled> in <directory>").
    // Compilation errors pass through.
    static LocatedBundle locateModelBundle(const std::filesystem::path& directory,
                                           const std::string& compiled, const std::string& uncompiled,
                                           const AppLogger& logger);
    // Loads the bundle; a temporary one is deleted afterwards, also when loading fails.
    static std::shared_ptr<platform::coreml::MLModel> load(
        const LocatedBundle& bundle, const platform::coreml::MLModelConfiguration& configuration);
    // Whether anything of that name is there (a bundle or a package is a folder, but a file counts too).
    static bool entryExists(const std::filesystem::path& path);
    // Whether "<name>.mlmodelc" or "<name>.mlpackage" is in the directory.
    static bool hasModel(const std::filesystem::path& directory, const std::string& name);
};

}  // namespace aurelon
