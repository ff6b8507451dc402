#pragma once

#include <string>
#include <unordered_set>

namespace aurelon {

// Words that the English phonemizers of the synthesis engines speak as letter names ("A I") rather
// than as ordinary words. Membership is exact and case-sensitive: "US" is one, "us" is not.
struct EnglishInitialisms {
    EnglishInitialisms() = delete;

    // "AI" and "US".
    static const std::unordered_set<std::string>& letterNameOverrides();
};

}  // namespace aurelon
