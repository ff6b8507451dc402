/*
 * Tests the fallbacks for words outside the lexicon, first alone and then inside the phonemizer.
 * Recording fakes stand for the converter and the model, so a table can check both the answer and
 * who was asked. The fixture tests then run a real G2PModel on scripted bundles and check the
 * complete phoneme string, in both the American and the British variant.
 */
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishFallbacks.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/kokoro/EnglishLexiconFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Fallbacks = KokoroAneEnglishFallbacks;
using Tokens = std::vector<std::string>;
using Answer = std::optional<Tokens>;

// Fakes answering fixed outcomes and recording what they were asked.
struct FakeConverter {
    // The default outcome is a converter that has no answer, which is the case that hands the word
    // on to the model.
    enum class Outcome { pronunciation, nothing, failure } outcome = Outcome::nothing;
    std::vector<std::pair<std::string, bool>> asked;

    // The returned function captures this, so the fake must outlive it. The question is recorded
    // before the outcome is chosen, so a failing call is recorded too.
    Fallbacks::MolvaneWordConverter function() {
        return [this](const std::string& word, bool british) -> std::optional<std::string> {
            asked.emplace_back(word, british);
            if (outcome == Outcome::failure) throw std::runtime_error("converter failed");
            if (outcome == Outcome::nothing) return std::nullopt;
            // Ends in "ɹ", which the British rewriting would change, so a converter answer that
            // was wrongly rewritten would show.
            return "kˈɑɹ";
        };
    }
};

struct FakeModel {
    Answer answer;
    std::vector<std::string> asked;

    // Captures this as well; the fake must stay alive while the fallback is used.
    Fallbacks::Fallback function() {
        return [this](const std::string& key) {
            asked.push_back(key);
            return answer;
        };
    }
};

TEST(KokoroAneEnglishFallbacksTest, MolvaneAsksItsConverterThenTheModel) {
    using Outcome = FakeConverter::Outcome;
    struct Case {
        bool hasConverter;
        Outcome converter;
        bool british;
        Answer model;
        Answer expected;
        bool modelAsked;
    };
    // Three tokens, so the expected values show whether the list was kept as it is or joined: for
    // a British voice they become the single token "kˈɑː".
    const Tokens american{"k", "ˈɑ", "ɹ"};
    const Case cases[] = {
        // The converter's string wins, as it is, for either variant.
        {true, Outcome::pronunciation, false, american, Tokens{"kˈɑɹ"}, false},
        {true, Outcome::pronunciation, true, american, Tokens{"kˈɑɹ"}, false},
        // Nothing from it: the model, rewritten into one token for British voices only.
        {true, Outcome::nothing, false, american, american, true},
        {true, Outcome::nothing, true, american, Tokens{"kˈɑː"}, true},
        {false, Outcome::nothing, true, american, Tokens{"kˈɑː"}, true},
        {false, Outcome::nothing, false, american, american, true},
        {true, Outcome::nothing, true, std::nullopt, std::nullopt, true},
        {true, Outcome::nothing, true, Tokens{}, Tokens{}, true},  // still no answer for the phonemizer
    };
    for (const Case& c : cases) {
        FakeConverter converter{c.converter, {}};
        FakeModel model{c.model, {}};
        // Without a converter, nullptr becomes an empty std::function, which the fallback skips.
        const auto fallback =
            Fallbacks::molvane(c.hasConverter ? converter.function() : nullptr, c.british, model.function());
        EXPECT_EQ(fallback("car"), c.expected);
        if (c.hasConverter) {
            EXPECT_EQ(converter.asked, (std::vector<std::pair<std::string, bool>>{{"car", c.british}}));
        }
        // Comparing the whole record proves that the model was asked exactly once, or not at all
        // when the converter answered.
        EXPECT_EQ(model.asked, c.modelAsked ? std::vector<std::string>{"car"} : std::vector<std::string>{});
    }

    // An exception is not the same as no answer: it must reach the caller, and the model must stay
    // unasked.
    FakeConverter failing{Outcome::failure, {}};
    FakeModel model{american, {}};
    EXPECT_THROW(Fallbacks::molvane(failing.function(), true, model.function())("car"), std::runtime_error);
    EXPECT_TRUE(model.asked.empty());
}

// The phonemizer with the fixture lexicon over the English neural model on its scripted bundles,
// where an unknown letter string reads as its capitals ("tot" → T O T).
class KokoroAneEnglishFallbacksModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundles have to be on disk before the model is created on their directory.
        testing::g2p::writeEnglishModelSet(models_ / "kokoro");
        model_ = std::make_shared<G2PModel>(models_.path());
    }

    // Builds fresh maps from the fixture entries on each call and allows only the comma and the
    // full stop as punctuation.
    static KokoroAneEnglishPhonemizer phonemizer(bool british) {
        auto lower = std::make_shared<PronunciationMap>();
        auto caseSensitive = std::make_shared<PronunciationMap>();
        for (const auto& entry : tk::englishLowerEntries()) lower->emplace(entry.word, entry.tokens);
        for (const auto& entry : tk::englishCaseSensitiveEntries())
            caseSensitive->emplace(entry.word, entry.tokens);
        return KokoroAneEnglishPhonemizer(lower, caseSensitive, {}, {",", "."}, british);
    }

    // Declared before the model so that it is destroyed after it; the directory outlasts the
    // fixture's own reference.
    testing::TemporaryDirectory models_;
    std::shared_ptr<G2PModel> model_;
};

TEST_F(KokoroAneEnglishFallbacksModelTest, UnknownWordsReachTheNeuralModel) {
    const std::string hello = tk::englishPronunciation("hello");
    // The comma joins the word before it without a space, while the next word gets one: the known
    // word, then ", TOT.".
    EXPECT_EQ(phonemizer(false).phonemize("Hello, tot.", Fallbacks::neuralModel(model_)), hello + ", TOT.");
    // The Molvane voice without a converter: the model's answer, British when the voice is.
    EXPECT_EQ(phonemizer(true).phonemize("Hello, tot.",
                                         Fallbacks::molvane(nullptr, true, Fallbacks::neuralModel(model_))),
              hello + ", tQt.");
    // The same unknown word now stops at the converter, so its string comes out and not the
    // model's "tQt".
    FakeConverter converter{FakeConverter::Outcome::pronunciation, {}};
    EXPECT_EQ(phonemizer(true).phonemize(
                  "tot", Fallbacks::molvane(converter.function(), true, Fallbacks::neuralModel(model_))),
              "kˈɑɹ");
}

}  // namespace
}  // namespace aurelon
