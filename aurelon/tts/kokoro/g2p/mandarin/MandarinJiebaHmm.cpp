/*
 * Tags characters by a Viterbi pass over log probabilities and cuts the text at the resulting
 * tags. A forward loop keeps the best score per state and records which predecessor gave it, a
 * backward walk over those records recovers the tags, and a last pass turns them into words. The
 * predecessor table restricts the search, and the cutting relies on that restriction.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"

#include <cstdint>
#include <limits>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

namespace aurelon {

namespace {

constexpr std::size_t B = 0, M = 1, E = 2, S = 3;

constexpr std::array<std::array<JiebaHmmState, 2>, 4> predecessors{{
    {JiebaHmmState::end, JiebaHmmState::single},    // begin
    {JiebaHmmState::middle, JiebaHmmState::begin},  // middle
    {JiebaHmmState::begin, JiebaHmmState::middle},  // end
    {JiebaHmmState::single, JiebaHmmState::end},    // single
}};

// The magnitude swallows ordinary log probabilities when added in double precision, so after an
// unknown character the reachable states tie and the order of preference decides. With ordinary
// tables, two unknown characters score the same as begin-end and as single-single, and come out as
// one word.
constexpr MandarinJiebaHmmTables::Row unknownRow{
    MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
    MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};

}  // namespace

MandarinJiebaHmm::MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

const std::array<JiebaHmmState, 2>& MandarinJiebaHmm::allowedPredecessors(JiebaHmmState state) {
    return predecessors[static_cast<std::size_t>(state)];
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::size_t> bounds = MandarinText::characterBoundaries(text);
    const std::size_t n = bounds.size() - 1;
    if (n == 0) return {};
    if (n == 1) return {std::string(text)};

    const auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Row& {
        const MandarinJiebaHmmTables::Row* row =
            tables_.emission(text.substr(bounds[t], bounds[t + 1] - bounds[t]));
        return row != nullptr ? *row : unknownRow;
    };
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

    // Back-pointers per position and state; scores only for the previous and current position.
    std::vector<std::array<std::uint8_t, 4>> back(n);
    std::array<double, 4> previous{};
    {
        const auto& first = emission(0);
        previous[B] = start[B] + first[B];
        // A text cannot open inside or at the end of a word.
        previous[M] = negativeInfinity;
        previous[E] = negativeInfinity;
        previous[S] = start[S] + first[S];
    }
    for (std::size_t t = 1; t < n; ++t) {
        const auto& row = emission(t);
        std::array<double, 4> current{};
        for (std::size_t s = 0; s < 4; ++s) {
            const auto& from = predecessors[s];
            // Starting from a permitted state keeps the back-pointer legal even when no candidate
            // beats negative infinity, as with NaN tables.
            auto best = static_cast<std::size_t>(from[0]);
            double bestScore = negativeInfinity;
            for (const JiebaHmmState candidate : from) {
                const auto p = static_cast<std::size_t>(candidate);
                const double score = row[s] + (previous[p] + trans[p][s]);
                // Strictly greater: the earlier predecessor keeps a tie (and NaN never wins).
                if (score > bestScore) {
                    bestScore = score;
                    best = p;
                }
            }
            current[s] = bestScore;
            back[t][s] = static_cast<std::uint8_t>(best);
        }
        previous = current;
    }

    // The last tag is E or S, so every character ends up in a word and the words join to the text.
    std::vector<std::uint8_t> tags(n);
    // A tie ends the text with a multi-character word.
    tags[n - 1] = previous[S] > previous[E] ? S : E;
    // The walk stops before position 0, whose back-pointers are never filled.
    for (std::size_t t = n - 1; t > 0; --t) tags[t - 1] = back[t][tags[t]];

    std::vector<std::string> words;
    std::size_t wordStart = 0;
    for (std::size_t t = 0; t < n; ++t) {
        if (tags[t] == E) {
            words.emplace_back(text.substr(bounds[wordStart], bounds[t + 1] - bounds[wordStart]));
            wordStart = t + 1;
        } else if (tags[t] == S) {
            // A single may follow just an end or another single, so wordStart already equals t
            // here and no pending characters are dropped.
            words.emplace_back(text.substr(bounds[t], bounds[t + 1] - bounds[t]));
            wordStart = t + 1;
        }
    }
    return words;
}

}  // namespace aurelon
