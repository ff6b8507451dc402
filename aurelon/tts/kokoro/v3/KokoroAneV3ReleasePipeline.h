#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/shared/HalfOpenRange.h"
#include "aurelon/tts/kokoro/v3/KokoroAneLazyTable.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// The version-3 runtime over the models of one release folder. Construction loads the stage models,
// the Albert buckets and (on the GPU route) the source generator, and picks the decoder route:
// folded (decoder buckets with fold packages), source generator (the tail on the GPU) or base (the
// Noise, Vocoder and Tail models). Decoder buckets and fold packages load on first use.
//
//   KokoroAneV3ReleasePipeline pipeline(release / "base", release / "fast", release / "decoder",
//                                       release / "fold", units, KokoroAneVocoderPrecision::automatic);
//   auto encoded = pipeline.encode(ids, style, 1.0f, pauses, stop);
//   auto pass = pipeline.decode(encoded, stop);       // 600 samples per acoustic frame
//
// Encodes run one at a time and so do decodes, while an encode and a decode overlap; the locks of
// the slots, the folded switch and the bucket table are each held for one read or write only.
class KokoroAneV3ReleasePipeline final : public KokoroAneV3Pipeline {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Inputs = std::map<std::string, Array>;

    // What encode hands to decode (the state of an Encoded).
    struct Encoding {
        std::vector<float> voice;
        std::vector<std::int32_t> durations;
        std::vector<HalfOpenRange> silentFrames;
        int acousticFrames = 0;
        // Half-precision bit patterns, asrChannels rows of acousticFrames values.
        std::vector<std::uint16_t> asr;
        int asrChannels = 0;
        std::vector<float> f0;
        std::vector<std::int64_t> f0Shape;
        std::vector<float> noise;
        std::vector<std::int64_t> noiseShape;
        StageMilliseconds stageMilliseconds;
    };

    struct LoadedBucket {
        int frames = 0;
        Model decoder;
        std::shared_ptr<const KokoroAneV3FoldedGenerator> folded;
    };

    // For tests: an observer told "encode"/"encode end" and "decode"/"decode end" while a pass holds
    // its stage, and the placement gate's system.
    struct Hooks {
        std::function<void(std::string_view)> stageObserver;
        std::optional<KokoroAneV3FoldedGenerator::GateSystem> gateSystem;
    };

    // Folder listing errors, loader errors, KokoroAneV3Error::missingModel("Static buckets") without
    // Albert buckets (or decoder buckets on the GPU route), and harmonic source errors are thrown.
    KokoroAneV3ReleasePipeline(const std::filesystem::path& baseDirectory, const std::filesystem::path& fastDirectory,
                               const std::filesystem::path& decoderDirectory,
                               const std::optional<std::filesystem::path>& foldDirectory,
                               const KokoroAneComputeUnits& units, KokoroAneVocoderPrecision vocoderPrecision,
                               Hooks hooks = {});

    std::filesystem::path baseDirectory() const override { return baseDirectory_; }
    std::vector<int> albertBuckets() const override { return albertBuckets_; }
    std::vector<int> decoderBuckets() const override;
    bool isFoldedGeneratorActive() const override;

    Encoded encode(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
                   std::span<const KokoroAnePauses::Span> pauses, std::stop_token stop) override;
    Result decode(const Encoded& encoded, std::stop_token stop) override;
    StageMilliseconds prewarm(std::span<const float> style, std::stop_token stop) override;

    // The loaded bucket for T frames: the smallest usable one that holds them, moving on past buckets
    // that fail to load; nothing when none fits or a placement refusal switched folding off. Once
    // folding is off for good, the buckets it loaded are let go of (a decode holding one keeps it
    // until it ends).
    std::optional<LoadedBucket> loadedBucket(int frames, std::stop_token stop = {});
    const std::optional<std::filesystem::path>& foldDirectory() const { return foldDirectory_; }
    // The bundles held loaded now, sorted by name: the stage models and Albert buckets of
    // construction, the decoder buckets (and fold packages) passes have loaded, the float32 vocoder
    // once a long pass needed it, and the base Albert once installed.
    std::vector<std::string> loadedModels() const;
    bool hasModel(const std::string& key) const { return models_.contains(key); }
    // The model loaded under `key` at construction ("PostAlbert", "Albert_64", ...), or null.
    Model model(const std::string& key) const {
        const auto found = models_.find(key);
        return found == models_.end() ? nullptr : found->second;
    }

