/*
 * Checks the booster at three depths: rewrite and insertionIndex with hand-written detections and
 * numbers, boost with scripted audio and a scripted model pair, and load against a test hub. The
 * first fixture writes the pair into a temporary folder and builds boosters from it, while small
 * helpers turn token pieces into audio and words into terms. The load fixture redirects the data
 * directory into a scratch folder, so what a first load stores there is found by a second.
 */
#include "aurelon/asr/canary/CanaryKeywordBooster.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;
using Result = CanaryKeywordBooster::Result;
using Strings = std::vector<std::string>;
// Put in front of a piece that begins a word: "hello" is spelled as W + "hel" followed by a bare
// "lo".
const std::string W = "\xE2\x96\x81";

// What rewrite reads of a detection: the term, its score and its start time.
struct Heard {
    std::string text;
    float score;
    double start;
};

// The term carries no token ids, which is enough here because rewrite never looks at them. The
// frame numbers and the end time are fillers that rewrite does not read either.
std::vector<CtcKeywordSpotter::KeywordDetection> detections(const std::vector<Heard>& heard) {
    std::vector<CtcKeywordSpotter::KeywordDetection> list;
    for (const auto& h : heard)
        list.emplace_back(CustomVocabularyTerm(h.text), h.score, 100, 0, 1, h.start, h.start + 0.2);
    return list;
}

std::vector<int> blanks(int count) {
    return std::vector<int>(static_cast<std::size_t>(count), pair::blankId());
}

// The scripted CTC pair (testing/ctc) in a folder of its own, with its tokenizer.
class CanaryKeywordBoosterTest : public ::testing::Test {
protected:
    // The pair has to be on disk before either load, so both members are filled in the body and
    // not by initialisers.
    CanaryKeywordBoosterTest() {
        pair::writeModelPair(tmp / "pair");
        models = std::make_unique<CtcModels>(CtcModels::loadDirect(tmp / "pair"));
        tokenizer = CtcTokenizer::load(tmp / "pair");
    }

    // A minimum score of -10, an accepted similarity from 0.5 up to but not including 0.97, and a
    // default insertion floor of -5. The expected results in the tables depend on these numbers:
    // -10.5 is dropped outright, while -6 is detected but too weak to be inserted.
    CanaryKeywordBooster booster(bool insertOnMiss = true, float insertScoreFloor = -5.0f) const {
        return CanaryKeywordBooster(CtcKeywordSpotter(*models, pair::blankId()), tokenizer, -10.0f, 0.5f,
                                    0.97f, insertOnMiss, insertScoreFloor);
    }

    // `frames` of silence with a token run at each (first frame, piece).
    static std::vector<float> audio(int frames, const std::vector<std::pair<int, std::string>>& at) {
        // Each piece fills three frames over a blank background, so {38, piece} covers frames 38
        // to 40. The caller must leave room for all three, since the index is not checked.
        auto ids = blanks(frames);
        for (const auto& [first, piece] : at)
            for (int f = first; f < first + 3; ++f) ids[static_cast<std::size_t>(f)] = pair::idOf(piece);
        return pair::audioFor(ids);
    }

    static CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms) {
        CustomVocabularyContext context;
        context.terms = std::move(terms);
        return context;
    }
    // A term spotted by the CTC tokens of another word.
    static CustomVocabularyTerm heardAs(const std::string& text, const std::string& piece) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt,
                                    std::vector<int>{pair::idOf(piece)});
    }

    // Declared first, so the folder exists before the models and the tokenizer are read from it
    // and is removed after both are gone.
    testing::TemporaryDirectory tmp{"voxtil-canary-booster"};
    std::unique_ptr<CtcModels> models;
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

