#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "platform/accelerate/Float16.h"

namespace aurelon {

// The host-side inputs of one backbone call besides its rows, and the greedy scan of the head's
// candidates. Everything writes into arrays made once; nothing allocates.
class LFM3AudioCallInputs {
public:
    using Float16 = platform::accelerate::Float16;

    LFM3AudioCallInputs() = delete;

    // What attention may not see: -30000 (bits 0xF753); what it may see: 0.
    static constexpr std::uint16_t blockedBits = 0xF753;

    // q rows of headDim values: row i at position p0 + i gets cos (sin) of invFreq[j] * position in
    // columns j and j + headDim / 2.
    static void rotary(const LFM3AudioRope& rope, std::int64_t p0, std::int64_t q, std::span<Float16> cos,
                       std::span<Float16> sin);
    // q rows of `width` key columns; row i (slot K = slotStart + i) sees columns nPad (or 0 without
    // padding, or while K is itself padding) up to min(K, width - 1).
    static void globalMask(std::int64_t slotStart, std::int64_t q, std::int64_t nPad, std::int64_t width,
                           std::span<Float16> mask);
    // q rows of fifoLen + q columns, column j standing for slot slotStart - fifoLen + j; row i (slot J)
    // sees slot k when 0 <= k <= J, J - k < window and both lie on the same side of the padding.
    static void slidingMask(std::int64_t slotStart, std::int64_t q, std::int64_t nPad, std::int64_t fifoLen,
                            std::int64_t window, std::span<Float16> mask);
    // 1 at slotStart, 0 elsewhere.
    static void onehot(std::int64_t slotStart, std::span<Float16> onehot);

    // The best candidate of a head's top-k output: chunks of `per` (score, index) pairs; a candidate's
    // id is its chunk times `stride` plus its index. The first strictly best score wins (lower chunk,
    // then lower position); NaN never wins; suppressed ids are skipped. -1 when none is left.
    static std::int32_t greedy(std::span<const Float16> scores, std::span<const std::int32_t> indices,
                               std::int64_t chunks, std::int64_t stride,
                               const std::set<std::int32_t>& suppress);
};

}  // namespace aurelon
