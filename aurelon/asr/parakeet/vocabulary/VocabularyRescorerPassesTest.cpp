/*
 * GoogleTest cases drive the vocabulary rescorer from transcript, word timings and audio through
 * to the corrected text. Before each test the fixture writes a model pair to a temporary folder
 * and loads models, spotter and tokenizer from it. A test then synthesises an utterance, pairs it
 * with a transcript that may disagree with it, and checks which words are replaced. Where the
 * outcome must hang on a single rule, hand-made or empty log-probabilities stand in for the audio.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"
#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using R = VocabularyRescorer;
using testaudio::say;
using testaudio::timingsAt;
using testaudio::timingsFor;
using Strings = std::vector<std::string>;

// The rescoring passes on the real predictions of the CTC test model pair: the log-probabilities
// come from running its two models over audio that says the words.
class VocabularyRescorerPassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pair has to be on disk first, because both the model loader and the tokenizer below
        // read from this folder.
        testaudio::pair::writeModelPair(folder);
        models = std::make_shared<CtcModels>(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b));
        // The second argument is the index just past the last vocabulary entry. Frames are
        // therefore vocabulary.size() + 1 values wide, the width the flat matrix further down also
        // uses.
        spotter =
            std::make_shared<const CtcKeywordSpotter>(*models, static_cast<int>(models->vocabulary.size()));
        tokenizer = CtcTokenizer::load(folder);
    }

    // Terms are encoded with the tokenizer of the same model pair, so their token ids refer to the
    // vocabulary that the log-probabilities are computed over.
    R rescorer(const Strings& terms, R::Config config = R::Config{}) const {
        std::vector<CustomVocabularyTerm> list;
        for (const auto& text : terms)
            list.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
        return R::create(spotter, CustomVocabularyContext{list}, config, folder);
    }

    // The two values travel together because word times in seconds can be turned into frame
    // indices only with the duration that belongs to these frames.
    struct Heard {
        CtcLogProbs logProbs;
        double frameDuration;
    };
    Heard hear(const std::vector<float>& audio) const {
        // An empty vocabulary is enough here: only the log-probabilities and the frame duration
        // are taken from the result, not any detections.
        auto result = spotter->spotKeywordsWithLogProbs(audio, CustomVocabularyContext{});
        return {std::move(result.logProbs), result.frameDuration};
    }

    R::RescoreOutput rescore(const R& r, const std::string& transcript,
                             const std::vector<TokenTiming>& timings, const std::vector<float>& audio) const {
        const auto heard = hear(audio);
        // The three constants are the boost weight, the search margin in seconds and the minimum
        // similarity, as the debug output checked in the last test spells out.
        return r.ctcTokenRescore(transcript, timings, heard.logProbs, heard.frameDuration, 4.5f, 0.5, 0.52f);
    }

    // Members are initialised in declaration order, so the temporary directory must stay above the
    // folder path derived from it. Destruction runs in reverse, which releases the models and
    // tokenizer before the directory object goes.
    testing::TemporaryDirectory tmp{"voxtil-vocab-passes"};
    fs::path folder = tmp / "pair-06b";
    std::shared_ptr<CtcModels> models;
    std::shared_ptr<const CtcKeywordSpotter> spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

TEST_F(VocabularyRescorerPassesTest, TermCentricJoinsWordsTheRecogniserSplit) {
    const auto utterance = say(*tokenizer, {"hotel"});
    const auto [start, end] = utterance.wordTimes[0];
    // Each fragment gets half of the spoken word's time, so together they cover exactly the audio
    // of "hotel".
    const double middle = (start + end) / 2;
    const auto output =
        rescore(rescorer({"Hotel"}), "ho tel.", timingsAt({{"ho", {start, middle}}, {"tel.", {middle, end}}}),
                utterance.audio);
    EXPECT_EQ(output.text, "Hotel.");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "ho tel.");
    // The full stop of "tel." shows up in the output text but not in the recorded replacement,
    // since punctuation is carried over from the replaced words separately.
    EXPECT_EQ(output.replacements[0].replacementWord, "Hotel");
    // The range is half-open over word indices, so {0, 2} covers both fragments.
    EXPECT_EQ(output.replacements[0].wordRange, (RescoringResult::Range{0, 2}));
    EXPECT_TRUE(output.replacements[0].reason.rfind("CTC-vs-CTC (multi-word): 'Hotel'=", 0) == 0);
}

TEST_F(VocabularyRescorerPassesTest, TermCentricReplacesMultiWordTerms) {
    const auto utterance = say(*tokenizer, {"red", "cat"});
    // The transcript says "hat" over audio that says "cat", so the acoustic comparison favours the
    // term.
    const auto output =
        rescore(rescorer({"Red Cat"}), "red hat", timingsFor({"red", "hat"}, utterance), utterance.audio);
    EXPECT_EQ(output.text, "Red Cat");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "red hat");

    // The audio says "red hat": the term loses the acoustic comparison.
    const auto hat = say(*tokenizer, {"red", "hat"});
    const auto kept = rescore(rescorer({"Red Cat"}), "red hat", timingsFor({"red", "hat"}, hat), hat.audio);
    EXPECT_EQ(kept.text, "red hat");
    EXPECT_FALSE(kept.wasModified);
}

TEST_F(VocabularyRescorerPassesTest, WordCentricPassWithBKTreeLookup) {
    const auto utterance = say(*tokenizer, {"hello", "carla"});
    const auto r = rescorer({"Carla", "World"}).withBKTree();
    const auto output = rescore(r, "Hello carl", timingsFor({"Hello", "carl"}, utterance), utterance.audio);
    EXPECT_EQ(output.text, "Hello Carla");
    ASSERT_EQ(output.replacements.size(), 1u);
    // The 19 characters are the 12 of "CTC-vs-CTC: " plus the 7 of "'Carla'". A multi-word
    // replacement would have "(multi-word)" before the colon and fail here.
    EXPECT_EQ(output.replacements[0].reason.substr(0, 19), "CTC-vs-CTC: 'Carla'");
}

TEST_F(VocabularyRescorerPassesTest, RecognisedTermsAreNotOverwritten) {
    // "carl" already reads as the term Carl; Carla would swallow it, so the transcript stays although
    // the audio says "carla".
    const auto utterance = say(*tokenizer, {"hello", "carla"});
    const auto output = rescore(rescorer({"Carl", "Carla"}), "hello carl",
                                timingsFor({"hello", "carl"}, utterance), utterance.audio);
    EXPECT_EQ(output.text, "hello carl");
    EXPECT_FALSE(output.wasModified);
}

TEST_F(VocabularyRescorerPassesTest, ArbitrationKeepsTheBetterOfCompetingReplacements) {
    const auto utterance = say(*tokenizer, {"carla"});
    const auto [start, end] = utterance.wordTimes[0];
    // "car" is three of the five letters of "carla", hence 60 percent of the word's duration.
    const double split = start + (end - start) * 0.6;
    const auto timings = timingsAt({{"car", {start, split}}, {"la", {split, end}}});
    const auto r = rescorer({"Carl", "Carla"});
    // The log-probabilities are computed once and shared, so the rescoring call and the evaluation
    // call below judge the same evidence.
    const auto heard = hear(utterance.audio);

    const auto output =
        r.ctcTokenRescore("car la", timings, heard.logProbs, heard.frameDuration, 4.5f, 0.5, 0.52f);
    EXPECT_EQ(output.text, "Carla");

    const auto evidence = r.ctcTokenEvaluateCandidates("car la", timings, heard.logProbs, heard.frameDuration,
                                                       4.5f, 0.5, 0.52f);
    EXPECT_EQ(evidence.baseWords, (Strings{"car", "la"}));
    bool sawSuperseded = false;
    bool sawApplied = false;
    for (const auto& candidate : evidence.candidates) {
        SCOPED_TRACE(candidate.canonicalTerm + " over " + candidate.basePhrase + ": " + candidate.reason);
        // Each candidate must win its acoustic comparison, so the ones not applied lose in
        // arbitration and not for lack of evidence.
        EXPECT_TRUE(candidate.comparisonPassed);
        if (candidate.canonicalTerm == "Carla" && candidate.basePhrase == "car la" &&
            candidate.origin == R::CandidateOrigin::termCentricSingleWord) {
            EXPECT_EQ(candidate.legacyOutcome, R::LegacyApplicationOutcome::applied);
            // The range counts bytes and is half-open: "car la" is six bytes long.
            EXPECT_EQ(candidate.baseTextUTF8Range, (IndexRange{0, 6}));
            sawApplied = true;
        } else {
            EXPECT_EQ(candidate.legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
            sawSuperseded = sawSuperseded || candidate.canonicalTerm == "Carl";
        }
    }
    // The flags keep the loop from passing vacuously: an empty candidate list, or one without a
    // losing Carl, would otherwise go unnoticed.
    EXPECT_TRUE(sawApplied);
    EXPECT_TRUE(sawSuperseded);
}

TEST_F(VocabularyRescorerPassesTest, ConfidentlyHeardWordsKeepTheirBoostOnlyForCloseSpellings) {
    // "carl" heard with certainty: "Carla" is a close spelling (0.8), so the boost stays.
    const auto utterance = say(*tokenizer, {"carla"});
    EXPECT_EQ(
        rescore(rescorer({"Carla"}), "carl", timingsFor({"carl"}, utterance, 1.0f), utterance.audio).text,
        "Carla");
}

TEST_F(VocabularyRescorerPassesTest, TheConfidentWordGateWithholdsTheBoost) {
    // Every token costs exactly 1 in every frame, so any sequence scores -1: only the boost decides.
    const CtcLogProbs flat(20, std::vector<float>(models->vocabulary.size() + 1, -1.0f));
    // "Hotel" does not occur in the word list used below, so no recognised span interferes with
    // the comparison.
    const auto r = rescorer({"Hotel"});
    R::CTCMatchCandidate candidate;
    candidate.origin = R::CandidateOrigin::termCentricSingleWord;
    candidate.originalPhrase = "hello";
    candidate.vocabTerm = "Hotel";
    candidate.vocabTokens = tokenizer->encode("Hotel");
    // The value lies under the 0.8 that isCloseSpelling asks for, and "hello" and "hotel" are too
    // far apart to pass its second check, so the spelling cannot rescue the boost.
    candidate.similarity = 0.4f;
    candidate.spanLength = 1;
    candidate.spanIndices = {0};
    candidate.spanStartTime = 0.3;
    candidate.spanEndTime = 0.9;
    auto evaluate = [&](float confidence) {
        const std::vector<R::WordTiming> words{{"hello", 0.3, 0.9, IndexRange{0, 1}, confidence}};
        return r.evaluateCTCMatch(candidate, words, R::recognizedVocabularySpans(words, r.vocabulary().terms),
                                  flat, 0.075, 4.5f, 0.5);
    };
    // At 0.95 the word is not yet certain enough for the gate, and the full adaptive boost breaks
    // the tie in the term's favour.
    const auto heard = evaluate(0.95f);
    EXPECT_TRUE(heard.shouldReplace);
    EXPECT_EQ(heard.effectiveBoost,
              r.config().adaptiveCbw(4.5f, static_cast<std::int64_t>(candidate.vocabTokens.size())));
    EXPECT_EQ(heard.replacement, "Hotel");

    const auto certain = evaluate(1.0f);
    // Without a boost both sides score -1.00, and a tie leaves the original word in place, as the
    // "<=" in the reason shows.
    EXPECT_FALSE(certain.shouldReplace);
    EXPECT_EQ(certain.effectiveBoost, 0.0f);
    EXPECT_EQ(certain.rawVocabularyCTCScore, -1.0f);
    EXPECT_EQ(certain.rawOriginalCTCScore, -1.0f);
    EXPECT_EQ(certain.reason, "CTC-vs-CTC: 'Hotel'=-1.00 <= 'hello'=-1.00");
    // 0.3 s / 0.075 s is frame 4 and 0.9 s / 0.075 s is frame 12, so the reported range is the
    // word itself without the 0.5 s margin.
    EXPECT_EQ(certain.sourceFrameRange, (IndexRange{4, 12}));

    // A configuration without the gate keeps the boost.
    R::Config ungated;
    ungated.confidentWordBiasGate = false;
    const std::vector<R::WordTiming> words{{"hello", 0.3, 0.9, IndexRange{0, 1}, 1.0f}};
    EXPECT_TRUE(
        rescorer({"Hotel"}, ungated)
            .evaluateCTCMatch(candidate, words, R::RecognizedVocabularySpans{}, flat, 0.075, 4.5f, 0.5)
            .shouldReplace);
}

TEST_F(VocabularyRescorerPassesTest, EmptyInputsAndProbeRuns) {
    const auto r = rescorer({"Carla"});
    EXPECT_EQ(r.ctcTokenRescore("hello carl", {}, {}, 0.075, 4.5f, 0.5, 0.52f),
              (R::RescoreOutput{"hello carl", {}, false, {}}));
    // The double space in the transcripts below would be lost if the text were rebuilt from its
    // words, so equality shows that the input comes back verbatim.
    const auto timings = timingsAt({{"hello", {0, 0.4}}, {"carl", {0.5, 0.9}}});
    // No log-probabilities: nothing to compare, transcript unchanged.
    EXPECT_EQ(r.ctcTokenRescore("hello  carl", timings, {}, 0.075, 4.5f, 0.5, 0.52f).text, "hello  carl");
    // Nor without a usable frame length.
    const CtcLogProbs frames(10, std::vector<float>(25, -1.0f));
    EXPECT_EQ(r.ctcTokenRescore("hello  carl", timings, frames, 0.0, 4.5f, 0.5, 0.52f).text, "hello  carl");
    EXPECT_FALSE(r.hasCTCRescoringCandidates("hello carl", {}, 0.52f));
    // Up to 10 terms the spotter rescue could act anywhere.
    EXPECT_TRUE(r.hasCTCRescoringCandidates("hello there", timings, 0.52f));

    R::Config noRescue;
    noRescue.spotterRescueEnabled = false;
    // With the rescue off, the answer depends on the text alone: "carl" resembles the term,
    // "world" does not, and "carla" already is the term, so nothing is left to correct.
    const auto probe = rescorer({"Carla"}, noRescue);
    EXPECT_TRUE(probe.hasCTCRescoringCandidates("hello carl", timings, 0.52f));
    EXPECT_FALSE(probe.hasCTCRescoringCandidates(
        "hello world", timingsAt({{"hello", {0, 0.4}}, {"world", {0.5, 0.9}}}), 0.52f));
    EXPECT_FALSE(probe.hasCTCRescoringCandidates(
        "hello carla", timingsAt({{"hello", {0, 0.4}}, {"carla", {0.5, 0.9}}}), 0.52f));
}

TEST_F(VocabularyRescorerPassesTest, TheTokenizerComesFromTheSpottersModelPair) {
    // No folder given and no default model folder: the pair the spotter runs supplies the tokenizer.
    testing::TemporaryDirectory empty{"voxtil-vocab-nohome"};
    // Both variables point to an empty directory, so a model pair installed on the machine running
    // the test cannot supply the tokenizer instead.
    testing::ScopedEnvironment data("XDG_DATA_HOME", empty.path().c_str());
    testing::ScopedEnvironment home("HOME", empty.path().c_str());
    const auto r = R::create(
        spotter,
        CustomVocabularyContext{{CustomVocabularyTerm("Carla", {}, {}, {}, tokenizer->encode("Carla"))}},
        R::Config{});
    ASSERT_TRUE(r.ctcTokenizer());
    EXPECT_EQ(r.ctcTokenizer()->encode("hotel"), tokenizer->encode("hotel"));
    // Without a spotter there is no model pair to fall back on, so creation fails instead of
    // returning a rescorer that cannot encode terms.
    EXPECT_THROW(R::create(nullptr, CustomVocabularyContext{}, R::Config{}), CtcTokenizer::Error);
}

TEST_F(VocabularyRescorerPassesTest, DebugModeNarratesThePass) {
    auto r = rescorer({"Carla"});
    r.setDebugMode(true);
    // The capture begins after the rescorer is built, because the checks below address lines by
    // position and expect the banner of the pass first.
    testlog::CapturedLog log;
    const auto utterance = say(*tokenizer, {"carla"});
    rescore(r, "carl", timingsFor({"carl"}, utterance), utterance.audio);
    const auto lines = log.messages("VocabularyRescorer");
    // This must be an ASSERT: the indexed accesses that follow would read out of bounds on a
    // shorter log.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
    EXPECT_EQ(lines[3], "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.52");
    EXPECT_EQ(lines.back(), std::string(43, '='));
    EXPECT_EQ(lines[lines.size() - 3], "Final: Carla");
}

}  // namespace
}  // namespace aurelon
