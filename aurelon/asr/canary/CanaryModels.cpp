/*
 * Resolves which files make up one precision of the recogniser, checks whether they are in a
 * folder, fetches them and loads them into a CanaryModels. The precision selects only the encoder
 * and decoder, by file name and by compute units; the preprocessor, projection and vocabulary go
 * by the same names for int4, int8 and fp16. downloadAndLoad chains the other steps: download
 * hands modelsExist to the shared family loader as its test of presence, and the folder it returns
 * goes to load.
 */
#include "aurelon/asr/canary/CanaryModels.h"

#include <system_error>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CanaryModels");
    return instance;
}

// The prefix goes before the model's name in the error for a model that cannot be found, for
// example "Canary model not found: EncoderInt8".
const FamilyModelLoader& loader() {
    static const FamilyModelLoader instance("Canary model not found: ");
    return instance;
}

// The quantised int8 encoder and decoder run on the CPU; the other precisions may use the Neural
// Engine. The preprocessor always runs on the CPU and the projection always may use the Neural Engine.
MLComputeUnits encoderDecoderUnits(CanaryPrecision precision) {
    return precision == CanaryPrecision::int8 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
}

// The reference is to a constant in ModelNames, so nothing is copied. fp16 leaves the switch for
// the plain name at the end. The names here and in decoderName must agree with
// ModelNames::Canary::requiredModels, or modelsExist could call a folder complete that load then
// fails on.
const std::string& encoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4:
            return ModelNames::Canary::encoderInt4;
        case CanaryPrecision::int8:
            return ModelNames::Canary::encoderInt8;
        case CanaryPrecision::fp16:
            break;
    }
    return ModelNames::Canary::encoder;
}

const std::string& decoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4:
            return ModelNames::Canary::decoderInt4;
        case CanaryPrecision::int8:
            return ModelNames::Canary::decoderInt8;
        case CanaryPrecision::fp16:
            break;
    }
    return ModelNames::Canary::decoder;
}

}  // namespace

// The first four parameters have the same type, so swapping two of them still compiles. Inside the
// initialisers the names mean the parameters, which are moved into the members of the same name.
CanaryModels::CanaryModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                           std::shared_ptr<platform::coreml::MLModel> encoder,
                           std::shared_ptr<platform::coreml::MLModel> decoder,
                           std::shared_ptr<platform::coreml::MLModel> projection,
                           std::shared_ptr<const Tokenizer> tokenizer)
    : preprocessor(std::move(preprocessor)),
      encoder(std::move(encoder)),
      decoder(std::move(decoder)),
      projection(std::move(projection)),
      tokenizer(std::move(tokenizer)) {}

fs::path CanaryModels::defaultFolder() {
    return FamilyModelLoader::defaultFolder(Repo::canary1bV2);
}

// Complete means that the list of missing or unfinished files is empty. It depends on the
// precision: a folder fetched for int4 gives false for int8, whose encoder and decoder it lacks.
bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    return ModelCache::incompleteFiles(folder, ModelNames::Canary::requiredModels(precision)).empty();
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force,
                                const DownloadProgressHandler& progressHandler, const DownloadConfig& config,
                                std::stop_token stop) {
    // The presence test is bound to the requested precision, so a folder that holds another one
    // still leads to a download. The detail starts with a space because it is set straight into
    // the log line, as in "Downloading Canary models (int4) from HuggingFace...".
    return FamilyModelLoader::download(
        logger(),
        {.repo = Repo::canary1bV2,
         .variant = std::string(rawValue(precision)),
         .family = "Canary",
         .downloadingDetail = std::string(" (") + rawValue(precision) + ")"},
        force, [&](const fs::path& folder) { return modelsExist(folder, precision); }, progressHandler,
        config, stop);
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto cpu = MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuOnly);
    const auto network = MLModelConfigurationUtils::withComputeUnits(encoderDecoderUnits(precision));
    const auto projectionUnits =
        MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    // Each model is released again when a later step fails: they are only held by these locals.
    auto preprocessor = loader().loadModel(folder, ModelNames::Canary::preprocessor, cpu);
    // Encoder and decoder share one configuration, so both move together when the units of a
    // precision change.
    auto encoder = loader().loadModel(folder, encoderName(precision), network);
    auto decoder = loader().loadModel(folder, decoderName(precision), network);
    auto projection = loader().loadModel(folder, ModelNames::Canary::projection, projectionUnits);
    // The vocabulary is read last, so its errors appear only once all four models have loaded.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile);
    logger().info(std::string("Loaded Canary (encoder/decoder: ") + rawValue(precision) + ")");
    return CanaryModels(std::move(preprocessor), std::move(encoder), std::move(decoder),
                        std::move(projection), std::move(tokenizer));
}

// The stop token reaches the download only; load takes none, so a stop requested after the files
// are present does not interrupt the loading.
CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler,
                                           const DownloadConfig& config, std::stop_token stop) {
    // Fetched only when files are missing, then loaded once: a load that fails is reported as it is,
    // without purging the cache or downloading again.
    return load(download(precision, false, progressHandler, config, std::move(stop)), precision);
}

}  // namespace aurelon
