#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The tokenizer a caller gives the Tessel chunker. Either operation may throw; the chunker passes
// the error on unchanged.
class TesselChunkTokenizer {
public:
    virtual ~TesselChunkTokenizer() = default;
    // The token ids of a text.
    virtual std::vector<int> encode(std::string_view text) const = 0;
    // The text of a list of token ids.
    virtual std::string decode(std::span<const int> ids) const = 0;
};

// Cuts a long text for the tessel31m pack into chunks of whole sentences that each fit a token
// budget, so a caller can synthesise it chunk by chunk. The text is tokenised once; the tokens of
// ".!...?" mark sentence ends (a run such as "?!" ends one sentence); sentences are packed greedily in
// order, and one longer than the budget is a chunk of its own, never cut. Stateless; it calls the
// tokenizer from the calling thread only, one call at a time. An error of the tokenizer ends the
// operation: nothing partial is returned.
namespace TesselTextChunker {

// The token budget meant for one chunk of the pack.
inline constexpr int maxTokensPerChunk = 50;

// `splitIntoBestSentences` of the text normalised by TesselTextNormalizer::normalize.
std::vector<std::string> chunk(std::string_view text, const TesselChunkTokenizer& tokenizer, int maxTokens);

// The packing on a text already normalised: prepared as a prompt (TesselTextNormalizer::
// prepareTextPrompt), encoded once, cut after sentence ends, each sentence decoded once, and
// consecutive sentences joined by one space while their token counts add up to at most maxTokens.
std::vector<std::string> splitIntoBestSentences(std::string_view text, const TesselChunkTokenizer& tokenizer,
                                                int maxTokens);

}  // namespace TesselTextChunker

}  // namespace aurelon