// Each case feeds detections straight to rewrite, so scores and times are exact and the spotter
// plays no part in the outcome.
TEST_F(CanaryKeywordBoosterTest, TermsRewriteTheTranscriptWordByWord) {
    struct Case {
        const char* name;
        std::string transcript;
        std::vector<Heard> heard;
        std::size_t samples;
        Result result;
        // Only the case that forbids insertion names this; the others rely on the default.
        bool insertOnMiss = true;
    };
    // 160000 samples at 16 kHz. With this length a time in seconds divided by ten is its share of
    // the audio.
    const std::size_t tenSeconds = 160000;
    // The cases on order are best read as a chain. In "longer terms first", "york" scores higher,
    // yet "new york" has two words and goes first; it turns "new yorc" into "new york", after
    // which "york" is already present and is detected but not applied. In the cases with "xyz",
    // the first term replaces the word and the second then replaces the first, so applied lists
    // both while the text shows only the last.
    const Case cases[] = {
        {"no detection: the transcript exactly",
         "  the  cat sat ",
         {},
         tenSeconds,
         {"  the  cat sat ", {}, {}}},
        {"below the minimum score: none",
         "  the  cat ",
         {{"zebra", -10.5f, 1.0}},
         tenSeconds,
         {"  the  cat ", {}, {}}},
        {"a kept term collapses the spaces",
         "  the   cat  ",
         {{"cat", -1, 1.0}},
         tenSeconds,
         {"the cat", {"cat"}, {}}},
        {"present in another case",
         "The CAT sat",
         {{"cat", -1, 1.0}},
         tenSeconds,
         {"The CAT sat", {"cat"}, {}}},
        {"inside a longer word",
         "concatenate this",
         {{"cat", -1, 1.0}},
         tenSeconds,
         {"concatenate this", {"cat"}, {}}},
        {"similarity 0.8 replaces",
         "say helo there",
         {{"hello", -1, 1.0}},
         tenSeconds,
         {"say hello there", {"hello"}, {"hello"}}},
        {"punctuation of the window goes with it",
         "say helo, there",
         {{"hello", -1, 1.0}},
         tenSeconds,
         {"say hello there", {"hello"}, {"hello"}}},
        // "say<tab>helo" is one word, too far from the term: it goes in before it instead.
        {"tabs stay inside words",
         "say\thelo there",
         {{"hello", -1, 1.0}},
         tenSeconds,
         {"hello say\thelo there", {"hello"}, {"hello"}}},
        // 33 of 34 letters: 0.97 and more means the term is there, written apart.
        {"similarity of 0.97 or more is the term itself",
         "a supercalifragilisticexpialidocous day",
         {{"supercalifragilisticexpialidocious", -1, 5.0}},
         tenSeconds,
         {"a supercalifragilisticexpialidocous day", {"supercalifragilisticexpialidocious"}, {}}},
        {"a hyphen inside", "it was o-kay", {{"okay", -1, 5.0}}, tenSeconds, {"it was o-kay", {"okay"}, {}}},
        {"the leftmost of equal windows",
         "cap bat",
         {{"cat", -1, 1.0}},
         tenSeconds,
         {"cat bat", {"cat"}, {"cat"}}},
        {"a two-word term in a one-word transcript",
         "hello",
         {{"new york", -1, 5.0}},
         tenSeconds,
         {"hello new york", {"new york"}, {"new york"}}},
        {"6.25 s of 10 s among four words",
         "one two three four",
         {{"zebra", -1, 6.25}},
         tenSeconds,
         {"one two three zebra four", {"zebra"}, {"zebra"}}},
        {"at the start",
         "one two three four",
         {{"zebra", -1, 0.0}},
         tenSeconds,
         {"zebra one two three four", {"zebra"}, {"zebra"}}},
        {"past the end",
         "one two three four",
         {{"zebra", -1, 12.0}},
         tenSeconds,
         {"one two three four zebra", {"zebra"}, {"zebra"}}},
        {"no samples: any time is the end",
         "one two",
         {{"zebra", -1, 0.5}},
         0,
         {"one two zebra", {"zebra"}, {"zebra"}}},
        {"an empty transcript receives nothing", "", {{"zebra", -1, 0.5}}, tenSeconds, {"", {"zebra"}, {}}},
        {"no insertion when not allowed",
         "one two",
         {{"zebra", -1, 0.5}},
         tenSeconds,
         {"one two", {"zebra"}, {}},
         false},
        {"no insertion below the floor",
         "one two",
         {{"zebra", -6, 0.5}},
         tenSeconds,
         {"one two", {"zebra"}, {}}},
        {"the best detection of a term",
         "a b c d",
         {{"zebra", -3, 1.0}, {"zebra", -1, 9.0}},
         tenSeconds,
         {"a b c d zebra", {"zebra"}, {"zebra"}}},
        {"equal scores: the first detection",
         "a b c d",
         {{"zebra", -2, 1.0}, {"zebra", -2, 9.0}},
         tenSeconds,
         {"zebra a b c d", {"zebra"}, {"zebra"}}},
        {"letter case shares one record",
         "the delta",
         {{"Delta", -2, 1.0}, {"DELTA", -2, 2.0}},
         tenSeconds,
         {"the delta", {"Delta"}, {}}},
        {"letter case: the higher score's spelling",
         "the delt",
         {{"Delta", -2, 1.0}, {"DELTA", -1, 2.0}},
         tenSeconds,
         {"the DELTA", {"DELTA"}, {"DELTA"}}},
        {"detected in code-point order",
         "a",
         {{"beta", -1, 0}, {"Zulu", -1, 0}, {"alpha", -1, 0}},
         tenSeconds,
         {"alpha Zulu beta a", {"Zulu", "alpha", "beta"}, {"beta", "Zulu", "alpha"}}},
        {"longer terms first",
         "i love new yorc",
         {{"york", -1, 1.0}, {"new york", -3, 1.0}},
         tenSeconds,
         {"i love new york", {"new york", "york"}, {"new york"}}},
        // Equal in words: the surer term claims the word first, and the other then replaces it.
        {"among equal word counts the higher score first",
         "xyz",
         {{"xya", -3, 0}, {"xyb", -1, 0}},
         tenSeconds,
         {"xya", {"xya", "xyb"}, {"xyb", "xya"}}},
        // Equal in words and score: the order they were first heard in decides.
        {"equals keep the order heard",
         "xyz",
         {{"xyb", -2, 0}, {"xya", -2, 0}},
         tenSeconds,
         {"xya", {"xya", "xyb"}, {"xyb", "xya"}}},
        {"equals keep the order heard (reversed)",
         "xyz",
         {{"xya", -2, 0}, {"xyb", -2, 0}},
         tenSeconds,
         {"xyb", {"xya", "xyb"}, {"xya", "xyb"}}},
    };
    // A new booster for every case, because whether insertion is allowed is fixed at construction.
    // Comparing whole results covers text, detected and applied together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(booster(c.insertOnMiss).rewrite(c.transcript, detections(c.heard), c.samples), c.result);
    }
}

