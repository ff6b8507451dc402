/*
 * Fills the position tables, attention masks and slot marker of one backbone call into spans the
 * caller owns, and picks a token id from the head's candidates. Slot numbers tie the masks
 * together: row i stands for slot slotStart + i, and slots below nPad are padding. The rope
 * computes its frequencies once, and each call then only multiplies them by positions. No state is
 * kept between calls; table and mask spans must hold rows times columns elements.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioCallInputs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace aurelon {

namespace {

using Float16 = platform::accelerate::Float16;

const Float16 kBlocked = Float16::fromBits(LFM3AudioCallInputs::blockedBits);
const Float16 kVisible{};

}  // namespace

LFM3AudioRope::LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t dim) : headDim(dim) {
    if (dim < 2) return;
    // Entries from `pairs` on stay 0, so their angle is 0 at every position (cos 1, sin 0). With
    // theta 10000, 2 pairs and dim 8 the result is 1, 0.1, 0, 0.
    invFreq.assign(static_cast<std::size_t>(dim / 2), 0.0f);
    for (std::int64_t j = 0; j < dim / 2 && j < pairs; ++j) {
        invFreq[static_cast<std::size_t>(j)] =
            1.0f / std::pow(static_cast<float>(theta), static_cast<float>(2 * j) / static_cast<float>(dim));
    }
}

void LFM3AudioCallInputs::rotary(const LFM3AudioRope& rope, std::int64_t p0, std::int64_t q,
                                 std::span<Float16> cos, std::span<Float16> sin) {
    const std::int64_t d = rope.headDim, half = d / 2;
    for (std::int64_t i = 0; i < q; ++i) {
        const auto position = static_cast<float>(p0 + i);
        Float16* c = cos.data() + i * d;
        Float16* s = sin.data() + i * d;
        for (std::int64_t j = 0; j < half; ++j) {
            const float angle = rope.invFreq[static_cast<std::size_t>(j)] * position;
            c[j] = c[j + half] = Float16(std::cos(angle));
            s[j] = s[j + half] = Float16(std::sin(angle));
        }
    }
}

void LFM3AudioCallInputs::globalMask(std::int64_t slotStart, std::int64_t q, std::int64_t nPad,
                                     std::int64_t width, std::span<Float16> mask) {
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t k = slotStart + i;
        // With nPad 11, padding slot 5 sees columns 0 to 5, while real slot 12 sees only 11 and
        // 12.
        const std::int64_t first = nPad >= 1 && k >= nPad ? nPad : 0;
        const std::int64_t last = std::min(k, width - 1);
        Float16* row = mask.data() + i * width;
        std::fill(row, row + width, kBlocked);
        // The range can be empty, as when the padding reaches past the width; a reversed fill
        // would run out of the row.
        if (last >= first) std::fill(row + first, row + last + 1, kVisible);
    }
}

void LFM3AudioCallInputs::slidingMask(std::int64_t slotStart, std::int64_t q, std::int64_t nPad,
                                      std::int64_t fifoLen, std::int64_t window, std::span<Float16> mask) {
    const std::int64_t width = fifoLen + q;
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t j = slotStart + i;
        Float16* row = mask.data() + i * width;
        for (std::int64_t c = 0; c < width; ++c) {
            const std::int64_t k = slotStart - fifoLen + c;
            const bool sameSide = nPad == 0 || ((j < nPad) == (k < nPad));
            // The k >= 0 test hides fifo columns from before the first slot. With a window of 8,
            // slot 20 sees 13 to 20 and no longer 12.
            row[c] = k >= 0 && k <= j && j - k < window && sameSide ? kVisible : kBlocked;
        }
    }
}

void LFM3AudioCallInputs::onehot(std::int64_t slotStart, std::span<Float16> onehot) {
    // The span is reused between calls, so the old mark must go first. A slot outside it leaves
    // all zeros.
    std::fill(onehot.begin(), onehot.end(), kVisible);
    if (slotStart >= 0 && slotStart < static_cast<std::int64_t>(onehot.size()))
        onehot[static_cast<std::size_t>(slotStart)] = Float16(1.0f);
}

std::int32_t LFM3AudioCallInputs::greedy(std::span<const Float16> scores,
                                         std::span<const std::int32_t> indices, std::int64_t chunks,
                                         std::int64_t stride, const std::set<std::int32_t>& suppress) {
    if (chunks < 1) return -1;
    // Rounding down keeps every read inside both spans: 7 scores in 2 chunks give 3 each, and the
    // seventh is ignored.
    const auto per = static_cast<std::int64_t>(std::min(scores.size(), indices.size())) / chunks;
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t token = -1;
    for (std::int64_t k = 0; k < chunks; ++k) {
        for (std::int64_t j = 0; j < per; ++j) {
            const auto at = static_cast<std::size_t>(k * per + j);
            // The stride is the pack config's chunk size: one near the 64-bit limit would wrap a later
            // chunk's ids onto small ones, so an id past a 64-bit count is no candidate.
            std::int64_t id = 0;
            if (__builtin_mul_overflow(k, stride, &id) || __builtin_add_overflow(id, indices[at], &id))
                continue;
            const auto score = static_cast<float>(scores[at]);
            // The range tests must come before the lookup, which narrows the id to 32 bits; a
            // large id could otherwise turn into a small valid one.
            if (score > best && id >= 0 && id <= std::numeric_limits<std::int32_t>::max() &&
                suppress.count(static_cast<std::int32_t>(id)) == 0) {
                best = score;
                token = static_cast<std::int32_t>(id);
            }
        }
    }
    return token;
}

}  // namespace aurelon
