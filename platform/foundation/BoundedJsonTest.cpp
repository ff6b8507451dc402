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

}  // namespace
}  // namespace platform::foundation
