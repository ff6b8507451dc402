#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxtil {

// Picks distinctive names out of the text around the cursor (words with an inner capital, or
// capitalised where no sentence starts), so that names on screen can be boosted like dictionary terms.
class ScreenTerms {
public:
    // At most `limit` words (the last ones found), each in its first spelling, unique case-insensitively.
    static std::vector<std::string> extract(std::string_view text, int limit);

private:
    ScreenTerms() = delete;
};

}  // namespace voxtil
