#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Regex.h"
#include "voxtil/dictation/FieldContext.h"
#include "voxtil/dictation/TextPolisher.h"
#include "voxtil/dictation/UserDictionary.h"

namespace voxtil {

// The rule-based tidy that every dictation's text passes through: spacing and punctuation, the
// repairs that removed fillers call for, sentence capitals, and the exact spelling of the user's
// terms and replacements. Built once per dictation; its expressions are compiled here and only read
// afterwards, so one value may be used from several threads. The dictionary's expressions (one per
// entry, thousands in a large dictionary) are compiled once per change of the dictionary and shared
// by the dictations that follow; only the few screen terms are compiled per dictation.
class RuleTidy final : public TextPolisher {
public:
    struct Rule {
        platform::foundation::Regex pattern;
        std::string replacement;  // a replacement template
        std::size_t written = 0;  // bytes the template writes in place of each match
    };

    // The longest text the user's rules may make. Rules that each double the text (thirty of them
    // reach the regular expression engine's 2 GiB limit) are a dictionary's doing, not speech's: a
    // rule whose result would pass this size is left out, and the text keeps what the rules before
    // it made. Far beyond any dictation (an hour of speech is some 60 KB of text).
    static constexpr std::size_t maxTextBytes = std::size_t{1} << 20;

    // The compiled rules of one dictionary: spelling rules of its terms, then its replacements.
    struct DictionaryRules {
        UserDictionary dictionary;  // what they were compiled from
        std::vector<Rule> terms;
        std::vector<Rule> replacements;
    };
    static std::shared_ptr<const DictionaryRules> compile(const UserDictionary& dictionary);

    RuleTidy(const UserDictionary& dictionary, const std::vector<std::string>& screenTerms);
    RuleTidy(std::shared_ptr<const DictionaryRules> dictionaryRules,
             const std::vector<std::string>& screenTerms, std::nullptr_t);

    std::string clean(const std::string& text) const override;
    std::string fit(const std::string& text, const FieldContext& context) const override;

    // Spelling rules first (dictionary terms, then screen terms with an inner capital), then the
    // dictionary's replacements, in that order.
    std::vector<Rule> replacements() const;
    const std::shared_ptr<const DictionaryRules>& dictionaryRules() const { return dictionary_; }

    // The commas and sentence pieces that filler removal leaves behind, and sentence capitals.
    static std::string repairFillerRemoval(const std::string& text);
    // Lower-case words that may open a sentence and are lowered when the dictation continues one.
    static const std::unordered_set<std::string>& sentenceStarters();

    // Builds a RuleTidy per dictation, for the controller; the dictionary's rules are compiled again
    // only when the dictionary differs from the one before.
    static TextPolisherFactory factory();

private:
    static std::string lowercasingLeadingStarter(const std::string& text);
    // Whether applying `rule` to `text` gives a text within `limit` bytes, or no longer than before.
    static bool fitsWithin(const Rule& rule, const std::string& text, std::size_t limit);

    std::shared_ptr<const DictionaryRules> dictionary_;
    std::vector<Rule> screenTerms_;
};

}  // namespace voxtil
