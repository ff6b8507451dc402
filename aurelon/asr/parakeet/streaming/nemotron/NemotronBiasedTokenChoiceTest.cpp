/*
 * Checks token selection against a real one-term vocabulary bias and a six-piece tokenizer, using
 * small hand-written logit rows whose boosted sums can be worked out by hand. Each row goes
 * through selectNemotronToken, and the tests compare both the returned id and, where a stream is
 * passed, the exact log text. The bias carries match state between calls, so the order of observe,
 * selection and reset matters in the second test. The environment switch's text rule is tested
 * separately, without touching the environment.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBiasedTokenChoice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

const std::string M = "\u2581";
constexpr std::int64_t kBlank = 6;

// Pieces 0 ▁ta, 1 mar, 2 ind, 3 ▁the, 4 <de>, 5 ▁x; the blank is 6, one past the pieces.
Tokenizer::Vocabulary vocabulary() {
    return {{0, M + "ta"}, {1, "mar"}, {2, "ind"}, {3, M + "the"}, {4, "<de>"}, {5, M + "x"}};
}

// Builds a 1 x 1 x n row. With `padded`, the last stride is 4, so neighbouring logits lie four
// elements apart and the view has to gather them into its copy; without it, float32 values are
// read in place.
std::shared_ptr<MLMultiArray> logits(const std::vector<float>& values, bool padded = false,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    const auto n = static_cast<std::int64_t>(values.size());
    auto array = padded ? MLMultiArray::create({1, 1, n}, type, {4 * n, 4 * n, 4})
                        : MLMultiArray::create({1, 1, n}, type);
    for (std::int64_t i = 0; i < n; ++i) array->setValue({0, 0, i}, values[static_cast<std::size_t>(i)]);
    return array;
}

// GoogleTest constructs a new fixture for each test, so match state left by observe in one test
// does not reach another.
class NemotronBiasedTokenChoiceTest : public ::testing::Test {
protected:
    // One term, Tamarind (boost 4.5): ▁ta starts it; after ▁ta, mar continues it.
    std::unique_ptr<NemotronVocabularyBias> bias = NemotronVocabularyBias::make(
        {CustomVocabularyTerm("Tamarind", std::nullopt, std::nullopt)},
        {vocabulary().begin(), vocabulary().end()}, NemotronVocabularyBias::standardBoost);
    NemotronMultilingualTokenizer tokenizer{Tokenizer(vocabulary()), {4}};
};

TEST_F(NemotronBiasedTokenChoiceTest, ACandidateWinsOnlyWhenItsBoostedLogitIsStrictlyGreater) {
    ASSERT_NE(bias, nullptr);
    struct Case {
        const char* name;
        std::vector<float> values;  // ids 0 ... 6 (the blank last)
        std::int64_t argmax;
        std::int64_t chosen;
        std::string line;  // "" when nothing is written
    };
    // With boost 4.5 the sums sit close to the limit: 1 + 4.5 = 5.5 beats 5, 0.5 + 4.5 = 5 only
    // equals it, and 1.25 + 4.5 = 5.75 beats 5.5. A candidate that is already the argmax changes
    // nothing, so no line is expected.
    const Case cases[] = {
        {"the blank loses to a close term start",
         {1, 0, 0, 0, 0, 0, 5},
         6,
         0,
         "bias-flip: '<blank>'(5) -> '▁ta'(1)\n"},
        {"an equal score does not win", {0.5f, 0, 0, 0, 0, 0, 5}, 6, 6, ""},
        {"far behind stays behind", {-10, 0, 0, 0, 0, 0, 5}, 6, 6, ""},
        {"another word loses too",
         {1.25f, 0, 0, 5.5f, 0, 0, 0},
         3,
         0,
         "bias-flip: '▁the'(5.5) -> '▁ta'(1.25)\n"},
        {"the argmax is itself the candidate", {9, 0, 0, 0, 0, 0, 5}, 0, 0, ""},
        {"ties go to the lowest index", {0, 0, 0, 7, 0, 7, 0}, 3, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both layouts must give the same choice and text, which covers the in-place read and the
        // gathered copy.
        for (const bool padded : {false, true}) {
            std::ostringstream log;
            EXPECT_EQ(selectNemotronToken(*logits(c.values, padded), bias.get(), &tokenizer, kBlank, &log),
                      c.chosen);
            EXPECT_EQ(log.str(), c.line);
        }
        // Without a bias the plain argmax.
        EXPECT_EQ(selectNemotronToken(*logits(c.values), nullptr, &tokenizer, kBlank, nullptr), c.argmax);
    }
}

TEST_F(NemotronBiasedTokenChoiceTest, FollowsTheCandidatesAndIgnoresIdsPastTheLogits) {
    ASSERT_NE(bias, nullptr);
    bias->observe(0);  // ▁ta: mar (1) continues the term
    std::ostringstream log;
    // mar scores 1 + 4.5 = 5.5 against the blank's 5. From the term start it would not be the
    // boosted piece, so this depends on the observe above.
    EXPECT_EQ(selectNemotronToken(*logits({0, 1, 0, 0, 0, 0, 5}), bias.get(), &tokenizer, kBlank, &log), 1);
    EXPECT_EQ(log.str(), "bias-flip: '<blank>'(5) -> 'mar'(1)\n");
    // Half-precision logits are widened.
    log.str("");
    // 0, 1 and 5 are exact in half precision, so the log text matches the float32 run.
    EXPECT_EQ(selectNemotronToken(*logits({0, 1, 0, 0, 0, 0, 5}, true, MLMultiArrayDataType::float16),
                                  bias.get(), &tokenizer, kBlank, &log),
              1);
    EXPECT_EQ(log.str(), "bias-flip: '<blank>'(5) -> 'mar'(1)\n");
    // Logits shorter than the candidates' ids: mar (1) is past a single logit and is not read.
    EXPECT_EQ(selectNemotronToken(*logits({-9}), bias.get(), &tokenizer, kBlank, nullptr), 0);
    // With two logits id 1 is in range again; it is also the plain argmax, as -4 is greater than
    // -9.
    EXPECT_EQ(selectNemotronToken(*logits({-9, -4}), bias.get(), &tokenizer, kBlank, nullptr), 1);
    // Pieces the tokenizer lacks print as "?", as does everything without a tokenizer.
    bias->resetMatchState();
    log.str("");
    // After the reset ▁ta is boosted again, 1 + 4.5 = 5.5 against 5. The argmax is id 8, not the
    // blank 6, so it goes through the piece lookup and prints "?" instead of "<blank>".
    EXPECT_EQ(selectNemotronToken(*logits({1, 0, 0, 0, 0, 0, 0, 0, 5}), bias.get(), nullptr, kBlank, &log),
              0);
    EXPECT_EQ(log.str(), "bias-flip: '?'(5) -> '?'(1)\n");
    log.str("");
    // Id 7 is neither a piece nor the blank. ▁ta wins with -4 + 4.5 = 0.5 over 0.125, yet the line
    // shows -4 because logged logits leave the boost out.
    EXPECT_EQ(
        selectNemotronToken(*logits({-4, 0, 0, 0, 0, 0, 0, 0.125f}), bias.get(), &tokenizer, kBlank, &log),
        0);
    EXPECT_EQ(log.str(), "bias-flip: '?'(0.125) -> '▁ta'(-4)\n");
    // Logits it cannot read give the blank.
    EXPECT_EQ(selectNemotronToken(*MLMultiArray::create({1, 7}, MLMultiArrayDataType::int32), bias.get(),
                                  &tokenizer, kBlank, nullptr),
              kBlank);
}

TEST(NemotronBiasLogSwitchTest, IsOnForAnyValueButTheOffWords) {
    // "no", "00" and " 0" are on: the off words are matched as whole text, with only letter case
    // ignored.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"", false},   {"0", false}, {"false", false}, {"FALSE", false}, {"False", false},
        {"1", true},      {"yes", true}, {"no", true}, {"00", true},     {" 0", true},
    };
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        EXPECT_EQ(nemotronBiasLogSwitch(value), on);
    }
}

}  // namespace
}  // namespace aurelon
