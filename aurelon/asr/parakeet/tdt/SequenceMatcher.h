#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace aurelon {

// A run of `length` matching elements from leftStartIndex in the first sequence and rightStartIndex
// in the second.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

// Searches over two token lists under a caller's equality test (called with an element of the first
// list, then one of the second).
struct SequenceMatcher {
    SequenceMatcher() = delete;

    // The longest run (2 to maxOverlap elements) that ends `previous` and begins `current`.
    template <class A, class B, class Matcher>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<A>& previous,
                                                              const std::vector<B>& current,
                                                              std::int64_t maxOverlap, Matcher&& matcher) {
        const auto n = static_cast<std::int64_t>(previous.size());
        const auto m = static_cast<std::int64_t>(current.size());
        if (std::min(n, maxOverlap) < 2 || std::min(m, maxOverlap) < 2) return std::nullopt;
        for (std::int64_t k = std::min({n, m, maxOverlap}); k >= 2; --k) {
            bool all = true;
            for (std::int64_t i = 0; i < k && all; ++i)
                all = matcher(previous[static_cast<std::size_t>(n - k + i)], current[static_cast<std::size_t>(i)]);
            if (all) return SequenceMatch{n - k, 0, k};
        }
        return std::nullopt;
    }

    // The longest run of 2 or more elements inside the last maxSearchLength elements of `previous`
    // that also occurs in `current` starting within its first boundarySearchFrames positions.
    template <class A, class B, class Matcher>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<A>& previous,
                                                                  const std::vector<B>& current,
                                                                  std::int64_t maxSearchLength,
                                                                  std::int64_t boundarySearchFrames,
                                                                  Matcher&& matcher) {
        const auto n = static_cast<std::int64_t>(previous.size());
        const auto m = static_cast<std::int64_t>(current.size());
        if (n < 2 || m < 2 || maxSearchLength < 2) return std::nullopt;
        const std::int64_t windowStart = std::max<std::int64_t>(n - maxSearchLength, 0);
        for (std::int64_t k = std::min(m, maxSearchLength); k >= 2; --k) {
            for (std::int64_t j = windowStart; j <= n - k; ++j) {
                const std::int64_t rEnd = std::min(m - k + 1, boundarySearchFrames);
                for (std::int64_t r = 0; r < rEnd; ++r) {
                    bool all = true;
                    for (std::int64_t i = 0; i < k && all; ++i)
                        all = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(r + i)]);
                    if (all) return SequenceMatch{j, r, k};
                }
            }
        }
        return std::nullopt;
    }

    // The matched pairs of a longest common subsequence, in ascending order, each of length 1.
    template <class A, class B, class Matcher>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<A>& left,
                                                                   const std::vector<B>& right, Matcher&& matcher) {
        const std::size_t n = left.size(), m = right.size();
        if (n == 0 || m == 0) return {};
        std::vector<std::int64_t> table((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (m + 1) + j]; };
        for (std::size_t i = 1; i <= n; ++i) {
            for (std::size_t j = 1; j <= m; ++j) {
                at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1
                                                              : std::max(at(i - 1, j), at(i, j - 1));
            }
        }
        std::vector<SequenceMatch> pairs;
        std::size_t i = n, j = m;
        while (i >= 1 && j >= 1) {
            if (matcher(left[i - 1], right[j - 1])) {
                pairs.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
                --i;
                --j;
            } else if (at(i - 1, j) > at(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(pairs.begin(), pairs.end());
        return pairs;
    }
};

}  // namespace aurelon
