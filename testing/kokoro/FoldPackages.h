#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testing::kokoro {

// Folded-generator packages "KokoroGeneratorFold_<frames>" for tests, in the real bundle format: the
// eight float16 inputs of a bucket's row cut (x_pre, har, har_s2d, style_timbre, sm1, zm1, sm2, zm2)
// and the output "logits" [rows, 22, 1, 60W + 5], W = core + 20.
//
//   namespace tk = testing::kokoro;
//   tk::writeFoldPackage(folder, 140);                                       // the mirror, compiled
//   tk::writeFoldPackage(folder, 240, {.variant = tk::FoldVariant::noLogits, .form = tk::FoldForm::package});
//
// The mirror answers, row by row, the natural log of "har" channels 0 to 10 followed by channels 11
// to 21 unchanged: a chunk's joined output is its own harmonic spectrum with log-magnitudes, so the
// audio of a chunk is the inverse transform of that spectrum.
enum class FoldVariant {
    mirror,
    // The input `FoldOptions::offInput` declared one position longer than the bucket's rows.
    inputOffByOne,
    // The mirror's output named "spectrum" instead.
    noLogits,
    // The mirror, described right but answering one step fewer per row.
    misshapenLogits,
    // The mirror with style_timbre[0, 0] added to every log-magnitude: a marked timbre of 100 makes
    // them overflow to infinity once exponentiated.
    overflowOnMarkedStyle,
};

// A compiled bundle (.mlmodelc) or a source package (.mlpackage) to be compiled on first load.
enum class FoldForm { bundle, package };

struct FoldOptions {
    FoldVariant variant = FoldVariant::mirror;
    FoldForm form = FoldForm::bundle;
    std::string offInput = "x_pre";
    // The row cut; by default the one the runtime computes for the bucket (1 row of 2 × frames when
    // it has none).
    std::optional<std::int64_t> rows;
    std::optional<std::int64_t> core;
    // For benchmarks: the mirror also runs a vocoder's ×300 upsampling of x_pre and adds it times a
    // zero (upsamplingWork in KokoroV3ModelSet.h), the work of a real generator.
    bool upsampling = false;
};

// Writes folder / "KokoroGeneratorFold_<bucket>" + ".mlmodelc" or ".mlpackage" and returns its path.
std::filesystem::path writeFoldPackage(const std::filesystem::path& folder, std::int64_t bucket,
                                       const FoldOptions& options = {});

}  // namespace testing::kokoro
