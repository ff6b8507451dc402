#pragma once

// Table-driven checks for span taggers; included by the tests only.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace testing {

struct TaggerCase {
    std::string input;
    std::optional<std::string> expected;  // no value: the tagger declines
};

template <typename Tagger>
void expectTagger(Tagger&& tagger, std::initializer_list<TaggerCase> cases) {
    for (const TaggerCase& c : cases) {
        SCOPED_TRACE("input: \"" + c.input + "\"");
        const std::optional<std::string> actual = tagger(std::string_view(c.input));
        if (c.expected) {
            EXPECT_EQ(actual, c.expected);
        } else {
            EXPECT_EQ(actual, std::nullopt) << "got \"" << actual.value_or("") << "\"";
        }
    }
}

inline constexpr std::nullopt_t kDeclines = std::nullopt;

}  // namespace testing
