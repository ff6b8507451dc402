#include "vori/engine/GrammarEngine.h"

#include <gtest/gtest.h>

#include "vori/engine/TestGrammars.h"

namespace vori::fst {
namespace {

using testing::add_copy_loop;
using testing::add_path;
using testing::rewrite_grammar;

TEST(GrammarEngineTest, InputMachineIsALinearByteAcceptor) {
    const Grammar machine = engine::input_machine("ab");
    EXPECT_EQ(machine.num_states(), 3u);
    EXPECT_EQ(machine.start(), 0);
    // The machine rewrites nothing: its cheapest path reads and writes the same bytes.
    const auto path = engine::cheapest_path(machine);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (engine::LabelPath{{'a', 'a'}, {'b', 'b'}}));

    const Grammar empty = engine::input_machine("");
    EXPECT_EQ(empty.num_states(), 1u);
    EXPECT_EQ(engine::cheapest_path(empty), engine::LabelPath{});
}

TEST(GrammarEngineTest, RewritesByTheCheapestPath) {
    const Grammar g =
        rewrite_grammar({{"23", "twenty three", 1.0f}, {"23", "two three", 0.5f}, {"7", "seven"}});
    EXPECT_EQ(engine::apply(g, "23"), "two three");
    EXPECT_EQ(engine::apply(g, "7"), "seven");

    const auto labels = engine::apply_labels(g, "7");
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 5u);  // "7" against "s", then epsilon inputs for "even"
    EXPECT_EQ((*labels)[0], std::make_pair(std::uint32_t('7'), std::uint32_t('s')));
    EXPECT_EQ((*labels)[1], std::make_pair(std::uint32_t(0), std::uint32_t('e')));
}

TEST(GrammarEngineTest, GivesNothingWhenTheGrammarDoesNotProduceText) {
    const Grammar g = rewrite_grammar({{"drop", ""}, {"abc", "x"}});
    EXPECT_EQ(engine::apply(g, "drop"), std::nullopt) << "an empty output is no result";
    EXPECT_TRUE(engine::apply_labels(g, "drop")) << "the path itself exists";
    EXPECT_EQ(engine::apply(g, "ab"), std::nullopt) << "input not consumed completely";
    EXPECT_EQ(engine::apply(g, "abcd"), std::nullopt);
    EXPECT_EQ(engine::apply(g, ""), std::nullopt);
}

TEST(GrammarEngineTest, EmptyInputGivesAResultOnlyWhenTheGrammarWritesSomething) {
    const Grammar g = rewrite_grammar({{"", "empty"}});
    EXPECT_EQ(engine::apply(g, ""), "empty");
}

TEST(GrammarEngineTest, InvalidOutputBytesBecomeReplacementCharacters) {
    const Grammar g = rewrite_grammar({{"a", std::string("x\xC3(y\xE2\x82", 6)}});
    EXPECT_EQ(engine::apply(g, "a"), "x\xEF\xBF\xBD(y\xEF\xBF\xBD");
}

TEST(GrammarEngineTest, InputEpsilonLoopsAndCopiesCompose) {
    // Copies letters and inserts "!" after the text: a grammar with its own epsilon-input arcs.
    Grammar g;
    const auto start = g.add_state();
    const auto end = g.add_state();
    g.set_start(start);
    g.set_final(end);
    add_copy_loop(g, start, testing::kLetters);
    add_path(g, start, end, "", "!");
    EXPECT_EQ(engine::apply(g, "hey"), "hey!");
    EXPECT_EQ(engine::apply(g, "he y"), std::nullopt);
}

