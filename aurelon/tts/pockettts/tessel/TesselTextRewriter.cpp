#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"

namespace aurelon::TesselTextRewriter {

WordParts splitSuffix(std::u32string_view word) {
    std::size_t end = word.size();
    while (end > 0 && isPunctuation(word[end - 1])) --end;
    return {word.substr(0, end), word.substr(end)};
}

}  // namespace aurelon::TesselTextRewriter
