/*
 * Gathers weighted encoder rows into acoustic embeddings, completing one each time the accumulated
 * weight reaches the threshold. The flat function does all the arithmetic and builds each
 * embedding directly in the caller's buffer; the nested one checks and flattens its rows, calls it
 * with enough room for every embedding, and splits the output again. The running weight and the
 * partly built embedding must move together, because each firing carries its surplus over into
 * both.
 */
#include "aurelon/asr/paraformer/ParaformerCif.h"

#include <algorithm>
#include <string>

#include "aurelon/asr/paraformer/ParaformerConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {

namespace {

// Only a shortage is refused; surplus alphas are ignored, since the loop stops at the row count.
void requireAlphas(std::size_t alphaCount, std::size_t rowCount) {
    if (alphaCount < rowCount)
        throw ASRError::processingFailed("Paraformer CIF got " + std::to_string(alphaCount) + " alphas for " +
                                         std::to_string(rowCount) + " encoder rows");
}

}  // namespace

std::size_t ParaformerCif::integrateAndFire(std::span<const float> rows, std::size_t rowCount,
                                            std::size_t width, std::span<const float> alphas,
                                            std::span<float> embeddings, std::vector<int>* fireFrames) {
    requireAlphas(alphas.size(), rowCount);
    // Must come before the loop, which reads `rows` by pointer without bounds checks.
    if (rows.size() < rowCount * width)
        throw ASRError::processingFailed("Paraformer CIF got " + std::to_string(rows.size()) +
                                         " encoder values for " + std::to_string(rowCount) + " rows of " +
                                         std::to_string(width));
    const std::size_t slots = width > 0 ? embeddings.size() / width : 0;
    // The integration being built lives in its output slot while there is one, else in `overflow`.
    std::vector<float> overflow;
    const auto frameFor = [&](std::size_t index) -> float* {
        // Embeddings past the caller's room all share the one overflow buffer. Reusing it is fine
        // because each firing overwrites the whole frame.
        if (index < slots) return embeddings.data() + index * width;
        if (overflow.size() != width) overflow.assign(width, 0.0f);
        return overflow.data();
    };

    std::size_t fired = 0;
    float* frame = frameFor(0);
    std::fill_n(frame, width, 0.0f);
    float acc = 0.0f;
    // Runs one step beyond the last row; that extra step is the tail.
    for (std::size_t i = 0; i <= rowCount; ++i) {
        const bool tail = i == rowCount;
        const float a = tail ? ParaformerConfig::cifTailThreshold : alphas[i];
        // The tail's frame is all zeros: it adds nothing to the integration.
        const float* r = tail ? nullptr : rows.data() + i * width;
        acc = acc + a;
        if (acc < ParaformerConfig::cifThreshold) {
            if (r)
                for (std::size_t j = 0; j < width; ++j) frame[j] = frame[j] + a * r[j];
            continue;
        }
        // `part` is the share of this row that completes the token. With alphas 0.75 and 0.5 the
        // sum is 1.25, so `rest` is 0.25, `part` is 0.25 and the other 0.25 goes to the next
        // token.
        const float rest = acc - ParaformerConfig::cifThreshold;
        const float part = a - rest;
        if (r)
            for (std::size_t j = 0; j < width; ++j) frame[j] = frame[j] + part * r[j];
        if (fireFrames) fireFrames->push_back(static_cast<int>(i));
        ++fired;
        // The remainder of this step's weight starts the next token.
        frame = frameFor(fired);
        const float remainder = a - part;
        // Assigns instead of adding, which also clears whatever the slot held before.
        if (r)
            for (std::size_t j = 0; j < width; ++j) frame[j] = remainder * r[j];
        else
            std::fill_n(frame, width, 0.0f);
        // May still be 1 or more after a heavy row, as a step fires only once: an alpha of 2.5
        // leaves 1.5, and the tail then brings it to 1.95 and fires again.
        acc = rest;
    }
    // The pending integration never fired: its slot, and every slot after it, is left empty.
    if (fired < slots)
        std::fill(embeddings.begin() + static_cast<std::ptrdiff_t>(fired * width), embeddings.end(), 0.0f);
    return fired;
}

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(
    const std::vector<std::vector<float>>& encRows, std::span<const float> alphas) {
    const std::size_t rowCount = encRows.size();
    requireAlphas(alphas.size(), rowCount);
    // The first row sets the width for all of them; longer rows are cut to it below.
    const std::size_t width = rowCount > 0 ? encRows.front().size() : ParaformerConfig::encoderDim;
    std::vector<float> rows;
    rows.reserve(rowCount * width);
    for (std::size_t i = 0; i < rowCount; ++i) {
        if (encRows[i].size() < width)
            throw ASRError::processingFailed("Paraformer CIF encoder row " + std::to_string(i) + " has " +
                                             std::to_string(encRows[i].size()) + " values, fewer than the " +
                                             std::to_string(width) + " of the first row");
        rows.insert(rows.end(), encRows[i].begin(), encRows[i].begin() + static_cast<std::ptrdiff_t>(width));
    }
    // Every step fires at most once, so T + 1 slots hold every embedding.
    std::vector<float> flat((rowCount + 1) * width);
    Result result;
    // If every step including the tail fires, the next pending integration has no slot left in
    // `flat` and goes to the overflow buffer.
    const std::size_t fired = integrateAndFire(rows, rowCount, width, alphas, flat, &result.fireFrames);
    result.embeds.reserve(fired);
    for (std::size_t k = 0; k < fired; ++k)
        result.embeds.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(k * width),
                                   flat.begin() + static_cast<std::ptrdiff_t>((k + 1) * width));
    return result;
}

}  // namespace aurelon
