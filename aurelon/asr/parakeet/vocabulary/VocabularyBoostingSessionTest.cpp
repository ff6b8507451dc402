/*
 * Exercises the boosting session end to end on a model pair written to a temporary directory, and
 * its static helpers without any models. The fixture writes the pair and loads its tokenizer
 * before each test. A test then builds a session, makes an utterance from words with that
 * tokenizer, and checks the text, the detected terms and the captured log lines. Tests that damage
 * the model folder do so before they build the session.
 */
#include "aurelon/asr/parakeet/vocabulary/VocabularyBoostingSession.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;
using Strings = std::vector<std::string>;
using testaudio::mark;
using testaudio::say;
using testaudio::timingsFor;
class VocabularyBoostingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pair has to be on disk before the tokenizer can be loaded from the same folder.
        pair::writeModelPair(folder);
        tokenizer = CtcTokenizer::load(folder);
    }
    CtcModels models() const { return CtcModels::loadDirect(folder); }
    // Builds the terms from text alone, so they carry no CTC ids and the constructor has to
    // tokenize them. The list is taken by value so that its strings can be moved out.
    VocabularyBoostingSession session(Strings terms) const {
        std::vector<CustomVocabularyTerm> list;
        for (auto& text : terms) list.emplace_back(std::move(text));
        return VocabularyBoostingSession(CustomVocabularyContext{list}, models());
    }

    // Declared before folder, whose initializer uses it; members are initialized in declaration
    // order.
    testing::TemporaryDirectory tmp{"voxtil-vocab-session"};
    fs::path folder = tmp / "parakeet-ctc-110m-coreml";
    std::shared_ptr<const CtcTokenizer> tokenizer;
    testlog::CapturedLog log;
};

TEST_F(VocabularyBoostingSessionTest, RewritesAMisrecognisedNameWhereTheAudioSaysIt) {
    const auto boosting = session({"Carla", "Hotel"});
    EXPECT_EQ(log.messages("VocabBoosting"),
              Strings{"Tokenized 2 vocabulary term(s) with the CTC tokenizer"});
    ASSERT_EQ(boosting.vocabulary().terms.size(), 2u);
    // The session's own copy of the vocabulary holds the ids; the terms passed in had none.
    EXPECT_EQ(boosting.vocabulary().terms[0].ctcTokenIds, tokenizer->encode("Carla"));

    // The audio says "carla" while the transcript passed below says "carl", which is the mismatch
    // the session has to repair.
    const auto utterance = say(*tokenizer, {"hello", "carla"});
    const auto output =
        boosting.rescore("hello carl", timingsFor({"hello", "carl"}, utterance), utterance.audio);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "hello Carla");
    EXPECT_TRUE(output->wasModified);
    ASSERT_EQ(output->replacements.size(), 1u);
    EXPECT_EQ(output->replacements[0].originalWord, "carl");
    EXPECT_EQ(output->replacements[0].replacementWord, "Carla");
    // Ranges are half-open, so this is the second word alone. Each word is a single token here,
    // which makes the token range the same.
    EXPECT_EQ(output->replacements[0].wordRange, (RescoringResult::Range{1, 2}));
    EXPECT_EQ(output->replacements[0].tokenRange, (RescoringResult::Range{1, 2}));
    EXPECT_EQ(output->detectedTerms, Strings{"Carla"});
    const auto lines = log.messages("VocabBoosting");
    // Only the last two lines are compared, because the tokenizing line from construction is still
    // in the log.
    EXPECT_EQ(Strings(lines.end() - 2, lines.end()),
              (Strings{"Vocabulary rescoring applied 1 replacement(s)", "  'carl' \u2192 'Carla'"}));
}

TEST_F(VocabularyBoostingSessionTest, LeavesTextAloneThatTheAudioDoesNotSupport) {
    const auto boosting = session({"Carla"});
    // The audio says "carl": the term's last token has nothing to align with, so "carl" stays and
    // the term is not reported as heard.
    const auto carl = say(*tokenizer, {"hello", "carl"});
    EXPECT_FALSE(boosting.rescore("hello carl", timingsFor({"hello", "carl"}, carl), carl.audio));

    // Already right: unchanged, but the term is reported as heard.
    const auto carla = say(*tokenizer, {"hello", "carla"});
    // The double space shows that an unmodified transcript comes back exactly as given, not
    // rebuilt from its words.
    const auto output = boosting.rescore("hello  Carla", timingsFor({"hello", "Carla"}, carla), carla.audio);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "hello  Carla");
    EXPECT_FALSE(output->wasModified);
    EXPECT_TRUE(output->replacements.empty());
    EXPECT_EQ(output->detectedTerms, Strings{"Carla"});
}

TEST_F(VocabularyBoostingSessionTest, MissingInputGivesNothingWithoutRunningTheModels) {
    const auto boosting = session({"Carla"});
    // Removes the tokenizing line from construction, so the final check covers the rescore calls
    // alone.
    log.clear();
    const auto utterance = say(*tokenizer, {"carla"});
    EXPECT_FALSE(boosting.rescore("carl", {}, utterance.audio));
    EXPECT_FALSE(boosting.rescore("carl", timingsFor({"carl"}, utterance), {}));
    EXPECT_TRUE(log.all().empty());
}

