/*
 * Turns scalar text whose words are separated by spaces into its spoken form, one position at a
 * time. At each word the readers that span several words are tried first, then a chain of one-word
 * readers, then a fallback that takes words apart at "/", "+" and "@". A reader answers with a
 * reading or with nothing, which passes the word on, and a word that gets no reading is copied as
 * written. The reading of the word before is kept, because one reader depends on it. The same loop
 * serves two outputs, scalars and UTF-8.
 */
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"
#include "aurelon/tts/pockettts/tessel/TesselStringAppender.h"
#include "aurelon/tts/pockettts/tessel/TesselTopLevelDomains.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::TesselTextRewriter {

namespace {

using TesselScalar::isAsciiDigit;
using TesselScalar::isAsciiLetter;
using TesselScalar::isAsciiUpper;

bool isAscii(char32_t c) {
    return c < 0x80;
}

bool isAsciiLower(char32_t c) {
    return c >= U'a' && c <= U'z';
}

char32_t asciiLower(char32_t c) {
    return isAsciiUpper(c) ? c - U'A' + U'a' : c;
}

char32_t asciiUpper(char32_t c) {
    return isAsciiLower(c) ? c - U'a' + U'A' : c;
}

bool allAscii(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), isAscii);
}

// True for empty text as well, which is how an address with nothing after it is accepted.
bool allPunctuation(std::u32string_view text) {
    return std::all_of(text.begin(), text.end(), isPunctuation);
}

// Pieces joined with single spaces.
std::u32string joined(const std::vector<std::u32string>& pieces) {
    std::u32string out;
    for (const std::u32string& piece : pieces) {
        if (!out.empty()) out.push_back(U' ');
        out += piece;
    }
    return out;
}

// Keys are matched exactly, case and period included: "Jan." is a key, "jan." and "Jan" are not.
// Keys and values are views of string literals, so they outlive the table. A key longer than 7
// scalars would not be found unless the length limit in abbreviations is raised too.
const std::unordered_map<std::u32string_view, std::u32string_view>& abbreviationTable() {
    static const std::unordered_map<std::u32string_view, std::u32string_view> table{
        {U"Lt", U"Lieutenant"},
        {U"Lt.", U"Lieutenant"},
        {U"Col.", U"Colonel"},
        {U"Sgt.", U"Sergeant"},
        {U"Sgt", U"Sergeant"},
        {U"Capt.", U"Captain"},
        {U"Cpl.", U"Corporal"},
        {U"Gen.", U"General"},
        {U"Adm.", U"Admiral"},
        {U"Sen.", U"Senator"},
        {U"Sens.", U"Senators"},
        {U"Rep.", U"Representative"},
        {U"Reps.", U"Representatives"},
        {U"Gov.", U"Governor"},
        {U"Pres.", U"President"},
        {U"Det.", U"Detective"},
        {U"Insp.", U"Inspector"},
        {U"Supt.", U"Superintendent"},
        {U"Mt.", U"Mount"},
        {U"Jan.", U"January"},
        {U"Feb.", U"February"},
        {U"Mar.", U"March"},
        {U"Apr.", U"April"},
        {U"Jun.", U"June"},
        {U"Jul.", U"July"},
        {U"Aug.", U"August"},
        {U"Sep.", U"September"},
        {U"Sept.", U"September"},
        {U"Oct.", U"October"},
        {U"Nov.", U"November"},
        {U"Dec.", U"December"},
        {U"Mon.", U"Monday"},
        {U"Tue.", U"Tuesday"},
        {U"Tues.", U"Tuesday"},
        {U"Wed.", U"Wednesday"},
        {U"Ft.", U"Fort"},
        {U"Thu.", U"Thursday"},
        {U"Thur.", U"Thursday"},
        {U"Thurs.", U"Thursday"},
        {U"Fri.", U"Friday"},
        {U"Sat.", U"Saturday"},
        {U"Sun.", U"Sunday"},
        {U"vol.", U"volume"},
        {U"Vol.", U"Volume"},
        {U"ed.", U"edition"},
        {U"approx.", U"approximately"},
        {U"Approx.", U"Approximately"},
        {U"dept.", U"department"},
        {U"Dept.", U"Department"},
        {U"vs.", U"versus"},
        {U"w/", U"with"},
        {U"W/", U"With"},
        {U"w/o", U"without"},
        {U"W/o", U"Without"},
    };
    return table;
}

