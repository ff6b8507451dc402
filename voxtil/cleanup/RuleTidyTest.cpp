#include "voxtil/cleanup/RuleTidy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxtil {
namespace {

UserDictionary dictionaryOf(std::vector<std::string> terms, std::vector<Replacement> replacements = {}) {
    UserDictionary dictionary;
    for (auto& term : terms) dictionary.terms.push_back({std::move(term), {}});
    dictionary.replacements = std::move(replacements);
    return dictionary;
}

FieldContext before(std::optional<std::string> text) {
    FieldContext context;
    context.textBefore = std::move(text);
    return context;
}

TEST(RuleTidyTest, CleansSpacingCommasAndSentenceStarts) {
    const RuleTidy tidy({}, {});
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" \n\t  \n", ""},
        {"", ""},
        {"so  and, then we go", "So and then we go"},
        {", okay fine", "Okay fine"},
        {"; okay", "Okay"},
        {"hello , world", "Hello, world"},
        {"And, then", "And, then"},  // the repair is case-sensitive
        {"we should, go and, but, fine", "We should go and but fine"},
        {"sand, castle", "Sand, castle"},  // only whole joiner words lose their comma
        {"It costs 3 dollars. next week", "It costs 3 dollars. Next week"},
        {"version 2.5 is out", "Version 2.5 is out"},
        {"see e.g. this", "See e.g. this"},
        {"apples vs. pears etc. and more", "Apples vs. pears etc. and more"},
        {"great! really? yes.", "Great! Really? Yes."},
        {"  trailing and leading  ", "Trailing and leading"},
        {"tabs\tstay  apart", "Tabs\tstay apart"},
        {"line one.\nline two", "Line one.\nLine two"},
        {"\"quoted. \"next\"", "\"Quoted. \"Next\""},  // quotes leave the capital pending
        {"3 cats. 4 dogs", "3 cats. 4 dogs"},          // a number takes the sentence start
        {"straße. öl", "Straße. Öl"},
        {"x, y", "X, y"},
        {"first line\n, second", "First line\n, second"},  // only the text's own start counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tidy.clean(c.in), c.out);
    }
}

