#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace platform::foundation {
namespace {

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJsonTest, RefusesNestingPastTheLimitAndReadsEverythingUpToIt) {
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {nested(kMaxJsonDepth, '[', ']'), true},
        {nested(kMaxJsonDepth + 1, '[', ']'), false},
        {nested(100000, '[', ']'), false},              // once overflowed the stack when copied
        {"[\"" + std::string(500, '[') + "\"]", true},  // brackets inside a string are text
        {"[\"\\\"" + std::string(500, '{') + "\"]", true},
        {"{\"a\": 1,}", false},
        {"{\"a\": [1, {\"b\": null}]}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(!parseBoundedJson(c.text).is_discarded(), c.readable);
    }
    EXPECT_EQ(parseBoundedJson("{\"a\": [1, {\"b\": 2}]}")["a"][1]["b"], 2);
}

// The throwing form keeps the parser's own error for malformed text and uses the same kind for
// nesting past the limit, so a reader's callers catch one type for both.
TEST(BoundedJsonTest, TheThrowingFormRefusesWithTheParsersError) {
    EXPECT_EQ(parseBoundedJsonOrThrow(nested(kMaxJsonDepth, '[', ']')).dump().size(), 2 * kMaxJsonDepth);
    EXPECT_EQ(parseBoundedJsonOrThrow("{\"a\": [1, 2]}")["a"][1], 2);
    try {
        parseBoundedJsonOrThrow(nested(kMaxJsonDepth + 1, '{', '}'));
        FAIL() << "read nesting past the limit";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("nested deeper than 128 levels"), std::string::npos);
    }
    EXPECT_THROW(parseBoundedJsonOrThrow("{\"a\": "), nlohmann::json::parse_error);
    EXPECT_THROW(parseBoundedJsonOrThrow(""), nlohmann::json::parse_error);
}

// Whole numbers past the signed range are kept unsigned by the parser: read as signed they were
// negative (18446744073709551615 as -1, 2^63 as the most negative).
TEST(BoundedJsonTest, AWholeNumberIsReadWithinItsRangeOrNotAtAll) {
    struct Case {
        const char* text;
        std::int64_t low, high;
        std::optional<std::int64_t> value;
    };
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"18446744073709551615", least, most, std::nullopt},
        {"9223372036854775808", least, most, std::nullopt},
        {"9223372036854775807", least, most, most},
        {"-9223372036854775808", least, most, least},
        {"4294967297", -2147483648LL, 2147483647LL, std::nullopt},
        {"2147483647", -2147483648LL, 2147483647LL, 2147483647LL},
        {"-2147483649", -2147483648LL, 2147483647LL, std::nullopt},
        {"5", 6, 10, std::nullopt},
        {"5", -10, -1, std::nullopt},
        {"12", 0, most, 12},
        {"-1", 0, most, std::nullopt},
        {"1.5", least, most, std::nullopt},
        {"2.0", least, most, std::nullopt},
        {"\"7\"", least, most, std::nullopt},
        {"true", least, most, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonInteger(parseBoundedJson(c.text), c.low, c.high), c.value);
    }
}

}  // namespace
}  // namespace platform::foundation
