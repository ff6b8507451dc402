#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneComputeUnits.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneStage.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesisResult.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVocoderPrecision.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVoicePack.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "aurelon/tts/kokoro/v3/KokoroAneVersion.h"

namespace platform::coreml {
class MLModel;
}
namespace platform::dispatch {
class Clock;
}

namespace aurelon {

class KokoroAneFrontEndLoaders;
struct KokoroAneConverters;

// Everything one Kokoro manager loads for one variant: the seven stage models (each opened with its
// stage's compute units) or, for version 3, one version-3 pipeline over the pinned release; the
// vocabulary and the voice packs; plus the float32 vocoder and the version-3 base Albert model that
// are loaded on demand. Every synthesis path asks the store; the first caller's load is shared by
// all who arrive while it runs, and a failed load is tried afresh by the next call.
//
// One mutex guards the state for the length of each operation's bookkeeping only: downloads, model
// opens and waits run outside it, so cleanup() never waits for a load; it cancels the load (which
// then commits nothing) and returns at once.
//
//   KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits(TtsComputeUnitPreset::default_),
//                             KokoroAneVariant::english, KokoroAneVersion::legacy,
//                             KokoroAneVocoderPrecision::automatic, false);
//   store.loadIfNeeded();
//   auto vocoder = store.vocoderModel(frames);
class KokoroAneModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    // Opens the bundle `name` of `folder` with `units`.
    using ModelOpener = std::function<Model(const std::string& name, const std::filesystem::path& folder,
                                            platform::coreml::MLComputeUnits units)>;

    struct Options {
        // Every model the store opens goes through this (nothing: openModel).
        ModelOpener openModel;
        // Times the back-offs of the downloads and the front ends' retry windows (nothing: the system
        // clock).
        platform::dispatch::Clock* downloadClock = nullptr;
        // The converters of the per-language front ends (nothing: KokoroAneConverters::available()).
        std::shared_ptr<const KokoroAneConverters> converters;
        // The version-3 runtime: its assets, pipeline and model loader (nothing: a version-3 load
        // fails with modelNotLoaded("ANE-v3")).
        std::shared_ptr<KokoroAneV3Factory> v3Factory;
    };

