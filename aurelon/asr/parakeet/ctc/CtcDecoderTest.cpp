#include "aurelon/asr/parakeet/ctc/CtcDecoder.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace aurelon {
namespace {

const std::string B = "\xE2\x96\x81";
constexpr float inf = std::numeric_limits<float>::infinity();

// A frame whose best token is `id` (log-probability `best`), the rest sharing what is left.
std::vector<float> frame(int id, int size, float best = -0.1f, float rest = -5.0f) {
    std::vector<float> row(static_cast<std::size_t>(size), rest);
    row[static_cast<std::size_t>(id)] = best;
    return row;
}

TEST(CtcDecoderTest, LogAddExpTreatsMinusInfinityAsNothing) {
    EXPECT_EQ(logAddExp(-inf, -2.0f), -2.0f);
    EXPECT_EQ(logAddExp(-2.0f, -inf), -2.0f);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
}

TEST(CtcDecoderTest, TokenIdsBecomeText) {
    const CtcVocabulary vocabulary{{0, B + "hel"}, {1, "lo"}, {2, B + "world"}, {3, B}};
    EXPECT_EQ(decodeCtcTokenIds({0, 1, 2}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds({0, 9, 1}, vocabulary), "hello");
    EXPECT_EQ(decodeCtcTokenIds({3, 0, 1, 3}, vocabulary), "hello");
    EXPECT_EQ(decodeCtcTokenIds({}, vocabulary), "");
}

TEST(CtcDecoderTest, GreedyCollapsesRepeatsAndDropsBlanks) {
    const CtcVocabulary vocabulary{{5, "a"}, {7, "b"}};
    const int blank = 8;
    CtcLogProbMatrix frames;
    for (int id : {5, 5, blank, 5, 7, 7}) frames.push_back(frame(id, 9));
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, blank), "aab");
    // An empty frame between two 5s does not separate them.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbMatrix{frame(5, 9), {}, frame(5, 9)}, vocabulary, blank), "a");
    // The first of equal best values wins; a blank id no index can take removes nothing.
    EXPECT_EQ(ctcGreedyDecode(CtcLogProbMatrix{{-1, -1, -1, -1, -1, -1, -1, -1, -1}}, {{0, "z"}}, -1), "z");

    // The array form reads [1, frames, vocabulary] through its strides.
    std::vector<float> flat;
    for (const auto& row : frames) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(ctcGreedyDecode(*testing::makePaddedArray({1, 6, 9}, flat), vocabulary, blank), "aab");
    // Arrays that are not rank 3 fp32 decode to nothing instead of being misread.
    EXPECT_EQ(ctcGreedyDecode(*testing::makeArray({6, 9}, flat), vocabulary, blank), "");
    EXPECT_EQ(
        ctcGreedyDecode(*testing::makeArray({1, 6, 9}, flat, platform::coreml::MLMultiArrayDataType::float16),
                        vocabulary, blank),
        "");
}

class BeamSearchTest : public ::testing::Test {
protected:
    // Pieces: 0 ▁the, 1 ▁cat, 2 ▁cap, 3 s; blank 4.
    const CtcVocabulary vocabulary{{0, B + "the"}, {1, B + "cat"}, {2, B + "cap"}, {3, "s"}};
    static constexpr int blank = 4;

    // "the", then a frame torn between cat (-0.6) and cap (-0.8), then "s".
    CtcLogProbMatrix ambiguous() const {
        return {frame(0, 5),
                frame(blank, 5),
                {std::log(0.01f), std::log(0.55f), std::log(0.42f), std::log(0.01f), std::log(0.01f)},
                frame(blank, 5),
                frame(3, 5)};
    }

    ARPALanguageModel lm(const std::string& text) {
        const auto file = tmp / "lm.arpa";
        std::ofstream(file) << text;
        return ARPALanguageModel::load(file);
    }
    testing::TemporaryDirectory tmp{"voxtil-beam"};
};

TEST_F(BeamSearchTest, WithoutALanguageModelTheAcousticsDecide) {
    const auto frames = ambiguous();
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0.5f, 0.0f, blank, 5), "the cats");
    // Weight and bonus play no part without a model.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 100.0f, -100.0f, blank, 5), "the cats");
    EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, blank), "the cats");
    // A token said twice with a blank between stays twice; held over frames, once.
    const CtcLogProbMatrix twice{frame(1, 5), frame(blank, 5), frame(1, 5)}, held{frame(1, 5), frame(1, 5)};
    EXPECT_EQ(ctcBeamSearch(twice, vocabulary, nullptr, 4, 0, 0, blank, 4), "cat cat");
    EXPECT_EQ(ctcBeamSearch(held, vocabulary, nullptr, 4, 0, 0, blank, 4), "cat");
}

TEST_F(BeamSearchTest, ALanguageModelCanOverruleTheAcoustics) {
    // "the caps" is far more likely as words than "the cats".
    const auto model =
        lm("\\data\\\n\\1-grams:\n-1\tthe\t-0.5\n-4\tcats\n-1\tcaps\n\\2-grams:\n-0.1\tthe\tcaps\n\\end\\\n");
    const auto frames = ambiguous();
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 1.0f, 0.0f, blank, 5), "the caps");
    // With weight 0 the model has no say.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &model, 8, 0.0f, 0.0f, blank, 5), "the cats");
    // The open word is scored at the end: a model that only knows "the" as a bigram start still
    // decides between the last words.
    const auto endOnly = lm("\\1-grams:\n-1\tthe\n-9\tcats\n-1\tcaps\n\\end\\\n");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &endOnly, 8, 1.0f, 0.0f, blank, 5), "the caps");
}

TEST_F(BeamSearchTest, DegenerateInputsGiveEmptyText) {
    const auto frames = ambiguous();
    EXPECT_EQ(ctcBeamSearch(CtcLogProbMatrix{}, vocabulary, nullptr, 8, 0, 0, blank, 5), "");
    EXPECT_EQ(ctcBeamSearch(CtcLogProbMatrix{{}, frame(0, 5)}, vocabulary, nullptr, 8, 0, 0, blank, 5), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 0, 0, 0, blank, 5), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0, 0, blank, 0), "");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, -3, 0, 0, blank, -1), "");
    // A later frame shorter than the first: its missing ids are impossible, nothing is read past it.
    CtcLogProbMatrix ragged = frames;
    ragged[2] = {std::log(0.01f), std::log(0.55f)};
    EXPECT_EQ(ctcBeamSearch(ragged, vocabulary, nullptr, 8, 0, 0, blank, 5), "the cats");
    // A blank id outside the frames makes the blank impossible.
    EXPECT_EQ(ctcBeamSearch(CtcLogProbMatrix{frame(1, 4), frame(1, 4)}, vocabulary, nullptr, 4, 0, 0, 9, 4),
              "cat");

    // The array form.
    std::vector<float> flat;
    for (const auto& row : frames) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(ctcBeamSearch(*testing::makeArray({1, 5, 5}, flat), vocabulary, nullptr, 8, 0, 0, blank, 5),
              "the cats");
    EXPECT_EQ(ctcBeamSearch(*testing::makeArray({5, 5}, flat), vocabulary, nullptr, 8, 0, 0, blank, 5), "");
}

}  // namespace
}  // namespace aurelon
