#include <gtest/gtest.h>

#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "testing/vesktts/G2pResourceFiles.h"

namespace aurelon {
namespace {

using testing::vesktts::AuxTables;
using testing::vesktts::LexiconRow;
using Item = VeskTtsG2p::Item;
using Prons = std::vector<std::string>;

VeskTtsG2p converter(const std::vector<LexiconRow>& rows, const AuxTables& aux) {
    const testing::vesktts::G2pResourceFolder folder(rows, aux);
    return VeskTtsG2p(folder.lexiconFile(), folder.auxFile());
}

using Words = std::vector<std::string>;

std::vector<Item> words(const Words& texts) {
    std::vector<Item> items;
    for (const std::string& text : texts) items.push_back(Item::word(text));
    return items;
}

// The pronunciations of a clause of words that starts a sentence, with no quotation marks in it.
Prons clause(const VeskTtsG2p& g2p, const Words& texts) {
    const std::vector<Item> items = words(texts);
    return g2p.phonemizeClause(items, true, std::vector<bool>(items.size(), false));
}

LexiconRow row(std::string word, std::string mid) {
    return {std::move(word), std::move(mid)};
}

// One converter for the whole suite, built on first use.
const VeskTtsG2p& g2p() {
    static const VeskTtsG2p instance = [] {
        std::vector<LexiconRow> rows{
            row("of", "ʌv"),        row("now", "nˈaʊ"),     row("we", "wiː"),       row("arrived", "ɚɹˈaɪvd"),
            row("night", "nˈaɪt"),  row("to", "tuː"),       row("have", "hæv"),     row("he", "hiː"),
            row("i", "ˈaɪ"),        row("read", "ɹˈiːd"),   row("reads", "ɹˈiːdz"), row("not", "nˈɑːt"),
            row("don't", "dˈoʊnt"), row("I'll", "ˈaɪl"),    row("we've", "wiːv"),   row("it's", "ɪts"),
            row("won't", "wˈoʊnt"), row("dont", "dˈɑnt"),   row("and", "ænd"),      row("pears", "pˈɛɹz"),
            row("in", "ɪn"),        row("today", "tədˈeɪ"), row("stand", "stˈænd"), row("up", "ˈʌp"),
            row("it", "ɪt"),        row("red", "ɹˈɛd"),
        };
        rows.push_back({"course", "kˈɔːɹs", "kˈɔːɹsf"});
        rows.push_back({"last", "lˈæst", "lˈæstf"});
        rows.push_back({"apples", "ˈæpəlz", std::nullopt, std::nullopt, std::nullopt, "ˈæpʊlz"});
        rows.push_back({"oranges", "ˈɔːɹɪndʒɪz", std::nullopt, std::nullopt, std::nullopt, "ˈɔːɹɪndʒʊz"});
        rows.push_back({"far", "fɑː", std::nullopt, "fəː", "fɑːɹ"});
        rows.push_back({"at", "æt", std::nullopt, "ət", "æɾ"});
        rows.push_back({"that", "ðæt", std::nullopt, "ðə", "ðæɾ"});
        rows.push_back({"run", "ɹˈʌn", std::nullopt, "ɹən", "ɹˈʌnv", "ɹˈʌnp", "ɹˈʌns", "ɹˈʌnr"});
        rows.push_back({"go", "ɡˈoʊ", std::nullopt, std::nullopt, "ɡˈoʊw", "ɡˈoʊp", "ɡˈoʊs", "ɡˈoʊr"});
        rows.push_back({"end", "ˈɛnd", "ˈɛndf", "ənd", "ˈɛndv", "ˈɛndp", "ˈɛnds", "ˈɛndr"});

        AuxTables aux;
        aux.phrases["of course"].forms = {{"final", "əv kˈɔːɹs"}};
        aux.phrases["at last"].forms = {{"start", "ət lˈæst"}, {"final", "æt lˈæst"}};
        aux.phrases["at last"].flags = {"$atend"};
        aux.phrases["new york"].forms = {{"startcap", "nˈuː jˈɔːɹk"},
                                         {"start", "nuː jˈɔːɹk"},
                                         {"midcap", "nˈuː jɔːɹk"},
                                         {"mid", "nuː jɔːɹk"}};
        aux.phrases["hot dog stand"].forms = {{"mid", "hˈɑt dɔɡ stænd"}};
        aux.phrases["at  night"].forms = {{"mid", "ət nˈaɪt"}};  // two spaces: no words ever match it
        aux.phrases["hot dog"].forms = {{"midcap", "hˈɑt dɑɡ"}, {"final", "hˈɑt dˈɔɡ"}};
        aux.homographs["read"] = {{"verb", "ɹˈiːdv"}, {"past", "ɹˈɛd"}, {"noun", "ɹˈiːdn"}};
        aux.homographs["reads"] = {{"verb", "ɹˈiːdzv"}};
        aux.flagSets = {{"verbf", {"to", "i"}},          {"pastf", {"have"}},     {"verbsf", {"he"}},
                        {"nounf", {"do", "will", "is"}}, {"verbextend", {"not"}}, {"pause", {"and"}}};
        return converter(rows, aux);
    }();
    return instance;
}

TEST(VeskTtsG2pContextTest, PhrasesAreTakenWhereOneOfTheirFormsFits) {
    // A phrase with only a clause-end form is one unit at the end, two words inside.
    EXPECT_EQ(clause(g2p(), {"of", "course"}), (Prons{"əv kˈɔːɹs"}));
    EXPECT_EQ(clause(g2p(), {"of", "course", "now"}), (Prons{"ʌv", "kˈɔːɹs", "nˈaʊ"}));
    // "$atend" with start and end forms: at the start only when it also reaches the end.
    EXPECT_EQ(clause(g2p(), {"at", "last"}), (Prons{"ət lˈæst"}));
    EXPECT_EQ(clause(g2p(), {"at", "last", "night"}), (Prons{"æt", "lˈæst", "nˈaɪt"}));
    EXPECT_EQ(clause(g2p(), {"we", "arrived", "at", "last"}), (Prons{"wiː", "ɚɹˈaɪvd", "æt lˈæst"}));
    EXPECT_EQ(clause(g2p(), {"we", "at", "night"}), (Prons{"wiː", "æt", "nˈaɪt"}));
    // The longest phrase wins.
    EXPECT_EQ(clause(g2p(), {"a", "hot", "dog", "stand", "now"})[1], "hˈɑt dɔɡ stænd");
    // A quotation mark inside the span keeps it from being a phrase.
    const std::vector<Item> items = words({"of", "course"});
    EXPECT_EQ(g2p().phonemizeClause(items, true, {false, true}), (Prons{"ʌv", "kˈɔːɹsf"}));
    // Only words join phrases.
    EXPECT_EQ(
        g2p().phonemizeClause({Item::word("of"), Item::hyph({"course", "now"})}, true, {false, false}).size(),
        2u);
}

TEST(VeskTtsG2pContextTest, CapitalisedPhrasesPreferTheirCapitalForms) {
    EXPECT_EQ(clause(g2p(), {"New", "York"}), (Prons{"nˈuː jˈɔːɹk"}));
    EXPECT_EQ(clause(g2p(), {"new", "york"}), (Prons{"nuː jˈɔːɹk"}));
    EXPECT_EQ(clause(g2p(), {"in", "New", "York", "today"})[1], "nˈuː jɔːɹk");
    EXPECT_EQ(clause(g2p(), {"in", "new", "york", "today"})[1], "nuː jɔːɹk");
    // Without a start form, a capitalised phrase at the start still takes its end or mid forms.
    EXPECT_EQ(clause(g2p(), {"Hot", "dog"}), (Prons{"hˈɑt dˈɔɡ"}));
    EXPECT_EQ(clause(g2p(), {"Hot", "dog", "now"})[0], "hˈɑt dɑɡ");
    // Clauses that do not start a sentence take no start forms.
    const std::vector<Item> items = words({"new", "york", "now"});
    EXPECT_EQ(g2p().phonemizeClause(items, false, {false, false, false})[0], "nuː jɔːɹk");
}

TEST(VeskTtsG2pContextTest, WordClassesChooseHomographs) {
    const std::pair<Words, Prons> cases[] = {
        {{"to", "read"}, {"tuː", "ɹˈiːdv"}},
        {{"have", "read", "read", "read"}, {"hæv", "ɹˈɛd", "ɹˈɛd", "ɹˈiːd"}},
        {{"he", "reads"}, {"hiː", "ɹˈiːdzv"}},
        {{"he", "read"}, {"hiː", "ɹˈiːd"}},
        // A lower-case "i" is not the pronoun and opens no window; "I" does.
        {{"I", "read"}, {"ˈaɪ", "ɹˈiːdv"}},
        {{"i", "read"}, {"ˈaɪ", "ɹˈiːd"}},
        // A window is kept open over words that extend it.
        {{"to", "not", "read"}, {"tuː", "nˈɑːt", "ɹˈiːdv"}},
        {{"to", "now", "read"}, {"tuː", "nˈaʊ", "ɹˈiːd"}},
        // Contractions count as their base form.
        {{"don't", "read"}, {"dˈoʊnt", "ɹˈiːdn"}},
        {{"I'll", "read"}, {"ˈaɪl", "ɹˈiːdn"}},
        {{"won't", "read"}, {"wˈoʊnt", "ɹˈiːdn"}},
        {{"it's", "read"}, {"ɪts", "ɹˈiːdn"}},
        {{"dont", "read"}, {"dˈɑnt", "ɹˈiːd"}},
    };
    for (const auto& [texts, expected] : cases) {
        EXPECT_EQ(clause(g2p(), texts), expected) << texts.front();
    }
    // "we've" is "have", a past window of two words.
    EXPECT_EQ(clause(g2p(), {"we've", "read", "read"}), (Prons{"wiːv", "ɹˈɛd", "ɹˈɛd"}));
    VeskTtsG2p::Counters counters;
    counters.verbSWindow = 1;
    EXPECT_EQ(counters.homographKey("READS"), "verb");
    EXPECT_EQ(counters.homographKey("read"), std::nullopt);
}

TEST(VeskTtsG2pContextTest, PauseWordsPauseAfterTwoWords) {
    // Only the second "and" has two words before it since the clause start or the last pause.
    EXPECT_EQ(clause(g2p(), {"apples", "and", "oranges", "and", "pears"}),
              (Prons{"ˈæpəlz", "ænd", "ˈɔːɹɪndʒʊz", "ænd", "pˈɛɹz"}));
    // A pause word that ends the clause brings no pause.
    EXPECT_EQ(clause(g2p(), {"apples", "oranges", "and"}), (Prons{"ˈæpəlz", "ˈɔːɹɪndʒɪz", "ænd"}));
}

TEST(VeskTtsG2pContextTest, UnstressedFormsLinkToAFollowingVowel) {
    const std::pair<Words, Prons> cases[] = {
        // No stress follows: the unstressed form, its ending linked as the vowel form links.
        {{"far", "it"}, {"fəːɹ", "ɪt"}},
        {{"at", "it"}, {"əɾ", "ɪt"}},
        {{"that", "it"}, {"ðə", "ɪt"}},
        {{"far", "now"}, {"fɑː", "nˈaʊ"}},
        // A stress follows: the vowel form.
        {{"far", "up"}, {"fɑːɹ", "ˈʌp"}},
        {{"at", "it", "up"}, {"æɾ", "ɪt", "ˈʌp"}},
        {{"far", "we"}, {"fəː", "wiː"}},
    };
    for (const auto& [texts, expected] : cases) {
        EXPECT_EQ(clause(g2p(), texts), expected) << texts.front();
    }
}

TEST(VeskTtsG2pContextTest, TheLastUnitTakesOnlyItsEndForm) {
    EXPECT_EQ(clause(g2p(), {"end"}), (Prons{"ˈɛndf"}));
    EXPECT_EQ(clause(g2p(), {"go"}), (Prons{"ɡˈoʊ"}));
    EXPECT_EQ(clause(g2p(), {"run", "end"}), (Prons{"ɹˈʌnv", "ˈɛndf"}));
    // Before the last word, each context form in its turn.
    EXPECT_EQ(clause(g2p(), {"go", "red"}), (Prons{"ɡˈoʊr", "ɹˈɛd"}));
    EXPECT_EQ(clause(g2p(), {"go", "it"}), (Prons{"ɡˈoʊw", "ɪt"}));
    EXPECT_EQ(clause(g2p(), {"go", "now"}), (Prons{"ɡˈoʊs", "nˈaʊ"}));
    EXPECT_EQ(clause(g2p(), {"we", "go", "now"}), (Prons{"wiː", "ɡˈoʊ", "nˈaʊ"}));
    EXPECT_EQ(clause(g2p(), {"end", "to"}), (Prons{"ənd", "tuː"}));
    const std::vector<Item> items = words({"go", "now"});
    EXPECT_EQ(g2p().phonemizeClause(items, true, {false, true}), (Prons{"ɡˈoʊp", "nˈaʊ"}));
}

TEST(VeskTtsG2pContextTest, CompoundsAndLiteralsTakeTheirPlace) {
    // A compound without a row of its own: every part's mid but the last, which takes its context form.
    EXPECT_EQ(g2p().selectHyph({"we", "go"}, std::nullopt, false, true, "ɪ", false, true), "wiːɡˈoʊw");
    EXPECT_EQ(g2p().selectHyph({"we", "go"}, std::nullopt, false, true, "n", false, true), "wiːɡˈoʊ");
    EXPECT_EQ(g2p().selectHyph({"we", "blorp"}, std::nullopt, true, false, std::nullopt, false, false),
              "wiːbˌiːˌɛlˌoʊˌɑːɹpˈiː");
    const std::vector<Item> items{Item::literal("dˈɑːt"), Item::hyph({"far", "far"}), Item::word("it")};
    EXPECT_EQ(g2p().phonemizeClause(items, true, {false, false, false}), (Prons{"dˈɑːt", "fɑːfəːɹ", "ɪt"}));
    EXPECT_EQ(g2p().phonemizeClause({}, true, {}), Prons{});
}

}  // namespace
}  // namespace aurelon
