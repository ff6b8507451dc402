#include "vori/itn/en/Electronic.h"

#include "vori/itn/en/Cardinal.h"
#include "vori/itn/en/Date.h"
#include "vori/tn/en/TextUtil.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vori::itn::en::electronic {

namespace {

constexpr std::array<std::string_view, 39> kStopWords = {
    "or",   "an",   "is",   "in",   "on",    "at",    "to",    "of",    "by",    "as",
    "it",   "be",   "do",   "and",  "the",   "for",   "but",   "not",   "are",   "was",
    "has",  "had",  "did",  "may",  "can",   "with",  "from",  "this",  "that",  "were",
    "been", "have", "does", "will", "would", "could", "might", "shall", "should"};

constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

struct Prefix {
    std::string_view spoken;
    std::string_view written;
};

constexpr std::array<Prefix, 7> kPrefixes = {{{"h t t p s colon slash slash ", "https://"},
                                              {"h t t p colon slash slash ", "http://"},
                                              {"https colon slash slash ", "https://"},
                                              {"http colon slash slash ", "http://"},
                                              {"w w w dot ", "www."},
                                              {"w w w. ", "www."},
                                              {"w w w . ", "www."}}};

bool isStopWord(std::string_view lower) {
    return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// Words that ask for an address ("mail john at ...", "visit example dot com", "see twenty five dot
// com") and so come before it in dictation rather than inside a name.
constexpr std::array<std::string_view, 12> kLeadWords = {
    "see", "visit", "mail", "email", "write", "contact", "message", "check", "try", "open", "go", "call"};

bool isLeadWord(std::string_view word) {
    return std::any_of(kLeadWords.begin(), kLeadWords.end(),
                       [word](std::string_view lead) { return vori::en::equalsIgnoreAsciiCase(word, lead); });
}

bool isStopWordIgnoringCase(std::string_view word) {
    return std::any_of(kStopWords.begin(), kStopWords.end(),
                       [word](std::string_view stop) { return vori::en::equalsIgnoreAsciiCase(word, stop); });
}

std::optional<char> digitOf(std::string_view lower) {
    if (lower == "oh") return '0';
    for (std::size_t i = 0; i < kDigitWords.size(); ++i) {
        if (kDigitWords[i] == lower) return static_cast<char>('0' + i);
    }
    return std::nullopt;
}

std::optional<char> domainSymbol(std::string_view lower) {
    if (lower == "dot") return '.';
    if (lower == "dash" || lower == "hyphen") return '-';
    if (lower == "slash") return '/';
    if (lower == "colon") return ':';
    return std::nullopt;
}

bool isSeparatorWord(std::string_view lower) {
    return lower == "dot" || lower == "dash" || lower == "slash" || lower == "colon" || lower == "hyphen";
}

enum class NumberWord { None, Digit, Other };

NumberWord numberWord(std::string_view word) {
    if (!vori::en::allLetters(word)) return NumberWord::None;
    const std::string lower = vori::en::lowercase(word);
    if (digitOf(lower)) return NumberWord::Digit;
    return cardinal::words_to_number(lower) ? NumberWord::Other : NumberWord::None;
}

// A spoken number inside an address: the run of number words from `from` when it mixes digit words
// with other number words, written as one number, with the count of words it takes. Read word by
// word, "twenty five" would give the letters of one and the digit of the other ("twenty5"). The run
// is read as a cardinal ("twenty five" 25, "one hundred" 100) or, failing that, as a year
// ("nineteen ninety five" 1995, "nineteen oh five" 1905); a run that reads as neither ("twenty five
// six") keeps all its words as spoken, so that no part of it turns into digits. Runs of digit words
// alone stay digits one by one ("one two three" is 123, "zero one" 01), and number words with no
// digit word among them stay words ("twenty"). The run is only read from its first word.
std::optional<std::pair<std::string, std::size_t>> numberRun(const std::vector<std::string_view>& words,
                                                             std::size_t from) {
    if (from > 0 && numberWord(words[from - 1]) != NumberWord::None) return std::nullopt;
    bool digits = false;
    bool others = false;
    std::size_t end = from;
    for (; end < words.size(); ++end) {
        const NumberWord kind = numberWord(words[end]);
        if (kind == NumberWord::None) break;
        (kind == NumberWord::Digit ? digits : others) = true;
    }
    if (!digits || !others) return std::nullopt;
    const std::vector<std::string_view> run(words.begin() + static_cast<std::ptrdiff_t>(from),
                                            words.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string spoken = vori::en::lowercase(vori::en::join(run, " "));
    if (const std::optional<vori::en::Int128> value = cardinal::words_to_number(spoken)) {
        return std::pair{vori::en::toDecimal(*value), end - from};
    }
    if (const std::optional<std::int64_t> year = date::parse_year_number(spoken)) {
        return std::pair{vori::en::toDecimal(vori::en::Int128{*year}), end - from};
    }
    return std::pair{vori::en::join(run, ""), end - from};
}

enum class DomainWord { Mark, Number, Letter, Name, End };

// A word of a spoken domain, as the domain writer reads it; End for a word that ends the domain.
DomainWord domainWord(std::string_view word) {
    if (word.size() == 1) {
        if (vori::en::isAsciiLetter(word[0])) return DomainWord::Letter;
        return vori::en::isAsciiDigit(word[0]) ? DomainWord::Number : DomainWord::End;
    }
    if (!vori::en::allLetters(word) || isStopWordIgnoringCase(word)) return DomainWord::End;
    for (std::string_view mark : {"dot", "dash", "hyphen", "slash", "colon"}) {
        if (vori::en::equalsIgnoreAsciiCase(word, mark)) return DomainWord::Mark;
    }
    return numberWord(word) == NumberWord::None ? DomainWord::Name : DomainWord::Number;
}

// Whether the spoken domain words, up to where the domain ends (a stop word, a word that is no
// domain word, a mark of punctuation at the end of a word), are one domain and no more. The
// sentence walk offers the longest spans first, and a span that runs on into the sentence would
// glue its words to the domain ("visit example dot com today" as "visitexample.comtoday"); so:
// - a label before the last spoken mark holds at most one word that is no number word or spelled
//   letter ("shop twenty one", "g mail", "w w w"), and with `asks` none that asks for an address
//   ("see", "visit");
// - the last label is one word, number words, spelled letters, or a spelled letter with the word it
//   joins ("com", "twenty five", "g mail").
bool isOneDomain(const std::vector<std::string_view>& words, bool asks) {
    std::size_t count = 0;
    std::size_t names = 0;
    std::size_t numbers = 0;
    std::size_t letters = 0;
    bool marked = false;
    bool lastLetterThenName = false;
    DomainWord previous = DomainWord::Mark;
    for (std::string_view word : words) {
        std::string_view core = word;
        while (!core.empty() && vori::en::isAsciiPunct(core.back())) core.remove_suffix(1);
        const bool closes = core.size() != word.size();
        const DomainWord kind = core.empty() ? DomainWord::End : domainWord(core);
        if (kind == DomainWord::End || (closes && kind == DomainWord::Mark)) break;
        if (kind == DomainWord::Mark) {
            if (names > 1) return false;
            count = names = numbers = letters = 0;
            marked = true;
            asks = false;
            previous = DomainWord::Mark;
            continue;
        }
        // A word that a spelled letter joins is part of a name ("g mail").
        const bool joined = previous == DomainWord::Letter && kind == DomainWord::Name;
        if (asks && !joined && isLeadWord(core)) return false;
        lastLetterThenName = count == 1 && joined;
        previous = kind;
        ++count;
        if (kind == DomainWord::Name) ++names;
        if (kind == DomainWord::Number) ++numbers;
        if (kind == DomainWord::Letter) ++letters;
        if (closes) break;
    }
    if (!marked) return names <= 1;
    return count <= 1 || numbers == count || letters == count || (count == 2 && lastLetterThenName);
}

// Whether the name starts with number words that a word of letters follows before any mark: those
// numbers are words of the sentence ("three info at ..." is "3" and then the address, not
// "3info@..."); a name comes first and its own numbers follow it ("john twenty five").
bool numbersBeforeName(const std::vector<std::string_view>& words) {
    std::size_t i = 0;
    while (i < words.size() &&
           (numberWord(words[i]) != NumberWord::None || vori::en::equalsIgnoreAsciiCase(words[i], "o"))) {
        ++i;
    }
    if (i == 0 || i == words.size()) return false;
    const std::string lower = vori::en::lowercase(words[i]);
    return lower != "dot" && lower != "dash" && lower != "hyphen" && lower != "underscore";
}

// Whether the words start with number words and then the spelled label "www": a host name starts
// with that label, so the numbers are words of the sentence ("two w w w dot example dot com" is
// "two" and then www.example.com, not "2www.example.com"). Other letters keep the numbers, as a
// domain may start with digits ("three d dot com").
bool numbersBeforeWww(const std::vector<std::string_view>& words) {
    std::size_t i = 0;
    while (i < words.size() && numberWord(words[i]) != NumberWord::None) ++i;
    if (i == 0) return false;
    std::string label;
    for (; i < words.size() && label.size() <= 3 && !vori::en::equalsIgnoreAsciiCase(words[i], "dot"); ++i) {
        label += vori::en::lowercase(words[i]);
    }
    return i < words.size() && label == "www";
}

std::string writeName(const std::vector<std::string_view>& words) {
    std::string name;
    bool afterDotted = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string lower = vori::en::lowercase(word);
        const std::string space = afterDotted ? " " : "";
        if (const auto number = numberRun(words, i)) {
            name += space + number->first;
            afterDotted = false;
            i += number->second - 1;
        } else if (lower == "o" || lower == "oh" || digitOf(lower)) {
            name += space + std::string(1, lower == "o" ? '0' : *digitOf(lower));
            afterDotted = false;
        } else if (lower == "dot") {
            name += i == 0 ? std::string(word) + " " : ".";
            afterDotted = false;
        } else if (lower == "dash" || lower == "hyphen") {
            name += "-";
            afterDotted = false;
        } else if (lower == "underscore") {
            name += "_";
            afterDotted = false;
        } else if (word.size() == 1) {
            name += space + std::string(word);
            afterDotted = false;
        } else {
            name += space + std::string(word);
            afterDotted = vori::en::contains(word, '.');
        }
    }
    return name;
}

}  // namespace

std::string parse_domain_part_with_case(std::string_view text) {
    const std::vector<std::string_view> spoken = vori::en::splitWhitespace(text);
    // A mark after a word of letters ("example dot com." or "example dot com, then") closes the
    // sentence or the clause, not the domain: the domain ends with the word's letters and the mark
    // follows them directly. Read as a word of its own, "com." ended the domain before it
    // ("example. com."). Only the first word with a mark at its end is looked at: the domain ends
    // there in any case.
    std::vector<std::string_view> words = spoken;
    std::string_view mark;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view core = words[i];
        while (!core.empty() && vori::en::isAsciiPunct(core.back())) core.remove_suffix(1);
        if (core.size() == words[i].size()) continue;
        if (vori::en::allLetters(core) && !isSeparatorWord(vori::en::asciiLower(core))) {
            mark = words[i].substr(core.size());
            words.resize(i + 1);
            words[i] = core;
        }
        break;
    }
    std::string out;
    bool ended = false;
    const auto copyRest = [&](std::size_t from) {
        if (!out.empty()) out.push_back(' ');
        out += vori::en::join(
            std::vector<std::string_view>(spoken.begin() + static_cast<std::ptrdiff_t>(from), spoken.end()),
            " ");
        ended = true;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const std::string lower = vori::en::lowercase(word);
        if (word.size() >= 2) {
            if (isStopWord(lower)) {
                copyRest(i);
                break;
            }
            if (const std::optional<char> symbol = domainSymbol(lower)) {
                out.push_back(*symbol);
            } else if (const auto number = numberRun(words, i)) {
                out += number->first;
                i += number->second - 1;
            } else if (const std::optional<char> digit = digitOf(lower)) {
                out.push_back(*digit);
            } else if (vori::en::allLetters(word)) {
                out += word;
            } else {
                copyRest(i);
                break;
            }
            continue;
        }
        const char c = word[0];
        if (vori::en::isAsciiLetter(c)) {
            // A spelled letter joins the word after it: "g mail" is "gmail". A spoken number after
            // it is read whole ("a twenty five" is a25), not cut after its first word.
            const bool joins =
                i + 1 < words.size() && words[i + 1].size() >= 2 && vori::en::allLetters(words[i + 1]) &&
                !isSeparatorWord(vori::en::asciiLower(words[i + 1])) && !numberRun(words, i + 1);
            if (joins) {
                out += vori::en::asciiLower(word);
                out += words[i + 1];
                ++i;
            } else {
                out += word;
            }
        } else if (vori::en::isAsciiDigit(c)) {
            out += word;
        } else {
            copyRest(i);
            break;
        }
    }
    if (!ended && !mark.empty()) {
        out += mark;
        if (words.size() < spoken.size()) {
            out.push_back(' ');
            out +=
                vori::en::join(std::vector<std::string_view>(
                                   spoken.begin() + static_cast<std::ptrdiff_t>(words.size()), spoken.end()),
                               " ");
        }
    }
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view t = vori::en::trim(span);
    const std::string lower = vori::en::lowercase(t);
    // Cutting the written span at offsets found in its lower-case copy needs equal lengths.
    const std::string_view written = lower.size() == t.size() ? t : std::string_view(lower);