// Units that keep a slash word as written ("km/h" is not "km h").
const std::unordered_set<std::u32string_view>& slashUnits() {
    // Matched by exact case, so "ml" and "mL" both need an entry. One-letter units need none:
    // splitSlash declines a part shorter than two scalars anyway.
    static const std::unordered_set<std::u32string_view> units{
        U"km",  U"kg",  U"mg", U"ml",  U"mL",  U"dL", U"mol", U"kJ",  U"kW",   U"kWh",
        U"Hz",  U"min", U"hr", U"hrs", U"sec", U"ft", U"lb",  U"lbs", U"oz",   U"mi",
        U"mph", U"kph", U"yd", U"cm",  U"mm",  U"yr", U"wk",  U"mo",  U"kcal", U"rpm"};
    return units;
}

// The letters a drawn-out word repeats ("soooo", "ahhh", "wheeee"), lower case.
bool isDrawnOutLetter(char32_t c) {
    // Both cases are accepted here, but elongations compares scalars exactly, so "Ooo" is not
    // three in a row. The letter m is absent, which leaves "hmmm" as written.
    switch (asciiLower(c)) {
        case U'a':
        case U'e':
        case U'i':
        case U'o':
        case U'u':
        case U'y':
        case U'h':
        case U'w':
            return true;
        default:
            return false;
    }
}

// Scalars of a web address label: ASCII letters, digits and "-", and letters and numbers beyond ASCII.
bool isAddressScalar(char32_t c) {
    if (isAscii(c)) return isAsciiLetter(c) || isAsciiDigit(c) || c == U'-';
    return TesselScalar::isAlphanumeric(c);
}

// Scalars of an e-mail domain label.
bool isMailLabelScalar(char32_t c) {
    // Stricter than isAddressScalar: a letter beyond ASCII ends the label, and since the rest of
    // the word must be punctuation, emails then declines the word.
    return isAsciiLetter(c) || isAsciiDigit(c) || c == U'-';
}

// Labels separated by single "." from `start` on, each a non-empty run of scalars that `belongs`
// accepts; `end` is left after the last label.
template <typename Belongs>
std::vector<std::u32string_view> labelsFrom(std::u32string_view word, std::size_t start, Belongs belongs,
                                            std::size_t& end) {
    // For "example.com." the result is "example" and "com" with end at 11: the last "." is
    // followed by no label scalar, so it stays outside for the caller to treat as punctuation. The
    // labels are views of word and hold only while its text lives.
    std::vector<std::u32string_view> labels;
    std::size_t i = start;
    while (true) {
        const std::size_t labelStart = i;
        while (i < word.size() && belongs(word[i])) ++i;
        if (i == labelStart) {
            // Only the first label can be missing; after a "." the caller made sure one follows.
            end = labelStart;
            return labels;
        }
        labels.push_back(word.substr(labelStart, i - labelStart));
        if (i + 1 < word.size() && word[i] == U'.' && belongs(word[i + 1])) {
            ++i;
            continue;
        }
        end = i;
        return labels;
    }
}

bool hasMixedCase(std::u32string_view label) {
    bool upper = false;
    bool lower = false;
    for (const char32_t c : label) {
        if (isAscii(c)) {
            upper = upper || isAsciiUpper(c);
            lower = lower || isAsciiLower(c);
        } else {
            upper = upper || platform::foundation::unicode::isUppercaseLetter(c);
            lower = lower || platform::foundation::unicode::isLowercaseLetter(c);
        }
    }
    return upper && lower;
}

bool isWww(std::u32string_view label) {
    return label.size() == 3 && asciiLower(label[0]) == U'w' && asciiLower(label[1]) == U'w' &&
           asciiLower(label[2]) == U'w';
}

