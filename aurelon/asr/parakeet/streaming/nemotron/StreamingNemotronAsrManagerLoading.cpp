// Loading the English Nemotron models: from a tier's folder, through the model cache with recovery,
// and the separately published v2 encoder.

#include <system_error>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManagerImpl.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/RetryPolicy.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using Names = ModelNames::NemotronStreaming;

namespace {

// The logger is built on the first call and then shared, so the download steps can log without
// reaching into an Impl.
const AppLogger& classLogger() {
    static const AppLogger logger("NemotronStreaming");
    return logger;
}

// Completeness is judged by the bundle's contents: an empty list of incomplete files means the
// bundle can be used, while a folder that merely exists may still fail.
bool isComplete(const fs::path& folder, const std::string& name) {
    return ModelCache::incompleteFiles(folder, {name}).empty();
}

const char* const kAllZeroProbe =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not "
    "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the known iPadOS "
    "cold-start "
    "failure; re-download or update the encoder model.";

}  // namespace

// The older name is the fallback without a check that it exists, so in a folder with neither
// encoder the load that follows is what fails.
std::string StreamingNemotronAsrManager::compiledEncoderName(const fs::path& in) {
    return isComplete(in, Names::encoderV2File) ? Names::encoderV2File : Names::encoderInt8File;
}

void StreamingNemotronAsrManager::loadModels(std::stop_token stop) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stop));
}

// Fetches what the tier's folder lacks, then hands over to loadModels(folder). The tier decides
// where files come from; the configuration in use still comes from the folder's metadata.json or,
// without one, from the manager.
void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler,
                                             std::stop_token stop) {
    // Stored before any download because loadModels(folder) reads the configuration back from the
    // Impl. It stays stored when the load later fails.
    if (configuration) {
        std::lock_guard lock(impl_->mutex);
        impl_->mlConfiguration = *configuration;
    }
    const NemotronChunkSize tier = requestedChunkSize_.value_or(NemotronChunkSize::ms2240);
    const Repo repo = tier.repo();
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path folder = root / repo.folderName();

    // Two steps share the handler only when the v2 encoder is still to be fetched.
    DownloadProgressHandler regularFiles = progressHandler;
    // Stays empty when the v2 encoder is already complete or no handler was given; the regular
    // files then report to the caller's handler unscaled.
    DownloadProgressHandler encoderV2;
    if (!isComplete(folder, Names::encoderV2File) && progressHandler) {
        regularFiles = CtcModels::scaledProgressHandler(progressHandler, 0, 2);
        encoderV2 = CtcModels::scaledProgressHandler(progressHandler, 1, 2);
    }
    // The required names leave out the encoder, so an absent encoder does not count against the
    // regular files; it is fetched in the callback below.
    ModelHub::loadWithRecovery<bool>(
        repo, root, {Names::decoderFile, Names::jointFile, Names::tokenizer}, std::string("without-encoder"),
        DownloadConfig(), regularFiles,
        [&] {
            // Must come before loadModels(folder), which picks the encoder by what is complete at
            // that moment. The stop token is copied, not moved, so the callback can run again with
            // it intact.
            ensureEncoderV2(tier, folder, encoderV2, std::nullopt, stop);
            loadModels(folder);
            return true;
        },
        stop);
}

// Does nothing when the v2 bundle is complete. A failed download is tolerated if the older encoder
// can stand in, so being offline does not block a folder that already works.
void StreamingNemotronAsrManager::ensureEncoderV2(
    NemotronChunkSize chunkSize, const fs::path& in, const DownloadProgressHandler& progressHandler,
    const std::optional<platform::net::URLSessionConfiguration>& configuration, std::stop_token stop) {
    if (isComplete(in, Names::encoderV2File)) return;
    classLogger().info("Downloading " + Names::encoderV2File + " for " +
                       std::to_string(chunkSize.rawValue()) + " ms...");
    try {
        downloadEncoderV2(chunkSize, in, progressHandler, configuration, stop);
    } catch (const std::exception& error) {
        const auto failure = std::current_exception();
        // A cancelled download is passed on even when the older encoder is there; otherwise a
        // stopped load would carry on and install models.
        if (RetryPolicy::isCancellation(failure)) throw;
        // With no complete older encoder there is nothing to load, so the caller gets the original
        // download error.
        if (!isComplete(in, Names::encoderInt8File)) throw;
        classLogger().warning("Could not download " + Names::encoderV2File + " (" + error.what() +
                              "); keeping the cached " + Names::encoderInt8File);
    }
}