TEST_F(CanaryKeywordBoosterTest, InsertionPlacesFollowTheTimeShare) {
    struct Case {
        double start, duration;
        std::size_t words, index;
    };
    // Values on both sides of a half: 6.25 of 10 among four words is 2.5 and rounds to 3, 6.24 is
    // 2.496 and rounds to 2, and 1.25 is 0.5 and rounds to 1. The others lie outside the audio,
    // have no words to go between, or are not a number.
    const Case cases[] = {{6.25, 10, 4, 3}, {6.24, 10, 4, 2},        {1.25, 10, 4, 1},   {0, 10, 4, 0},
                          {-3, 10, 4, 0},   {15, 10, 4, 4},          {0.5, 0.001, 2, 2}, {5, 10, 1, 1},
                          {5, 10, 0, 0},    {std::nan(""), 10, 4, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CanaryKeywordBooster::insertionIndex(c.start, c.duration, c.words), c.index)
            << c.start << " of " << c.duration;
    }
}

TEST_F(CanaryKeywordBoosterTest, TheSpotterHearsTheTermsInTheAudio) {
    // 80 frames of 75 ms (6 s): "cat" from frame 38, "hello" from frame 60.
    const auto samples = audio(80, {{38, W + "cat"}, {60, W + "hel"}, {64, "lo"}});
    // One booster serves all the cases, as boost leaves nothing behind from one call to the next.
    const auto boost = booster();
    struct Case {
        const char* name;
        std::string transcript;
        std::vector<CustomVocabularyTerm> terms;
        Result result;
    };
    // "Zebra" starts around frame 38, about 2.85 s of 6 s. That share of 0.475 times four words is
    // 1.9, which rounds to 2, so it stands after "two". "Delta" and "DELTA" share the same tokens
    // and so the same score, and the spelling heard first is kept.
    const Case cases[] = {
        {"nothing of the vocabulary heard",
         "  one  two ",
         {CustomVocabularyTerm("world")},
         {"  one  two ", {}, {}}},
        {"a heard word replaces its look-alike",
         "one helo two",
         {CustomVocabularyTerm("hello")},
         {"one hello two", {"hello"}, {"hello"}}},
        // Heard at about 2.9 s of 6 s: before the third of four words.
        {"a term without a look-alike goes where it was heard",
         "one two three four",
         {heardAs("Zebra", W + "cat")},
         {"one two Zebra three four", {"Zebra"}, {"Zebra"}}},
        {"letter case shares one record",
         "the quick brown fox",
         {heardAs("Delta", W + "cat"), heardAs("DELTA", W + "cat")},
         {"the quick Delta brown fox", {"Delta"}, {"Delta"}}},
        {"already there",
         "the cat",
         {CustomVocabularyTerm("cat"), CustomVocabularyTerm("world")},
         {"the cat", {"cat"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boost.boost(c.transcript, samples, vocabulary(c.terms)), c.result);
    }
    // No audio: nothing can be heard.
    EXPECT_EQ(boost.boost(" a  b", {}, vocabulary({CustomVocabularyTerm("cat")})), (Result{" a  b", {}, {}}));
}

TEST_F(CanaryKeywordBoosterTest, OfTwoDetectionsOfATermTheFirstEqualOneCounts) {
    // "cat" near the start and near the end of 6 s, heard equally well.
    const auto samples = audio(80, {{4, W + "cat"}, {70, W + "cat"}});
    const auto spotted =
        CtcKeywordSpotter(*models, pair::blankId())
            .spotKeywordsWithLogProbs(samples, vocabulary({heardAs("Zebra", W + "cat")}), -10.0f);
    // The premise of the test is checked first: two detections with identical scores. These are
    // assertions that stop the test, as the next line indexes both elements and the final
    // expectation means nothing without the tie.
    ASSERT_EQ(spotted.detections.size(), 2u);
    ASSERT_EQ(spotted.detections[0].score, spotted.detections[1].score);
    EXPECT_EQ(booster().boost("one two three four", samples, vocabulary({heardAs("Zebra", W + "cat")})),
              (Result{"Zebra one two three four", {"Zebra"}, {"Zebra"}}));
}

class CanaryKeywordBoosterLoadTest : public testing::HubTest {
protected:
    // Declared before the override, whose path is built from it.
    testing::TemporaryDirectory scratch{"voxtil-canary-booster-load"};
    platform::foundation::ScopedDirectoryOverride data{platform::foundation::Directories::Kind::dataHome,
                                                       scratch / "data"};
};

// Loads twice: first without a tokenizer, which must fail, then with one, which must succeed from
// what is already on disk.
TEST_F(CanaryKeywordBoosterLoadTest, LoadsThe110MPairAndItsTokenizer) {
    pair::writeModelPair(scratch / "pair");
    // The repository is filled from the same scripted pair, under the path the model variant
    // itself reports.
    const std::string repo = CtcModelVariant(CtcModelVariant::ctc110m).repo().remotePath();
    hub.addTree(repo, scratch / "pair" / "MelSpectrogram.mlmodelc", "MelSpectrogram.mlmodelc");
    hub.addTree(repo, scratch / "pair" / "AudioEncoder.mlmodelc", "AudioEncoder.mlmodelc");
    hub.addFile(repo, "vocab.json", pair::vocabJson());

    // The repository has no tokenizer and none is in its folder: the load fails after the models came.
    EXPECT_THROW(CanaryKeywordBooster::load(-8.0f, 0.6f, true, -4.0f), CtcTokenizer::Error);
    // The failed load must still leave the models behind; the second load depends on finding them.
    EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));

    // Put under the redirected data home, where the tokenizer is looked up by its default folder
    // name.
    scratch.write(
        fs::path("data") / "Aurelon" / "Models" / CtcTokenizer::defaultModelFolderName / "tokenizer.json",
        pair::tokenizerJson());
    // Forgets the downloads of the first load, so the count below belongs to the second load
    // alone.
    hub.clearRequests();
    const auto loaded = CanaryKeywordBooster::load(-8.0f, 0.6f, false, -4.0f);
    EXPECT_EQ(hub.requests("/resolve/").size(), 0u);
    // Exact comparison of floats is fine here, because the booster stores these values without
    // computing on them.
    EXPECT_EQ(loaded.minScore(), -8.0f);
    EXPECT_EQ(loaded.minSimilarity(), 0.6f);
    EXPECT_EQ(loaded.maxSimilarity(), 0.97f);
    EXPECT_FALSE(loaded.insertOnMiss());
    EXPECT_EQ(loaded.insertScoreFloor(), -4.0f);
    // The spotter must have the blank id of the 110M pair. Its window of 240000 samples is 15 s at
    // 16 kHz, and the overlap of 32000 is 2 s.
    EXPECT_EQ(loaded.spotter().blankId(), 1024);
    EXPECT_EQ(loaded.spotter().maxModelSamples(), 240000);
    EXPECT_EQ(loaded.spotter().chunkOverlapSamples(), 32000);
    EXPECT_EQ(loaded.spotter().models().variant, CtcModelVariant::ctc110m);
    // Encoding a word shows that the tokenizer written above is the one in use.
    EXPECT_EQ(loaded.tokenizer()->encode("hello"),
              (std::vector<int>{pair::idOf(W + "hel"), pair::idOf("lo")}));
}

}  // namespace
}  // namespace aurelon