TEST_F(VocabularyBoostingSessionTest, AFailingModelIsLoggedAndGivesNothing) {
    // A mel model without its features output.
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    testing::BundleWriter writer(folder / "MelSpectrogram.mlmodelc");
    writer.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 240000]> audio, tensor<int32, [1]> "
        "audio_length) {\n        tensor<fp32, [1, 240000]> other = identity(x = audio)[name = "
        "string(\"other\")];\n    } -> (other);\n}\n");
    writer.write();
    // Construction still succeeds with the altered model. The failure appears when rescore runs
    // it, and has to come back as an empty result and a warning, not as an exception.
    const auto boosting = session({"Carla"});
    // Audio and a timing are both supplied so that the early return for missing input is not
    // taken.
    const std::vector<float> audio(1600, 0.1f);
    EXPECT_FALSE(boosting.rescore("carl", {TokenTiming(mark + "carl", 0, 0, 0.1, 0.9f)}, audio));
    EXPECT_EQ(log.messages("VocabBoosting").back(),
              "Vocabulary rescoring failed: ASR processing failed: Missing melspectrogram_features from CTC "
              "MelSpectrogram model");
}

TEST_F(VocabularyBoostingSessionTest, TermsWithTokensNeedNoTokenizingAndNoTermsWarn) {
    // Text and ids come from different spellings, "Carla" and "carla". With ids present the
    // tokenizer is not loaded and nothing is logged.
    const auto boosting = VocabularyBoostingSession(
        CustomVocabularyContext{{CustomVocabularyTerm("Carla", {}, {}, {}, tokenizer->encode("carla"))}},
        models());
    EXPECT_TRUE(log.messages("VocabBoosting").empty());
    EXPECT_EQ(boosting.vocabulary().terms.size(), 1u);

    const auto empty = VocabularyBoostingSession(CustomVocabularyContext{}, models());
    EXPECT_EQ(log.messages("VocabBoosting"),
              Strings{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"});
    // False although there is a word to look at, because the rescorer answers no for an empty
    // vocabulary before anything else.
    EXPECT_FALSE(empty.hasCTCRescoringCandidates("hello", {TokenTiming(mark + "hello", 0, 0, 1, 0.9f)}));
}

TEST_F(VocabularyBoostingSessionTest, AMissingTokenizerEndsConstruction) {
    // SetUp has already loaded the fixture's own tokenizer, so only the session's load fails. The
    // term has no ids, which makes that load necessary, and the constructor lets the exception
    // out.
    fs::remove(folder / "tokenizer.json");
    EXPECT_THROW(session({"Carla"}), CtcTokenizer::Error);
}

TEST(VocabularyBoostingSessionParametersTest, ThresholdsAndSizeTiers) {
    using S = VocabularyBoostingSession;
    const auto defaults = S::Thresholds::defaultThresholds();
    EXPECT_EQ(defaults, (S::Thresholds{std::nullopt, std::nullopt, 0.5, -6.5f}));
    EXPECT_NE(defaults, (S::Thresholds{std::nullopt, 0.3f, 0.5, -6.5f}));
    struct Case {
        S::Thresholds thresholds;
        std::int64_t terms;
        S::RescoreParameters expected;
    };
    // All rows use a vocabulary floor of 0.52. The first three show the tiers for 5, 50 and 150
    // terms. In the fourth the explicit 0.3 is raised to the floor while the boost of 3.0 and
    // margin of 0.2 pass through; in the fifth 0.7 is above the floor and stays.
    const Case cases[] = {
        {defaults, 5, {4.5f, 0.52f, 0.5}},
        {defaults, 50, {4.5f, 0.55f, 0.5}},
        {defaults, 150, {4.5f, 0.6f, 0.5}},
        {{3.0f, 0.3f, 0.2, -6.5f}, 5, {3.0f, 0.52f, 0.2}},
        {{std::nullopt, 0.7f, 0.5, -6.5f}, 5, {4.5f, 0.7f, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terms);
        EXPECT_EQ(S::rescoreParameters(c.thresholds, ContextBiasingConstants::rescorerConfig(c.terms), 0.52f),
                  c.expected);
    }
}

TEST(VocabularyBoostingSessionParametersTest, DetectedTermsAreListedOnceEarliestFirst) {
    using D = CtcKeywordSpotter::KeywordDetection;
    // Listed out of time order. "Kestrel" at 1.0 s precedes "KESTREL" at 2.0 s, so its spelling
    // wins. The first "Osprey" sits exactly on the threshold and counts, "Heron" falls just below
    // it, and "Wren" is dropped for its NaN score although it starts at 0.
    const std::vector<D> detections{
        D(CustomVocabularyTerm("KESTREL"), -1.0f, 100, 20, 30, 2.0, 3.0),
        D(CustomVocabularyTerm("Kestrel"), -2.0f, 100, 10, 15, 1.0, 1.5),
        D(CustomVocabularyTerm("Osprey"), -6.5f, 100, 40, 45, 4.0, 4.5),
        D(CustomVocabularyTerm("Heron"), -6.6f, 100, 0, 5, 0.0, 0.5),
        D(CustomVocabularyTerm("Osprey"), -1.0f, 100, 50, 55, 5.0, 5.5),
        D(CustomVocabularyTerm("Wren"), std::numeric_limits<float>::quiet_NaN(), 100, 0, 5, 0.0, 0.5),
    };
    EXPECT_EQ(VocabularyBoostingSession::detectedTermTexts(detections, -6.5f),
              (Strings{"Kestrel", "Osprey"}));
}

TEST(VocabularyBoostingSessionParametersTest, ItnPresetKeepsTheConfidentWordGateOff) {
    // The values checked are literals in the preset, so they do not depend on the environment. The
    // taper and the rescue switch come from ContextBiasingConstants and are not checked.
    const auto& config = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_FALSE(config.confidentWordBiasGate);
    EXPECT_EQ(config.spotterRescueMinSimilarity, 0.3f);
    EXPECT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.5f);
    EXPECT_EQ(config.referenceTokenCount, 3);
    EXPECT_TRUE(config.useAdaptiveThresholds);
}

}  // namespace
}  // namespace aurelon