// Parses an unsigned number of at most two ASCII digits.
std::optional<int> smallNumber(std::u32string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (const char32_t c : text) {
        if (!isAsciiDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<int>(c - U'0');
    }
    return value;
}

// Day and month in either order: "15", "01" and "01", "15" both are.
bool dayMonth(std::u32string_view a, std::u32string_view b) {
    const auto first = smallNumber(a);
    const auto second = smallNumber(b);
    if (!first || !second || *first == 0) return false;
    // The first value is already at least 1 here. "31","12" and "12","31" pass; "13","13" fails
    // because neither value can be a month. Lengths of months are not looked at, so "31","02"
    // passes.
    return (*first <= 31 && *second >= 1 && *second <= 12) || (*first <= 12 && *second >= 1 && *second <= 31);
}

// The readers of one word, in the word pass's order; the first reading wins.
std::optional<std::u32string> oneWordChain(std::u32string_view word) {
    // Each reader is given the whole word, closing punctuation included. The first reading is
    // returned as it is and is not run through the chain again.
    if (auto reading = numbers(word)) return reading;
    if (auto reading = currency(word)) return reading;
    if (auto reading = dashedDigits(word)) return reading;
    if (auto reading = emails(word)) return reading;
    if (auto reading = urls(word)) return reading;
    if (auto reading = abbreviations(word)) return reading;
    return elongations(word);
}

// The chain's reading, or the word as written.
std::u32string chainOrWritten(std::u32string_view word) {
    if (auto reading = oneWordChain(word)) return std::move(*reading);
    return std::u32string(word);
}

// ASCII punctuation that `splitSlash` keeps off the parts (everything but "/").
bool isTrailingSlashPunctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2E) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

}  // namespace

// Body and suffix are adjacent views of word, so together they give it back whole. A word that is
// all punctuation has an empty body.
WordParts splitSuffix(std::u32string_view word) {
    std::size_t end = word.size();
    while (end > 0 && isPunctuation(word[end - 1])) --end;
    return {word.substr(0, end), word.substr(end)};
}

// Takes the year first or last: "2024","01","15" passes by its four-scalar first piece,
// "15","01","24" by its two-scalar last one. The year is judged by length alone, so the caller has
// to make sure it is digits.
bool looksLikeDate(std::span<const std::u32string_view> pieces) {
    if (pieces.size() != 3) return false;
    if (pieces[0].size() == 4 && dayMonth(pieces[1], pieces[2])) return true;
    return (pieces[2].size() == 4 || pieces[2].size() == 2) && dayMonth(pieces[0], pieces[1]);
}

// Reads digit groups joined by "-" or "_", such as telephone numbers: "1_2-3" gives "1 underscore
// 2 3". A hyphen becomes a plain space, an underscore is spoken.
std::optional<std::u32string> dashedDigits(std::u32string_view word) {
    const WordParts parts = splitSuffix(word);
    const std::u32string_view body = parts.body;
    std::size_t separators = 0;
    bool underscore = false;
    for (const char32_t c : body) {
        if (c == U'-' || c == U'_') {
            ++separators;
            underscore = underscore || c == U'_';
        } else if (!isAsciiDigit(c)) {
            return std::nullopt;
        }
    }
    if (separators < 2) return std::nullopt;

    struct Piece {
        std::u32string_view digits;
        bool underscoreAfter = false;
    };
    std::vector<Piece> pieces;
    std::size_t start = 0;
    // The index runs one past the body, so the last group is closed by the same lines as the
    // others.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && isAsciiDigit(body[i])) continue;
        // A separator first, two in a row or one at the very end leaves an empty piece.
        if (i == start) return std::nullopt;
        pieces.push_back({body.substr(start, i - start), i < body.size() && body[i] == U'_'});
        start = i + 1;
    }
    // A date such as "2024-01-15" is declined rather than read as separate groups. An underscore
    // rules a date out.
    if (!underscore && pieces.size() == 3) {
        const std::array<std::u32string_view, 3> date{pieces[0].digits, pieces[1].digits, pieces[2].digits};
        if (looksLikeDate(date)) return std::nullopt;
    }

    std::u32string out;
    out.reserve(body.size() * 2 + parts.suffix.size());
    for (const Piece& piece : pieces) {
        if (!out.empty()) out.push_back(U' ');
        // Groups of up to three digits stay whole; longer ones are spelled out, so "0199" becomes
        // "0 1 9 9".
        if (piece.digits.size() < 4) {
            out += piece.digits;
        } else {
            for (std::size_t k = 0; k < piece.digits.size(); ++k) {
                if (k > 0) out.push_back(U' ');
                out.push_back(piece.digits[k]);
            }
        }
        if (piece.underscoreAfter) out += U" underscore";
    }
    out += parts.suffix;
    return out;
}

