#include "vori/engine/GrammarDriver.h"

#include <gtest/gtest.h>

#include "vori/engine/GrammarEngine.h"
#include "vori/engine/TestGrammars.h"

namespace vori::fst {
namespace {

using testing::add_copy_loop;
using testing::add_path;
using testing::rewrite_grammar;

Val str(std::string s) {
    return Val::Str(std::move(s));
}
Val fields(FieldList f) {
    return Val::Fields(std::move(f));
}

TEST(GrammarDriverTest, SerialisesATokenExactly) {
    const FieldList token{{"tokens", fields({{"cardinal", fields({{"integer", str("23")}})}})}};
    EXPECT_EQ(driver::permute(token),
              std::vector<std::string>{" tokens {  cardinal { integer: \"23\"  }  } "});
    const FieldList marker{{"preserve_order", Val::Marker()}};
    EXPECT_EQ(driver::permute(marker), std::vector<std::string>{"preserve_order: true "});
}

TEST(GrammarDriverTest, OrdersAreEveryPermutationInLexicographicOrder) {
    EXPECT_EQ(driver::perms(0), (std::vector<std::vector<std::size_t>>{{}}));
    EXPECT_EQ(driver::perms(3), (std::vector<std::vector<std::size_t>>{
                                    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}));

    const FieldList xyz{{"x", str("1")}, {"y", str("2")}, {"z", str("3")}};
    const auto candidates = driver::permute(xyz);
    ASSERT_EQ(candidates.size(), 6u);
    EXPECT_EQ(candidates.front(), "x: \"1\" y: \"2\" z: \"3\" ");
    EXPECT_EQ(candidates.back(), "z: \"3\" y: \"2\" x: \"1\" ");
}

TEST(GrammarDriverTest, NestedChoicesVaryFastestAndPreserveOrderStopsOnlyItsOwnList) {
    // The outer list keeps its order; the inner list of two fields still gives two orders, and the
    // choices of an earlier field vary slower than those of a later one.
    const FieldList token{
        {"a", fields({{"p", str("1")}, {"q", str("2")}})},
        {"b", fields({{"r", str("3")}, {"s", str("4")}})},
        {"preserve_order", Val::Marker()},
    };
    const auto candidates = driver::permute(token);
    const std::vector<std::string> expected{
        " a { p: \"1\" q: \"2\"  }  b { r: \"3\" s: \"4\"  } preserve_order: true ",
        " a { p: \"1\" q: \"2\"  }  b { s: \"4\" r: \"3\"  } preserve_order: true ",
        " a { q: \"2\" p: \"1\"  }  b { r: \"3\" s: \"4\"  } preserve_order: true ",
        " a { q: \"2\" p: \"1\"  }  b { s: \"4\" r: \"3\"  } preserve_order: true ",
    };
    EXPECT_EQ(candidates, expected);
}

// Classify: words copy into name tokens, "23" and "5" become cardinals, "$5" money with its fields in
// the order the verbalizer does not take first, "," and "." attach as tokens of their own.
Grammar classify_grammar() {
    Grammar g;
    const auto start = g.add_state();
    const auto end = g.add_state();
    const auto word = g.add_state();
    g.set_start(start);
    g.set_final(end);
    add_path(g, start, end, "23", "tokens { cardinal { integer: \"23\" } }");
    add_path(g, start, end, "5", "tokens { cardinal { integer: \"5\" } }");
    add_path(g, start, end, "$5", "tokens { money { currency: \"$\" amount: \"5\" } }");
    add_path(g, start, end, "$7", "tokens { money { currency: \"$\" amount: \"7\" preserve_order: true } }");
    add_path(g, start, word, "", "tokens { name: \"");
    add_copy_loop(g, word, testing::kLetters);
    add_path(g, word, end, "", "\" }");
    for (const char* mark : {",", "."}) {
        add_path(g, end, end, mark, std::string(" tokens { name: \"") + mark + "\" }");
    }
    add_path(g, end, start, " ", " ");
    return g;
}

Grammar verbalize_grammar() {
    Grammar g;
    const auto start = g.add_state();
    const auto end = g.add_state();
    const auto name = g.add_state();
    g.set_start(start);
    g.set_final(end);
    add_path(g, start, end, " tokens {  cardinal { integer: \"23\"  }  } ", "twenty three");
    add_path(g, start, end, " tokens {  cardinal { integer: \"5\"  }  } ", "five");
    add_path(g, start, end, " tokens {  money { amount: \"5\" currency: \"$\"  }  } ", "five dollars");
    add_path(g, start, end, " tokens {  money { amount: \"7\" currency: \"$\" preserve_order: true  }  } ",
             "seven dollars");
    add_path(g, start, name, " tokens { name: \"", "");
    add_copy_loop(g, name, testing::kLetters + testing::kPunctuation);
    add_path(g, name, end, "\"  } ", "");
    return g;
}

TEST(GrammarDriverTest, RunsTheWholeGrammarPath) {
    const Grammar classify = classify_grammar();
    const Grammar verbalize = verbalize_grammar();
    struct Case {
        const char* input;
        const char* spoken;
    };
    const Case cases[] = {
        {"I have 23 apples, 5 pears.", "I have twenty three apples, five pears."},
        // Fields are tried in every order until the verbalizer takes one.
        {"pay $5 now", "pay five dollars now"},
        // preserve_order allows only the written order, which this verbalizer does not take: the
        // token is kept as it was written.
        {"pay $7 now", "pay $7 now"},
        {"I have 23 apples, $7, 5 pears.", "I have twenty three apples, $7, five pears."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, c.input, " "), c.spoken);
    }
}

TEST(GrammarDriverTest, TextTheClassifierCannotTagComesBackByteForByte) {
    const Grammar classify = classify_grammar();
    const Grammar verbalize = verbalize_grammar();
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "  what?? 42 ", " "), "  what?? 42 ");

    // Output that does not start with a key gives no tokens: the text is kept as written.
    const Grammar odd = rewrite_grammar({{"x", "{ name: \"x\" }"}});
    EXPECT_EQ(driver::normalize(odd, verbalize, nullptr, "x", " "), "x");
    // Output the parser stops reading half way keeps the rest of the text as written.
    Grammar half;
    const auto start = half.add_state();
    const auto middle = half.add_state();
    const auto end = half.add_state();
    half.set_start(start);
    half.set_final(end);
    add_path(half, start, middle, "23", "tokens { cardinal { integer: \"23\" } }");
    add_path(half, middle, end, " apples", " ) x");
    EXPECT_EQ(driver::normalize(half, verbalize, nullptr, "23 apples", " "), "twenty three apples");
}