    const std::size_t at = lower.find(" at ");
    if (at != std::string::npos && vori::en::contains(std::string_view(lower).substr(at + 4), " dot ")) {
        const std::vector<std::string_view> nameWords = vori::en::splitWhitespace(written.substr(0, at));
        // The words of a name are joined without spaces, so a span that reaches back into the
        // sentence ("send it to john at ...") is no address; the sentence walk then offers the
        // shorter span that starts at the name.
        for (std::string_view word : nameWords) {
            if (isStopWordIgnoringCase(word) || isLeadWord(word)) return std::nullopt;
        }
        if (numbersBeforeName(nameWords)) return std::nullopt;
        const std::string_view domain = written.substr(at + 4);
        if (!isOneDomain(vori::en::splitWhitespace(domain), false)) return std::nullopt;
        return writeName(nameWords) + "@" + parse_domain_part_with_case(domain);
    }
    for (const Prefix& prefix : kPrefixes) {
        if (lower.size() >= prefix.spoken.size() &&
            lower.compare(0, prefix.spoken.size(), prefix.spoken) == 0) {
            const std::string_view domain = written.substr(prefix.spoken.size());
            if (!isOneDomain(vori::en::splitWhitespace(domain), false)) return std::nullopt;
            return std::string(prefix.written) + parse_domain_part_with_case(domain);
        }
    }
    if (vori::en::contains(lower, " dot ")) {
        const std::vector<std::string_view> words = vori::en::splitWhitespace(written);
        if (!isOneDomain(words, true) || numbersBeforeWww(words)) return std::nullopt;
        std::string domain = parse_domain_part_with_case(written);
        if (vori::en::contains(domain, '.')) return domain;
    }
    return std::nullopt;
}

}  // namespace vori::itn::en::electronic
