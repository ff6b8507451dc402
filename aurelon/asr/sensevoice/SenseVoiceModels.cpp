/*
 * Locates, downloads and loads the preprocessor, encoder and vocabulary that make up one
 * recogniser set. The precision decides the encoder's name, the required files, the download
 * variant and the encoder's compute units; the preprocessor and the vocabulary are the same for
 * all. modelsExist and downloadAndLoad use one list of required files, and download relies on
 * modelsExist, so they agree on what a complete set is.
 */
#include "aurelon/asr/sensevoice/SenseVoiceModels.h"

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
using Names = ModelNames::SenseVoice;

namespace {

const AppLogger& logger() {
    // Built on first use, so the start-up order of static objects does not matter; C++ guarantees
    // that concurrent first calls build it once.
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

const FamilyModelLoader& loader() {
    static const FamilyModelLoader instance("SenseVoice model not found: ");
    return instance;
}

const std::string& encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return Names::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32:
            return Names::encoderFp32;
        // fp16 leaves the switch for the name below, which also gives the function a result for a
        // value outside the enum.
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return Names::encoder;
}

std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision) {
    // Only this precision's encoder is listed, so a folder complete for fp16 is not complete for
    // int8. The suffix is added here because load passes the bare name to loadModel.
    return {Names::preprocessorFile, encoderName(precision) + ".mlmodelc", Names::vocabularyFile};
}

}  // namespace

// In each initialiser the outer name is the member and the inner one the parameter, which is empty
// or unspecified after the move; code added to the body would have to use this->.
SenseVoiceModels::SenseVoiceModels(std::shared_ptr<platform::coreml::MLModel> preprocessor,
                                   std::shared_ptr<platform::coreml::MLModel> encoder,
                                   PieceVocabulary vocabulary)
    : preprocessor(std::move(preprocessor)), encoder(std::move(encoder)), vocabulary(std::move(vocabulary)) {}

fs::path SenseVoiceModels::defaultFolder() {
    return FamilyModelLoader::defaultFolder(Repo::senseVoiceSmall);
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler,
                                    const DownloadConfig& config, std::stop_token stop) {
    return FamilyModelLoader::download(
        logger(),
        {.repo = Repo::senseVoiceSmall, .variant = std::string(rawValue(precision)), .family = "SenseVoice"},
        force, [&](const fs::path& folder) { return modelsExist(folder, precision); }, progressHandler,
        config, stop);
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    // The fp32 encoder may use every unit; the smaller builds the CPU and the Neural Engine.
    const auto cpu = MLModelConfigurationUtils::withComputeUnits(MLComputeUnits::cpuOnly);
    const auto network = MLModelConfigurationUtils::withComputeUnits(
        precision == SenseVoiceEncoderPrecision::fp32 ? MLComputeUnits::all
                                                      : MLComputeUnits::cpuAndNeuralEngine);
    // The preprocessor stays on the CPU whatever the precision. It is loaded first, so when both
    // models are missing the error names this one.
    auto preprocessor = loader().loadModel(folder, Names::preprocessor, cpu);
    auto encoder = loader().loadModel(folder, encoderName(precision), network);
    auto vocabulary = readPieceVocabulary(folder / Names::vocabularyFile);
    // The size has to be read before the vocabulary is moved away in the return.
    logger().info(std::string("Loaded SenseVoice (encoder: ") + rawValue(precision) +
                  ", vocab: " + std::to_string(vocabulary.size()) + ")");
    return SenseVoiceModels(std::move(preprocessor), std::move(encoder), std::move(vocabulary));
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const DownloadConfig& config, std::stop_token stop) {
    // load must read the very folder the hub fills, so both are derived from the same Repo value.
    const fs::path folder = defaultFolder();
    // Loading is handed over as a callable because it may have to run a second time, on freshly
    // fetched files.
    return ModelHub::loadWithRecovery<SenseVoiceModels>(
        Repo::senseVoiceSmall, FamilyModelLoader::modelsRoot(), requiredFiles(precision),
        std::string(rawValue(precision)), config, progressHandler, [&] { return load(folder, precision); },
        stop);
}

}  // namespace aurelon
