// One multilingual model set for many recognisers: the preload of a model directory and the adoption
// of a preloaded set by one recogniser.

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualPerStreamParts.h"
#include "aurelon/asr/parakeet/streaming/nemotron/SharedNemotronMultilingualModels.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace fs = std::filesystem;
using Files = NemotronMultilingualModelFiles;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Model = SharedNemotronMultilingualModels::Model;

namespace {

// A package compiled for one preload only: the compiled bundle lives in a temporary folder that is
// deleted as soon as the model is loaded, so repeated preloads leave nothing behind.
std::shared_ptr<MLModel> compileAndLoad(const fs::path& package, const MLModelConfiguration& configuration) {
    return Files::load({MLModel::compileModel(package), true}, configuration);
}

// The encoder: the compiled bundle when it is there, else the package compiled.
Model loadShared(const fs::path& directory, const std::string& compiledName, const std::string& packageName,
                 const MLModelConfiguration& configuration) {
    if (Files::entryExists(directory / compiledName))
        return MLModel::load(directory / compiledName, configuration);
    if (Files::entryExists(directory / packageName))
        return compileAndLoad(directory / packageName, configuration);
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                     directory.string());
}

// An optional model: "<base>.mlmodelc", else "<base>.mlpackage" compiled, else nothing.
Model loadOptionalShared(const fs::path& directory, const std::string& base,
                         const MLModelConfiguration& configuration, const AppLogger& logger) {
    const std::string compiled = base + ".mlmodelc";
    const std::string package = base + ".mlpackage";
    if (Files::entryExists(directory / compiled)) {
        auto model = MLModel::load(directory / compiled, configuration);
        logger.info("Loaded shared " + compiled);
        return model;
    }
    if (Files::entryExists(directory / package)) {
        auto model = compileAndLoad(directory / package, configuration);
        logger.info("Compiled + loaded shared " + package);
        return model;
    }
    return nullptr;
}

bool declaresState(const MLModel& model) {
    return StreamingNemotronMultilingualAsrManager::statefulPredictionAvailable() &&
           !model.modelDescription().stateDescriptionsByName.empty();
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<MLModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels shared;
    if (configuration) {
        shared.mlConfiguration = *configuration;
    } else {
        shared.mlConfiguration.allowLowPrecisionAccumulationOnGPU = true;
        shared.mlConfiguration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    }
    const MLModelConfiguration& base = shared.mlConfiguration;
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");

    const fs::path metadata = directory / "metadata.json";
    if (!Files::entryExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    shared.config = NemotronMultilingualStreamingConfig(metadata);
    // Every adopting recogniser allocates from these numbers: they are checked once, here.
    Files::validateMetadata(shared.config);
    const auto& config = shared.config;
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts");

    shared.encoder = loadShared(directory, Files::compiledEncoderName(directory), "encoder.mlpackage", base);
    shared.encoderIsStateful = declaresState(*shared.encoder);
    if (shared.encoderIsStateful)
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");

    shared.decoder = loadOptionalShared(directory, "decoder", base, logger);
    shared.joint = loadOptionalShared(directory, "joint", base, logger);
    shared.decoderJointArgmax = loadOptionalShared(directory, "decoder_joint_argmax", base, logger);
    shared.decoderJointNoEncProj = loadOptionalShared(directory, "decoder_joint_noencproj", base, logger);
    shared.decoderJoint = loadOptionalShared(directory, "decoder_joint", base, logger);
    // The switch is read (and announced) whether or not the batched model is there.
    const MLModelConfiguration batched = Files::computeUnitOverride("AURELON_JOINT_BATCHED_CU", base, logger);
    shared.jointNoEncProjBatched = loadOptionalShared(directory, "joint_noencproj_batched", batched, logger);

    const bool fused = shared.decoderJoint || shared.decoderJointNoEncProj || shared.decoderJointArgmax;
    const bool bare = shared.decoder && shared.joint;
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare "
                                         "decoder.mlmodelc + joint.mlmodelc.");
    if (shared.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 "
            "needs "
            "both. Either add them or remove the smart-spec asset.");
    if (!shared.decoder && !shared.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                             config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    return shared;
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    Impl& self = *impl_;
    std::lock_guard operation(self.operation);
    if (!shared.encoder)
        throw ASRError::processingFailed("The shared model set has no encoder; build it with preloadShared");

    // Built aside and installed at once, like a load: a failure leaves the recogniser as it was.
    NemotronMultilingualModelSet set;
    std::vector<CustomVocabularyTerm> terms;
    Array previousTokenInput, previousTokenLength;
    {
        std::lock_guard lock(self.fields);
        set.jointNoEncProjBatchedK = self.models.jointNoEncProjBatchedK;
        terms = self.vocabularyTerms;
        previousTokenInput = self.models.tokenInputBuf;
        previousTokenLength = self.models.tokenLenBuf;
    }
    set.config = shared.config;
    const auto& config = set.config;
    // No folder: the set is all there is, so nothing is ever loaded beside it (the vocabulary's logits
    // decoder included) from a folder the set did not come from.
    set.modelDirectory.reset();
    set.melExtractor.emplace(config.melFeatures);
    set.prefetchMelExtractor.emplace(config.melFeatures);
    set.encoder = NemotronMultilingualEncoder::single(shared.encoder);
    set.decoder = shared.decoder;
    set.joint = shared.joint;
    set.decoderJoint = shared.decoderJoint;
    set.decoderJointArgmax = shared.decoderJointArgmax;
    set.decoderJointNoEncProj = shared.decoderJointNoEncProj;
    set.jointNoEncProjBatched = shared.jointNoEncProjBatched;
    set.tokenizer = shared.tokenizer;
    if (set.jointNoEncProjBatched)
        set.jointNoEncProjBatchedK =
            batchedJointWindow(*set.jointNoEncProjBatched).value_or(set.jointNoEncProjBatchedK);

    // Per stream: caches, decoder state and the encoder's own state when it keeps one.
    auto stream = Impl::freshStream(set);
    makePerStreamBuffers(set);
    // The token buffers are kept when new ones cannot be made.
    if (!set.tokenInputBuf) set.tokenInputBuf = previousTokenInput;
    if (!set.tokenLenBuf) set.tokenLenBuf = previousTokenLength;
    // The bias names token ids of a tokenizer: the set's replaces whatever was loaded before.
    auto bias = self.buildVocabularyBias(terms, set);

    const auto promptId = static_cast<std::int32_t>(config.defaultPromptId);
    const std::int64_t chunkMs = config.chunkMs;
    {
        std::lock_guard lock(self.fields);
        self.mlConfiguration = shared.mlConfiguration;
        self.models = std::move(set);
        self.stream = std::move(stream);
        self.vocabularyBias = std::move(bias);
        self.currentPromptId = promptId;
        self.statistics.detectedBlankSpanCount = 0;
        self.statistics.blankRescueCount = 0;
        self.warmupRuns.clear();
    }
    self.logger.info("Nemotron multilingual manager initialized from shared models (" +
                     std::to_string(chunkMs) + "ms chunks).");
}

}  // namespace aurelon