// Spells what is said letter by letter: "uk" gives "U-K". Among three-letter parts only "www" and
// "WWW" are matched, so "Www" comes back as written, as does "com".
std::u32string spellShort(std::u32string_view scalars) {
    if (scalars == U"www" || scalars == U"WWW") return U"W-W-W";
    if (scalars.size() == 2 && isAscii(scalars[0]) && isAscii(scalars[1])) {
        return std::u32string{asciiUpper(scalars[0]), U'-', asciiUpper(scalars[1])};
    }
    return std::u32string(scalars);
}

// Appends to pieces without clearing it, so a caller can speak several parts in turn. "my-site2"
// adds "M-Y", "dash", "site" and "2"; every digit is a piece of its own.
void speakAddressPart(std::u32string_view scalars, std::vector<std::u32string>& pieces) {
    std::size_t runStart = 0;
    const auto endRun = [&](std::size_t i) {
        if (i > runStart) pieces.push_back(spellShort(scalars.substr(runStart, i - runStart)));
        runStart = i + 1;
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c == U'-') {
            endRun(i);
            pieces.emplace_back(U"dash");
        } else if (c == U'/') {
            endRun(i);
            pieces.emplace_back(U"slash");
        } else if (isAsciiDigit(c)) {
            endRun(i);
            pieces.emplace_back(1, c);
        }
    }
    endRun(scalars.size());
}

// Reads "user@my-mail.co.uk" as "user at my dash mail dot co dot U-K". The word is declined unless
// the part before the first "@" is made of the listed ASCII scalars and at least two labels
// follow. A declined word such as "me@home" can still be read by spellSymbols.
std::optional<std::u32string> emails(std::u32string_view word) {
    const std::size_t at = word.find(U'@');
    if (at == word.npos || at == 0) return std::nullopt;
    const std::u32string_view local = word.substr(0, at);
    for (const char32_t c : local) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != U'-' && c != U'_' && c != U'.' && c != U'+')
            return std::nullopt;
    }
    std::size_t end = 0;
    const std::vector<std::u32string_view> labels = labelsFrom(word, at + 1, isMailLabelScalar, end);
    const std::u32string_view suffix = word.substr(end);
    if (!allPunctuation(suffix) || labels.size() < 2) return std::nullopt;

    std::vector<std::u32string> pieces;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i <= local.size(); ++i) {
        std::u32string_view spoken;
        if (i < local.size()) {
            switch (local[i]) {
                case U'_':
                    spoken = U"underscore";
                    break;
                case U'.':
                    spoken = U"dot";
                    break;
                case U'+':
                    spoken = U"plus";
                    break;
                case U'-':
                    spoken = U"dash";
                    break;
                default:
                    // Continues the for loop, not the switch, so the scalar stays in the current
                    // run.
                    continue;
            }
        }
        if (i > runStart) pieces.emplace_back(local.substr(runStart, i - runStart));
        if (!spoken.empty()) pieces.emplace_back(spoken);
        runStart = i + 1;
    }
    pieces.emplace_back(U"at");
    // The last label is left out because it alone goes through spellShort: "co" inside "co.uk"
    // stays "co". urls differs here, as speakAddressPart spells every run of two ASCII letters.
    for (std::size_t l = 0; l + 1 < labels.size(); ++l) {
        if (l > 0) pieces.emplace_back(U"dot");
        const std::u32string_view label = labels[l];
        std::size_t start = 0;
        for (std::size_t i = 0; i <= label.size(); ++i) {
            if (i < label.size() && label[i] != U'-') continue;
            if (i > start) pieces.emplace_back(label.substr(start, i - start));
            if (i < label.size()) pieces.emplace_back(U"dash");
            start = i + 1;
        }
    }
    pieces.emplace_back(U"dot");
    pieces.push_back(spellShort(labels.back()));
    std::u32string out = joined(pieces);
    out += suffix;
    return out;
}