    // `directory`: the models root handed to every download (nothing: the synthesis cache's
    // "Models" folder). Loads nothing.
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, KokoroAneVersion version,
                        KokoroAneVocoderPrecision vocoderPrecision, bool foldedGenerator);
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, KokoroAneVersion version,
                        KokoroAneVocoderPrecision vocoderPrecision, bool foldedGenerator, Options options);
    // Cleans up and waits for the background work to end.
    ~KokoroAneModelStore();
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    // Returns once the store is loaded: at once when it is, else after the load in flight (joining
    // it) or a new one. Every caller of one load sees its error. A load whose default voice could not
    // be fetched still leaves the store loaded: the next call returns at once, and the voice is
    // fetched again when it is asked for.
    // `stop` ends this caller's wait with dispatch::CancellationError; the load goes on for others.
    void loadIfNeeded(std::stop_token stop = {});

    // The vocoder a legacy pass of `acousticFrames` frames runs, by the precision policy; the float32
    // vocoder is opened once, off the caller, and shared by everyone who needs it meanwhile. Throws
    // modelNotLoaded("KokoroVocoder.mlmodelc") for a float16 pass and
    // modelNotLoaded("KokoroVocoder_v2.mlmodelc") for a float32 pass the store cannot serve
    // (unloaded, or cleaned up during the float32 load).
    Model vocoderModel(int acousticFrames, std::stop_token stop = {});
    bool isVocoderFloat32Loaded() const;

    // Version 3. Without a pipeline (unloaded, legacy or cleaned up) encodeV3, decodeV3, synthesizeV3
    // and prewarm throw modelNotLoaded("ANE-v3").
    //
    // The encode half with the style row `styleTimbre` then `styleS`. Ids beyond the largest Albert
    // bucket wait once for the base Albert model; still without it: modelNotLoaded("ANE-v3").
    KokoroAneV3Pipeline::Encoded encodeV3(std::span<const std::int32_t> inputIds,
                                          std::span<const float> styleS, std::span<const float> styleTimbre,
                                          float speed, std::span<const KokoroAnePauses::Span> pauses,
                                          std::stop_token stop = {});
    // The decode half as a result at 24,000 Hz, with no normalised text and empty phonemes.
    KokoroAneSynthesisResult decodeV3(const KokoroAneV3Pipeline::Encoded& encoded, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeV3(std::span<const std::int32_t> inputIds,
                                          std::span<const float> styleS, std::span<const float> styleTimbre,
                                          float speed, std::span<const KokoroAnePauses::Span> pauses,
                                          std::stop_token stop = {});
    // The largest decoder bucket; nothing without a pipeline or buckets.
    std::optional<int> v3LargestDecoderBucket() const;
    // The largest Albert bucket; 0 without a pipeline or buckets.
    int v3MaxStaticTokens() const;
    std::vector<int> v3DecoderBuckets() const;
    bool isFoldedGeneratorActive() const;
    bool isBaseAlbertLoaded() const;
    bool isPrewarmed() const;
    // Runs the pipeline once with the default voice's row 31, the first time only: the stage
    // milliseconds, then an empty map (also for a legacy store). A call made while another runs
    // waits for it (a stop request ends the wait with CancellationError) and gives the empty map,
    // or runs the pipeline itself when that one failed.
    KokoroAneV3Pipeline::StageMilliseconds prewarm(std::stop_token stop = {});
    // Starts loading the base Albert model in the background (nothing when there is no pipeline, the
    // model is there or a load runs); its failures are logged.
    void startLoadingBaseAlbert();
    // Returns once the pipeline holds its base Albert model, sharing the load in flight. A load
    // cancelled by cleanup() gives modelNotLoaded("ANE-v3") to waiters that are not stopped.
    void ensureBaseAlbert(std::stop_token stop = {});

    // The loaded model of a stage, or modelNotLoaded with the stage's (float16) bundle name.
    Model model(KokoroAneStage stage) const;
    // The loaded vocabulary, or modelNotLoaded("vocab.json").
    KokoroAneVocab vocabulary() const;
    // The voice pack of `voice`, fetched and read once and kept until cleanup(). Before a load:
    // modelNotLoaded("voice pack (repo not initialized)"); an unknown voice: voiceNotFound; a `stop`
    // during the fetch: dispatch::CancellationError, with nothing kept.
    KokoroAneVoicePack voicePack(const std::string& voice, std::stop_token stop = {});

    // The per-language front ends, built on first use and dropped by cleanup() (the Mandarin custom
    // lexicon stays).
    KokoroAneFrontEndLoaders& frontEnds() { return *frontEnds_; }
    // The variant's repository folder while the models are loaded.
    std::optional<std::filesystem::path> repoDirectory() const;

    // Whether all seven stage models (version 3: the pipeline) and the vocabulary are present.
    bool isLoaded() const;

    // Cancels the loads in flight, drops every model, the vocabulary and the voices. The store can
    // be loaded again afterwards.
    void cleanup();

    KokoroAneVersion version() const { return version_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    KokoroAneVariant variant() const { return variant_; }
    KokoroAneVocoderPrecision vocoderPrecision() const { return vocoderPrecision_; }
    bool foldedGenerator() const { return foldedGenerator_; }
    // The precision of the last vocoder pass; nothing before the first and after cleanup().
    std::optional<KokoroAneVocoderPrecision> lastVocoderPrecision() const;

    // The bundle of a stage; the vocoder's follows the precision.
    static const std::string& bundleName(KokoroAneStage stage, KokoroAneVocoderPrecision vocoderPrecision);
    // Opens folder / name with `units` and low-precision accumulation allowed; a missing bundle is
    // modelNotLoaded(name), the runtime's load errors pass unchanged.
    static Model openModel(const std::string& name, const std::filesystem::path& folder,
                           platform::coreml::MLComputeUnits units);
    // The version-3 stage milliseconds as stage timings: "Albert" and "Albert_*" into albert,
    // "Decoder_*" and "BucketLoad" into decoder, "Vocoder" and "VocoderLoad" into vocoder, the
    // generator's four keys into generator; other keys count nowhere.
    static KokoroAneStageTimings stageTimings(const KokoroAneV3Pipeline::StageMilliseconds& milliseconds);

private:
    template <class T>
    class SharedOutcome;
    struct Load;
    struct ModelLoad;
    struct Worker;

    bool isLoadedLocked() const;
    void loadModels(std::stop_token stop);
    void loadV3(const std::stop_token& stop, bool mayRunFloat32);
    // Loads the base Albert model of `folder` on a worker for `task`, re-checking the pinned assets
    // once after a failed load.
    void startBaseAlbertTask(const std::shared_ptr<ModelLoad>& task, const std::filesystem::path& folder);
    // Waits for a load other callers may share. On failure `handle` lets go of it (if it still holds this
    // task) and a cancellation the caller did not ask for becomes modelNotLoaded(name); on success the
    // caller lets go under its own lock.
    Model awaitSharedLoad(const std::shared_ptr<ModelLoad>& task, std::shared_ptr<ModelLoad>& handle,
                          const std::string& name, std::stop_token stop);
    static void clearSharedLoad(const std::shared_ptr<ModelLoad>& task, std::shared_ptr<ModelLoad>& handle);
    // Opens the float32 vocoder of `repoDir` on a worker for `task`, re-checking the download once
    // after a failed open.
    void startVocoderFloat32Task(const std::shared_ptr<ModelLoad>& task, const std::filesystem::path& repoDir,
                                 int acousticFrames);
    Model ensureVocoderFloat32(int acousticFrames, std::stop_token stop);
    // Runs `body` on a thread of its own that the destructor joins.
    void startWorker(std::function<void()> body);

    const AppLogger logger_;
    const KokoroAneVersion version_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    const KokoroAneVocoderPrecision vocoderPrecision_;
    const bool foldedGenerator_;
    const ModelOpener openModel_;
    const std::shared_ptr<KokoroAneV3Factory> v3Factory_;
    platform::dispatch::Clock* const downloadClock_;

    mutable std::mutex mutex_;
    std::shared_ptr<Load> loadingTask_;
    std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;
    std::shared_ptr<ModelLoad> baseAlbertTask_;
    bool prewarmed_ = false;
    // A prewarm runs the pipeline: callers arriving meanwhile wait for it instead of running it too.
    bool prewarming_ = false;
    std::condition_variable_any prewarmEnded_;
    std::array<Model, 7> models_;
    Model vocoderFloat32_;
    std::shared_ptr<ModelLoad> vocoderFloat32Task_;
    std::optional<KokoroAneVocoderPrecision> lastVocoderPrecision_;
    std::optional<KokoroAneVocab> vocab_;
    std::unordered_map<std::string, KokoroAneVoicePack> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    // Counts clean-ups, so a voice fetched across one is not cached in the emptied store.
    std::uint64_t generation_ = 0;
    std::list<Worker> workers_;
    std::unique_ptr<KokoroAneFrontEndLoaders> frontEnds_;
};

}  // namespace aurelon
