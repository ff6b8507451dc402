#include "aurelon/tts/pockettts/tessel/TesselTextChunker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

namespace aurelon {
namespace {

using Chunks = std::vector<std::string>;

// One id per word and one per ".", "!" and "?" (1, 2, 3); words get ids from 10 on as they are
// first seen. Decoding joins words with spaces and puts the marks right after them.
class WordTokenizer : public TesselChunkTokenizer {
public:
    std::optional<std::vector<int>> probeIds;  // what ".!...?" encodes to, when not one id a mark
    bool throwOnEncode = false;
    bool throwOnDecode = false;
    mutable int encodeCalls = 0;
    mutable int decodeCalls = 0;

    std::vector<int> encode(std::string_view text) const override {
        ++encodeCalls;
        if (throwOnEncode) throw std::runtime_error("encode failed");
        if (probeIds && text == ".!...?") return *probeIds;
        std::vector<int> ids;
        std::string word;
        const auto endWord = [&] {
            if (word.empty()) return;
            auto [entry, added] = idsOfWords_.emplace(word, static_cast<int>(words_.size()) + 10);
            if (added) words_.push_back(word);
            ids.push_back(entry->second);
            word.clear();
        };
        for (const char c : text) {
            if (c == ' ') {
                endWord();
            } else if (c == '.' || c == '!' || c == '?') {
                endWord();
                ids.push_back(c == '.' ? 1 : c == '!' ? 2 : 3);
            } else {
                word.push_back(c);
            }
        }
        endWord();
        return ids;
    }

    std::string decode(std::span<const int> ids) const override {
        ++decodeCalls;
        if (throwOnDecode) throw std::runtime_error("decode failed");
        std::string text;
        for (const int id : ids) {
            if (id < 10) {
                text.push_back(id == 1 ? '.' : id == 2 ? '!' : '?');
                continue;
            }
            if (!text.empty()) text.push_back(' ');
            text += words_.at(static_cast<std::size_t>(id - 10));
        }
        return text;
    }

private:
    mutable std::map<std::string, int> idsOfWords_;
    mutable std::vector<std::string> words_;
};

// A sentence of `tokens` tokens: tokens - 1 words named after `name`, then ".".
std::string sentence(const std::string& name, int tokens) {
    std::string text;
    for (int k = 0; k + 1 < tokens; ++k) text += (k == 0 ? "" : " ") + name + std::to_string(k);
    return text + ".";
}

std::vector<std::string> split(const std::string& text, const TesselChunkTokenizer& tokenizer,
                               int maxTokens) {
    return TesselTextChunker::splitIntoBestSentences(text, tokenizer, maxTokens);
}

TEST(TesselTextChunkerTest, PacksWholeSentencesGreedilyIntoTheBudget) {
    const WordTokenizer tokenizer;
    const std::string a = sentence("a", 20), b = sentence("b", 20), c = sentence("c", 20);
    // The prompt's first letter is upper-cased before tokenising.
    const std::string A = "A" + a.substr(1);
    EXPECT_EQ(split(a + " " + b + " " + c, tokenizer, 50), (Chunks{A + " " + b, c}));
    EXPECT_EQ(tokenizer.encodeCalls, 2);  // the text and the probe, once each
    EXPECT_EQ(tokenizer.decodeCalls, 3);  // each sentence once

    const std::string thirty = sentence("a", 30);
    EXPECT_EQ(split(thirty + " " + b, tokenizer, 50), (Chunks{"A" + thirty.substr(1) + " " + b}));
    EXPECT_EQ(split(thirty + " " + b, tokenizer, 49), (Chunks{"A" + thirty.substr(1), b}));
    const std::string eighty = sentence("a", 80);
    EXPECT_EQ(split(eighty + " " + b, tokenizer, 50), (Chunks{"A" + eighty.substr(1), b}));
    EXPECT_EQ(split(b + " " + eighty, tokenizer, 50), (Chunks{"B" + b.substr(1), eighty}));
    EXPECT_EQ(split(sentence("a", 80), tokenizer, TesselTextChunker::maxTokensPerChunk),
              (Chunks{"A" + eighty.substr(1)}));
}

TEST(TesselTextChunkerTest, SentenceEndsAndTheirEdges) {
    const WordTokenizer tokenizer;
    // No sentence end: the prompt gets its "." and stays one chunk.
    EXPECT_EQ(split("no end here", tokenizer, 2), (Chunks{"No end here."}));
    // "?!" ends one sentence; the marks stay with it.
    EXPECT_EQ(split("really?! yes. ok", tokenizer, 2), (Chunks{"Really?!", "yes.", "ok."}));
    EXPECT_EQ(split("a. b.", tokenizer, TesselTextChunker::maxTokensPerChunk), (Chunks{"A. b."}));
    // Nothing: no chunk.
    EXPECT_EQ(split("", tokenizer, 50), Chunks{});
    EXPECT_EQ(split(" \n\t ", tokenizer, 50), Chunks{});
}

TEST(TesselTextChunkerTest, DropsTheProbesFirstIdOnlyWhenItGivesSeveral) {
    WordTokenizer tokenizer;
    tokenizer.encode("x and y");  // "x" 10, "and" 11, "y" 12
    // The probe starts with the id of "and" (as SentencePiece starts it with its word-start piece):
    // dropped, so "and" ends no sentence, and "." still does.
    tokenizer.probeIds = std::vector<int>{11, 1, 2, 1, 1, 1, 3};
    EXPECT_EQ(split("x and y. x", tokenizer, 1), (Chunks{"X and y.", "x."}));
    // A probe of one id is kept whole: here "and" ends sentences and "." does not.
    tokenizer.probeIds = std::vector<int>{11};
    EXPECT_EQ(split("x and y. x", tokenizer, 1), (Chunks{"X and", "y. x."}));
    // No ids at all: one sentence.
    tokenizer.probeIds = std::vector<int>{};
    EXPECT_EQ(split("x. y. x", tokenizer, 1), (Chunks{"X. y. x."}));
}

TEST(TesselTextChunkerTest, TokenizerErrorsPassThroughWithNothingPartial) {
    WordTokenizer tokenizer;
    tokenizer.throwOnEncode = true;
    EXPECT_THROW(split("a. b.", tokenizer, 1), std::runtime_error);
    tokenizer.throwOnEncode = false;
    tokenizer.throwOnDecode = true;
    EXPECT_THROW(split("a. b.", tokenizer, 1), std::runtime_error);
    EXPECT_THROW(TesselTextChunker::chunk("a. b.", tokenizer, 1), std::runtime_error);
}

TEST(TesselTextChunkerTest, ChunkNormalisesFirst) {
    const WordTokenizer tokenizer;
    EXPECT_EQ(TesselTextChunker::chunk("I paid $5\u2026 Lt Col. Smith said soooo!", tokenizer, 6),
              (Chunks{"I paid 5 dollars.", "Lieutenant Colonel.", "Smith said so!"}));
    EXPECT_EQ(TesselTextChunker::chunk("", tokenizer, 6), Chunks{});
}

}  // namespace
}  // namespace aurelon
