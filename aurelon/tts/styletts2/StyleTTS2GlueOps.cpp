/*
 * Joins the pipeline's model stages with plain array arithmetic, in static functions that share no
 * state. Arguments are checked before elements are computed, and a misfit throws an error that
 * names the operation. Durations from roundDurations go into buildAlignmentMatrix, whose matrix is
 * the right-hand factor of matmulAligned. That function asks hardOwners whether the matrix still
 * has this staircase form, and if so copies features instead of multiplying. The transpose, the
 * shift and the style blend each stand alone and return a new array.
 */
#include "aurelon/tts/styletts2/StyleTTS2GlueOps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/styletts2/StyleTTS2Constants.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2MultiArray.h"
#include "platform/accelerate/Blas.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

// Alignment stores its frame count as an int, so the total is summed in 64 bits and held against
// this limit before it is narrowed.
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

[[noreturn]] void misfit(const char* operation, const std::string& expected, const std::string& got) {
    throw StyleTTS2Error::invalidTensorShape(operation, expected, got);
}

// A rows × cols matrix: both sizes non-negative and `values` holding exactly rows·cols elements.
void requireMatrix(const char* operation, std::size_t values, const char* what, std::int64_t rows,
                   const char* rowsName, std::int64_t cols, const char* colsName) {
    // Signs come before the product, because two negative sizes multiply to a positive count: -3 x
    // -2 = 6 would accept an array of six values.
    for (const auto& [size, name] : {std::pair{rows, rowsName}, std::pair{cols, colsName}})
        if (size < 0)
            misfit(operation, std::string(name) + " >= 0", std::string(name) + " " + std::to_string(size));
    // The callers pass int sizes, so the product stays within 2^62 and cannot overflow 64 bits.
    const std::int64_t expected = rows * cols;
    if (static_cast<std::int64_t>(values) != expected)
        misfit(operation,
               std::string(what) + " of " + std::to_string(rows) + " x " + std::to_string(cols) + " = " +
                   std::to_string(expected) + " values",
               std::to_string(values) + " values");
}

// Loops without early exits, so that the compiler vectorises the scans.
bool allEqual(const float* values, std::size_t count, float value) {
    // A count of 0 gives true, which hardOwners relies on for the empty stretch before the first
    // token's frames and after the last one's.
    bool equal = true;
    for (std::size_t i = 0; i < count; ++i) equal &= values[i] == value;
    return equal;
}

bool allFinite(std::span<const float> values) {
    bool finite = true;
    for (const float v : values) finite &= std::isfinite(v);
    return finite;
}

// The token of each frame for an alignment as buildAlignmentMatrix makes it: row t holds ones exactly
// over the frames after those of row t − 1 and zeros elsewhere, and every frame is owned. Nothing for
// any other matrix.
std::optional<std::vector<int>> hardOwners(std::span<const float> alignment, int realN, int totalFrames) {
    // The caller has already checked that alignment holds realN x totalFrames values, so the row
    // pointers below stay inside it.
    const auto frames = static_cast<std::size_t>(totalFrames);
    std::vector<int> owner(frames);
    // The first frame that no token owns yet. For durations 2, 1 the row 1 1 0 moves it from 0 to
    // 2 and the row 0 0 1 moves it to 3, which equals the frame count.
    std::size_t next = 0;
    for (int t = 0; t < realN; ++t) {
        const float* row = alignment.data() + static_cast<std::size_t>(t) * frames;
        std::size_t end = next;
        while (end < frames && row[end] == 1.0f) owner[end++] = t;
        // A token of zero frames passes, with end equal to next and a row of zeros. Rows out of
        // token order do not: in 0 0 1 followed by 1 1 0, the first row has no one at frame 0, so
        // its 1 at frame 2 is found in the tail.
        if (!allEqual(row, next, 0.0f) || !allEqual(row + end, frames - end, 0.0f)) return std::nullopt;
        next = end;
    }
    // Frames left over after the last row belong to no token. Their product is 0, whereas owner
    // still holds its initial 0 there and would copy the feature of token 0.
    if (next != frames) return std::nullopt;
    return owner;
}

}  // namespace

