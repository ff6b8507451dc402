#pragma once

// Per-chunk probability lists for the detector's table tests.

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <vector>

namespace aurelon::vadtest {

// `count` values at `base`, with each run's chunks [first, last] at its level.
inline std::vector<float> probabilities(
    std::size_t count, float base,
    std::initializer_list<std::tuple<std::size_t, std::size_t, float>> runs = {}) {
    std::vector<float> values(count, base);
    for (const auto& [first, last, level] : runs)
        for (std::size_t i = first; i <= last; ++i) values[i] = level;
    return values;
}

}  // namespace aurelon::vadtest
