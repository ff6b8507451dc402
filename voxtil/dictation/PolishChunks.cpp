/*
 * Collects characters into sentences and sentences into pieces, and closes a piece only at a
 * sentence mark once it holds enough words.
 */
#include "voxtil/dictation/PolishChunks.h"

#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {

std::vector<std::string> PolishChunks::split(std::string_view text, int targetWords) {
    const std::vector<std::string> characters = platform::foundation::unicode::graphemes(text);
    std::vector<std::string> pieces;
    std::string piece;
    long pieceWords = 0;
    std::string sentence;

    auto endSentence = [&](bool endedByMark) {
        std::string trimmed = textscan::trimHorizontalSpace(sentence);
        sentence.clear();
        if (trimmed.empty()) return;
        if (!piece.empty()) piece += ' ';
        piece += trimmed;
        pieceWords += static_cast<long>(textscan::wordCount(trimmed));
        // With a target of 3, "A b. C d. E f." counts 2 words after the first sentence and 4 after
        // the second, so the first piece is "A b. C d.".
        if (endedByMark && pieceWords >= targetWords) {
            pieces.push_back(std::move(piece));
            piece.clear();
            pieceWords = 0;
        }
    };

    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        sentence += c;
        const bool last = i + 1 == characters.size();
        const bool mark = c == "." || c == "!" || c == "?";
        // A mark inside "3.5" or before the comma in "e.g.," ends nothing, because no white space
        // follows it.
        if (mark && (last || textscan::isWhitespaceCharacter(characters[i + 1]))) {
            endSentence(true);
        } else if (last) {
            endSentence(false);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

}  // namespace voxtil
