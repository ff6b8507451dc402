#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// "arch.json" of a small pack: the architecture and generation settings of its model. Read as it is;
// its sizes are checked against the pack's other files when the constants load. The runtime acts on
// dModel, numLayers, numKvHeads, headDim, ldim, textVocab, temperature, eosThreshold,
// minFramesBeforeEos and frameSize, and on the tail and fade-in below; the other fields describe the
// model for callers.
struct PocketTtsSmallArch {
    std::string modelId;                       // "model_id"
    std::int64_t dModel = 0;                   // "d_model": text-embedding and conditioning row width
    std::int64_t numLayers = 0;                // "num_layers"
    std::int64_t numHeads = 0;                 // "num_heads"
    std::int64_t numKvHeads = 0;               // "num_kv_heads"
    std::int64_t headDim = 0;                  // "head_dim"
    std::int64_t attnDim = 0;                  // "attn_dim"
    std::int64_t kvDim = 0;                    // "kv_dim"
    std::int64_t ffDim = 0;                    // "ff_dim"
    std::int64_t zDim = 0;                     // "z_dim"
    std::int64_t ldim = 0;                     // "ldim": one latent frame
    std::string flowType;                      // "flow_type"
    double ropeMaxPeriod = 0;                  // "rope_max_period"
    float eosThreshold = 0;                    // "eos_threshold"
    float temperature = 0;                     // "temperature"
    std::int64_t minFramesBeforeEos = 0;       // "min_frames_before_eos"
    std::int64_t textVocab = 0;                // "text_vocab": rows of the text-embedding table
    std::optional<std::int64_t> textRank;      // "text_rank"
    bool insertBosBeforeVoice = false;         // "insert_bos_before_voice"
    std::int64_t sampleRate = 0;               // "sample_rate"
    std::int64_t frameSize = 0;                // "frame_size": audio samples per frame
    std::int64_t upsampleStride = 0;           // "upsample_stride"
    std::int64_t mimiDecoderDim = 0;           // "mimi_decoder_dim"
    std::int64_t mimiDecoderLayers = 0;        // "mimi_decoder_layers"
    std::int64_t mimiDecoderHeads = 0;         // "mimi_decoder_heads"
    std::int64_t mimiDecoderHeadDim = 0;       // "mimi_decoder_head_dim"
    std::int64_t mimiDecoderContext = 0;       // "mimi_decoder_context"
    std::optional<std::int64_t> eosTailExtra;  // "eos_tail_extra"
    std::optional<bool> fadeIn;                // "fade_in"
    std::optional<double> fadeInMs;            // "fade_in_ms"
    std::optional<std::string> fadeInShape;    // "fade_in_shape": "cosine", else linear

    // packDirectory/arch.json. A missing file is PocketTTSError::modelNotFound("arch.json missing in " +
    // folder); read errors (std::system_error) and PocketTtsSmallDecodingError pass through.
    static PocketTtsSmallArch load(const std::filesystem::path& packDirectory);
    // The record from JSON text; `file` names it in errors. Unknown keys are ignored.
    static PocketTtsSmallArch fromJson(std::string_view text, const std::string& file = "arch.json");
    // The record as JSON under the same keys; absent optional fields are left out.
    std::string toJson() const;

    // Frames still generated after the end of speech is detected: eosTailExtra, or 2.
    std::int64_t framesAfterEosExtra() const;
    // Gains for the first samples of an utterance, one per sample: empty unless fadeIn is true and
    // fadeInMs is a positive finite number; never longer than one frame. Gain i of n is t = i / n (in
    // 32-bit float), shaped as (1 - cos(t × 3.1415925)) × 0.5 when fadeInShape is exactly "cosine".
    std::vector<float> fadeInRamp() const;

    bool operator==(const PocketTtsSmallArch&) const = default;
};

}  // namespace aurelon
