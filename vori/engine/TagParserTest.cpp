#include "vori/engine/TagParser.h"

#include <gtest/gtest.h>

namespace vori::fst {
namespace {

Val str(std::string s) {
    return Val::Str(std::move(s));
}
Val fields(FieldList f) {
    return Val::Fields(std::move(f));
}

TEST(TagParserTest, ReadsTokensWithNestedFieldsAndQuotedValues) {
    TagParser parser(R"(tokens { cardinal { integer: "23" } } tokens { name: "hi there" })");
    const FieldList expected{
        {"tokens", fields({{"cardinal", fields({{"integer", str("23")}})}})},
        {"tokens", fields({{"name", str("hi there")}})},
    };
    EXPECT_EQ(parser.fields(), expected);
}

TEST(TagParserTest, ValueRulesAtTheirEdges) {
    struct Case {
        const char* output;
        FieldList expected;
    };
    const Case cases[] = {
        // A quote closes a value only at the end or before a space; other quotes are text.
        {R"(name: "5"x" rest: "y")", {{"name", str("5\"x")}, {"rest", str("y")}}},
        {R"(name: "open ended)", {{"name", str("open ended")}}},
        {R"(name:no quotes")", {{"name", str("no quotes")}}},
        {"name:", {{"name", str("")}}},
        // A key followed by another key opens a field list without a brace.
        {R"(tokens cardinal { integer: "1" })",
         {{"tokens", fields({{"cardinal", fields({{"integer", str("1")}})}})}}},
        // The marker skips an optional colon and one run of letters, whatever they say.
        {R"(money { preserve_order: false currency: "$" })",
         {{"money", fields({{"preserve_order", Val::Marker()}, {"currency", str("$")}})}}},
        {"preserve_order", {{"preserve_order", Val::Marker()}}},
        // Output that does not start with a key reads as no tokens at all.
        {R"({ name: "x" })", {}},
        {"", {}},
        // A missing closing brace ends the list at the end of the output.
        {R"(tokens { name: "x")", {{"tokens", fields({{"name", str("x")}})}}},
        // Unicode white space separates like a space does.
        {"tokens\u3000{\u00A0name: \"x\" }", {{"tokens", fields({{"name", str("x")}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TagParser parser(c.output);
        EXPECT_EQ(parser.fields(), c.expected);
    }
}

TEST(TagParserTest, DeepNestingEndsInsteadOfExhaustingTheStack) {
    std::string output;
    for (int i = 0; i < 100000; ++i) output += "a { ";
    TagParser parser(output);
    const FieldList tokens = parser.fields();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].first, "a");
}

}  // namespace
}  // namespace vori::fst
