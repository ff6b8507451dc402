/*
 * Finds, downloads and loads the four models and the vocabulary for one precision. The precision
 * selects the encoder and decoder files; the preprocessor, the alpha model and the vocabulary are
 * common to both. The same list of required files serves the check for existing models and the
 * combined download and load, so the two agree on what a complete folder is. load works on any
 * folder and downloads nothing itself, while downloadAndLoad uses the default folder.
 */
#include "aurelon/asr/paraformer/ParaformerModels.h"

#include <set>
#include <string>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using Names = ModelNames::ParaformerZh;

namespace {

// A local static is built on first use, and C++ makes that hold across threads; the loader below
// works the same way.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

const FamilyModelLoader& loader() {
    static const FamilyModelLoader instance("Paraformer model not found: ");
    return instance;
}

const std::string& encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::encoderInt8 : Names::encoder;
}

const std::string& decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? Names::decoderInt8 : Names::decoder;
}

// Lists the files of one precision alone, so a folder with just the fp16 encoder and decoder is
// complete for fp16 and incomplete for int8.
std::set<std::string> requiredFiles(ParaformerPrecision precision) {
    return {Names::preprocessorFile, encoderName(precision) + ".mlmodelc", Names::cifAlphasFile,
            decoderName(precision) + ".mlmodelc", Names::vocabularyFile};
}

}  // namespace

const char* rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// The inverse of rawValue. The match is exact, so "FP16" or an empty string gives no value.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return ParaformerPrecision::fp16;
    if (rawValue == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

// Inside the initialisers' parentheses the names mean the parameters, which hide the members of
// the same name.
ParaformerModels::ParaformerModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                                   std::shared_ptr<platform::coreml::MLModel> encoder,
                                   std::shared_ptr<platform::coreml::MLModel> cifAlphas,
                                   std::shared_ptr<platform::coreml::MLModel> decoder,
                                   PieceVocabulary vocabulary)
    : preprocessor(std::move(preprocessor)),
      encoder(std::move(encoder)),
      cifAlphas(std::move(cifAlphas)),
      decoder(std::move(decoder)),
      vocabulary(std::move(vocabulary)) {}

fs::path ParaformerModels::defaultFolder() {
    return FamilyModelLoader::defaultFolder(Repo::paraformerLargeZh);
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler,
                                    const DownloadConfig& config, std::stop_token stop) {
    // The lambda ties the completeness check to the chosen precision, so files of the other one do
    // not count as present.
    return FamilyModelLoader::download(
        logger(), {.repo = Repo::paraformerLargeZh, .family = "Paraformer"}, force,
        [&](const fs::path& folder) { return modelsExist(folder, precision); }, progressHandler, config,
        stop);
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    // The preprocessor runs on the CPU alone; the three networks may also use the Neural Engine.
    const auto cpu = MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuOnly);
    const auto network = MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    // The models load one after another, and an exception from any step leaves the function,
    // releasing those already loaded. A caller therefore gets a full set or none.
    auto preprocessor = loader().loadModel(folder, Names::preprocessor, cpu);
    auto encoder = loader().loadModel(folder, encoderName(precision), network);
    auto cifAlphas = loader().loadModel(folder, Names::cifAlphas, network);
    auto decoder = loader().loadModel(folder, decoderName(precision), network);
    auto vocabulary = readPieceVocabulary(folder / Names::vocabularyFile);
    logger().info(std::string("Loaded Paraformer (encoder/decoder: ") + rawValue(precision) +
                  ", vocab: " + std::to_string(vocabulary.size()) + ")");
    return ParaformerModels(std::move(preprocessor), std::move(encoder), std::move(cifAlphas),
                            std::move(decoder), std::move(vocabulary));
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const DownloadConfig& config, std::stop_token stop) {
    const fs::path folder = defaultFolder();
    // The callback loads from the default folder, so that must be where the hub puts this
    // repository under modelsRoot(). It captures folder and precision by reference, and both live
    // until this call returns.
    return ModelHub::loadWithRecovery<ParaformerModels>(
        Repo::paraformerLargeZh, FamilyModelLoader::modelsRoot(), requiredFiles(precision), std::nullopt,
        config, progressHandler, [&] { return load(folder, precision); }, stop);
}

}  // namespace aurelon
