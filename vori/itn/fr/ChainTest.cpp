/*
 * Tests which tagger wins for a span, and what becomes of a whole text when the chain answers or
 * declines. A chain that declines everything shows the fallbacks by themselves.
 */
#include "vori/itn/fr/Chain.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchChainTest, FirstTaggerInOrderAnswers) {
    // Some spans could be read by more than one tagger. "deux mille" goes to decimal, since 2 is
    // below 1000; "mille" has no count in front, so decimal declines and cardinal writes 1000.
    expect_cases(try_taggers,
                 {
                     {"deux mille", "2 mille"},
                     {"mille", "1000"},
                     {"vingt-cinq", "25"},
                     {"madame", "Mᵐᵉ"},
                     {"point", "."},
                     {"a bé cé", "ABC"},
                     {"deux heures", "2 h"},
                     {"premier mai", "1ᵉʳ mai"},
                     {"deux euros", "2 €"},
                     {"cinq kilomètres", "5 km"},
                     {"info arobase x point fr", "info@x.fr"},
                     {"trois quarts", "3/4"},
                     {"troisième", "3ᵉ"},
                     {"trois virgule quatorze", "3,14"},
                     {"zéro six douze trente-quatre cinquante-six soixante-dix-huit", "06 12 34 56 78"},
                     {"bonjour", kDeclines},
                 });
}

// With no answer from the chain, a result can come only from the two-word fallback or the
// unchanged text.
std::optional<std::string> declining_chain(std::string_view) {
    return std::nullopt;
}

TEST(FrenchChainTest, SingleSpanPath) {
    EXPECT_EQ(two_word_number("trente chats"), "30 chats");
    EXPECT_EQ(two_word_number("cinq chats"), std::nullopt);
    EXPECT_EQ(two_word_number("Trente Chats"), "30 Chats");
    EXPECT_EQ(two_word_number("trente"), std::nullopt);
    EXPECT_EQ(two_word_number("trente petits chats"), std::nullopt);

    EXPECT_EQ(normalize_single_span("  trente chats "), "30 chats");
    EXPECT_EQ(normalize_single_span("cinq chats"), "cinq chats");
    EXPECT_EQ(normalize_single_span("vingt-cinq"), "25");
    // "cinq." with its full stop is no number word, so the first try fails; the second reads
    // "vingt-cinq" and puts the stop back.
    EXPECT_EQ(normalize_single_span("vingt-cinq."), "25.");
    EXPECT_EQ(normalize_single_span("trente chats."), "30 chats.");
    EXPECT_EQ(normalize_single_span("bonjour"), "bonjour");
    // A single word is not enough for the two-word fallback, so the text stays; "trente chats" has
    // two and is still rewritten.
    EXPECT_EQ(normalize_single_span("vingt-cinq", declining_chain), "vingt-cinq");
    EXPECT_EQ(normalize_single_span("trente chats", declining_chain), "30 chats");
}

}  // namespace
}  // namespace vori::itn::fr
