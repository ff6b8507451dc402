#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

class LFM3AudioInputs;

// The shape of one LFM3 audio frame: a code per codebook, each in 0 to 2016, where 2016 in any
// codebook means the end of audio.
struct LFM3AudioSpeechShape {
    static constexpr int codebooks = 12;
    static constexpr int codes = 2017;
    static constexpr std::int32_t endOfAudio = 2016;
    static constexpr int pairs = codebooks * codes;  // (codebook, code) pairs, index k * 2017 + code
    static constexpr int hidden = 2048;              // backbone row
    static constexpr int slotWidth = 1024;           // depth decoder slot
};

using LFM3AudioFrameCodes = std::array<std::int32_t, LFM3AudioSpeechShape::codebooks>;

// How a code is chosen from a codebook's logits.
struct LFM3AudioSpeechSampling {
    float temperature = 1.0f;  // 0: greedy
    int topK = 128;            // outside 1 ... 2016: every code competes
    float penalty = 1.1f;      // presence penalty factor; 1: none
    int window = 4096;         // frames whose codes count as present
};

// The seeded generator of a speech run, so that a seed reproduces the codes.
using LFM3AudioRandom = SplitMix64;

// The random material of one frame: the order the codebooks are decided in and one standard Gumbel
// value per (codebook, code).
struct LFM3AudioDepthFrame {
    using Float16 = platform::accelerate::Float16;

    std::array<int, LFM3AudioSpeechShape::codebooks> order{};
    std::vector<Float16> noise;  // 24,204 values

    // Takes 11 draws for the order and 12,102 for the noise; `scratch` is resized to 24,204 when it
    // holds another count, and overwritten.
    static LFM3AudioDepthFrame draw(LFM3AudioRandom& random, std::vector<float>& scratch);
    // The same into a frame whose noise is reused.
    static void draw(LFM3AudioRandom& random, std::vector<float>& scratch, LFM3AudioDepthFrame& frame);
};

// The codes of the last `window` frames, counted per (codebook, code).
class LFM3AudioPresenceHistory {
public:
    explicit LFM3AudioPresenceHistory(int window = 4096);

    // Forgets every frame.
    void reset(int window);
    // Adds a frame of 12 codes in 0 to 2016; the oldest leaves once `window` frames are held.
    void push(const LFM3AudioFrameCodes& codes);
    // 1 where a code is present, else 0.
    std::vector<platform::accelerate::Float16> mask() const;

    int window() const { return window_; }
    std::size_t frames() const { return ring_.size(); }
    const std::int32_t* counts() const { return counts_.data(); }
    std::int32_t count(int codebook, std::int32_t code) const {
        return counts_[static_cast<std::size_t>(codebook * LFM3AudioSpeechShape::codes + code)];
    }

private:
    int window_;
    std::vector<LFM3AudioFrameCodes> ring_;
    std::size_t head_ = 0;
    std::vector<std::int32_t> counts_;
};

// A frame back to one backbone input row: the sum of each codebook's embedding row of its code.
class LFM3AudioCodebookEmbedding {
public:
    using Float16 = platform::accelerate::Float16;

    // The mapped table of 24,204 rows of 2048 half floats.
    explicit LFM3AudioCodebookEmbedding(std::shared_ptr<const platform::foundation::MappedFile> table);

    std::vector<Float16> embed(const LFM3AudioFrameCodes& codes) const;
    // The same into `out` (2048 values); `sum` is the single-precision scratch of 2048 values.
    void embed(const LFM3AudioFrameCodes& codes, std::span<Float16> out, std::span<float> sum) const;

private:
    std::shared_ptr<const platform::foundation::MappedFile> table_;
};

// An alternative depth decoder with the same contract: the hidden row, the frame's random material
// and the presence mask in, 12 codes out (index = codebook).
class LFM3AudioDepthModel {
public:
    virtual ~LFM3AudioDepthModel() = default;
    virtual std::vector<std::int32_t> frame(const std::vector<platform::accelerate::Float16>& hidden,
                                            const LFM3AudioDepthFrame& frame,
                                            const std::vector<platform::accelerate::Float16>& presence) = 0;
};

// Draws the 12 codes of a frame from the backbone's hidden row with the two depth functions:
// "depth_in" turns the row into 12 slot inputs; "depth_pass" scores every codebook given the codes
// decided so far. Three passes decide four codebooks each, in the frame's random order. One object
// per manager, used by one run at a time; every array is made once.
class LFM3AudioDepthDecoder {
public:
    using Float16 = platform::accelerate::Float16;
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // Failures (LFM3AudioError.invalidModel): "missing tensor NAME" for "h", "din", "slots",
    // "logits"; "unexpected depth decoder shapes" when they do not hold 2048, 12,288, 12,288 and
    // 24,204 values; a depth table of another size than 24,205 rows of 1024 half floats.
    LFM3AudioDepthDecoder(Model depthIn, Model depthPass, std::shared_ptr<const platform::foundation::MappedFile> tables,
                          LFM3AudioSpeechSampling sampling);
    ~LFM3AudioDepthDecoder();
    LFM3AudioDepthDecoder(const LFM3AudioDepthDecoder&) = delete;
    LFM3AudioDepthDecoder& operator=(const LFM3AudioDepthDecoder&) = delete;

    // processingFailed("depth decoder hidden size N") for a row of another length; prediction
    // errors pass unchanged.
    LFM3AudioFrameCodes frame(std::span<const Float16> hidden, const LFM3AudioDepthFrame& frame,
                              const LFM3AudioPresenceHistory& history);

    // The code of one codebook: `logits` and `noise` are its 2017 values, `counts` its presence
    // counts; `row` and `selection` are scratch of 2017 floats.
    static std::int32_t choose(std::span<const Float16> logits, std::span<const Float16> noise,
                               const std::int32_t* counts, const LFM3AudioSpeechSampling& sampling,
                               float* row, float* selection);
    // The k-th largest of `count` values (k clamped to 1 ... count; repeated values count apart);
    // -infinity when count < 1. Reorders `values`.
    static float kthLargest(float* values, int count, int k);

private:
    Model depthIn_;
    Model depthPass_;
    std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>> inInputs_, inOutputs_;
    std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>> passInputs_, passOutputs_;
    std::unique_ptr<LFM3AudioInputs> inProvider_, passProvider_;
    platform::coreml::MLPredictionOptions inOptions_, passOptions_;
    std::span<Float16> hidden_, depthInput_, slots_, logits_;
    std::shared_ptr<const platform::foundation::MappedFile> tables_;
    LFM3AudioSpeechSampling sampling_;
    std::vector<float> row_, selection_;
};

}  // namespace aurelon