std::vector<int> StyleTTS2GlueOps::roundDurations(const platform::coreml::MLMultiArray& logits) {
    const auto shape = StyleTTS2MultiArray::shape(logits);
    if (shape.size() != 3) misfit("duration_logits", "[1, T, C]", ModelOutputs::shapeText(shape));
    const std::int64_t tokens = shape[1], classes = shape[2];
    // This precedes the batch check, so an array without tokens gives an empty result even when
    // its batch dimension is 0 too.
    if (tokens == 0) return {};
    // Durations come from batch 0; an array without it has no logits to read.
    if (shape[0] < 1) misfit("duration_logits", "[1, T, C]", ModelOutputs::shapeText(shape));
    // Batch 0 in logical order, read through the strides.
    const std::vector<float> values = StyleTTS2MultiArray::extractFloats(logits);
    std::vector<int> durations(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        // The extracted values are packed without gaps, so token i starts at i x classes whatever
        // strides the array had.
        const float* row = values.data() + i * classes;
        float sum = 0.0f;
        // Infinite logits are harmless: exp(-inf) = 0 makes the term 1, and exp(inf) = inf makes
        // it 0. Only a NaN logit makes the sum NaN, so one test after the loop covers the whole
        // row.
        for (std::int64_t j = 0; j < classes; ++j) sum += 1.0f / (1.0f + std::exp(-row[j]));
        if (std::isnan(sum))
            throw StyleTTS2Error::inferenceFailed("duration_logits",
                                                  "logit of token " + std::to_string(i) + " is not a number");
        // The sum lies in [0, C]; C is a dimension of a real array, so the rounded value fits an int.
        const float rounded = std::round(sum);
        // A sum of 0.2 rounds to 0 and is raised to 1, so that every token keeps at least one
        // frame in the alignment.
        durations[static_cast<std::size_t>(i)] = rounded < 1.0f ? 1 : static_cast<int>(rounded);
    }
    return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(std::span<const int> durations) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (durations[i] < 0)
            misfit("buildAlignmentMatrix", "durations >= 0",
                   "duration " + std::to_string(durations[i]) + " at token " + std::to_string(i));
        // Adding in 64 bits lets a total beyond the int range be seen and reported instead of
        // wrapping.
        total += durations[i];
    }
    if (total > kIntMax)
        misfit("buildAlignmentMatrix", "at most " + std::to_string(kIntMax) + " frames",
               std::to_string(total) + " frames");
    Alignment alignment;
    alignment.totalFrames = static_cast<int>(total);
    // Row by row, each value written once.
    const auto frames = static_cast<std::size_t>(total);
    alignment.matrix.reserve(durations.size() * frames);
    // The number of frames given to earlier tokens, which is also the column where the next run of
    // ones starts.
    std::size_t first = 0;
    // Each row is zeros, ones, zeros, with lengths adding up to frames. Durations 2, 1 give 0 + 2
    // + 1 and then 2 + 1 + 0 values. A zero duration still writes a full row of zeros, so row t
    // stays token t.
    for (const int duration : durations) {
        const auto d = static_cast<std::size_t>(duration);
        alignment.matrix.insert(alignment.matrix.end(), first, 0.0f);
        alignment.matrix.insert(alignment.matrix.end(), d, 1.0f);
        // The unsigned subtraction cannot wrap, since first + d is a partial sum of non-negative
        // durations and so at most frames.
        alignment.matrix.insert(alignment.matrix.end(), frames - first - d, 0.0f);
        first += d;
    }
    return alignment;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(std::span<const float> features, int channels, int realN,
                                                   std::span<const float> alignment, int totalFrames) {
    const char* op = "matmulAligned";
    requireMatrix(op, features.size(), "features", channels, "channels", realN, "realN");
    requireMatrix(op, alignment.size(), "alignment", realN, "realN", totalFrames, "totalFrames");
    const std::size_t frames = static_cast<std::size_t>(totalFrames);
    const std::size_t count = static_cast<std::size_t>(channels) * frames;
    // A NaN or infinite feature spreads through the product's zeros (0·inf is NaN): keep the product then.
    if (count > 0 && realN > 0 && allFinite(features)) {
        // The check reads the alignment about once, far less work than the product, which visits
        // it for each channel.
        if (const auto owner = hardOwners(alignment, realN, totalFrames)) {
            std::vector<float> out(count);
            const int* token = owner->data();
            for (int c = 0; c < channels; ++c) {
                const float* source = features.data() + static_cast<std::size_t>(c) * realN;
                float* target = out.data() + static_cast<std::size_t>(c) * frames;
                // Owners are row numbers below realN, so the lookup stays within this channel's
                // features. With owners 0 0 1 and features 3 4 the frames become 3 3 4.
                for (std::size_t f = 0; f < frames; ++f) target[f] = source[token[f]];
            }
            return out;
        }
    }
    std::vector<float> out(count, 0.0f);
    // The zeros are the right answer when there are frames but no tokens. Returning here also
    // keeps sgemm from getting a leading dimension of 0, as realN and totalFrames serve as the row
    // strides.
    if (count == 0 || realN == 0) return out;  // an empty inner dimension sums nothing
    // Neither factor is transposed: the rows of features are realN apart, those of the alignment
    // and the output totalFrames apart.
    platform::accelerate::sgemm(false, false, channels, totalFrames, realN, 1.0f, features.data(), realN,
                                alignment.data(), totalFrames, 0.0f, out.data(), totalFrames);
    return out;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(std::span<const float> matrix, int rows, int cols) {
    requireMatrix("transposeLast2D", matrix.size(), "matrix", rows, "rows", cols, "cols");
    std::vector<float> out(matrix.size());
    // Blocks of 32 × 32 keep both the rows read and the rows written in cache.
    constexpr int kBlock = 32;
    const std::size_t R = static_cast<std::size_t>(rows), Cn = static_cast<std::size_t>(cols);
    for (std::size_t r0 = 0; r0 < R; r0 += kBlock)
        for (std::size_t c0 = 0; c0 < Cn; c0 += kBlock) {
            // The upper bounds trim the last block, so 37 rows are walked as 32 and then 5.
            const std::size_t r1 = std::min(R, r0 + kBlock), c1 = std::min(Cn, c0 + kBlock);
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c) out[c * R + r] = matrix[r * Cn + c];
        }
    return out;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(std::span<const float> matrix, int channels, int frames) {
    const char* op = "hifiganShift";
    requireMatrix(op, matrix.size(), "matrix", channels, "channels", frames, "frames");
    // An empty matrix passes the size check for any channel count when frames is 0, but the loop
    // below reads frame 0 and computes F - 1, which would wrap. With no channels the loop does not
    // run, so 0 x 0 is accepted.
    if (channels > 0 && frames < 1) misfit(op, "at least 1 frame", "0 frames");
    std::vector<float> out(matrix.size());
    const std::size_t F = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        const float* in = matrix.data() + c * F;
        float* row = out.data() + c * F;
        row[0] = in[0];
        // With a single frame the range is empty and the row is just its kept first value.
        std::copy(in, in + F - 1, row + 1);
    }
    return out;
}

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(std::span<const float> sPred256,
                                                            std::span<const float> refS256, float alpha,
                                                            float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    for (const auto& [style, name] : {std::pair{sPred256, "sPred256"}, std::pair{refS256, "refS256"}})
        if (style.size() != dim)
            misfit("blendStyle", std::string(name) + " of " + std::to_string(dim) + " values",
                   std::to_string(style.size()) + " values");
    BlendedStyle blended;
    blended.ref128.resize(half);
    blended.s128.resize(half);
    // Each half has its own weight: alpha governs the first half of both styles and beta the
    // second. A weight of 1 takes the predicted style, 0 the reference, and the weights are used
    // as given, without clamping.
    for (std::size_t i = 0; i < half; ++i) {
        blended.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
        blended.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
    }
    return blended;
}

}  // namespace aurelon
