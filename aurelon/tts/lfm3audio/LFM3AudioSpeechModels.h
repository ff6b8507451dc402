#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace platform::coreml {
class MLModel;
}

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

struct LFM3AudioComputeUnits;

// The codec head: a linear layer from a decoded row (512 values) to a log-magnitude and phase
// spectrum (641 + 641), and the window-weighted inverse real DFT of size 1280 that turns such a
// spectrum into a time frame.
struct LFM3AudioCodecHead {
    static constexpr int latentWidth = 512;
    static constexpr int bins = 641;
    static constexpr int spectrumWidth = 2 * bins;  // real parts, then imaginary parts
    static constexpr int frameLength = 1280;
    static constexpr std::int64_t fileValues = 658'946;

    std::vector<float> linearWeight;  // 1282 rows of 512 (output-major)
    std::vector<float> linearBias;    // 1282
    std::vector<float> basis;         // 1282 rows of 1280
    std::vector<float> window;        // 1280

    // Reads "codec_head.f32.bin" (exactly 658,946 little-endian floats: weight, bias, window) and
    // builds the basis. A missing file: modelNotFound; another size: invalidModel with the sizes.
    explicit LFM3AudioCodecHead(const std::filesystem::path& url);
    // From values already split (tests, benchmarks); the basis is built from `window`.
    LFM3AudioCodecHead(std::vector<float> linearWeight, std::vector<float> linearBias,
                       std::vector<float> window);

    // Row i of the basis (i < 641): cos(2 pi i j / 1280) times 1 (i = 0, 640) or 2, times window[j] / 1280;
    // row 641 + i (0 < i < 640): -2 sin(2 pi i j / 1280) window[j] / 1280; rows 641 and 1281 are zero.
    static std::vector<float> makeBasis(const std::vector<float>& window);
};

// The speech models of an LFM3 pack: the codec decoder functions (1, 4 and 25 frames per call), the
// depth decoder, the codebook embedding table and the codec head.
class LFM3AudioSpeechModels {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    static constexpr std::int64_t depthTableBytes = 49'571'840;
    static constexpr std::int64_t codebookBytes = 99'139'584;

    struct CoreMLDepth {
        Model depthIn;
        Model depthPass;
        std::shared_ptr<const platform::foundation::MappedFile> tables;
    };
    // A Core AI bundle's location; nothing here loads or runs one.
    struct CoreAIDepth {
        std::filesystem::path bundle;
    };

    std::variant<CoreMLDepth, CoreAIDepth> depth;
    std::map<std::int64_t, Model> codec;  // frames per call: 1, 4, 25
    std::shared_ptr<const platform::foundation::MappedFile> codebook;
    std::shared_ptr<const LFM3AudioCodecHead> codecHead;

    // Loads, in this order: "CodecDecoder-fp16" functions "f1", "f4", "f25" (codec units); unless a
    // Core AI depth bundle is given, "DepthDecoder-fp16" functions "depth_in" and "depth_pass"
    // (depth units) and "assets/depth_tables.f16.bin"; "assets/codebook_embedding.f16.bin"; the codec
    // head "assets/codec_head.f32.bin". The first failure is thrown.
    static LFM3AudioSpeechModels load(const std::filesystem::path& folder,
                                      const std::optional<std::filesystem::path>& coreAIDepth,
                                      const LFM3AudioComputeUnits& computeUnits);
};

}  // namespace aurelon
