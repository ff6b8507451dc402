#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"

namespace aurelon {

class SentencePieceTokenizer;
struct PocketTtsConstantsBundle;
struct PocketTtsVoiceData;

// Cutting text into chunks the model can speak one at a time. Each chunk, normalised and tokenised,
// stays within the token budget and, when the voice's cache position is known, leaves room in the
// key/value cache for the voice, the chunk's tokens and the frames the chunk needs. Stateless.
//
// A text "fits" (maxTokens, optional voiceCachePosition, language, cacheLen) when its normalised form
// has at most maxTokens tokens and, with a voice position, position + tokens + estimated frames ≤
// cacheLen. Token counts are always the number of ids SentencePieceTokenizer::encode gives. Text that
// is not valid UTF-8 is read with each bad byte as U+FFFD.
namespace PocketTtsSynthesizer {

struct TextChunk {
    std::string text;  // cleaned, not normalised
    // True for a later piece of a sentence that had to be split.
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

// A clause of a sentence, remembering whether a space separated it from the clause before.
struct ClausePart {
    std::string text;
    bool spaced = false;
    bool operator==(const ClausePart&) const = default;
};

struct NormalizedText {
    std::string text;
    int framesAfterEos = 1;  // frames still generated after end of speech
    bool operator==(const NormalizedText&) const = default;
};

// The text cleaned (trimmed, typographic quotes made ASCII, for french24L guillemets made double
// quotes and no-break spaces made spaces, white space runs made one space) and cut into chunks: one
// chunk when it is within min(maxTokens, preferredMaxTokens) tokens and fits, else whole sentences
// (split at clauses, then words, when one does not fit) packed greedily. Pieces of a split sentence
// are packed only with each other. An empty text gives one empty chunk.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, std::optional<int> preferredMaxTokens,
                                             std::optional<int> voiceCachePosition,
                                             PocketTtsLanguage language, int cacheLen);

// The chunks whose normalised text is not empty, in order. White space, and pause marks alone ("-",
// ", ;"), normalise to nothing: spoken, such a chunk would give the model no text to condition on.
std::vector<TextChunk> speakableChunks(std::vector<TextChunk> chunks, PocketTtsLanguage language);

// Sentences end after ".", "!" or "?" (after the last of a run such as "?!"), with the closing quotes
// and brackets that follow; not after an abbreviation of the language, an initial, or a period
// followed by a letter or digit.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

// A sentence that does not fit, cut at clauses (decimal numbers kept with what follows when that
// fits), clauses that still do not fit cut at words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                std::optional<int> voiceCachePosition,
                                                PocketTtsLanguage language, int cacheLen);

// Clauses end after "," (not between digits), ";", ":", "—", a spaced dash, a bracket group opened
// after a space and followed by one, and "…" before a space.
std::vector<ClausePart> clauseParts(std::string_view text);

// Joins each part that follows one ending in a decimal number ("3.5", "1,25%") onto it, when the
// joined text fits.
std::vector<ClausePart> keepingDecimalEndsWithNext(std::vector<ClausePart> parts,
                                                   const std::function<bool(const std::string&)>& fits);

// The fewest word runs that fit, with their token counts evened out; a lone last word takes the word
// before it when both runs still fit.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens, std::optional<int> voiceCachePosition,
                                               PocketTtsLanguage language, int cacheLen);

// The text cleaned; unless mid-sentence, its first letter (after opening quotes and brackets) upper
// case and terminal punctuation added. framesAfterEos is 3 for a sentence start of fewer than 5
// words, else 1.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// Ends the text with ".", "!", "?" or "…": a trailing soft end ("," ";" ":" dashes) becomes ".";
// closing quotes and brackets stay after the mark.
std::string withTerminalPunctuation(std::string_view text);

// min(requested, cacheLen - voiceCachePosition - 1). Throws PocketTTSError::processingFailed when
// requested < 1, the position is negative or no cache room is left.
int effectiveMaxTokensPerChunk(int requested, int voiceCachePosition, int cacheLen);

// The cache positions a voice takes: prompt rows + 1 (the row before the voice), or the largest layer
// offset of a snapshot (its cacheSeqLen when it has no layers).
int voiceCachePosition(const PocketTtsVoiceData& voice);

// max(1, ⌈(words × 0.5 + 2) × 12.5⌉), words split at any white space.
int estimateRequiredCacheFrames(std::string_view text);
// (words + 2) × 12.5 truncated, words split at spaces.
int estimateMaxFrames(std::string_view text);

// The embedding rows of the ids, concatenated (ids.size() × 1024 values, row-major). An id outside
// the table is clamped to it with a warning. Throws PocketTTSError::processingFailed when ids are
// given and the table has no row.
std::vector<float> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
