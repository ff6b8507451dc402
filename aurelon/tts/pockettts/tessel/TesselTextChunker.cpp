/*
 * Turns a text into chunks of whole sentences under a token budget. The text is prepared as a
 * prompt and encoded, the ids are cut where a sentence end is followed by something else, and each
 * range is decoded and packed in order. Budgets are counted on the ids of that single encoding;
 * finished chunks are not encoded again.
 */
#include "aurelon/tts/pockettts/tessel/TesselTextChunker.h"

#include <algorithm>
#include <cstddef>

#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::TesselTextChunker {

namespace {

// The text whose tokens mark sentence ends.
constexpr std::string_view kSentenceEndProbe = ".!...?";

// The decoded text of one id range and the number of ids in it.
struct Sentence {
    std::string text;
    std::size_t tokens = 0;
};

}  // namespace

std::vector<std::string> chunk(std::string_view text, const TesselChunkTokenizer& tokenizer, int maxTokens) {
    return splitIntoBestSentences(TesselTextNormalizer::normalize(text), tokenizer, maxTokens);
}

std::vector<std::string> splitIntoBestSentences(std::string_view text, const TesselChunkTokenizer& tokenizer,
                                                int maxTokens) {
    using platform::foundation::unicode::trimmed;
    const std::string prompt = trimmed(TesselTextNormalizer::prepareTextPrompt(text).text);
    const std::vector<int> ids = tokenizer.encode(prompt);
    std::vector<int> enders = tokenizer.encode(kSentenceEndProbe);
    // Where the probe gives several ids, the first is the piece that starts a word (SentencePiece's
    // "▁"), which ends no sentence.
    if (enders.size() > 1) enders.erase(enders.begin());
    // With no enders this is false for every id, and the whole prompt is one sentence.
    const auto isEnder = [&](int id) { return std::find(enders.begin(), enders.end(), id) != enders.end(); };

    // A sentence starts at every id that is not an end but follows one.
    std::vector<std::size_t> boundaries{0};
    // For "a?!b." the ids are word, "?", "!", word, "."; only index 3 starts a sentence, giving
    // the ranges 0 to 3 and 3 to 5.
    for (std::size_t k = 1; k < ids.size(); ++k) {
        if (!isEnder(ids[k]) && isEnder(ids[k - 1])) boundaries.push_back(k);
    }
    // Closes the last range. With no ids the boundaries are 0 and 0, one sentence of zero tokens.
    boundaries.push_back(ids.size());

    std::vector<Sentence> sentences;
    sentences.reserve(boundaries.size() - 1);
    const std::span<const int> all(ids);
    for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) {
        const std::size_t count = boundaries[b + 1] - boundaries[b];
        sentences.push_back({tokenizer.decode(all.subspan(boundaries[b], count)), count});
    }

    std::vector<std::string> chunks;
    std::string current;
    std::size_t currentTokens = 0;
    // With sentences of 20, 20 and 20 tokens and a budget of 50, the first two make 40; the third
    // would make 60 and opens a new chunk.
    for (Sentence& sentence : sentences) {
        // An empty current means no chunk is open, so the sentence is taken without a budget
        // check; that is how an overlong one gets through whole.
        if (current.empty()) {
            current = std::move(sentence.text);
            currentTokens = sentence.tokens;
        } else if (static_cast<long long>(currentTokens + sentence.tokens) > maxTokens) {
            chunks.push_back(trimmed(current));
            current = std::move(sentence.text);
            currentTokens = sentence.tokens;
        } else {
            // The joining space is not counted in currentTokens.
            current += ' ';
            current += sentence.text;
            currentTokens += sentence.tokens;
        }
    }
    // The loop stores a chunk only when the next sentence does not fit, so the last one is stored
    // here.
    if (!current.empty()) chunks.push_back(trimmed(current));
    return chunks;
}

}  // namespace aurelon::TesselTextChunker
