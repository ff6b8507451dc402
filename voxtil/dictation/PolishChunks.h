#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxtil {

// Cuts a transcript into pieces of whole sentences of about a given number of words, which the
// on-device clean-up and the cloud polish handle one by one.
class PolishChunks {
public:
    // Every piece but the last ends with a sentence mark and holds at least `targetWords` words;
    // text without a sentence end is one piece; empty or all-space text gives no pieces.
    static std::vector<std::string> split(std::string_view text, int targetWords);

private:
    PolishChunks() = delete;
};

}  // namespace voxtil