// Reads a web address with or without a scheme. The scheme must be lower case; what follows the
// path has to be punctuation, so "example.com/index.html" is declined at ".html" and
// "example.com:8080" at its port.
std::optional<std::u32string> urls(std::u32string_view word) {
    std::size_t start = 0;
    // start doubles as the record of which scheme was found: 8 and 7 are the lengths of the two
    // prefixes and select the spoken form further down.
    if (word.starts_with(U"https://")) {
        start = 8;
    } else if (word.starts_with(U"http://")) {
        start = 7;
    }
    const bool scheme = start > 0;
    // The first label must be followed by "." and another: most words end here, before any allocation.
    std::size_t firstEnd = start;
    while (firstEnd < word.size() && isAddressScalar(word[firstEnd])) ++firstEnd;
    if (firstEnd == start || firstEnd + 1 >= word.size() || word[firstEnd] != U'.' ||
        !isAddressScalar(word[firstEnd + 1]))
        return std::nullopt;
    std::size_t end = 0;
    const std::vector<std::u32string_view> labels = labelsFrom(word, start, isAddressScalar, end);
    std::size_t pathEnd = end;
    while (pathEnd < word.size() && (word[pathEnd] == U'/' || isAddressScalar(word[pathEnd]))) ++pathEnd;
    const std::u32string_view path = word.substr(end, pathEnd - end);
    const std::u32string_view suffix = word.substr(pathEnd);
    if (!allPunctuation(suffix) || labels.size() < 2) return std::nullopt;
    if (!TesselTopLevelDomains::contains(labels.back())) return std::nullopt;
    // "hello.World" is two words run together, not an address, unless it says it is one.
    if (hasMixedCase(labels.back()) && !scheme && !isWww(labels.front())) return std::nullopt;

    std::vector<std::u32string> pieces;
    if (start == 8) pieces = {U"H-T-T-P-S", U"colon", U"slash", U"slash"};
    if (start == 7) pieces = {U"H-T-T-P", U"colon", U"slash", U"slash"};
    for (std::size_t l = 0; l < labels.size(); ++l) {
        if (l > 0) pieces.emplace_back(U"dot");
        speakAddressPart(labels[l], pieces);
    }
    speakAddressPart(path, pieces);
    std::u32string out = joined(pieces);
    out += suffix;
    return out;
}

std::optional<std::u32string> abbreviations(std::u32string_view word) {
    WordParts parts = splitSuffix(word);
    // Keys hold their period, but splitSuffix counts it as punctuation, so one "." is handed back:
    // "Jan.," becomes "Jan." and ",", which reads "January,". The period is used up by the
    // reading. "cat." finds no key and is declined.
    if (!parts.suffix.empty() && parts.suffix.front() == U'.') {
        parts.body = word.substr(0, parts.body.size() + 1);
        parts.suffix.remove_prefix(1);
    }
    // The longest key is 7 scalars; a longer body is no abbreviation and is not hashed.
    if (parts.body.size() > 7 || !allAscii(parts.body)) return std::nullopt;
    const auto& table = abbreviationTable();
    const auto found = table.find(parts.body);
    if (found == table.end()) return std::nullopt;
    std::u32string out(found->second);
    out += parts.suffix;
    return out;
}

