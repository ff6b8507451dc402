// Loading a unified model set: from a folder, and through the model cache with recovery.

#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManagerImpl.h"
#include "aurelon/asr/parakeet/unified/UnifiedEncoderRun.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Loads the models, tokenizer and mel front end that a recogniser decodes with, either from a
// folder or through a download cache. The short form forwards to the cache form, which lets
// ModelHub provide the needed files and hands the resulting folder to the folder form. That one
// builds everything in locals and moves it into the shared state under the lock, once no work is
// in flight. Both working forms first refuse a call made inside the encoder-output callback, since
// such a call would wait for its own window.
void StreamingUnifiedAsrManager::loadModels(std::stop_token stop) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stop));
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                            const std::optional<MLModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler,
                                            std::stop_token stop) {
    refuseInsideWindowCallback("Models cannot be loaded");
    // A given configuration is stored before the load and stays for later loads, even if this one
    // fails. The lock ends with this block because the folder form takes the same non-recursive
    // mutex.
    if (configuration) {
        std::lock_guard lock(impl_->mutex);
        impl_->mlConfiguration = *configuration;
    }
    const UnifiedModelFamily& family = config_.family();
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = root / family.repo().folderName();
    const std::set<std::string> required{
        family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), family.decoderFile(),
        family.jointDecisionFile(), family.vocab()};
    const std::optional<std::string> variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16
                                                   ? std::optional<std::string>("fp16")
                                                   : std::nullopt;
    // The hub may run this loader again after deleting a cache that failed to load, so a failed
    // attempt must leave the recogniser as it was. The folder form does that by installing last.
    ModelHub::loadWithRecovery<bool>(
        family.repo(), root, required, variant, DownloadConfig(), progressHandler,
        [&] {
            loadModels(folder);
            return true;
        },
        std::move(stop));
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& from) {
    refuseInsideWindowCallback("Models cannot be loaded");
    const UnifiedModelFamily& family = config_.family();
    impl_->logger.info("Loading " + family.displayName() + " CoreML models from " + from.string() + "...");
    auto encoder =
        loadUnifiedEncoder(from / family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                           encoderPrecision_, mlConfiguration(), impl_->logger);
    // The decoder and joint model take their own configuration, so the caller's choice of compute
    // units reaches the encoder only.
    const MLModelConfiguration smallModels = unifiedSmallModelConfiguration();
    auto decoder = MLModel::load(from / family.decoderFile(), smallModels);
    auto joint = MLModel::load(from / family.jointDecisionFile(), smallModels);
    auto tokenizer = std::make_shared<const Tokenizer>(from / family.vocab());
    std::shared_ptr<MLMultiArray> promptIdArray;
    // Without a prompt id the array stays null, and installing it clears the one of an earlier
    // set.
    if (const auto prompt = family.promptId()) {
        promptIdArray = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
        promptIdArray->data<std::int32_t>()[0] = static_cast<std::int32_t>(*prompt);
    }
    auto rnntDecoder = std::make_shared<UnifiedRnntDecoder>(decoder, joint, config_);
    auto melExtractor = std::make_shared<UnifiedMelExtractor>(
        UnifiedMelExtractor::make(config_.melFeatures(), config_.windowSamples()));

    {
        // The whole set goes in at once, between windows: a window never sees half of two sets, and a
        // load that failed above changed nothing.
        std::unique_lock lock(impl_->mutex);
        // Waiting starts after the slow loading, so windows go on with the old set until then.
        // Buffered audio and text are left alone, but the decoder is a new object.
        impl_->waitForWorkLocked(lock);
        impl_->encoder = std::move(encoder);
        impl_->decoder = std::move(decoder);
        impl_->jointDecision = std::move(joint);
        impl_->tokenizer = std::move(tokenizer);
        impl_->promptIdArray = std::move(promptIdArray);
        impl_->rnntDecoder = std::move(rnntDecoder);
        impl_->melExtractor = std::move(melExtractor);
    }
    impl_->logger.info(family.displayName() + " models loaded (latency " +
                       std::to_string(config_.latencyMs()) + "ms).");
}

}  // namespace aurelon
