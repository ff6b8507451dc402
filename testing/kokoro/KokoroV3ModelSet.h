#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/kokoro/FoldPackages.h"

namespace testing {
class BundleWriter;
}

namespace testing::kokoro {

// A Kokoro version-3 release folder for tests, in the real bundle format, whose models follow their
// input in a known way (Cd = 8 channels in d, Ct = 6 in t_en):
//
//   namespace tk = testing::kokoro;
//   tk::KokoroV3ModelSet::Options options;
//   options.foldBuckets = {120, 140};                 // mirror fold packages in fold/
//   const auto set = tk::KokoroV3ModelSet::write(folder, options);
//   ... pipeline over set.base, set.fast, set.decoder, set.fold ...
//
// - Albert buckets "KokoroAlbert_<b>" (fast/) and the base "KokoroAlbert" (base/): bert_dur carries
//   each unmasked id in all of its 768 channels.
// - PostAlbert: duration = (id / 10 / speed + style_s[0]) × (1 − 2 × style_s[2]), plus NaN when
//   style_s[1] is 65504 (its double overflows in half precision); so ids 4, 5, 25 predict 0.4, 0.5,
//   2.5 frames at speed 1. d and t_en are the first 8 and 6 channels of bert_dur.
// - Prosody: F0 = 100 + 50 × id Hz (float32) for the token owning each half-frame, N = 1.
// - Noise: x_source_0 = F0, x_source_1 = F0 × timbre[0]. Vocoder: x_pre is, per acoustic frame, a sine
//   at the frame's first F0 value starting at phase 0 (amplitude 1 for "KokoroVocoder", 0.5 for
//   "KokoroVocoder_v2"). Tail: audio = x_pre / 2. So base audio holds each frame's F0 at amplitude
//   0.5 (0.25 through the float32 vocoder), and a pause frame (F0 0) is silent.
// - Decoder buckets "KokoroDecoderPre_<n>" (decoder/): features [1, 512, 2n] hold F0 × mask in every
//   channel.
// - SourceGenerator (fast/): per acoustic frame a sine at the frame's first feature value with
//   amplitude 1.5 (× weights_x10[0] × 1024 when it takes weights), as "audio", "waveform" or, at
//   amplitude 1, "x_pre" for the Tail.
// - fold/: mirror fold packages (FoldPackages.h); "native-source.json" in fast/: a Hann-windowed DFT
//   and a fundamental of weight 6 (0.1 × h for the other harmonics), so folded audio sounds each
//   frame at its F0 as well.
struct KokoroV3ModelSet {
    enum class GeneratorOutput { audio, waveform, xPre, audioAndXPre };
    enum class GeneratorWeights { none, rows, columns };

    struct Options {
        std::vector<int> albertBuckets{32, 64, 128};
        // Channels of the buckets' bert_dur (the runtime reads 768 per token).
        std::int64_t albertWidth = 768;
        bool baseAlbert = true;
        std::vector<int> decoderBuckets{120, 140};
        // The work of a full-size release, for benchmarks: run beside each answer and added to it
        // times a zero the planner cannot know ahead, so every answer stays the one above.
        // 512-channel convolutions (kernel 3) the decoder buckets run.
        int decoderLayers = 0;
        // Albert buckets: 12 passes through one shared 768-wide layer (a 2304-wide projection of
        // which 768 go on through a 768 × 768 one, then a 3072-wide feed-forward pair).
        bool albertLayers = false;
        // PostAlbert: bidirectional LSTMs of 512 units (256 a direction) over the tokens, after a
        // projection from 768 to 512.
        int lstmLayers = 0;
        // Vocoder, SourceGenerator and fold packages: a vocoder's ×300 upsampling from the
        // half-frame rate (512 → 256 channels ×10, 256 → 128 ×6, each rate followed by convolutions
        // of kernels 3, 7 and 11 twice). The base vocoders, which hold the decoder as well, run the
        // `decoderLayers` convolutions before it.
        bool vocoderUpsampling = false;
        // Written as packages beside their compiled bundle too, to count once.
        bool albertPackages = false;
        std::vector<int> foldBuckets;
        FoldVariant foldVariant = FoldVariant::mirror;
        // Decoder buckets written as bundles that fail to load.
        std::set<int> damagedDecoders;
        bool sourceGenerator = true;
        GeneratorOutput generatorOutput = GeneratorOutput::audio;
        bool generatorRefS = false;
        GeneratorWeights generatorWeights = GeneratorWeights::none;
        bool nativeSource = true;
        bool float32Vocoder = true;
        // The forms a published release holds: uncompiled packages for the buckets, the source
        // generator, the folds and the base Albert, PostAlbert, Noise and Vocoder; compiled bundles for
        // Prosody, the Tail and the float-32 vocoder. The runtime compiles a package on first load.
        bool releaseForms = false;
        // Zeros Prosody appends to F0 and N: curves at the wrong rate.
        std::int64_t extraCurveValues = 0;
    };

    struct Folders {
        std::filesystem::path root, base, fast, decoder, fold;
    };

    // Positions in the 256-value style row (timbre first, then style_s) the models read.
    static constexpr std::size_t kMarkedTimbre = 0;
    static constexpr std::size_t kShift = 128;
    static constexpr std::size_t kNanMark = 129;
    static constexpr std::size_t kNegateMark = 130;

    static Folders write(const std::filesystem::path& root, const Options& options);
    static Folders write(const std::filesystem::path& root) { return write(root, Options()); }

    // The frequency the frames of `id` sound at.
    static float frequency(int id) { return 100.0f + 50.0f * static_cast<float>(id); }
    // A style row: timbre all 1, style_s all 0, with a duration shift.
    static std::vector<float> style(float shift = 0);
};

// The ×300 upsampling work of a vocoder (see KokoroV3ModelSet::Options::vocoderUpsampling) on the
// fp16 [b, 512, L] `x`: statements of a program body, ending in the [1, 1, 1] fp16 zero `name`, and
// the weights they declare, for BundleWriter::weight.
struct UpsamplingWork {
    std::string body;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> weights;
    void addWeightsTo(BundleWriter& writer) const;
};
UpsamplingWork upsamplingWork(const std::string& x, const std::string& name);

// |X(f)|² / N² of `samples` at 24 kHz (Goertzel): about a² / 4 for a sine of amplitude a at f.
double goertzelPower(std::span<const float> samples, double frequency);

}  // namespace testing::kokoro
