/*
 * Loads the speech models and tables from a folder and prepares the codec head, whose basis matrix
 * turns a spectrum into windowed samples. The depth entry holds either a loaded CoreML pair with
 * its tables or only the path of another model, and the runtime's constructor acts on which one it
 * finds. The two functions at the end are the CoreML route from folder to runtime.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioSpeechHooks.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTables.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeech.h"
#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

namespace {
using Head = LFM3AudioCodecHead;
}

// The file is one run of floats: 1282 x 512 weights, then 1282 biases, then the window, which
// takes everything left over.
LFM3AudioCodecHead::LFM3AudioCodecHead(const std::filesystem::path& url) {
    const auto values = LFM3AudioTables::float32(url, fileValues);
    const auto weightEnd = values.begin() + Head::spectrumWidth * Head::latentWidth;
    const auto biasEnd = weightEnd + Head::spectrumWidth;
    linearWeight.assign(values.begin(), weightEnd);
    linearBias.assign(weightEnd, biasEnd);
    window.assign(biasEnd, values.end());
    basis = makeBasis(window);
}

LFM3AudioCodecHead::LFM3AudioCodecHead(std::vector<float> weight, std::vector<float> bias,
                                       std::vector<float> win)
    : linearWeight(std::move(weight)), linearBias(std::move(bias)), window(std::move(win)) {
    // Checked before makeBasis, which reads 1280 window values without looking at the size.
    if (linearWeight.size() != static_cast<std::size_t>(spectrumWidth * latentWidth) ||
        linearBias.size() != static_cast<std::size_t>(spectrumWidth) ||
        window.size() != static_cast<std::size_t>(frameLength))
        throw std::invalid_argument("codec head: 1282 x 512 weights, 1282 biases and 1280 window values");
    basis = makeBasis(window);
}

// Builds the inverse real DFT as a matrix, already multiplied by the window and divided by n. Row
// i holds the cosine part of bin i, row bins + i its sine part, and column j is sample j of the
// frame.
std::vector<float> LFM3AudioCodecHead::makeBasis(const std::vector<float>& window) {
    constexpr int n = frameLength;
    std::vector<float> basis(static_cast<std::size_t>(spectrumWidth) * n, 0.0f);
    // One cosine and sine per residue of i * j mod n: exact angles, and n values instead of n * bins.
    std::vector<double> cosines(n), sines(n);
    for (int r = 0; r < n; ++r) {
        const double angle = 2.0 * std::numbers::pi * r / n;
        cosines[static_cast<std::size_t>(r)] = std::cos(angle);
        sines[static_cast<std::size_t>(r)] = std::sin(angle);
    }
    for (int i = 0; i < bins; ++i) {
        // The first and last bins occur once in the full spectrum. Each other bin also stands for
        // its mirrored conjugate and counts twice.
        const double scale = (i == 0 || i == bins - 1) ? 1.0 : 2.0;
        float* real = basis.data() + static_cast<std::size_t>(i) * n;
        float* imaginary = basis.data() + static_cast<std::size_t>(bins + i) * n;
        // The sine is zero at every sample for the first and last bins, so their rows keep the
        // zeros they were filled with.
        const bool hasImaginary = i > 0 && i < bins - 1;
        for (int j = 0; j < n; ++j) {
            // For i = 640 and j = 1279 the product 818,560 leaves 640, half a turn, so the cosine
            // is -1.
            const auto r = static_cast<std::size_t>((static_cast<std::int64_t>(i) * j) % n);
            const double w = static_cast<double>(window[static_cast<std::size_t>(j)]) / n;
            real[j] = static_cast<float>(cosines[r] * scale * w);
            if (hasImaginary) imaginary[j] = static_cast<float>(-2.0 * w * sines[r]);
        }
    }
    return basis;
}

LFM3AudioSpeechModels LFM3AudioSpeechModels::load(const std::filesystem::path& folder,
                                                  const std::optional<std::filesystem::path>& coreAIDepth,
                                                  const LFM3AudioComputeUnits& units) {
    LFM3AudioSpeechModels models;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (const std::int64_t frames : {1, 4, 25})
        models.codec[frames] = LFM3AudioModels::loadModel("CodecDecoder-fp16", folder,
                                                          "f" + std::to_string(frames), units.codec);
    VOXTIL_GCC12_WARNINGS_END
    if (!coreAIDepth) {
        // The pair and its tables are loaded only when no other depth model is named.
        CoreMLDepth depth;
        depth.depthIn =
            LFM3AudioModels::loadModel("DepthDecoder-fp16", folder, "depth_in", units.depthDecoder);
        depth.depthPass =
            LFM3AudioModels::loadModel("DepthDecoder-fp16", folder, "depth_pass", units.depthDecoder);
        depth.tables = LFM3AudioTables::mapped(folder / "assets/depth_tables.f16.bin", depthTableBytes);
        models.depth = std::move(depth);
    } else {
        // Only the path is kept; the model itself has to be handed to the runtime separately.
        models.depth = CoreAIDepth{*coreAIDepth};
    }
    models.codebook = LFM3AudioTables::mapped(folder / "assets/codebook_embedding.f16.bin", codebookBytes);
    models.codecHead = std::make_shared<const LFM3AudioCodecHead>(folder / "assets/codec_head.f32.bin");
    return models;
}

std::shared_ptr<const LFM3AudioSpeechModels> loadLFM3AudioSpeechModels(const std::filesystem::path& folder,
                                                                       const LFM3AudioComputeUnits& units) {
    return std::make_shared<const LFM3AudioSpeechModels>(
        LFM3AudioSpeechModels::load(folder, std::nullopt, units));
}

// Passes no other depth model, so models that hold only a path make the constructor throw
// invalidModel.
std::shared_ptr<LFM3AudioSpeechRuntime> makeLFM3AudioSpeechRuntime(
    const std::shared_ptr<const LFM3AudioSpeechModels>& models) {
    return std::make_shared<LFM3AudioSpeechRuntime>(models, nullptr);
}

}  // namespace aurelon
