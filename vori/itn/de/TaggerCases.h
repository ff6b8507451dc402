#pragma once

// Table helper for the tagger tests: each case is a span and the expected answer, or nothing when
// the tagger must decline.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vori::itn::testing {

struct TaggerCase {
    std::string span;
    std::optional<std::string> expected;
};

inline constexpr std::nullopt_t kDeclines = std::nullopt;

template <typename Tagger>
void expect_cases(Tagger tagger, const std::vector<TaggerCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("span: \"" + c.span + "\"");
        EXPECT_EQ(tagger(c.span), c.expected);
    }
}

}  // namespace vori::itn::testing