TEST(RuleTidyTest, RestoresTermSpellingsAsWholeWords) {
    struct Case {
        std::vector<std::string> terms;
        std::vector<Replacement> replacements;
        std::vector<std::string> screenTerms;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {{"GraphQL"}, {}, {}, "we use graphql daily", "We use GraphQL daily"},
        {{"GraphQL"}, {}, {}, "graphqlx and xgraphql", "Graphqlx and xgraphql"},
        {{"GraphQL"}, {}, {}, "(graphql), graphql2", "(GraphQL), graphql2"},
        {{"kubernetes"}, {}, {}, "KUBERNETES runs", "KUBERNETES runs"},  // no capital, no rule
        {{}, {{"jay son", "JSON"}}, {}, "send the jay son file", "Send the JSON file"},
        {{}, {{"price", "$5 \\o/"}}, {}, "the price is", "The $5 \\o/ is"},
        {{}, {{"c++", "C++"}}, {}, "i like c++ a lot", "I like C++ a lot"},
        {{}, {{"a.b", "AB"}}, {}, "axb and a.b", "Axb and AB"},  // the dot matches only a dot
        {{}, {}, {"Paris"}, "we met in paris", "We met in paris"},
        {{}, {}, {"DevOps"}, "the devops team", "The DevOps team"},
        {{}, {}, {"McAllister", "iPhone"}, "mcallister has an iphone", "McAllister has an iPhone"},
        {{"Ñandú"}, {}, {}, "un ñandú corre", "Un Ñandú corre"},
        // Terms come first and replacements after them, so no term rule respells what a replacement wrote.
        {{"GitHub"}, {{"git hub", "github"}}, {}, "push to git hub", "Push to github"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const RuleTidy tidy(dictionaryOf(c.terms, c.replacements), c.screenTerms);
        EXPECT_EQ(tidy.clean(c.in), c.out);
    }
}

// The finish tidies the text, then tidies the assembled pieces of that text again; a replacement
// whose wanted text holds what it replaces must not grow at the second pass, nor at a duplicate line.
TEST(RuleTidyTest, AReplacementThatKeepsWhatItReplacesIsWrittenOnce) {
    struct Case {
        std::vector<Replacement> replacements;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {{{"jon", "Jon Smith"}}, "call jon now", "Call Jon Smith now"},
        {{{"jon", "Jon Smith"}}, "call jon smith now", "Call Jon Smith now"},
        {{{"jon", "Jon Smith"}}, "jon and jon smith and jonny", "Jon Smith and Jon Smith and jonny"},
        {{{"smith", "Jon Smith"}}, "smith met jon smith", "Jon Smith met Jon Smith"},
        {{{"aws", "AWS (Amazon Web Services)"}, {"aws", "AWS (Amazon Web Services)"}},
         "we run on aws",
         "We run on AWS (Amazon Web Services)"},
        {{{"ha", "ha ha"}}, "ha", "ha ha"},  // the rules run after the sentence capitals
        // A wanted text that only respells what it replaces is untouched by this.
        {{{"github", "GitHub"}}, "push to github", "Push to GitHub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const RuleTidy tidy(dictionaryOf({}, c.replacements), {});
        const std::string once = tidy.clean(c.in);
        EXPECT_EQ(once, c.out);
        EXPECT_EQ(tidy.clean(once), c.out);
    }
}

// Replacements that each double the text ("wa => wb wb", "wb => wc wc", ...) would, thirty of them,
// pass what the regular expression engine can hold and make the finish fail. The rule that would
// pass the size limit is left out; the text keeps what the rules before it made, and the rules after
// it still apply.
TEST(RuleTidyTest, ARuleThatWouldMakeTheTextTooLongIsLeftOut) {
    std::vector<Replacement> doubling;
    const std::string words[] = {"wa", "wb", "wc", "wd", "we", "wf", "wg"};
    for (std::size_t i = 0; i + 1 < std::size(words); ++i)
        doubling.push_back({words[i], words[i + 1] + " " + words[i + 1]});
    doubling.push_back({"tail", "Tail end"});
    const RuleTidy tidy(dictionaryOf({}, doubling), {});

    // Sixteen times the words fit; thirty-two times would not.
    const std::size_t count = (RuleTidy::maxTextBytes - 64) / 48;
    auto repeated = [](const std::string& word, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += (i == 0 ? "" : " ") + word;
        return text;
    };
    const std::string cleaned = tidy.clean(repeated("wa", count) + " tail");
    EXPECT_LE(cleaned.size(), RuleTidy::maxTextBytes);
    EXPECT_TRUE(cleaned == repeated("we", 16 * count) + " Tail end")
        << cleaned.size() << " bytes: " << cleaned.substr(0, 40) << "\u2026"
        << cleaned.substr(cleaned.size() - 40);
}

TEST(RuleTidyTest, BuildsOneRulePerUsableCandidateInOrder) {
    const RuleTidy tidy(dictionaryOf({"GraphQL", "kubernetes", "GraphQL"}, {{"jay son", "JSON"}}),
                        {"Paris", "DevOps", "lowercase"});
    // GraphQL twice (duplicates are kept), DevOps, then the replacement.
    ASSERT_EQ(tidy.replacements().size(), 4u);
    EXPECT_EQ(tidy.replacements()[0].replacement, "GraphQL");
    EXPECT_EQ(tidy.replacements()[2].replacement, "DevOps");
    EXPECT_EQ(tidy.replacements()[3].replacement, "JSON");
}

TEST(RuleTidyTest, TheFactoryCompilesTheDictionaryOncePerChange) {
    const auto make = RuleTidy::factory();
    // Read again at every key press: equal dictionaries, different values.
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "Term" + std::to_string(i) + "\nheard" + std::to_string(i) + " => Wanted\n";
    text += "yeeros => Gyros\n";
    const auto first = make(UserDictionary::parse(text), {"DevOps"});
    const auto second = make(UserDictionary::parse(text), {"McAllister"});
    const auto& a = dynamic_cast<const RuleTidy&>(*first);
    const auto& b = dynamic_cast<const RuleTidy&>(*second);
    EXPECT_EQ(a.dictionaryRules(), b.dictionaryRules());
    EXPECT_EQ(a.dictionaryRules()->replacements.size(), 51u);
    // The screen terms still belong to each dictation.
    EXPECT_EQ(b.clean("yeeros for mcallister and devops"), "Gyros for McAllister and devops");

    // An edit is compiled at the next dictation and applies to it.
    const auto edited = make(UserDictionary::parse(text + "gyros => Souvlaki\n"), {});
    const auto& c = dynamic_cast<const RuleTidy&>(*edited);
    EXPECT_NE(c.dictionaryRules(), a.dictionaryRules());
    EXPECT_EQ(c.clean("yeeros please"), "Souvlaki please");
}

TEST(RuleTidyTest, FitsTheTextToWhatStandsBeforeTheCursor) {
    const RuleTidy tidy({}, {});
    struct Case {
        std::optional<std::string> before;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, "Hello", "Hello "},
        {std::nullopt, "", ""},
        {"", "The plan", "The plan"},
        {"I think", "The plan works", " the plan works"},
        {"Dear team,", "Please reply", " please reply"},
        {"ratio 3:", "The end", " the end"},
        {"Done.", "Next", " Next"},
        {"Done. ", "Next", "Next"},
        {"Done.\t", "The end", "The end"},
        {"(", "The plan", "The plan"},
        {"say \"", "Hello", "Hello"},
        {"\u201C", "The x", "The x"},
        {"\u2018", "The x", "The x"},
        {"[", "It", "It"},
        {"first line\n", "The plan", "The plan"},
        {"first line\r\n", "The plan", "The plan"},
        {"first line\u2028", "The plan", "The plan"},
        {"   ", "The plan", "The plan"},  // only white space: the first word stays
        {"and", "I agree", " I agree"},
        {"in", "Paris is nice", " Paris is nice"},
        {"and", "THE plan", " the plan"},  // the whole run of letters is lowered
        {"and", "Then, we", " then, we"},
        {"it is 5", "Maybe later", " maybe later"},
        {"what?", "The end", " The end"},
        {"so -", "The end", " The end"},
        {"word ", "The end", "the end"},  // a letter before the space: lowered, no extra space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("<absent>") + " | " + c.in);
        EXPECT_EQ(tidy.fit(c.in, before(c.before)), c.out);
    }
}

TEST(RuleTidyTest, SentenceStartersAreTheFixedSet) {
    const auto& starters = RuleTidy::sentenceStarters();
    EXPECT_EQ(starters.size(), 65u);
    for (const char* word : {"the", "please", "before", "maybe", "its"})
        EXPECT_EQ(starters.count(word), 1u) << word;
    EXPECT_EQ(starters.count("i"), 0u);
}

TEST(RuleTidyTest, OneValueServesSeveralThreads) {
    const RuleTidy tidy(dictionaryOf({"GraphQL"}, {{"jay son", "JSON"}}), {"DevOps"});
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                results[t] = tidy.clean("the devops  team, uses graphql and jay son");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "The DevOps team, uses GraphQL and JSON");
}

TEST(RuleTidyTest, FactoryBuildsFromTheDictionaryAndScreenTerms) {
    auto polisher = RuleTidy::factory()(dictionaryOf({"GraphQL"}), {"DevOps"});
    EXPECT_EQ(polisher->clean("graphql for devops"), "GraphQL for DevOps");
}

}  // namespace
}  // namespace voxtil
