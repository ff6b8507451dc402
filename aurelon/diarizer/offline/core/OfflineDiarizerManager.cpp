/*
 * Runs whole-recording diarization: it gets the models ready, turns audio into segmentation and
 * timed embeddings, and hands those to cluster(). The process() overloads wrap their input as a
 * sample source and meet in prepare(), where one worker segments the audio and streams its chunks
 * to a second worker that embeds them. Models are loaded on first use, or earlier through
 * prepareModels() or initialize(). initialize() sets models_ and spanEmbedder_ together, and the
 * processing methods depend on that pair. embedSpans() uses the same models but bypasses the two
 * workers and the clustering.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"

#include <exception>
#include <variant>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/core/OfflineSpanEmbedder.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/AudioSourceFactory.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/AsyncStream.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::dispatch::AsyncStream;
using platform::dispatch::CancellationError;

namespace {

const char* const kOldSystemWarning =
    "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
    "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an "
    "ANE; serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is "
    "unverified. Fixed in macOS 15.";
// The project has no public tracker entry for this yet; the reserved ".invalid" name makes sure the
// placeholder can never lead a reader to someone else's page. Only a macOS 14 host logs it.
const char* const kOldSystemIssue = " See https://issues.voxtil.invalid/offline-diarization-macos-14";

// What each preparation worker hands back.
struct SegmentationPart {
    // The two result types differ so that the collecting loop can tell from the variant which
    // worker has finished. Each worker measures its own time, because the two run side by side.
    SegmentationOutput output;
    double seconds = 0;
};
struct EmbeddingPart {
    std::vector<TimedEmbedding> embeddings;
    double seconds = 0;
};
using WorkerResult = std::variant<SegmentationPart, EmbeddingPart>;

// A source the caller owns for the length of one call.
std::shared_ptr<const AudioSampleSource> borrowed(const AudioSampleSource& source) {
    // Uses the aliasing constructor with an empty owner: the pointer is not null, but it owns
    // nothing and deletes nothing. It passes the null check in prepare(), and the source must
    // outlive every copy of it, including the one stored in PreparedDiarization.
    return std::shared_ptr<const AudioSampleSource>(std::shared_ptr<const AudioSampleSource>(), &source);
}

}  // namespace

// The configuration is stored unchecked. prepare() and embedSpans() validate it on each call,
// before they ask for models.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, Environment environment)
    : config_(std::move(config)), environment_(std::move(environment)) {}

OfflineDiarizerManager::~OfflineDiarizerManager() = default;

// Seconds since the epoch of the chosen clock, so only the difference of two readings means
// anything. A clock in the environment replaces the system clock, which lets durations be
// controlled from outside.
double OfflineDiarizerManager::now() const {
    const platform::dispatch::Clock& clock =
        environment_.clock ? *environment_.clock : platform::dispatch::SystemClock::shared();
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    // Version 14 changes nothing but the log: the models are taken over in the same way
    // afterwards.
    if (environment_.macOSMajorVersion == 14)
        logger_.warning(std::string(kOldSystemWarning) + kOldSystemIssue);
    models_ = std::move(models);
    // Built from models_ and not from the parameter, which has just been moved from. A later call
    // replaces the models and the embedder together, so the embedder does not keep working with an
    // earlier set.
    spanEmbedder_ = std::make_shared<OfflineSpanEmbedder>(*models_, config_);
    logger_.info("Offline diarizer models initialized");
}

// Removes only the diarizer's own folder below `root`, so other models stored there stay. A
// missing folder is not an error; a folder that cannot be inspected or removed throws.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& root) const {
    const fs::path folder = root / Repo(Repo::diarizer).folderName();
    std::error_code error;
    // symlink_status() looks at the link itself, so a dangling link still counts as present and is
    // removed, while remove_all() leaves a link's target alone. A missing path may also set
    // `error`, which is why that one code is let through below.
    const bool exists = fs::exists(fs::symlink_status(folder, error));
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot inspect the diarizer cache", folder, error);
    if (!exists) return;
    fs::remove_all(folder);  // throws on failure
}

// Makes at most two load attempts: one with the cache as it is, and, if that fails, one after the
// cached folder has been removed. Both use the same root, model configuration and stop token.
void OfflineDiarizerManager::prepareModels(
    const std::optional<fs::path>& directory,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration, bool forceRedownload,
    std::stop_token stop) {
    // When models are already present, `directory` and `configuration` are ignored. Loading from
    // another place or with another configuration takes forceRedownload.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // Fixes the root as an absolute path, so the purge and both loads mean the same folder and the
    // log shows it in full. Normalising works on the text alone: "/cache/tmp/../models" becomes
    // "/cache/models".
    const fs::path root =
        (directory ? fs::absolute(*directory) : fs::absolute(OfflineDiarizerModels::defaultModelsDirectory()))
            .lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& error) {
            // A failed purge is only logged, and the load is still attempted.
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") +
                            error.what());
        }
    }
    const auto load = [&] {
        return OfflineDiarizerModels::load(root, configuration, {}, environment_.downloadConfig, stop);
    };
    try {
        auto loaded = load();
        // `loaded` is passed as a copy because the warm-up needs it on the next line. The models
        // are in place before the warm-up, whose ordinary exceptions are logged and do not undo
        // the load.
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (...) {
        // Captured as an exception_ptr because the handler takes any type, and both the
        // cancellation test and the log text need the error itself. The bare `throw` passes on the
        // original exception unchanged.
        const auto error = std::current_exception();
        // A cancelled load and a load without network keep the cache: the first would throw away
        // files the user is still waiting for, the second files that cannot be fetched again now.
        if (RetryPolicy::isCancellation(error) || ModelHub::offlineMode()) throw;
        logger_.error("Initial offline diarizer model load failed: " + errorDescription(error));
    }
    logger_.info("Attempting fallback download and compilation");
    try {
        // Clears the cached files first, so that a damaged or incomplete cache does not make the
        // second load fail in the same way.
        purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") +
                        error.what());
    }
    try {
        auto loaded = load();
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Fallback download + compile completed in " +
                     fixedDecimal(loaded.compilationDuration, 2) + "s at " + root.string());
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " +
                      errorDescription(std::current_exception()));
        // There is no third attempt: the caller gets the error of the second load, and the first
        // one appears only in the log.
        throw;
    }
}

// Runs each model path once on dummy input, so that first-use costs fall here and not in the first
// recording. The two parts have separate handlers, so a failure in segmentation does not skip the
// embedding stack, and failures are only logged at debug level.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    double started = now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + fixedDecimal(now() - started, 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    started = now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + fixedDecimal(now() - started, 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

// Feeds one window of shape 1 x 1 x samples, 160,000 by default, and discards the prediction, so
// the values in the array do not matter.
void OfflineDiarizerManager::prewarmSegmentationModel(const platform::coreml::MLModel& model) const {
    const std::int64_t window = config_.samplesPerWindow();
    // prepareModels() does not validate the configuration, so a window without samples can get
    // this far; a NaN duration, for example, counts as 0. The exception ends in
    // prewarmModelsIfNeeded() as a "skipped" message.
    if (window <= 0)
        throw OfflineDiarizationError::invalidConfiguration("the warm-up window holds no samples");
    auto audio = platform::coreml::MLMultiArray::create({1, 1, window},
                                                        platform::coreml::MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider input(
        {{"audio", platform::coreml::MLFeatureValue::fromMultiArray(audio)}});
    (void)model.prediction(input);
}

// Sends a made-up segmentation through the same extractor class that prepare() uses, instead of
// calling each model by hand, so the warm-up follows the real input path.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const std::int64_t window = config_.samplesPerWindow();
    if (window <= 0)
        throw OfflineDiarizationError::invalidConfiguration("the warm-up window holds no samples");
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config_);
    SegmentationOutput segmentation;
    // One chunk with one frame and one speaker of full weight. The nested vectors and the three
    // counts below describe the same 1 x 1 x 1 shape and have to be changed together.
    segmentation.logProbs = {{{0.0f}}};
    segmentation.speakerWeights = {{{1.0f}}};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    // The single frame covers the whole window, 10 s by default, so its mask spans all of the
    // silence. The lower limit of 1 ms keeps a very short window from giving a frame of almost no
    // length.
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    const std::vector<float> silence(static_cast<std::size_t>(window), 0.0f);
    (void)extractor.extractEmbeddings(std::span<const float>(silence), segmentation);
}

// Loads from the default directory with no model configuration of its own, and only if nothing is
// loaded yet. After this returns, models_ can be dereferenced.
void OfflineDiarizerManager::ensureModels(std::stop_token stop) {
    if (!models_) prepareModels(std::nullopt, std::nullopt, false, stop);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
}

// Rounds samples / step up, to give the total for the progress callback. With a step of 32,000,
// 480,000 samples give 15 and 480,001 give 16; an empty recording gives 1, so the total is not
// zero. Adding the remainder test to the quotient avoids the overflow that samples + step - 1
// could cause, and a step below 1 is raised to 1 before dividing.
std::int64_t OfflineDiarizerManager::expectedWindowCount(std::int64_t sampleCount,
                                                         std::int64_t samplesPerStep) {
    const std::int64_t step = std::max<std::int64_t>(1, samplesPerStep);
    const std::int64_t samples = std::max<std::int64_t>(0, sampleCount);
    return std::max<std::int64_t>(1, samples / step + (samples % step != 0 ? 1 : 0));
}

// Moves the samples into a shared source, so the returned PreparedDiarization keeps them alive
// after this call without a copy.
PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback,
                   std::move(stop));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    // Validation comes first, so a bad configuration is reported before any model is downloaded or
    // loaded.
    config_.validate();
    ensureModels(stop);
    if (!audioSource) throw OfflineDiarizationError::processingFailed("no audio source");

    // Taken after the models are ready, so prepareWallSeconds leaves out their loading time.
    const double start = now();
    const AudioSampleSource& source = *audioSource;
    const std::int64_t expected = expectedWindowCount(source.sampleCount(), config_.samplesPerStep());
    const OfflineDiarizerModels& models = *models_;
    const OfflineDiarizerConfig& config = config_;
    // The stream and the two result slots are declared outside the group's block. The workers
    // capture by reference, and these objects must still exist until both workers have ended.
    auto channel = AsyncStream<SegmentationChunk>::make();
    auto& stream = channel.first;
    const auto& continuation = channel.second;

    std::optional<SegmentationPart> segmentation;
    std::optional<EmbeddingPart> embeddings;
    {
        platform::dispatch::TaskGroup<WorkerResult> group(
            environment_.pool ? *environment_.pool : platform::dispatch::ThreadPool::shared(), stop);
        // The producer: it segments window by window and passes each chunk on at once, so
        // embedding can begin before segmentation is complete.
        group.spawn([&](std::stop_token workerStop) -> WorkerResult {
            try {
                const OfflineSegmentationProcessor processor;
                const double started = now();
                auto output = processor.process(
                    source, *models.segmentationModel, config,
                    [&](const SegmentationChunk& chunk) {
                        // Runs on the worker and not on the thread that called prepare(), so the
                        // callback must be able to cope with that. Adding 1 turns the zero-based
                        // index into a count: the first chunk reports 1 of `expected`.
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, expected);
                        // When the stream no longer accepts chunks, segmentation is told to stop
                        // instead of computing windows that nobody will read.
                        return continuation.yield(chunk) ? SegmentationChunkContinuation::proceed
                                                         : SegmentationChunkContinuation::stop;
                    },
                    workerStop);
                const double seconds = now() - started;
                // Ends the stream normally. Without this the embedding worker would go on waiting
                // for another chunk and the group would not complete.
                continuation.finish();
                return SegmentationPart{std::move(output), seconds};
            } catch (...) {
                // The error goes two ways: into the stream, to release the embedding worker, and
                // by the rethrow to the group, which reports it to the collecting loop.
                continuation.finish(std::current_exception());
                throw;
            }
        });
        // The consumer: it reads samples from the same source and masks from the stream. Its time
        // includes waiting for chunks, so it overlaps with the segmentation time, and the two can
        // add up to more than the wall time.
        group.spawn([&](std::stop_token workerStop) -> WorkerResult {
            const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config);
            const double started = now();
            auto result = extractor.extractEmbeddings(source, stream, workerStop);
            return EmbeddingPart{std::move(result), now() - started};
        });
        try {
            // Results arrive in order of completion, not of spawning, so the type held by the
            // variant decides which slot is filled.
            while (auto next = group.next()) {
                auto& value = next->second;
                if (auto* part = std::get_if<SegmentationPart>(&value)) segmentation = std::move(*part);
                if (auto* part = std::get_if<EmbeddingPart>(&value)) embeddings = std::move(*part);
            }
        } catch (...) {
            // The sibling stops at its next check and the group waits for it before the error leaves.
            group.cancelAll();
            // Cancelling alone may not reach a worker that is waiting on the stream; finishing the
            // stream wakes it, so the group's wait can end.
            continuation.finish(std::current_exception());
            throw;
        }
        // The code after this block dereferences both optionals without another check, so it
        // relies on this one.
        if (!segmentation || !embeddings) {
            group.cancelAll();
            throw OfflineDiarizationError::processingFailed(
                "Offline preparation workers ended without complete results");
        }
    }

    logger_.debug("Segmentation completed in " + shortestDecimal(segmentation->seconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->embeddings.size()) +
                  " vectors in " + shortestDecimal(embeddings->seconds) + "s (async)");

    PreparedDiarization prepared;
    // Moves only the shared pointer. The source object stays where it is, now kept alive by the
    // result for the later steps.
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation->output);
    prepared.timedEmbeddings = std::move(embeddings->embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentation->seconds;
    prepared.embeddingExtractionSeconds = embeddings->seconds;
    prepared.prepareWallSeconds = now() - start;
    return prepared;
}

// Works on the caller's samples without copying them. The borrowed pointer ends up in a
// PreparedDiarization that is local to the overload called here, so it is gone before `source` is.
DiarizationResult OfflineDiarizerManager::process(std::span<const float> audio,
                                                  const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    const SpanAudioSampleSource source(audio);
    return process(borrowed(source), 0.0, progressCallback, std::move(stop));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    const auto prepared =
        prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop));
    return cluster(prepared);
}

// Converts the file to the configured sample rate while loading, 16,000 Hz by default, so that
// window and step sizes in samples match the audio.
DiarizationResult OfflineDiarizerManager::process(const fs::path& fileURL,
                                                  const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(fileURL, static_cast<int>(config_.segmentation.sampleRate),
                                             AudioConverter::ResamplerQuality::balanced);
    // Shared ownership is needed because prepare() takes a shared pointer and keeps it in its
    // result.
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    // The temporary file goes on every way out: result, error or cancellation.
    struct Cleanup {
        // A reference is enough: `source` is declared before the guard and so destroyed after it.
        // The guard runs once the result has been computed, when clustering no longer needs the
        // file.
        const DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{*source};
    // The time spent loading the file travels with the source and is stored as
    // audioLoadingSeconds, separate from the times measured in prepare().
    return process(source, made.loadDuration, progressCallback, std::move(stop));
}

std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(const AudioSampleSource& audioSource,
                                                                   const std::vector<Span>& spans,
                                                                   std::stop_token stop) {
    config_.validate();
    if (!models_) prepareModels(std::nullopt, std::nullopt, false, stop);
    // A local shared pointer keeps this embedder alive for the whole call, even if initialize()
    // puts a new one in the member meanwhile. Testing it also covers the models, since
    // initialize() sets both.
    const auto embedder = spanEmbedder_;
    if (!embedder) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    return embedder->embedSpans(audioSource, spans, std::move(stop));
}

}  // namespace aurelon
