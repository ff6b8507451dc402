#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"

#include <algorithm>

namespace aurelon {
namespace {

// Columns near the end of the text: reaching them completes the text, lingering on them is a tail.
constexpr std::int64_t kEndColumns = 3;
// Columns at the end that the repetition test leaves out.
constexpr std::int64_t kRepetitionTail = 5;
constexpr std::int64_t kMaxBackwardJump = 3;
constexpr std::int64_t kMaxForwardJump = 6;
constexpr float kLongTailMass = 5.0f;
constexpr float kRepetitionMass = 5.0f;

}  // namespace

ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd,
                                                         std::int64_t eosIndex)
    : textStart_(textStart),
      textEnd_(textEnd),
      eosIndex_(eosIndex),
      columns_(std::max<std::int64_t>(0, textEnd - textStart)) {}

std::span<const float> ChatterboxAlignmentAnalyzer::alignmentRow(std::int64_t row) const {
    return std::span<const float>(alignment_)
        .subspan(static_cast<std::size_t>(row * columns_), static_cast<std::size_t>(columns_));
}

std::vector<std::int64_t> ChatterboxAlignmentAnalyzer::generatedTokens() const {
    const std::int64_t kept = std::min<std::int64_t>(tokenCount_, 8);
    std::vector<std::int64_t> out;
    for (std::int64_t k = tokenCount_ - kept; k < tokenCount_; ++k) out.push_back(tokens_[k % 8]);
    return out;
}

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, std::span<const std::vector<float>> alignRows,
                                       std::optional<std::int64_t> nextToken) {
    const std::int64_t S = columns_;
    const auto firstNewRow = rowCount_;
    // 1–2. The chunk: each row cut to the text columns, zero-filled, masked past the frame position.
    for (const auto& row : alignRows) {
        const std::size_t begin = alignment_.size();
        alignment_.resize(begin + static_cast<std::size_t>(S), 0.0f);
        const std::int64_t available = std::clamp<std::int64_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(row.size()), textEnd_) - textStart_, 0, S);
        const std::int64_t kept = std::min(available, currFramePos_ + 1);
        std::copy_n(row.begin() + textStart_, kept, alignment_.begin() + static_cast<std::ptrdiff_t>(begin));
        ++rowCount_;
    }
    const std::int64_t T = rowCount_;

    // 3. The current column: the last row's argmax, the lowest index among equal maxima.
    std::int64_t col = 0;
    if (S > 0) {
        const auto last = alignmentRow(T - 1);
        col = std::max_element(last.begin(), last.end()) - last.begin();
    }

    // 4–5. Follow the column unless it jumps.
    const std::int64_t jump = col - textPosition_;
    if (jump >= -kMaxBackwardJump && jump <= kMaxForwardJump) textPosition_ = col;
    complete_ = complete_ || textPosition_ >= S - kEndColumns;

    // 6. Once complete: long tail and alignment repetition over the rows since completedAt.
    bool bad = false;
    if (complete_) {
        if (!completedAt_) {
            completedAt_ = T;
        } else {
            const std::int64_t tailFirst = std::max<std::int64_t>(0, S - kEndColumns);
            for (std::int64_t r = std::max(firstNewRow, *completedAt_); r < T; ++r) {
                const auto row = alignmentRow(r);
                for (std::int64_t c = tailFirst; c < S; ++c)
                    tailSums_[static_cast<std::size_t>(c - (S - kEndColumns))] += row[c];
                if (S > kRepetitionTail) {
                    float largest = 0.0f;
                    for (std::int64_t c = 0; c < S - kRepetitionTail; ++c)
                        largest = std::max(largest, row[c]);
                    repetitionSum_ += largest;
                }
            }
        }
        const bool longTail = *std::max_element(tailSums_.begin(), tailSums_.end()) >= kLongTailMass;
        const bool repetition = S > kRepetitionTail && repetitionSum_ > kRepetitionMass;
        bad = longTail || repetition;
    }

    // 7–8. The last eight tokens; the same token twice in a row.
    if (nextToken) {
        tokens_[static_cast<std::size_t>(tokenCount_ % 8)] = *nextToken;
        ++tokenCount_;
    }
    const std::int64_t kept = std::min<std::int64_t>(tokenCount_, 8);
    const bool tokenRepetition = kept >= 3 && tokens_[static_cast<std::size_t>((tokenCount_ - 1) % 8)] ==
                                                  tokens_[static_cast<std::size_t>((tokenCount_ - 2) % 8)];

    // 9–10. Suppress the stop token short of the end; force it when something went wrong.
    if (S > kRepetitionTail && col < S - kEndColumns)
        logits[static_cast<std::size_t>(eosIndex_)] = suppressedLogit;
    if (bad || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), suppressedLogit);
        logits[static_cast<std::size_t>(eosIndex_)] = forcedLogit;
    }
    ++currFramePos_;
}

}  // namespace aurelon