// Downloads into a folder of its own and swaps the finished bundle into place. For a raw value of
// 560 the files come from encoder-v2/560ms and end up under the encoderV2File name.
void StreamingNemotronAsrManager::downloadEncoderV2(
    NemotronChunkSize chunkSize, const fs::path& into, const DownloadProgressHandler& progressHandler,
    const std::optional<platform::net::URLSessionConfiguration>& configuration, std::stop_token stop) {
    const std::string remoteFolder = "encoder-v2/" + std::to_string(chunkSize.rawValue()) + "ms";
    const std::string bundleName = "encoder_int8_v2.mlmodelc";
    ModelHub::downloadSubdirectory(chunkSize.repo(), remoteFolder, into, DownloadConfig(), progressHandler,
                                   {}, configuration, std::move(stop));
    const fs::path downloadedFolder = into / remoteFolder;
    // A folder that does not hold a complete bundle never replaces the one in place.
    if (!isComplete(downloadedFolder, bundleName))
        throw DownloadError::modelMissing(chunkSize.repo().folderName() + "/" + remoteFolder, {bundleName});

    const fs::path target = into / Names::encoderV2File;
    // concat changes the path it is called on, hence the copies of target. Both names are siblings
    // of target, so the swap is made of renames within one directory.
    const fs::path staged = fs::path(target).concat(".new");
    const fs::path previous = fs::path(target).concat(".old");
    fs::create_directories(target.parent_path());
    // Leftovers of an interrupted run have to go first, since a directory cannot be renamed onto
    // one that is not empty.
    fs::remove_all(staged);
    fs::remove_all(previous);
    // Beside the old bundle first, then swapped in; the old one goes back when the swap fails.
    fs::rename(downloadedFolder / bundleName, staged);
    // symlink_status does not follow links, so a link whose destination is gone still counts as
    // present and is moved aside.
    const bool hadTarget = fs::exists(fs::symlink_status(target));
    if (hadTarget) fs::rename(target, previous);
    try {
        fs::rename(staged, target);
    } catch (...) {
        // The error_code form keeps a failed restore from throwing, so the caller sees the error
        // of the swap itself.
        std::error_code ignored;
        if (hadTarget) fs::rename(previous, target, ignored);
        throw;
    }
    // The new bundle is in place by now, so a failure to delete leftovers is not reported as a
    // failed download.
    std::error_code ignored;
    fs::remove_all(previous, ignored);
    fs::remove_all(into / "encoder-v2", ignored);
}

// Builds the whole set in locals without holding the mutex, probes the encoder, and then installs
// everything in one locked step.
void StreamingNemotronAsrManager::loadModels(const fs::path& from) {
    Impl& impl = *impl_;
    // Installing waits for the chunk in flight, which waits for its callback.
    if (impl.insideChunkCallback())
        throw ASRError::processingFailed("Models cannot be loaded from inside the encoder-output callback");
    impl.logger.info("Loading Nemotron CoreML models from " + from.string() + "...");
    NemotronStreamingConfig config;
    MLModelConfiguration configuration;
    {
        std::lock_guard lock(impl.mutex);
        config = impl.config;
        configuration = impl.mlConfiguration;
    }
    std::error_code error;
    // Without metadata.json the current configuration stays, be it the built-in one or that of an
    // earlier load. A failed existence check counts as no file.
    if (fs::exists(from / Names::metadata, error)) {
        NemotronStreamingConfig read(from / Names::metadata);
        // Validation runs before the configuration sizes the mel extractor and the caches, so a
        // bad dimension is refused before anything is allocated from it.
        read.validateForStreaming();
        config = std::move(read);
        impl.logger.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                         std::to_string(config.chunkMelFrames) + " mel frames");
    }
    NemotronMelExtractor melExtractor(config.melFeatures);

    const std::string encoderName = compiledEncoderName(from);
    impl.logger.info("Loading " + encoderName);
    auto encoder = MLModel::load(from / encoderName, configuration);
    auto decoder = MLModel::load(from / Names::decoderFile, configuration);
    auto joint = MLModel::load(from / Names::jointFile, configuration);
    // A set without the fused model decodes with the two separate ones, never with another set's.
    std::shared_ptr<MLModel> decoderJoint;
    if (fs::exists(from / Names::decoderJointFile, error)) {
        decoderJoint = MLModel::load(from / Names::decoderJointFile, configuration);
        impl.logger.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
    }
    auto tokenizer = std::make_shared<const Tokenizer>(from / Names::tokenizer);
    // The same fresh state serves the probe and the installation below, which works because the
    // probe stores nothing in it.
    NemotronStreamState stream = NemotronStreamState::fresh(config);
    if (!nemotronEncoderProducesNonZeroOutput(*encoder, config, stream))
        throw ASRError::encoderInstantiationFailed(kAllZeroProbe);

    {
        // The whole set goes in at once, between chunks: a chunk never sees half of two sets, and a load
        // that failed above changed nothing.
        std::unique_lock lock(impl.mutex);
        // The wait releases the mutex, so the chunk in flight can finish and commit with the
        // models it started with.
        impl.waitForChunkLocked(lock);
        impl.config = std::move(config);
        impl.melExtractor = std::move(melExtractor);
        impl.encoder = std::move(encoder);
        impl.decoder = std::move(decoder);
        impl.joint = std::move(joint);
        impl.decoderJoint = std::move(decoderJoint);
        impl.tokenizer = std::move(tokenizer);
        // Caches, mel cache and decoder state are replaced, while tokens, timings, the frame base
        // and pending audio are left alone, so the transcript continues across a load.
        impl.stream = std::move(stream);
    }
    // The local config hides the method of that name and has been moved from, hence
    // this->config(), called after the lock is released.
    impl.logger.info("Nemotron models loaded successfully (" + std::to_string(this->config().chunkMs) +
                     "ms chunks).");
}

}  // namespace aurelon
