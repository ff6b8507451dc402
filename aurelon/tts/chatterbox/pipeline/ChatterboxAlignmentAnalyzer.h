#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace aurelon {

// Watches the multilingual model's text-alignment attention while speech tokens are generated and
// edits each step's logits before sampling: the stop-speech token is suppressed until the attention
// reaches the last text tokens, and forced once the text is done and the attention lingers on its end
// or goes back into it, or when the same token was fed twice in a row. One per synthesis.
class ChatterboxAlignmentAnalyzer {
public:
    static constexpr float suppressedLogit = -32768.0f;
    static constexpr float forcedLogit = 32768.0f;

    // The text occupies context positions [textStart, textEnd); eosIndex is the stop token's logit.
    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex);

    // One sampled token: `alignRows` are the attention rows of the new query positions (each indexed by
    // context position, at least textStart long; at least one row), `nextToken` the token fed to the
    // model, when there is one. Inputs are trusted (the logits contain eosIndex).
    void step(std::span<float> logits, std::span<const std::vector<float>> alignRows,
              std::optional<std::int64_t> nextToken);

    std::int64_t textStart() const { return textStart_; }
    std::int64_t textEnd() const { return textEnd_; }
    std::int64_t eosIndex() const { return eosIndex_; }
    // Every row seen, cut to the text columns and masked: row r is alignmentRow(r).
    std::int64_t alignmentRowCount() const { return rowCount_; }
    std::span<const float> alignmentRow(std::int64_t row) const;
    std::int64_t currFramePos() const { return currFramePos_; }
    std::int64_t textPosition() const { return textPosition_; }
    bool complete() const { return complete_; }
    std::optional<std::int64_t> completedAt() const { return completedAt_; }
    // The last (at most 8) tokens passed in, oldest first.
    std::vector<std::int64_t> generatedTokens() const;

private:
    std::int64_t textStart_;
    std::int64_t textEnd_;
    std::int64_t eosIndex_;
    std::int64_t columns_;          // S = textEnd − textStart
    std::vector<float> alignment_;  // rowCount_ rows of S entries
    std::int64_t rowCount_ = 0;
    std::int64_t currFramePos_ = 0;
    std::int64_t textPosition_ = 0;
    bool complete_ = false;
    std::optional<std::int64_t> completedAt_;
    std::array<std::int64_t, 8> tokens_{};  // a ring of the last tokens
    std::int64_t tokenCount_ = 0;           // tokens passed in so far
    // Running over the rows from completedAt on, in row order (the same additions a rescan makes):
    // the sums of the last three columns and the sum of the row maxima over all but the last five.
    std::array<float, 3> tailSums_{};
    float repetitionSum_ = 0;
};

}  // namespace aurelon