TEST(GrammarDriverTest, EmptySeparatorJoinsTokensDirectly) {
    const Grammar classify = rewrite_grammar({{"23", "tokens { a: \"x\" } tokens { a: \"y\" }"}});
    const Grammar verbalize = rewrite_grammar(
        {{" tokens { a: \"x\"  } ", "\xE4\xBA\x8C\xE5\x8D\x81"}, {" tokens { a: \"y\"  } ", "\xE4\xB8\x89"}});
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "23", ""),
              "\xE4\xBA\x8C\xE5\x8D\x81\xE4\xB8\x89");
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "23", " "),
              "\xE4\xBA\x8C\xE5\x8D\x81 \xE4\xB8\x89");
}

TEST(GrammarDriverTest, PostProcessRunsBeforeSpacingFollowsTheInput) {
    const Grammar post = rewrite_grammar({{"Hello , world", "hello , world"}});
    // The post-process result loses its space before the comma, and the alignment gives it back
    // because the input has one there.
    EXPECT_EQ(driver::finish_normalization({"Hello", ",", "world"}, &post, "Hello , world", " "),
              "hello , world");
    // Without a post-process result the text stays.
    EXPECT_EQ(driver::finish_normalization({"Hi", ",", "you"}, &post, "Hi, you", " "), "Hi, you");
}

TEST(GrammarDriverTest, SpacingAroundPunctuationFollowsTheInput) {
    struct Case {
        std::vector<std::string> spoken;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {{"twenty", "(", "three", ")"}, "twenty (3)", "twenty (three)"},
        {{"a", "-", "b"}, "a-b", "a-b"},
        {{"x", "/", "y"}, "x / y", "x / y"},
        // Pairs of grave accents in the input count as the double quote the text has.
        {{"\"", "hi", "\""}, "``hi``", "\"hi\""},
        {{"  spaced  ", "", "out"}, "spaced out", "spaced out"},
        // A line break or tab after a mark in the input is white space, not a glued join.
        {{"five", ".", "Line", "two"}, "5.\nLine two", "five. Line two"},
        {{"May", "third", ",", "twenty"}, "May 3,\r\n20", "May third, twenty"},
        {{"a", ";", "b"}, "a;\tb", "a; b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(driver::finish_normalization(c.spoken, nullptr, c.input, " "), c.expected);
    }
}

TEST(GrammarDriverTest, CollapsesSpaceRunsAndTrims) {
    EXPECT_EQ(driver::collapse_spaces("  a   b \t"), "a b");
    EXPECT_EQ(driver::collapse_spaces(""), "");
}

TEST(GrammarDriverTest, AFieldListWithManyOrdersStopsAtTheFirstAcceptedOrder) {
    // Nine fields allow 362,880 orders. The verbalizer takes the order that comes second, so exactly
    // two candidates run.
    FieldList inner;
    std::string expected = " t {  m { ";
    for (char c = 'a'; c <= 'i'; ++c) inner.push_back({std::string(1, c), str("1")});
    for (char c = 'a'; c <= 'g'; ++c) expected += std::string(1, c) + ": \"1\" ";
    expected += "i: \"1\" h: \"1\"  }  } ";
    const Grammar verbalize = rewrite_grammar({{expected, "accepted"}});
    std::size_t tried = 0;
    std::optional<std::string> result;
    driver::each_serialisation({{"t", fields({{"m", fields(inner)}})}}, [&](const std::string& candidate) {
        ++tried;
        result = engine::apply(verbalize, candidate);
        return result.has_value();
    });
    EXPECT_EQ(tried, 2u);
    EXPECT_EQ(result, "accepted");
    EXPECT_EQ(driver::verbalize_token(verbalize, {"t", fields({{"m", fields(inner)}})}), "accepted");
}

TEST(GrammarDriverTest, ATokenNoOrderVerbalizesGivesUpAfterTheCap) {
    FieldList inner;
    for (char c = 'a'; c <= 'i'; ++c) inner.push_back({std::string(1, c), str("1")});
    const Grammar verbalize = rewrite_grammar({{"never", "x"}});
    // Returns after kMaxCandidates tries instead of running all 362,880.
    EXPECT_EQ(driver::verbalize_token(verbalize, {"t", fields(inner)}), std::nullopt);
}

}  // namespace
}  // namespace vori::fst