// Two paths of equal cost reach state 1: 0 -a-> 1 directly (weight 1), and 0 -b-> 2 -c-> 1 (1 in
// total). The depth-first order relaxes 0, then 2, then 1, so the direct arc sets the link first and
// the equal candidate through 2 does not replace it.
TEST(GrammarEngineTest, FirstRelaxationKeepsTheLinkAmongEqualCosts) {
    for (const float second : {1.0f, 0.5f}) {
        Grammar m;
        for (int i = 0; i < 3; ++i) m.add_state();
        m.set_start(0);
        m.set_final(1);
        m.add_arc(0, 'a', 'A', 1.0f, 1);
        m.add_arc(0, 'b', 'B', 0.0f, 2);
        m.add_arc(2, 'c', 'C', second, 1);
        const auto path = engine::cheapest_path(m);
        ASSERT_TRUE(path);
        if (second == 1.0f) {
            EXPECT_EQ(*path, (engine::LabelPath{{'a', 'A'}})) << "tie keeps the first relaxation";
        } else {
            EXPECT_EQ(*path, (engine::LabelPath{{'b', 'B'}, {'c', 'C'}})) << "a strictly cheaper path wins";
        }
    }
}

TEST(GrammarEngineTest, LowestNumberedFinalStateWinsAmongEqualTotals) {
    Grammar m;
    for (int i = 0; i < 3; ++i) m.add_state();
    m.set_start(0);
    m.add_arc(0, 'x', 'X', 0.0f, 2);  // relaxed first, but reaches the higher state number
    m.add_arc(0, 'y', 'Y', 0.0f, 1);
    m.set_final(2, 0.5f);
    m.set_final(1, 0.5f);
    EXPECT_EQ(engine::cheapest_path(m), (engine::LabelPath{{'y', 'Y'}}));

    m.set_final(1, 0.75f);  // now strictly dearer
    EXPECT_EQ(engine::cheapest_path(m), (engine::LabelPath{{'x', 'X'}}));
}

// The search over input positions and the toolkit's composition find paths of the same cost; on these
// grammars, where the cheapest path is unique, the same path.
TEST(GrammarEngineTest, TheSearchFindsTheComposedMachinesCheapestPath) {
    // Letters copy at a cost each, digits become words, a run of letters may also be read as one
    // "word" token more cheaply, and a hyphen may or may not be dropped.
    Grammar g;
    const auto start = g.add_state();
    const auto word = g.add_state();
    const auto end = g.add_state();
    g.set_start(start);
    g.set_final(start, 0.25f);
    g.set_final(end);
    add_copy_loop(g, start, testing::kLetters + " ", 0.5f);
    add_path(g, start, start, "1", "one ");
    add_path(g, start, start, "2", "two ", 0.1f);
    add_path(g, start, start, "-", "", 0.2f);
    add_path(g, start, start, "-", "minus ", 0.3f);
    add_path(g, start, word, "", "<", 0.1f);
    add_copy_loop(g, word, testing::kLetters, 0.25f);
    add_path(g, word, end, "", ">");
    add_path(g, end, start, " ", " ");
    for (const char* text : {"", "a", "ab 12", "-1-2", "hello world", "x-y 21", "12ab", "bad!", "  "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(engine::apply_labels(g, text), engine::compose_labels(g, text));
    }
}

// Arcs that read nothing may form a cycle in a grammar made by hand; such a grammar is still run,
// through the toolkit, and gives its cheapest path.
TEST(GrammarEngineTest, AGrammarWithACycleOfArcsThatReadNothingStillRuns) {
    Grammar g;
    const auto start = g.add_state();
    const auto loop = g.add_state();
    const auto end = g.add_state();
    g.set_start(start);
    g.set_final(end);
    g.add_arc(start, 0, 'x', 1.0f, loop);
    g.add_arc(loop, 0, 0, 1.0f, start);
    add_path(g, start, end, "a", "A");
    EXPECT_EQ(engine::apply(g, "a"), "A");
    EXPECT_EQ(engine::apply(g, "b"), std::nullopt);
}

TEST(GrammarEngineTest, NoFinalStateWithFiniteCostGivesNothing) {
    Grammar m;
    m.add_state();
    m.add_state();
    m.set_start(0);
    m.add_arc(0, 'a', 'a', 0.0f, 1);
    EXPECT_EQ(engine::cheapest_path(m), std::nullopt);
}

}  // namespace
}  // namespace vori::fst
