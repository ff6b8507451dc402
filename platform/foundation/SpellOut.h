#pragma once

#include <cstdint>
#include <string>

namespace platform::foundation {

// English number words by the CLDR "spellout-numbering" rules, the words a spell-out number formatter
// gives for English ("en_US_POSIX"): "zero", "twenty-one" (a hyphen between tens and units), "one
// hundred five" (no "and"), "one thousand two hundred thirty-four", "minus seven". The rules have no
// words from 10^18 up; there the magnitude comes as digits grouped by "," (after "minus " when
// negative), as the formatter gives it. Pure and safe to call from any thread.
std::string spellOutEnglish(std::int64_t value);
void appendSpellOutEnglish(std::string& out, std::int64_t value);

}  // namespace platform::foundation
