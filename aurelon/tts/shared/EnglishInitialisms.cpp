/*
 * Builds the word set once, on the first call, and returns that same set by reference.
 */
#include "aurelon/tts/shared/EnglishInitialisms.h"

namespace aurelon {

const std::unordered_set<std::string>& EnglishInitialisms::letterNameOverrides() {
    static const std::unordered_set<std::string> words{"AI", "US"};
    return words;
}

}  // namespace aurelon
