#pragma once

#include <string>
#include <string_view>

namespace aurelon {

// The catalogue of characters with several readings and the labels the polyphone model chooses
// among. Its labels are bopomofo syllables, compared in the form with a trailing tone digit.
class MandarinPolyphoneCatalog {
public:
    // A trailing tone mark written as a digit: ˊ ˇ ˋ ˙ become 2 3 4 5; a text already ending in a
    // digit 1 to 5 is returned as it is; any other ending (no mark: the first tone) gets "1".
    // ㄇㄚ gives ㄇㄚ1, ㄇㄚˇ gives ㄇㄚ3; the empty text stays empty.
    static std::string toneDigitForm(std::string_view bopomofo);
};

}  // namespace aurelon
