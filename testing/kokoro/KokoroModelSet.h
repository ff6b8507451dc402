#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing {
class BundleWriter;
}

namespace testing::kokoro {

// The Kokoro stage bundles for tests, in the real bundle format with the feature names, element types
// and flexible ranges the legacy chain binds, and the repository folders the hub publishes them in:
//
//   namespace tk = testing::kokoro;
//   tk::ModelSetOptions options;
//   options.legacy = {"KokoroVocoder.mlmodelc"};          // written without the flexible-shape attribute
//   options.stages.emplace("KokoroTail_v2.mlmodelc", myTail);  // a stage of the caller's own
//   tk::writeRepository(folder, tk::Repository::english, options);
//
// Sizes: T input ids (1 to 512, framing ids included), F acoustic frames (1 to 2,000), two F0 and N
// values per frame, 600 samples per frame, Cd channels in bert_dur and d, Ct in t_en (8 each unless
// the options widen them).
//
// What the default stages compute (so a chain run through them has a known result):
// - Albert: bert_dur[0, t, c] = input_ids[t] × attention_mask[t] for every channel c;
// - PostAlbert: duration[0, t] = table[input_ids[t]] × attention_mask[t] / speed × style_s[0, 0], the
//   table holding 2 for every id unless the options say otherwise; d = bert_dur; t_en its transpose;
// - Alignment (a bundle the chain does not run): en = d transposed, asr = t_en (one frame per id);
// - Prosody: F0[0, k] = 10 × en[0, 0, k / 2] (two values per frame), N = 1 (1 + the id with
//   `nFollowsIds`);
// - Noise: x_source_0[0, 0, k] = F0_curve[0, k]; x_source_1 = x_source_0 × style_timbre[0, 0];
// - Vocoder (float16) and KokoroVocoder_v2 (float32): frame f of x_pre holds 200 samples of
//   asr[0, 0, f] where F0_curve[0, 2f] > 0 (else 0), then 200 samples of x_source_1[0, 0, 2f] / 10,
//   then 200 samples of N_pred[0, 2f] − 1;
// - Tail: audio[0, i] = x_pre[0, 0, i] / 1000.
// So with style_s[0, 0] = style_timbre[0, 0] = 1 the audio of a chain run holds, for each frame,
// 400 samples of its id / 1000 then 200 of 0 (of the id / 1000 with `nFollowsIds`); a frame whose F0
// is silenced is silent.

inline constexpr std::int64_t kMaxInputIds = 512;
inline constexpr std::int64_t kMaxFrames = 2000;
inline constexpr std::int64_t kCurveValuesPerFrame = 2;
inline constexpr std::int64_t kSamplesPerFrame = 600;
inline constexpr std::int64_t kChannels = 8;
inline constexpr std::int64_t kStyleWidth = 128;
// Ids the duration table of PostAlbert covers.
inline constexpr std::int64_t kDurationTableSize = 256;
// Samples per frame in each of the three parts of a vocoder frame.
inline constexpr std::int64_t kSamplesPerPart = kSamplesPerFrame / 3;

// One dimension of a feature: fixed when lower equals upper, else flexible within [lower, upper]
// (upper -1: unbounded). `preferred` is its default size.
struct Dim {
    std::int64_t lower = 1;
    std::int64_t upper = 1;
    std::int64_t preferred = 1;
    static Dim fixed(std::int64_t size) { return {size, size, size}; }
    static Dim flexible(std::int64_t lower, std::int64_t upper, std::int64_t preferred) {
        return {lower, upper, preferred};
    }
    bool isFlexible() const { return lower != upper; }
};

// An input or output of a stage.
struct StageTensor {
    std::string name;
    std::string dtype;  // "fp16", "fp32" or "int32"
    std::vector<Dim> dims;

