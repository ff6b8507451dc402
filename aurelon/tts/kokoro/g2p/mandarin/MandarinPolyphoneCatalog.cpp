/*
 * Turns the polyphone list into lookup tables whose positions serve as ids. Parsing first gathers
 * characters, labels and readings in file order, then sorts the labels and characters, and only
 * after that replaces label texts with their indices, because an index has no meaning until the
 * sorting is done. Lookups afterwards only read those tables. Labels can be returned as listed or
 * with their trailing tone mark rewritten as a digit.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Tab is named by itself because Unicode classes it as a control character, not a separator. Wider
// spaces such as U+3000 count as blank too.
bool isBlank(char32_t c) {
    return c == U'\t' || (unicode::isSeparator(c) && !unicode::isNewline(c));
}

// Strips blanks from both ends by whole code points, as a blank may take several bytes: U+3000
// takes three. The result is a view into the argument and lives no longer than the argument's
// bytes.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isBlank(unicode::nextCodePoint(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over UTF-8 continuation bytes (10xxxxxx) to a possible lead byte, then
        // decodes forward. If decoding does not finish exactly at end, the bytes are not one code
        // point and trimming stops there.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!isBlank(unicode::nextCodePoint(text, probe)) || probe != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Code-point order: UTF-8 byte order is the same as scalar order.
bool scalarLess(const std::string& a, const std::string& b) {
    // The casts matter where plain char is signed: bytes from 0x80 up would compare as negative
    // and sort before ASCII.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

// The base class is initialised before message_, so the prefixed text is built while message is
// still whole; the move comes afterwards.
MandarinPolyphoneCatalog::LoadError::LoadError(std::string message)
    : Error("POLYPHONIC_CHARS.txt parse error: " + message), message_(std::move(message)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(const std::string& message) {
    return LoadError(message);
}

// Throws at the first bad line, before any catalogue is built, so a caller gets a full catalogue
// or none.
MandarinPolyphoneCatalog MandarinPolyphoneCatalog::fromText(std::string_view text) {
    std::vector<std::string> firstAppearance;
    std::map<std::string, std::vector<std::string>> readings;
    std::set<std::string> labelSet;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(begin, end - begin);
        // Steps over one terminator. For CR LF the next pass finds an empty line between the two
        // and skips it, so both styles need no separate handling.
        begin = end + 1;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        // Only a tab or an ASCII space ends the first column, although trimming accepts other
        // blanks. Further blanks before the label are removed when the label is trimmed.
        const std::size_t separator = line.find_first_of("\t ");
        if (separator == std::string_view::npos)
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        const std::string character(line.substr(0, separator));
        // Counts graphemes rather than bytes or scalars, so one character may be several bytes
        // long. It is stored as written, without normalising.
        if (unicode::graphemeCount(character) != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        const std::string label(trimmed(line.substr(separator + 1)));
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");
        // A repeated character joins its existing entry and is recorded once in firstAppearance.
        // Repeated labels are still kept here and dropped later.
        auto [found, added] = readings.try_emplace(character);
        if (added) firstAppearance.push_back(character);
        found->second.push_back(label);
        labelSet.insert(label);
    }

    MandarinPolyphoneCatalog catalog;
    catalog.labels_.assign(labelSet.begin(), labelSet.end());
    std::sort(catalog.labels_.begin(), catalog.labels_.end(), scalarLess);
    std::map<std::string, std::int64_t> labelIndex;
    for (std::size_t i = 0; i < catalog.labels_.size(); ++i)
        labelIndex.emplace(catalog.labels_[i], static_cast<std::int64_t>(i));
    // Every label in a list was also put in labelSet, so at() finds it. The linear search drops
    // repeats while keeping first-appearance order, which a set of indices would lose: readings
    // with indices 1, 0, 1 become {1, 0}.
    for (const auto& [character, list] : readings) {
        std::vector<std::int64_t>& indices = catalog.candidates_[character];
        for (const std::string& label : list) {
            const std::int64_t index = labelIndex.at(label);
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
    }
    catalog.chars_ = std::move(firstAppearance);
    std::sort(catalog.chars_.begin(), catalog.chars_.end(), scalarLess);
    for (std::size_t i = 0; i < catalog.chars_.size(); ++i)
        catalog.charIndex_.emplace(catalog.chars_[i], static_cast<std::int64_t>(i));
    return catalog;
}

// The catalogue holds its own copies of all texts, so nothing in it refers to the file contents
// once this returns.
MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
    return fromText(unicode::validUtf8(platform::foundation::readFile(file)));
}

// Matches the exact bytes of the stored character. The pointer leads into this catalogue's map, so
// it must not outlive the catalogue; nullptr means the character is not listed.
const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidates_.find(std::string(character));
    return found == candidates_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
    // The sign is tested before the cast, since a negative label would become a huge unsigned
    // index.
    if (label < 0 || label >= static_cast<std::int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

// Splits off the last character and looks at it alone. For ㄇㄚˇ the boundaries are {0, 3, 6, 8}, so
// lastStart is 6, the two bytes left match the third-tone mark, and the first six bytes plus '3'
// are returned.
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view bopomofo) {
    if (bopomofo.empty()) return std::string(bopomofo);
    const std::vector<std::size_t> bounds = MandarinText::characterBoundaries(bopomofo);
    // The final boundary is the text's size, so the last character starts at the one before it.
    // The empty text has a single boundary and must have returned already.
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = bopomofo.substr(lastStart);
    if (last.size() == 1 && last[0] >= '1' && last[0] <= '5') return std::string(bopomofo);
    static constexpr std::array<std::pair<std::string_view, char>, 4> marks{{
        {"\u02CA", '2'},
        {"\u02C7", '3'},
        {"\u02CB", '4'},
        {"\u02D9", '5'},
    }};
    for (const auto& [mark, digit] : marks) {
        if (last == mark) return std::string(bopomofo.substr(0, lastStart)) + digit;
    }
    return std::string(bopomofo) + '1';
}

}  // namespace aurelon