// Shortens a run of three or more equal drawn-out letters to one: "cooool" gives "col".
// All-capital words are left alone, and so is a body with anything but ASCII letters.
std::optional<std::u32string> elongations(std::u32string_view word) {
    const WordParts parts = splitSuffix(word);
    const std::u32string_view body = parts.body;
    if (body.size() < 3 || !std::all_of(body.begin(), body.end(), isAsciiLetter)) return std::nullopt;
    if (std::all_of(body.begin(), body.end(), isAsciiUpper)) return std::nullopt;

    // Whether `letter` stands three times in a row within body[from, to).
    const auto tripled = [&](char32_t letter, std::size_t from, std::size_t to) {
        std::size_t run = 0;
        for (std::size_t k = from; k < to; ++k) {
            run = body[k] == letter ? run + 1 : 0;
            if (run == 3) return true;
        }
        return false;
    };
    bool drawnOut = false;
    for (std::size_t i = 2; i < body.size() && !drawnOut; ++i) {
        drawnOut = body[i] == body[i - 1] && body[i] == body[i - 2] && isDrawnOutLetter(body[i]);
    }
    if (!drawnOut) return std::nullopt;

    std::u32string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char32_t c = body[i];
        // The window of two scalars to either side holds any run of three that includes i. A mere
        // pair elsewhere in the word survives: "yaaaayoo" gives "yayoo".
        const bool drop = i > 0 && c == body[i - 1] && isDrawnOutLetter(c) &&
                          tripled(c, i >= 2 ? i - 2 : 0, std::min(body.size(), i + 3));
        if (!drop) out.push_back(c);
    }
    out += parts.suffix;
    return out;
}

// Gives the parts of words such as "he/she", or nothing when the "/" belongs to the word. A single
// unfit part declines the whole: "24/7" isn't letters, "kg/day" has a unit.
std::optional<std::vector<std::u32string>> splitSlash(std::u32string_view word) {
    std::size_t n = word.size();
    while (n > 0 && isTrailingSlashPunctuation(word[n - 1])) --n;
    const std::u32string_view head = word.substr(0, n);
    if (head.find(U'/') == head.npos) return std::nullopt;
    std::vector<std::u32string> parts = TesselScalar::split(head, U'/');
    for (const std::u32string& part : parts) {
        if (part.size() < 2 || !std::all_of(part.begin(), part.end(), TesselScalar::isAlphabetic))
            return std::nullopt;
        if (allAscii(part) && slashUnits().contains(part)) return std::nullopt;
    }
    // Closing punctuation rejoins the last part, so the readers see it: "Sgt/Capt." yields "Sgt"
    // and "Capt.", and the latter is an abbreviation key.
    parts.back() += word.substr(n);
    return parts;
}

// The fallback for a word the chain declined as a whole. Its pieces go through the chain again, so
// "soooo/good" is split first and then reads "so good".
std::u32string spellSymbols(std::u32string_view word) {
    if (auto parts = splitSlash(word)) {
        std::vector<std::u32string> readings;
        readings.reserve(parts->size());
        for (const std::u32string& part : *parts) readings.push_back(chainOrWritten(part));
        return joined(readings);
    }
    if (word.find_first_of(U"+@") == word.npos) return std::u32string(word);

    TesselStringAppender buffer;
    buffer.scalars.reserve(word.size() + 8);
    for (const char32_t c : word) {
        if (c == U'+' || c == U'@') {
            buffer.pushWhitespace();
            buffer.pushString(c == U'+' ? U"plus" : U"at");
            buffer.pushWhitespace();
        } else {
            buffer.push(c);
        }
    }
    // A word ending in "+", such as "C++", leaves a space at the end, which must go before the
    // split at spaces.
    buffer.popWhitespace();
    std::vector<std::u32string> readings;
    for (const std::u32string& piece : TesselScalar::split(buffer.scalars, U' ')) {
        readings.push_back(chainOrWritten(piece));
    }
    return joined(readings);
}

