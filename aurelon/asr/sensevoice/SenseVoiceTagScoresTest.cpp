/*
 * Checks the two halves of tag scoring: sorting a vocabulary into candidate lists, and turning
 * logits into ranked probabilities. The first two tests run tables of named cases, each half on
 * its own with hand-written input. The last test joins them, feeding the emotion list built from a
 * vocabulary straight into the scoring.
 */
#include "aurelon/asr/sensevoice/SenseVoiceTagScores.h"

#include <cmath>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Candidate = SenseVoiceTagScoring::Candidate;
using Candidates = std::vector<Candidate>;

std::string framed(const std::string& tag) {
    return "<|" + tag + "|>";
}

// Each case gives a small vocabulary and the exact three lists expected from it. The lists are
// compared as vectors, so a wrong order fails just as a missing tag does. The vocabulary itself is
// an unordered map, so the order in which a case writes its entries carries no meaning.
TEST(SenseVoiceTagScoresTest, CandidatesAreTheVocabularysTagsByKind) {
    struct Case {
        const char* name;
        std::unordered_map<int, std::string> vocabulary;
        Candidates language, emotion, event;
    };
    const Case cases[] = {
        {"the kinds of tag",
         {{3, framed("zh")},
          {4, framed("en")},
          {14, framed("abcitn")},
          {20, framed("HAPPY")},
          {30, framed("Speech")},
          {40, "\xE2\x96\x81word"}},
         {{3, "zh"}, {4, "en"}},
         {{20, "HAPPY"}},
         {{30, "Speech"}}},
        {"no framed pieces", {{0, "<unk>"}, {1, "a"}, {2, "<|"}, {3, "|>"}}, {}, {}, {}},
        // The bare marks are four characters; a piece without its closing mark is no tag.
        {"not tags", {{5, "<||>"}, {6, "<|zh"}, {7, "zh|>"}, {8, "<|en|"}}, {}, {}, {}},
        // Any lower-case tag that is not about text normalisation counts as a language, in id order.
        {"languages by id",
         {{9, framed("yue")},
          {2, framed("nospeech")},
          {5, framed("withitn")},
          {7, framed("Cry")},
          {8, framed("x1")}},
         {{2, "nospeech"}, {8, "x1"}, {9, "yue"}},
         {},
         {{7, "Cry"}}},
        // Lists keep the order of the fixed tag lists, not of the ids.
        {"emotion and event order",
         {{50, framed("SAD")}, {51, framed("HAPPY")}, {52, framed("Event_UNK")}, {53, framed("BGM")}},
         {},
         {{51, "HAPPY"}, {50, "SAD"}},
         {{53, "BGM"}, {52, "Event_UNK"}}},
        {"a tag held twice keeps its lowest id",
         {{12, framed("en")}, {4, framed("en")}, {33, framed("ANGRY")}, {31, framed("ANGRY")}},
         {{4, "en"}},
         {{31, "ANGRY"}},
         {}},
        {"upper case anywhere is no language",
         {{1, framed("Zh")}, {2, framed("z\xC3\x89")}, {3, framed("\xC3\xA9t\xC3\xA9")}},
         {{3, "\xC3\xA9t\xC3\xA9"}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The qualified name is needed here: the alias Candidates in this file is a plain vector,
        // while this type holds the three lists.
        const SenseVoiceTagScoring::Candidates candidates(c.vocabulary);
        EXPECT_EQ(candidates.language, c.language);
        EXPECT_EQ(candidates.emotion, c.emotion);
        EXPECT_EQ(candidates.event, c.event);
    }
}

// Covers the softmax, the order of the results and the dropping of unusable candidates. The tags
// are arbitrary letters, since scoring looks only at the ids and copies the tag through.
TEST(SenseVoiceTagScoresTest, ScoresAreASoftmaxOverTheCandidatesAlone) {
    const Candidates two{{1, "a"}, {2, "b"}};
    struct Case {
        const char* name;
        std::vector<float> logits;
        Candidates candidates;
        std::vector<SenseVoiceTagScore> scores;
    };
    // With logits 0 and ln 3 the shares are 1 and 3 out of 4, so 0.25 and 0.75. The scoring
    // reaches this after scaling by the largest: 1/3 and 1 sum to 4/3, and dividing by that gives
    // the same two numbers. The 9 at index 0 of that case belongs to no candidate and would
    // dominate the result if it were counted.
    const float ln3 = std::log(3.0f);
    const Case cases[] = {
        {"0 and ln 3", {9, 0, ln3}, two, {{"b", 0.75f}, {"a", 0.25f}}},
        {"equal logits keep the candidate order", {-50, 2, 2}, two, {{"a", 0.5f}, {"b", 0.5f}}},
        {"equal logits, the other order", {-50, 2, 2}, {{2, "b"}, {1, "a"}}, {{"b", 0.5f}, {"a", 0.5f}}},
        {"an id past the logits is dropped",
         std::vector<float>(10, 1.0f),
         {{12, "x"}, {3, "y"}},
         {{"y", 1.0f}}},
        {"a negative id is dropped", {1, 1, 1}, {{-1, "x"}, {0, "y"}}, {{"y", 1.0f}}},
        {"not-a-number is dropped, the rest sum to 1",
         {0, NAN, 0, 0},
         {{1, "n"}, {2, "a"}, {3, "b"}},
         {{"a", 0.5f}, {"b", 0.5f}}},
        {"infinities are dropped", {INFINITY, -INFINITY, 5}, {{0, "i"}, {1, "m"}, {2, "f"}}, {{"f", 1.0f}}},
        {"nothing usable", {NAN}, {{0, "x"}, {4, "y"}}, {}},
        {"no candidates", {1, 2}, {}, {}},
        // Far apart logits: the small share underflows to 0 and is still listed.
        {"a vanishing share", {0, 200}, {{0, "low"}, {1, "high"}}, {{"high", 1.0f}, {"low", 0.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scores = SenseVoiceTagScoring::score(c.logits, c.candidates);
        // Stops this test on a length mismatch, because the loop below indexes the expected list
        // by the positions of the actual one.
        ASSERT_EQ(scores.size(), c.scores.size());
        float sum = 0;
        for (std::size_t k = 0; k < scores.size(); ++k) {
            EXPECT_EQ(scores[k].tag, c.scores[k].tag) << k;
            EXPECT_FLOAT_EQ(scores[k].probability, c.scores[k].probability) << k;
            sum += scores[k].probability;
        }
        // An empty result is valid when no candidate is usable, and its sum stays 0, so the total
        // is checked only for lists with entries.
        if (!scores.empty()) {
            EXPECT_FLOAT_EQ(sum, 1.0f);
        }
    }
}

// Runs both halves together on a vocabulary that lacks one of the nine emotion tags. The missing
// tag must neither appear in the list nor take a share of the probability.
TEST(SenseVoiceTagScoresTest, AnEmotionListWithoutATagScoresTheOthers) {
    std::unordered_map<int, std::string> vocabulary;
    // Ids are handed out in list order from 100, skipping OTHER: HAPPY is 100, SAD 101, ANGRY 102,
    // and so on up to EMO_UNKNOWN at 107.
    int id = 100;
    for (const auto tag : SenseVoiceTagScoring::emotionTags)
        if (tag != "OTHER") vocabulary[id++] = framed(std::string(tag));
    const SenseVoiceTagScoring::Candidates candidates(vocabulary);
    ASSERT_EQ(candidates.emotion.size(), 8u);
    // After the loop id is 108, one past the last id used, so every candidate has a logit. The
    // zeros below 100 belong to no candidate and must not affect the sum.
    std::vector<float> logits(id, 0.0f);
    logits[102] = std::log(8.0f);  // ANGRY: 8 / (8 + 7)
    const auto scores = SenseVoiceTagScoring::score(logits, candidates.emotion);
    ASSERT_EQ(scores.size(), 8u);
    EXPECT_EQ(scores[0].tag, "ANGRY");
    EXPECT_FLOAT_EQ(scores[0].probability, 8.0f / 15.0f);
    // The rest are equal and keep the list's order.
    const std::vector<std::string> rest{"HAPPY",     "SAD",       "NEUTRAL",    "FEARFUL",
                                        "DISGUSTED", "SURPRISED", "EMO_UNKNOWN"};
    // Index 0 is ANGRY, so the remaining seven start at 1. Each has logit 0 and gets 1 of the 15
    // parts.
    for (std::size_t k = 0; k < rest.size(); ++k) {
        EXPECT_EQ(scores[k + 1].tag, rest[k]);
        EXPECT_FLOAT_EQ(scores[k + 1].probability, 1.0f / 15.0f);
    }
    EXPECT_TRUE(SenseVoiceTagScores::empty() == SenseVoiceTagScores({}, {}, {}));
}

}  // namespace
}  // namespace aurelon
