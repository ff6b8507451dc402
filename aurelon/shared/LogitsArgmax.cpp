#include "aurelon/shared/LogitsArgmax.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/accelerate/Float16.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The first `frames` frames as floats: the array's own storage for single precision, one converted
// copy for half precision, element reads for the other types. Row i starts at i × frameStride and
// its values lie `valueStride` apart.
struct Frames {
    const float* data = nullptr;
    std::vector<float> converted;
    std::int64_t frameStride = 0, valueStride = 1, vocabulary = 0;
};

Frames readFrames(const MLMultiArray& logits, int frames) {
    Frames f;
    if (frames <= 0) return f;  // also the only case for arrays of rank below 3
    f.vocabulary = logits.shape()[2];
    f.frameStride = logits.strides()[1];
    f.valueStride = logits.strides()[2];
    if (f.vocabulary <= 0) return f;
    const std::int64_t span =
        static_cast<std::int64_t>(frames - 1) * f.frameStride + (f.vocabulary - 1) * f.valueStride + 1;
    switch (logits.dataType()) {
        case MLMultiArrayDataType::float32:
            f.data = static_cast<const float*>(logits.dataPointer());
            return f;
        case MLMultiArrayDataType::float16:
            f.converted.resize(static_cast<std::size_t>(span));
            platform::accelerate::convertHalfToFloat(static_cast<const std::uint16_t*>(logits.dataPointer()),
                                                     f.converted.data(), f.converted.size());
            break;
        default: {
            // Other element types are read value by value rather than misread as half precision.
            f.converted.assign(static_cast<std::size_t>(span), 0.0f);
            for (int i = 0; i < frames; ++i) {
                for (std::int64_t j = 0; j < f.vocabulary; ++j) {
                    f.converted[static_cast<std::size_t>(i * f.frameStride + j * f.valueStride)] =
                        static_cast<float>(logits.value({0, i, j}));
                }
            }
            break;
        }
    }
    f.data = f.converted.data();
    return f;
}

// The index of the largest of `n` (at least 1) adjacent values, the lowest among equal maxima. A NaN
// never wins, and when the first value is NaN nothing wins over it: the result of a scan that keeps
// the first value and moves on only for a strictly larger one.
int rowArgmax(const float* row, std::int64_t n) {
    const float first = row[0];
    if (std::isnan(first)) return 0;
    // Blocks of 64 values: the block's peak four at a time in vector registers, and only a block
    // whose peak beats the best so far is searched for its index (few are, past the first ones), so
    // the row is read from memory once.
    using Vector = float __attribute__((vector_size(16)));
    constexpr std::int64_t block = 64;
    float best = first;
    std::int64_t bestIndex = 0;
    std::int64_t j = 0;
    for (; j + block <= n; j += block) {
        // Lanes start at the best so far: a NaN is never greater, so it never enters them.
        Vector peaks[4];
        for (auto& lane : peaks) lane = Vector{best, best, best, best};
        for (std::int64_t k = 0; k < block; k += 16) {
            Vector values[4];
            std::memcpy(values, row + j + k, sizeof values);
            for (int v = 0; v < 4; ++v) peaks[v] = values[v] > peaks[v] ? values[v] : peaks[v];
        }
        Vector peak = peaks[0];
        for (int v = 1; v < 4; ++v) peak = peaks[v] > peak ? peaks[v] : peak;
        float blockPeak = peak[0];
        for (int k = 1; k < 4; ++k) blockPeak = peak[k] > blockPeak ? peak[k] : blockPeak;
        if (!(blockPeak > best)) continue;
        // The block's peak is one of its values, so this search always stops inside the block.
        best = blockPeak;
        for (std::int64_t k = j;; ++k)
            if (row[k] == best) {
                bestIndex = k;
                break;
            }
    }
    for (; j < n; ++j)
        if (row[j] > best) {
            best = row[j];
            bestIndex = j;
        }
    return static_cast<int>(bestIndex);
}

int clampFrames(const MLMultiArray& logits, int frames) {
    if (logits.rank() < 3 || logits.shape()[0] < 1) return 0;
    return static_cast<int>(std::clamp<std::int64_t>(frames, 0, logits.shape()[1]));
}

}  // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const MLMultiArray& logits, int frames) {
    frames = clampFrames(logits, frames);
    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(frames));
    const Frames f = readFrames(logits, frames);
    for (int i = 0; i < frames; ++i) {
        const float* row = f.data + static_cast<std::int64_t>(i) * f.frameStride;
        if (f.valueStride == 1 && f.vocabulary > 0) {
            result.push_back(rowArgmax(row, f.vocabulary));
            continue;
        }
        int best = 0;
        float bestValue = f.vocabulary > 0 ? row[0] : 0.0f;
        for (std::int64_t j = 1; j < f.vocabulary; ++j) {
            const float v = row[j * f.valueStride];
            if (v > bestValue) {
                bestValue = v;
                best = static_cast<int>(j);
            }
        }
        result.push_back(best);
    }
    return result;
}

std::vector<std::vector<float>> LogitsArgmax::leadingRows(const MLMultiArray& logits, int count) {
    const int n = clampFrames(logits, count);
    std::vector<std::vector<float>> rows;
    if (n < 1) return rows;
    const Frames f = readFrames(logits, n);
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::vector<float> row(static_cast<std::size_t>(f.vocabulary));
        const float* src = f.data + static_cast<std::int64_t>(i) * f.frameStride;
        for (std::int64_t j = 0; j < f.vocabulary; ++j)
            row[static_cast<std::size_t>(j)] = src[j * f.valueStride];
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace aurelon
