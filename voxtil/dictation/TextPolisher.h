#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "voxtil/dictation/FieldContext.h"
#include "voxtil/dictation/UserDictionary.h"

namespace voxtil {

// The rule-based tidy of a dictation, built once per dictation from the user dictionary and the
// screen terms. Both operations are pure and never fail.
class TextPolisher {
public:
    virtual ~TextPolisher() = default;
    // Trims, collapses runs of spaces, repairs what removed fillers left, restores term spellings and
    // applies the replacements. Empty when nothing is left.
    virtual std::string clean(const std::string& text) const = 0;
    // Fits the text to what stands before the cursor (capital, leading space); "" stays "".
    virtual std::string fit(const std::string& text, const FieldContext& context) const = 0;
};

using TextPolisherFactory = std::function<std::shared_ptr<const TextPolisher>(
    const UserDictionary& dictionary, const std::vector<std::string>& screenTerms)>;

}  // namespace voxtil
