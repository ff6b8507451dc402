// Loading the end-of-utterance model set: from a folder, and through the model cache with recovery.

#include <cstdlib>

#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManagerImpl.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

// Only the exact value "1" switches the fused decoder model on.
bool fusedRequested() {
    const char* value = std::getenv("AUREL_EOU_FUSED");
    return value != nullptr && std::string(value) == "1";
}

}  // namespace

// With both options empty, the root becomes defaultCacheDirectory() and the configuration already
// stored stays in force.
void StreamingEouAsrManager::loadModels(std::stop_token stop) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stop));
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler,
                                        std::stop_token stop) {
    // A given configuration is stored before anything is fetched, because loadModels(folder) reads
    // it back from the shared state; it stays for later loads even if this one throws. The lock
    // ends here since that load takes the same non-recursive mutex.
    if (configuration) {
        std::lock_guard lock(impl_->mutex);
        impl_->configuration = *configuration;
    }
    const fs::path root = to ? *to : defaultCacheDirectory();
    const Repo repo = chunkSize_.repo();
    const fs::path folder = root / repo.folderName();
    ModelHub::loadWithRecovery<bool>(
        repo, root, ModelNames::ParakeetEOU::requiredModels(), std::nullopt, DownloadConfig(),
        progressHandler,
        [&] {
            // A throw from here reaches the recovery, which may run this again on a freshly
            // downloaded folder. That works because a failed folder load leaves the manager as it
            // was.
            loadModels(folder);
            return true;
        },
        std::move(stop));
}

void StreamingEouAsrManager::loadModels(const fs::path& from) {
    impl_->logger.info("Loading CoreML models from " + from.string() + "...");
    // One copy of the configuration serves the whole set, so a change made meanwhile cannot give
    // its models different settings.
    const MLModelConfiguration configuration = this->configuration();
    auto encoder = MLModel::load(from / ModelNames::ParakeetEOU::encoderFile, configuration);
    auto decoder = MLModel::load(from / ModelNames::ParakeetEOU::decoderFile, configuration);
    auto joint = MLModel::load(from / ModelNames::ParakeetEOU::jointFile, configuration);
    auto tokenizer = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetEOU::vocab);

    std::shared_ptr<MLModel> fused;
    if (fusedRequested()) {
        std::error_code error;
        // The error_code form does not throw, so a path that cannot be examined counts as missing.
        // A fused file that exists but fails to load makes the whole load fail instead.
        if (fs::exists(from / ModelNames::ParakeetEOU::fusedDecoderJointFile, error)) {
            fused = MLModel::load(from / ModelNames::ParakeetEOU::fusedDecoderJointFile, configuration);
            impl_->logger.info(
                "AUREL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            impl_->logger.warning("AUREL_EOU_FUSED=1 set but " +
                                  ModelNames::ParakeetEOU::fusedDecoderJointFile + " not found in " +
                                  from.string() + "; using reference decoder+joint path");
        }
    }
    auto rnntDecoder = std::make_shared<RnntDecoder>(decoder, joint, fused);
    EouEncoderCaches caches = EouEncoderCaches::zero(chunkSize_);

    {
        // The whole set goes in at once, between windows: a window never sees half of two sets, and a
        // load that failed above changed nothing.
        std::unique_lock lock(impl_->mutex);
        // A running window writes its caches back when it commits, so swapping earlier would let
        // the old encoder's caches replace the new zero ones.
        impl_->waitForWindowLocked(lock);
        impl_->streamingEncoder = std::move(encoder);
        impl_->decoder = std::move(decoder);
        impl_->joint = std::move(joint);
        impl_->tokenizer = std::move(tokenizer);
        impl_->rnntDecoder = std::move(rnntDecoder);
        impl_->caches = std::move(caches);
        // Pending audio and the resampler's tail go together, or the end of the old audio would
        // lead the new. Token lists and counters stay.
        impl_->audioBuffer.clear();
        impl_->resampler.reset();
    }
    impl_->logger.info("Models loaded successfully.");
}

}  // namespace aurelon