    // The record an Encoded of this runtime carries, checked field by field:
    // KokoroAneV3Error::invalidInput naming the field that disagrees.
    static const Encoding& encoding(const Encoded& encoded);
    // The first size of `sizes` that holds `frames` and is not excluded.
    static std::optional<int> bucket(int frames, std::span<const int> sizes, const std::set<int>& excluded);
    // Ascending numbers n of the entries `prefix` + n + ".mlpackage"/".mlmodelc" of a folder.
    static std::vector<int> bucketList(const std::filesystem::path& folder, const std::string& prefix);
    static std::vector<std::pair<int, int>> prewarmShapes(std::span<const int> albertBuckets,
                                                          std::span<const int> decoderBuckets,
                                                          platform::coreml::MLComputeUnits postAlbert);
    static std::vector<std::int32_t> evenDurations(int tokens, int frames);
    // A float16 [1, L] or [1, C, L] copy with the last axis cropped or zero-padded to `length`.
    static Array resizeTime(const platform::coreml::MLMultiArray& array, std::int64_t length);

private:
    struct Decoded {
        std::vector<float> audio;
        bool usedFastVocoder = false;
        std::optional<KokoroAneVocoderPrecision> precision;
    };

    std::shared_ptr<platform::coreml::MLFeatureProvider> predict(const std::string& name, const Inputs& inputs,
                                                                 const Model& model, StageMilliseconds& timings,
                                                                 const std::stop_token& stop) const;
    Encoding encodeNow(std::span<const std::int32_t> ids, std::span<const float> style, float speed,
                       std::span<const KokoroAnePauses::Span> pauses,
                       std::optional<std::span<const std::int32_t>> fixedDurations, const std::stop_token& stop) const;
    std::pair<std::optional<LoadedBucket>, double> bucketForDecode(int frames, const std::stop_token& stop);
    LoadedBucket loadBucket(int frames) const;
    void disableFoldedGenerator(const std::string& description, int frames);
    void releaseFoldedBuckets();
    // Inside the decode stage: the folded route's buffers go once folding is off for good.
    void releaseFoldedWorkspace();
    Decoded decodeAudio(const Encoding& encoded, const std::optional<LoadedBucket>& bucket,
                        StageMilliseconds& timings, const std::stop_token& stop);
    Array runSourceGenerator(const Array& features, std::span<const float> har, std::span<const float> voice,
                             const Array& timbre, int frames, StageMilliseconds& timings, bool& isAudio,
                             const std::stop_token& stop) const;
    std::vector<float> tailPass(const Array& xPre, StageMilliseconds& timings, const std::stop_token& stop) const;
    Model vocoderModel(KokoroAneVocoderPrecision precision, int frames, StageMilliseconds& timings);
    void observe(std::string_view stage) const {
        if (hooks_.stageObserver) hooks_.stageObserver(stage);
    }

    std::map<std::string, Model> models_;
    // The bundle names of models_, by key.
    std::map<std::string, std::string> bundles_;
    KokoroAneVocoderPrecision vocoderPrecision_;
    platform::coreml::MLComputeUnits vocoderUnits_;
    platform::coreml::MLComputeUnits postAlbertUnits_;
    std::vector<int> albertBuckets_;
    std::vector<int> bucketCandidates_;
    std::filesystem::path decoderDirectory_;
    std::filesystem::path baseDirectory_;
    std::optional<std::filesystem::path> foldDirectory_;
    std::optional<KokoroAneV3NativeSource> source_;
    Hooks hooks_;
    AppLogger logger_{"KokoroAneV3Pipeline"};

    mutable std::mutex vocoderMutex_;
    Model vocoderFloat32_;
    mutable std::mutex foldedMutex_;
    bool foldedDisabled_ = false;
    std::mutex encodeStage_;
    std::mutex decodeStage_;
    // The harmonic source's buffers, reused pass after pass inside the decode stage.
    KokoroAneV3NativeSource::Buffers sourceBuffers_;
    // The folded route's inputs, logits and transform scratch, reused pass after pass inside the
    // decode stage by every bucket (one pass at a time), as large as the largest bucket used.
    KokoroAneV3FoldedGenerator::Workspace foldedWorkspace_;
    // Last, so it goes first: a load still running may use the fields above.
    KokoroAneLazyTable<int, LoadedBucket> buckets_;
};

}  // namespace aurelon