    // "tensor<fp16, [1, ?, 8]>": the type as the function declares it.
    std::string milType() const;
    std::vector<std::int64_t> preferredShape() const;
};

// A stage bundle: its features and the program that computes the outputs from the inputs. Replace
// `body` (and `weights`) to script another computation over the same contract.
struct Stage {
    std::string bundleName;
    std::vector<StageTensor> inputs;
    std::vector<StageTensor> outputs;
    // The statements of the function body; "{{name}}" declares the weight `name` (see BundleWriter).
    std::string body;
    // Adds the weights the body names.
    std::function<void(BundleWriter&)> weights;
};

inline const std::string kFloat32VocoderName = "KokoroVocoder_v2.mlmodelc";

// The seven stage bundles of a repository folder, in chain order.
const std::vector<std::string>& stageBundleNames();
// How the default stages are scripted.
struct StageOptions {
    // Frames PostAlbert predicts per id (before speed and style): `defaultDuration` unless listed.
    std::map<std::int32_t, float> durations;
    float defaultDuration = 2;
    // Channels of bert_dur / d / en (Cd) and of t_en / asr (Ct).
    std::int64_t dChannels = kChannels;
    std::int64_t tEnChannels = kChannels;
    // Prosody's N is 1 + the id instead of 1.
    bool nFollowsIds = false;
    // Zeros Prosody appends to F0 and N, so the curves are no whole multiple of the frames.
    std::int64_t extraCurveValues = 0;
    // Albert, PostAlbert, Prosody and the vocoders also do, times zero, the work of real stages
    // (feed-forward passes of real widths over their tokens or frames; the vocoders about 20 GFLOP per
    // second of audio), so benchmarks pay what a real chain costs. The outputs stay the scripted ones.
    bool realisticCost = false;
};

// The default stage of one of stageBundleNames() or kFloat32VocoderName; throws std::out_of_range for
// any other name.
Stage defaultStage(const std::string& bundleName, const StageOptions& options = {});
// `stage` without the output `name` (the program no longer returns it).
Stage withoutOutput(Stage stage, const std::string& name);

// The text of "[FlexibleShapeInformation = ...]" for the stage's flexible inputs (default shapes and
// ranges), as a compiler writes it after the function's signature.
std::string flexibleShapeAttribute(const Stage& stage);
// The program: flexible dimensions written "?", the attribute after the signature unless `legacy`.
std::string stageProgram(const Stage& stage, bool legacy = false);
// Writes folder / stage.bundleName; metadata.json describes the same ranges either way.
// `package`: the uncompiled package of the same model, "<name>.mlpackage", instead of the bundle.
std::filesystem::path writeStage(const std::filesystem::path& folder, const Stage& stage,
                                 bool legacy = false, bool package = false);

struct ModelSetOptions {
    // Bundles written without the flexible-shape attribute, as compilers did before it existed.
    std::set<std::string> legacy;
    // Stages that replace the default one of their bundle name.
    std::map<std::string, Stage> stages;
    // How the default stages compute.
    StageOptions stageOptions;
    // Whether the float32 vocoder bundle is written too.
    bool float32Vocoder = true;
    // Float16 values of an extra weight every stage declares but never uses, so the bundles weigh
    // what real ones do (0: none). The outputs stay those of the stages.
    std::int64_t ballastValues = 0;
};

// Writes the seven stage bundles (and the float32 vocoder unless switched off) into `folder`.
void writeStageBundles(const std::filesystem::path& folder, const ModelSetOptions& options = {});

// The three repository folders of the Kokoro model repository (hub folders "ANE", "ANE-zh", "ANE-ja").
enum class Repository { english, mandarin, japanese };

// The default voice of a repository folder, as a path inside it: "af_heart.bin",
// "voices/zf_001.bin", "voices/jf_alpha.bin".
std::string defaultVoicePath(Repository repository);

// Writes a repository folder as the hub publishes it: the stage bundles, vocab.json, the default
// voice and, for mandarin, "g2pw/g2pw.mlmodelc". Returns the paths written, relative to `folder`.
std::vector<std::string> writeRepository(const std::filesystem::path& folder, Repository repository,
                                         const ModelSetOptions& options = {});

}  // namespace testing::kokoro
