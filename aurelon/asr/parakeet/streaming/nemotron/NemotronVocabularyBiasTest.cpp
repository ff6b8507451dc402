/*
 * Checks the vocabulary bias through its public interface, using small piece tables whose ids
 * reappear in the expected results. A typical case builds a bias with make, feeds it ids through
 * observe and compares the candidates, gathered by offers into a map from id to boost. form
 * supplies the expected scalar strings. Within a test each expectation depends on the tokens
 * observed since the last reset, so moving a step changes the results after it.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

namespace aurelon {
namespace {

using Bias = NemotronVocabularyBias;
using Offers = std::map<std::int64_t, float>;

const std::string M = "\u2581";  // the word-start marker of the pieces

// Leaving the weight out is not the same as passing 0: the first takes the default boost, the
// second drops the term.
CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

// Each candidate once; the order of the list says nothing.
Offers offers(Bias& bias) {
    Offers result;
    for (const auto& candidate : bias.candidates()) {
        // emplace reports false for an id that is already there, so a repeated candidate fails the
        // test instead of vanishing in the map.
        EXPECT_TRUE(result.emplace(candidate.tokenId, candidate.boost).second)
            << "twice: " << candidate.tokenId;
    }
    return result;
}

// Decodes by hand, so expected values do not depend on the Unicode helpers that the tested code
// calls. The literals must be well-formed UTF-8: the first byte sets the length and the following
// bytes are read without a check.
std::u32string form(const std::string& utf8Form) {
    std::u32string scalars;
    for (std::size_t k = 0; k < utf8Form.size();) {
        const auto byte = static_cast<unsigned char>(utf8Form[k]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The shifted mask removes the length bits of the first byte. For "東" (E6 9D B1) the
        // length is 3 and the mask 0x0F, which leaves 6; the two following bytes then give 0x19D
        // and 0x6771.
        char32_t scalar = length == 1 ? byte : byte & (0x3F >> (length - 1));
        for (int i = 1; i < length; ++i)
            scalar = (scalar << 6) | (static_cast<unsigned char>(utf8Form[k + i]) & 0x3F);
        scalars.push_back(scalar);
        k += static_cast<std::size_t>(length);
    }
    return scalars;
}

// Ids 0, 1 and 2 spell "▁tamarind" in order. The others are near misses: id 6 would fit only after
// "▁t" or "▁tam", which these tests never leave at the end of the tail.
const Bias::Pieces kTamarindPieces{{0, M + "ta"}, {1, "mar"},     {2, "ind"}, {3, M + "t"},
                                   {4, "<unk>"},  {5, M + "the"}, {6, "a"},   {7, M}};

TEST(NemotronVocabularyBiasTest, WritesSurfacesTheWayThePiecesWriteWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"New York", M + "new" + M + "york"},
        {"  New \t York ", M + "new" + M + "york"},
        {"Go言語", M + "go言語"},
        {"東京 タワー", "東京タワー"},  // a wide-script start marks no word anywhere
        {"서울", "서울"},
        {"ÉCOLE", M + "école"},
        {"Cafe\u0301", M + "café"},  // composed after lower-casing
        {"AI-Lab", M + "ai-lab"},
    };
    for (const auto& [surface, expected] : cases) {
        SCOPED_TRACE(surface);
        EXPECT_EQ(Bias::pieceForm(surface), form(expected));
    }
}

TEST(NemotronVocabularyBiasTest, KeepsUsableSurfacesWithTheirTermsBoost) {
    EXPECT_EQ(Bias::make({term("ab")}, kTamarindPieces, 4.5f), nullptr);
    // White space is not counted, so "a b" has 2 characters and the other two texts have none.
    EXPECT_EQ(Bias::make({term("a b"), term("   "), term("")}, kTamarindPieces, 4.5f), nullptr);
    EXPECT_EQ(Bias::make({}, kTamarindPieces, 4.5f), nullptr);
    // The same length of 2 that fails for "ab" is enough for a wide script.
    const auto cjk = Bias::make({term("東京")}, kTamarindPieces, 4.5f);
    ASSERT_NE(cjk, nullptr);
    EXPECT_EQ(cjk->entries(), (std::vector<Bias::Entry>{{form("東京"), 4.5f}}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Weights of 10 and NaN and the missing weight all become 4.5, while exactly 6 is kept. Zero,
    // a negative weight and minus infinity remove the term, so "Mangue" and "Goiaba" are missing
    // from the result too. "Ta" and "F g" are too short, yet the other surfaces of their terms
    // stay.
    const auto bias = Bias::make(
        {
            term("Tamarind", 10.0f, std::vector<std::string>{"Tam", "Ta", "Tamarindo"}),
            term("Papaya", 3.0f),
            term("Mango", 0.0f, std::vector<std::string>{"Mangue"}),
            term("Guava", -1.0f, std::vector<std::string>{"Goiaba"}),
            term("Lychee", nan),
            term("Kiwi", 6.0f),
            term("Lime", -std::numeric_limits<float>::infinity()),
            term("Fig", std::nullopt, std::vector<std::string>{"F g", "Figo"}),
        },
        kTamarindPieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // Entries keep the order of the terms, with each text before its aliases.
    const std::vector<Bias::Entry> expected{
        {form(M + "tamarind"), 4.5f}, {form(M + "tam"), 4.5f},    {form(M + "tamarindo"), 4.5f},
        {form(M + "papaya"), 3.0f},   {form(M + "lychee"), 4.5f}, {form(M + "kiwi"), 6.0f},
        {form(M + "fig"), 4.5f},      {form(M + "figo"), 4.5f},
    };
    EXPECT_EQ(bias->entries(), expected);
    // The longest form is "▁tamarindo": nine letters and the mark.
    EXPECT_EQ(bias->tailCap(), 10u);
    // Without a positive default, terms without a weight have nothing to give.
    EXPECT_EQ(Bias::make({term("Tamarind")}, kTamarindPieces, 0.0f), nullptr);
}

TEST(NemotronVocabularyBiasTest, FollowsTheDecodedTextThroughATerm) {
    auto bias = Bias::make({term("Tamarind")}, kTamarindPieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->tailCap(), 9u);
    // "▁t" is a lone first letter and never starts a term; "▁" alone starts nothing.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}}));
    EXPECT_EQ(bias->freshStartCandidates(), (std::unordered_map<std::int64_t, float>{{0, 4.5f}}));
    bias->observe(0);
    // Id 0 stays on offer at every step, because a new term may start at any point.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {1, 4.5f}}));
    bias->observe(1);
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {2, 4.5f}}));
    bias->observe(2);
    EXPECT_EQ(bias->tail(), form(M + "tamarind"));
    // A whole term in the tail offers nothing more.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}}));

    // The tail keeps the last tailCap scalars only.
    bias->observe(5);
    // 9 scalars and 4 new ones make 13, so the first four, "▁tam", are cut.
    EXPECT_EQ(bias->tail(), form("arind" + M + "the"));
    for (int k = 0; k < 5; ++k) bias->observe(0);
    EXPECT_EQ(bias->tail().size(), 9u);
    EXPECT_EQ(bias->tail(), form(M + "ta" + M + "ta" + M + "ta"));
    // Longer suffixes leave the tree at the second mark; the last three scalars, "▁ta", still
    // match and bring "mar".
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {1, 4.5f}}));

    // Text that begins no term offers only the starts.
    bias->resetMatchState();
    EXPECT_TRUE(bias->tail().empty());
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}}));
    bias->observe(6);
    // "a" occurs inside the term but does not begin it, so the walk fails at the root.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}}));
}

TEST(NemotronVocabularyBiasTest, OffersEveryPieceThatSpellsTheNextStretch) {
    // Pieces that differ only in case share a boost; longer and shorter stretches are both offered.
    const Bias::Pieces pieces{{10, M + "ta"}, {11, M + "Ta"}, {12, M + "TA"}, {13, "m"},
                              {14, "ma"},     {15, "mar"},    {16, "Mar"},    {17, M + "tam"},
                              {18, "<ta>"},   {19, "<>"},     {20, M + "ma"}, {21, "ind"}};
    auto bias = Bias::make({term("Tamarind")}, pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // "▁ma" is absent because it spells no stretch from the start of "▁tamarind".
    EXPECT_EQ(offers(*bias), (Offers{{10, 4.5f}, {11, 4.5f}, {12, 4.5f}, {17, 4.5f}}));
    // The raw piece is "▁Ta", but its normal form joins the tail, so the match goes on as with id
    // 10.
    bias->observe(11);
    EXPECT_EQ(
        offers(*bias),
        (Offers{
            {10, 4.5f}, {11, 4.5f}, {12, 4.5f}, {17, 4.5f}, {13, 4.5f}, {14, 4.5f}, {15, 4.5f}, {16, 4.5f}}));
    // Pieces in angle brackets are never offered, and observing them changes nothing.
    const auto before = bias->candidates();
    // before is a copy, not a reference into the bias, so it can be compared with a later answer.
    EXPECT_TRUE(bias->hasCachedCandidates());
    // Neither bracketed pieces, down to the two-character "<>", nor the unknown id 999 have an
    // entry in the id index, so observe returns before it touches the tail or the kept list.
    bias->observe(18);
    bias->observe(19);
    bias->observe(999);
    EXPECT_EQ(bias->tail(), form(M + "ta"));
    EXPECT_TRUE(bias->hasCachedCandidates());  // the kept list answers the next step
    EXPECT_EQ(bias->candidates(), before);
    // A known id drops the kept list and changes the answer.
    bias->observe(15);
    EXPECT_FALSE(bias->hasCachedCandidates());
    EXPECT_EQ(offers(*bias), (Offers{{10, 4.5f}, {11, 4.5f}, {12, 4.5f}, {17, 4.5f}, {21, 4.5f}}));
    bias->resetMatchState();
    EXPECT_FALSE(bias->hasCachedCandidates());
    EXPECT_EQ(offers(*bias), (Offers{{10, 4.5f}, {11, 4.5f}, {12, 4.5f}, {17, 4.5f}}));
}

TEST(NemotronVocabularyBiasTest, ATokenOfferedTwiceCarriesTheLargerBoost) {
    const Bias::Pieces pieces{{0, M + "ta"}, {1, "mar"}, {2, "ind"}, {3, "mbo"}, {4, M + "ka"}, {5, "ra"}};
    auto bias =
        Bias::make({term("Tamarind", 2.0f), term("Tambourine", 5.0f, std::vector<std::string>{"Tamarack"}),
                    term("Karaoke", 1.0f), term("Kara", 3.0f)},
                   pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // "▁ta" starts terms with boosts 2, 5 and 5 and takes 5; "▁ka" starts terms with 1 and 3 and
    // takes 3.
    EXPECT_EQ(offers(*bias), (Offers{{0, 5.0f}, {4, 3.0f}}));
    bias->observe(0);
    // "mar" continues Tamarind (2) and Tamarack (5); "mbo" only Tambourine.
    EXPECT_EQ(offers(*bias), (Offers{{0, 5.0f}, {4, 3.0f}, {1, 5.0f}, {3, 5.0f}}));
    bias->observe(1);
    // After "▁tamar" Tambourine no longer matches, and no piece spells the "ack" of Tamarack, so
    // only Tamarind's 2 is left.
    EXPECT_EQ(offers(*bias), (Offers{{0, 5.0f}, {4, 3.0f}, {2, 2.0f}}));
    bias->resetMatchState();
    bias->observe(4);
    // "ra" continues both Karaoke (1) and Kara (3).
    EXPECT_EQ(offers(*bias), (Offers{{0, 5.0f}, {4, 3.0f}, {5, 3.0f}}));
}

TEST(NemotronVocabularyBiasTest, WideScriptTermsMatchWithoutWordMarks) {
    const Bias::Pieces pieces{{0, "東"},     {1, "京"},   {2, "東京"}, {3, M + "東"},
                              {4, M + "go"}, {5, "言語"}, {6, "言"}};
    // Id 3 is never offered: "東京タ" is written without a mark, so no stretch of it reads "▁東".
    auto bias = Bias::make({term("東京タ"), term("Go言語")}, pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // A wide-script term may start with a single scalar piece and is matched inside any text.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {2, 4.5f}, {4, 4.5f}}));
    bias->observe(4);
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {2, 4.5f}, {4, 4.5f}, {5, 4.5f}, {6, 4.5f}}));
    bias->observe(6);
    bias->observe(0);
    // The tail is now "▁go言東". The whole of it leaves the tree at its last scalar, but the suffix
    // "東" begins the first term, so "京" follows.
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {2, 4.5f}, {4, 4.5f}, {1, 4.5f}}));
}

TEST(NemotronVocabularyBiasTest, SkipsTextThatIsNotUtf8) {
    const Bias::Pieces pieces{{0, M + "ta"}, {1, "m\xFF"}, {2, "\xC3"}, {3, "mar"}, {4, "ind"}};
    // The byte FF never occurs in UTF-8, and E6 9D is a three-byte sequence cut short. Neither
    // term has an alias to fall back on.
    EXPECT_EQ(Bias::make({term("Tam\xFFrind"), term("\xE6\x9D")}, pieces, 4.5f), nullptr);
    auto bias =
        Bias::make({term("Tam\xFFrind", std::nullopt, std::vector<std::string>{"Tamarind"})}, pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // Surfaces are judged one by one, so an invalid text does not take its valid alias with it.
    EXPECT_EQ(bias->entries(), (std::vector<Bias::Entry>{{form(M + "tamarind"), 4.5f}}));
    bias->observe(0);
    bias->observe(1);  // a piece that is not UTF-8 is not part of the text
    bias->observe(2);
    EXPECT_EQ(bias->tail(), form(M + "ta"));
    EXPECT_EQ(offers(*bias), (Offers{{0, 4.5f}, {3, 4.5f}}));
}

}  // namespace
}  // namespace aurelon
