#pragma once

namespace aurelon {

// How the version-3 sentence chunker groups sentences into chunks: each sentence alone, consecutive
// sentences packed while they fit the target length, or the first sentence alone (for the quickest
// first audio) and the rest packed.
enum class KokoroAneChunkPolicy { sentencePerChunk, packed, firstSentenceThenPacked };

}  // namespace aurelon
