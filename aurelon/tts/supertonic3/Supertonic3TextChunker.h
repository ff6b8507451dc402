#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// Cuts text into chunks of at most `maxLen` characters (extended grapheme clusters), preferring
// paragraph, then sentence, then comma, then word boundaries. A word is never cut here.
struct Supertonic3TextChunker {
    // The chunks in text order, each trimmed and not empty; none for a blank text.
    static std::vector<std::string> chunk(std::string_view text, int maxLen);

    // Chunks whose tagged, normalised form fits the models' 128-scalar window: chunk() with a limit of
    // at least 1, then every chunk that overflows the window chunked again with a proportionally smaller
    // limit. A chunk that chunking cannot shrink (one long word, address or number) is cut by characters
    // into pieces that fit, so no text is dropped. The language is not checked here.
    static std::vector<std::string> chunksFittingTextWindow(std::string_view text, std::string_view language,
                                                            int maxLen);
};

}  // namespace aurelon
