/*
 * Turns one backbone hidden row into twelve audio codes, and provides the random draws, the
 * presence counts and the embedding sum that surround that step. Control starts with a drawn order
 * and noise, runs the first model once, then alternates between filling slots, running the second
 * model and choosing four codes. Later passes depend on earlier ones through the table rows added
 * to the slots. The decoder works in model arrays bound at construction, so a call overwrites the
 * buffers of the one before. The history is only read while a frame is decoded, so a finished
 * frame affects later penalties only after it is pushed.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioDepthDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"
#include "platform/foundation/MappedFile.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using Shape = LFM3AudioSpeechShape;
using platform::accelerate::convertFloatToHalf;
using platform::accelerate::convertHalfToFloat;
using platform::accelerate::Float16;

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::int64_t depthTableRows = Shape::pairs + 1;  // the last row: a slot not decided yet

const std::uint16_t* bits(const Float16* values) {
    return reinterpret_cast<const std::uint16_t*>(values);
}

}  // namespace

void LFM3AudioDepthFrame::draw(LFM3AudioRandom& random, std::vector<float>& scratch,
                               LFM3AudioDepthFrame& frame) {
    for (int k = 0; k < Shape::codebooks; ++k) frame.order[static_cast<std::size_t>(k)] = k;
    // Fisher-Yates shuffle from the top down. A draw is consumed even when j equals k and nothing
    // is swapped, so the noise below starts at the same point of the random sequence for every
    // frame.
    for (int k = Shape::codebooks - 1; k >= 1; --k) {
        const auto j = static_cast<int>(random.next() % static_cast<std::uint64_t>(k + 1));
        if (j != k)
            std::swap(frame.order[static_cast<std::size_t>(k)], frame.order[static_cast<std::size_t>(j)]);
    }
    if (scratch.size() != static_cast<std::size_t>(Shape::pairs)) scratch.assign(Shape::pairs, 0.0f);
    constexpr float unit = 1.0f / 16'777'216.0f;  // 2^-24
    // One 64-bit draw yields two 24-bit integers, from bits 40 to 63 and bits 16 to 39; the low 16
    // bits are dropped. Writing in pairs needs an even number of values, which 12 * 2017 = 24,204
    // is. The smallest u is 2^-25, for n = 0, which becomes a noise value of about -2.85.
    for (std::size_t i = 0; i < scratch.size(); i += 2) {
        const std::uint64_t z = random.next();
        // (n + 0.5) 2^-24 lies above 0 and at most 1; it is exactly 1 for n = 0xFFFFFF, whose sum
        // rounds to 2^24 in single precision.
        scratch[i] = (static_cast<float>(z >> 40) + 0.5f) * unit;
        scratch[i + 1] = (static_cast<float>((z >> 16) & 0xFFFFFF) + 0.5f) * unit;
    }
    // Gumbel noise: -ln(-ln u); u = 1 gives +infinity.
    platform::accelerate::vlog(scratch.data(), scratch.data(), scratch.size());
    // ln u is zero or negative, so the sign must flip before the second logarithm, which would
    // otherwise give NaN.
    platform::accelerate::vsmul(scratch.data(), -1.0f, scratch.data(), scratch.size());
    platform::accelerate::vlog(scratch.data(), scratch.data(), scratch.size());
    platform::accelerate::vsmul(scratch.data(), -1.0f, scratch.data(), scratch.size());
    frame.noise.resize(scratch.size());
    convertFloatToHalf(scratch.data(), reinterpret_cast<std::uint16_t*>(frame.noise.data()), scratch.size());
}

LFM3AudioDepthFrame LFM3AudioDepthFrame::draw(LFM3AudioRandom& random, std::vector<float>& scratch) {
    LFM3AudioDepthFrame frame;
    draw(random, scratch, frame);
    return frame;
}

LFM3AudioPresenceHistory::LFM3AudioPresenceHistory(int window) {
    reset(window);
}

// A window of 0 or less turns the history off: push returns early and the counts stay zero, yet
// counts() still points at a full-size array.
void LFM3AudioPresenceHistory::reset(int window) {
    window_ = window;
    ring_.clear();
    head_ = 0;
    counts_.assign(Shape::pairs, 0);
}

void LFM3AudioPresenceHistory::push(const LFM3AudioFrameCodes& codes) {
    if (window_ <= 0) return;
    auto add = [this](const LFM3AudioFrameCodes& frame, std::int32_t delta) {
        for (int k = 0; k < Shape::codebooks; ++k)
            counts_[static_cast<std::size_t>(k * Shape::codes + frame[static_cast<std::size_t>(k)])] += delta;
    };
    // While the ring is filling, head_ stays 0. Once it is full, head_ marks the oldest frame.
    // With window 3, frames A, B, C fill it; D then replaces A and head_ moves to 1, where B is
    // now the oldest.
    if (ring_.size() >= static_cast<std::size_t>(window_)) {
        // The leaving frame must be subtracted before its slot is overwritten. Counts rather than
        // flags are kept because a code may occur in several held frames and stays present until
        // the last of them leaves.
        add(ring_[head_], -1);
        ring_[head_] = codes;
        head_ = (head_ + 1) % static_cast<std::size_t>(window_);
    } else {
        ring_.push_back(codes);
    }
    add(codes, 1);
}

std::vector<Float16> LFM3AudioPresenceHistory::mask() const {
    std::vector<Float16> out(counts_.size());
    const Float16 one(1.0f);
    for (std::size_t i = 0; i < counts_.size(); ++i) out[i] = counts_[i] > 0 ? one : Float16();
    return out;
}

LFM3AudioCodebookEmbedding::LFM3AudioCodebookEmbedding(std::shared_ptr<const platform::foundation::MappedFile> table)
    : table_(std::move(table)) {
    // embed() reads rows by raw pointer and relies on this exact size, 24,204 * 2048 * 2 =
    // 99,139,584 bytes.
    if (!table_ || table_->size() != static_cast<std::size_t>(Shape::pairs) * Shape::hidden * 2)
        throw LFM3AudioError::invalidModel("codebook embedding table size");
}

std::vector<Float16> LFM3AudioCodebookEmbedding::embed(const LFM3AudioFrameCodes& codes) const {
    std::vector<Float16> out(Shape::hidden);
    std::vector<float> sum(Shape::hidden);
    embed(codes, out, sum);
    return out;
}

// The rows are added in single precision and rounded to half once at the end, so rounding errors
// do not build up over twelve additions. If a code is rejected, `out` is left untouched but `sum`
// already holds a partial result.
void LFM3AudioCodebookEmbedding::embed(const LFM3AudioFrameCodes& codes, std::span<Float16> out,
                                       std::span<float> sum) const {
    std::fill(sum.begin(), sum.end(), 0.0f);
    float row[Shape::hidden];
    const auto* table = reinterpret_cast<const std::uint16_t*>(table_->data());
    for (int k = 0; k < Shape::codebooks; ++k) {
        const auto code = codes[static_cast<std::size_t>(k)];
        // With this range the last row reachable is 11 * 2017 + 2016 = 24,203, the table's final
        // one. The end-of-audio code passes and has a row like the others.
        if (code < 0 || code >= Shape::codes)
            throw LFM3AudioError::processingFailed("codebook code " + std::to_string(code));
        convertHalfToFloat(table + static_cast<std::size_t>(k * Shape::codes + code) * Shape::hidden, row,
                           Shape::hidden);
        platform::accelerate::vadd(sum.data(), row, sum.data(), Shape::hidden);
    }
    convertFloatToHalf(sum.data(), reinterpret_cast<std::uint16_t*>(out.data()), Shape::hidden);
}

LFM3AudioDepthDecoder::LFM3AudioDepthDecoder(Model depthIn, Model depthPass,
                                             std::shared_ptr<const platform::foundation::MappedFile> tables,
                                             LFM3AudioSpeechSampling sampling)
    : depthIn_(std::move(depthIn)),
      depthPass_(std::move(depthPass)),
      tables_(std::move(tables)),
      sampling_(sampling) {
    if (!depthIn_) throw LFM3AudioError::modelNotFound("DepthDecoder function depth_in");
    if (!depthPass_) throw LFM3AudioError::modelNotFound("DepthDecoder function depth_pass");
    auto tensor = [](LFM3AudioArrays::Arrays& arrays, const char* name) {
        const auto it = arrays.find(name);
        if (it == arrays.end()) throw LFM3AudioError::invalidModel(std::string("missing tensor ") + name);
        return LFM3AudioArrays::float16Values(*it->second);
    };
    inInputs_ = LFM3AudioArrays::zeroInputs(depthIn_->modelDescription());
    // The span views the memory of the array inside inInputs_, so frame() feeds the model by
    // writing through it. The spans taken below work the same way, with "din" and "logits" read
    // back after a prediction.
    hidden_ = tensor(inInputs_, "h");
    inProvider_ = std::make_unique<LFM3AudioInputs>(inInputs_);
    inOutputs_ = LFM3AudioArrays::outputBackings(depthIn_->modelDescription());
    depthInput_ = tensor(inOutputs_, "din");
    inOptions_.outputBackings = inOutputs_;
    passInputs_ = LFM3AudioArrays::zeroInputs(depthPass_->modelDescription());
    slots_ = tensor(passInputs_, "slots");
    passProvider_ = std::make_unique<LFM3AudioInputs>(passInputs_);
    passOutputs_ = LFM3AudioArrays::outputBackings(depthPass_->modelDescription());
    logits_ = tensor(passOutputs_, "logits");
    passOptions_.outputBackings = passOutputs_;
    // frame() indexes these buffers without further checks, so the sizes are settled here once.
    if (hidden_.size() != static_cast<std::size_t>(Shape::hidden) ||
        depthInput_.size() != static_cast<std::size_t>(Shape::codebooks * Shape::slotWidth) ||
        slots_.size() != depthInput_.size() || logits_.size() != static_cast<std::size_t>(Shape::pairs))
        throw LFM3AudioError::invalidModel("unexpected depth decoder shapes");
    // The loader checks the table's size; a table handed in directly must not be read past its end.
    if (!tables_ || tables_->size() != static_cast<std::size_t>(depthTableRows) * Shape::slotWidth * 2)
        throw LFM3AudioError::invalidModel("depth table size");
    row_.assign(Shape::codes, 0.0f);
    selection_.assign(Shape::codes, 0.0f);
}

// Defined here because unique_ptr needs the complete LFM3AudioInputs type to destroy it, and the
// class declaration only has a forward declaration.
LFM3AudioDepthDecoder::~LFM3AudioDepthDecoder() = default;

// `frame.order` must be a permutation of 0 to 11; a repeated index would leave another codebook at
// code 0 without its ever being chosen.
LFM3AudioFrameCodes LFM3AudioDepthDecoder::frame(std::span<const Float16> hidden,
                                                 const LFM3AudioDepthFrame& frame,
                                                 const LFM3AudioPresenceHistory& history) {
    if (hidden.size() != static_cast<std::size_t>(Shape::hidden))
        throw LFM3AudioError::processingFailed("depth decoder hidden size " + std::to_string(hidden.size()));
    if (frame.noise.size() != static_cast<std::size_t>(Shape::pairs))
        throw LFM3AudioError::processingFailed("depth frame noise size " +
                                               std::to_string(frame.noise.size()));
    std::copy(hidden.begin(), hidden.end(), hidden_.begin());
    depthIn_->prediction(*inProvider_, inOptions_);

    LFM3AudioFrameCodes codes{};
    // A separate flag is needed because 0 is a real code and cannot stand for undecided.
    std::array<bool, Shape::codebooks> decided{};
    const auto* table = reinterpret_cast<const Float16*>(tables_->data());
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < Shape::codebooks; ++i) {
            const auto slot = static_cast<std::size_t>(i);
            // Codebook 2 with code 5 uses row 2 * 2017 + 5 = 4039; an undecided slot uses row
            // 24,204. In the first pass each slot takes that last row. The slots are rebuilt from
            // depthInput_ each time, so sums from an earlier pass do not accumulate.
            const std::int64_t row = decided[slot] ? i * Shape::codes + codes[slot] : Shape::pairs;
            const Float16* input = depthInput_.data() + slot * Shape::slotWidth;
            const Float16* add = table + row * Shape::slotWidth;
            Float16* out = slots_.data() + slot * Shape::slotWidth;
            // Half-precision sums: each is rounded to half as the model would see it.
            for (int j = 0; j < Shape::slotWidth; ++j)
                out[j] = Float16(static_cast<float>(input[j]) + static_cast<float>(add[j]));
        }
        depthPass_->prediction(*passProvider_, passOptions_);
        // Pass 1 handles positions 4 to 7 of the order. The four codebooks of a pass are chosen
        // from the same logits and do not see each other's codes; the next pass does.
        for (int position = 4 * pass; position < 4 * pass + 4; ++position) {
            const int k = frame.order[static_cast<std::size_t>(position)];
            const auto offset = static_cast<std::size_t>(k * Shape::codes);
            codes[static_cast<std::size_t>(k)] =
                choose(std::span<const Float16>(logits_.data() + offset, Shape::codes),
                       std::span<const Float16>(frame.noise.data() + offset, Shape::codes),
                       history.counts() + offset, sampling_, row_.data(), selection_.data());
            decided[static_cast<std::size_t>(k)] = true;
        }
    }
    return codes;
}

// Adding Gumbel noise to the scaled scores and taking the largest is equivalent to sampling from
// their softmax, so no probabilities are computed and the result is fixed by the inputs.
std::int32_t LFM3AudioDepthDecoder::choose(std::span<const Float16> logits, std::span<const Float16> noise,
                                           const std::int32_t* counts,
                                           const LFM3AudioSpeechSampling& sampling, float* row,
                                           float* selection) {
    constexpr int n = Shape::codes;
    // Temperature 0 would divide by zero; a factor of 1 leaves the scores unscaled for the greedy
    // branch.
    const float invT = sampling.temperature == 0.0f ? 1.0f : 1.0f / sampling.temperature;
    convertHalfToFloat(bits(logits.data()), row, n);
    const bool penalise = sampling.penalty != 1.0f;
    for (int j = 0; j < n; ++j) {
        float v = row[j];
        // Dividing a positive score and multiplying a negative one both lower it when the penalty
        // is above 1: with 1.1, 2.2 becomes 2.0 and -2.0 becomes -2.2. A code seen five times is
        // penalised no more than one seen once.
        if (penalise && counts[j] >= 1)
            v = std::isnan(v) || v >= 0 ? v / sampling.penalty : v * sampling.penalty;
        row[j] = invT * v;
    }
    // Greedy choice sees the penalty but ignores top-k and noise.
    if (sampling.temperature == 0.0f) {
        // The first largest value; NaN never wins.
        int best = 0;
        float bestValue = negativeInfinity;
        bool found = false;
        for (int j = 0; j < n; ++j) {
            if (std::isnan(row[j])) continue;
            // `found` lets a first score of -infinity be taken, which the comparison alone would
            // refuse: NaN, -infinity gives code 1. If every score is NaN, the result is 0.
            if (!found || row[j] > bestValue) {
                best = j;
                bestValue = row[j];
                found = true;
            }
        }
        return best;
    }
    float threshold = negativeInfinity;
    if (sampling.topK >= 1 && sampling.topK <= n - 1) {
        // The selection reorders its input, so it works on a copy and `row` stays indexed by code.
        // NaN is replaced because its comparisons are false and would upset the partitioning.
        for (int j = 0; j < n; ++j) selection[j] = std::isnan(row[j]) ? negativeInfinity : row[j];
        threshold = kthLargest(selection, n, sampling.topK);
    }
    float noiseRow[n];
    convertHalfToFloat(bits(noise.data()), noiseRow, n);
    float best = negativeInfinity;
    std::int32_t code = 0;
    for (int j = 0; j < n; ++j) {
        // Scores equal to the threshold stay in, so ties can let more than topK codes compete: 5,
        // 3, 3, 1 with topK 2 gives threshold 3 and three candidates.
        if (std::isnan(row[j]) || row[j] < threshold) continue;
        const float s = row[j] + noiseRow[j];
        // The strict comparison gives ties to the lowest code. It also rejects the NaN from a
        // -infinity score plus +infinity noise. Code 0 is returned when nothing wins.
        if (s > best) {
            best = s;
            code = j;
        }
    }
    return code;
}

// Quickselect in descending order: only the part containing the target index is partitioned again,
// so the array is not fully sorted. For 3, 9, 5, 7 and k = 2 the target is index 1; pivot 9 gives
// 9, 3, 5, 7, then pivot 5 gives 9, 7, 5, 3, and 7 is returned.
float LFM3AudioDepthDecoder::kthLargest(float* values, int count, int k) {
    if (count < 1) return negativeInfinity;
    k = std::clamp(k, 1, count);
    const int target = k - 1;
    int low = 0, high = count - 1;
    while (low < high) {
        const float pivot = values[low + (high - low) / 2];
        int i = low, j = high;
        // Larger values to the front.
        while (i <= j) {
            while (values[i] > pivot) ++i;
            while (values[j] < pivot) --j;
            if (i <= j) {
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        }
        // Now low to j holds values no smaller than the pivot, and i to high values no larger. An
        // index strictly between j and i already holds the pivot value, so the search can stop.
        if (target <= j) {
            high = j;
        } else if (target >= i) {
            low = i;
        } else {
            break;
        }
    }
    return values[target];
}

}  // namespace aurelon