namespace {

// The word pass's output as scalars.
struct ScalarOutput {
    std::u32string text;
    void append(std::u32string_view reading) { text += reading; }
};

// The word pass's output as UTF-8, written as the readings come: the normaliser's result is then never
// held as scalars too, four times the bytes of (mostly ASCII) English text.
struct Utf8Output {
    std::string text;
    void append(std::u32string_view reading) {
        for (const char32_t c : reading) {
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else {
                platform::foundation::unicode::appendUtf8(text, c);
            }
        }
    }
};

// Output needs nothing but append, so both result forms come from the same decisions. Each word or
// reading is written as soon as it is known and is not changed afterwards.
template <typename Output>
void rewriteInto(std::u32string_view scalars, Output& out) {
    // The words are views into the scalars: no allocation per word. Reserved for words of one scalar
    // each (memory reserved but never written costs nothing), so a long text is not read once more to
    // count its words.
    std::vector<std::u32string_view> words;
    words.reserve(scalars.size() / 2 + 1);
    // Cuts at every single space, so empty text gives one empty word and two spaces in a row give
    // an empty word between them.
    for (std::size_t start = 0;;) {
        const std::size_t space = scalars.find(U' ', start);
        words.push_back(scalars.substr(start, space == scalars.npos ? scalars.npos : space - start));
        if (space == scalars.npos) break;
        start = space + 1;
    }
    const std::span<const std::u32string_view> all(words);
    // The reading of the word before (`endingIn` looks at it): a view of that word as written, or of
    // `lastReading`, which holds the reading a reader made for it.
    std::u32string lastReading;
    std::u32string_view previous;
    // The reading is written before it is moved from, and previous is set again after the move
    // because the old view may point into the buffer lastReading has just replaced.
    const auto put = [&](std::u32string&& reading) {
        out.append(reading);
        lastReading = std::move(reading);
        previous = lastReading;
    };
    // Words before this index belong to a list of years that `digitRun` already declined.
    std::size_t yearListEnd = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        // Readings are joined with single spaces.
        if (i > 0) out.append(U" ");
        const std::span<const std::u32string_view> rest = all.subspan(i);
        // Readings over several words come before the one-word chain, which could otherwise take
        // the first word and leave the rest without it.
        std::optional<MultiWordReading> multi = scaled(rest);
        if (!multi && i >= yearListEnd) {
            multi = digitRun(rest);
            // digitRun is not asked again until the list is passed, so a long list isn't scanned
            // anew from each of its years. The other readers still see these words.
            if (!multi) yearListEnd = i + declinedYearList(rest);
        }
        if (!multi && i > 0) multi = endingIn(previous, rest);
        // Has to come before the chain, which would read "Lt" alone and leave "Col" as it is,
        // since the table has just "Col.". The suffix of the second word is kept: "Lt Col. Smith"
        // gives "Lieutenant Colonel. Smith".
        if (!multi && rest.size() >= 2 && rest[0] == U"Lt" && splitSuffix(rest[1]).body == U"Col") {
            multi = MultiWordReading{U"Lieutenant Colonel" + std::u32string(splitSuffix(rest[1]).suffix), 2};
        }
        if (multi) {
            // wordsUsed must be at least 1, or the loop would not move on.
            i += multi->wordsUsed;
            put(std::move(multi->text));
            continue;
        }
        const std::u32string_view word = words[i];
        if (auto reading = oneWordChain(word)) {
            put(std::move(*reading));
        } else if (word.find_first_of(U"/+@") == word.npos) {
            out.append(word);  // what spellSymbols gives such a word, without the copy
            previous = word;
        } else {
            put(spellSymbols(word));
        }
        ++i;
    }
}

}  // namespace

std::u32string rewriteText(std::u32string_view scalars) {
    ScalarOutput out;
    out.text.reserve(scalars.size() + scalars.size() / 4 + 16);
    rewriteInto(scalars, out);
    // A member of a local object is not moved implicitly on return; without std::move the text
    // would be copied.
    return std::move(out.text);
}

std::string rewriteTextUtf8(std::u32string_view scalars) {
    Utf8Output out;
    // Readings of English text run about a third longer than its words; reserved memory that is never
    // written costs nothing.
    out.text.reserve(2 * scalars.size() + 16);
    rewriteInto(scalars, out);
    return std::move(out.text);
}

}  // namespace aurelon::TesselTextRewriter
