/*
 * Reads the token table text into a symbol-to-id map and turns phonemes into ids with it. The file
 * constructor loads the bytes, checks their encoding and hands them to parse, which applies the
 * line, duplicate and pad checks and also fixes the id limit. After that the table is only read:
 * the tokenIds overloads drop what the map lacks, while requireKnownIds throws for ids beyond the
 * limit.
 */
#include "aurelon/tts/vesktts/VeskTtsTokenizer.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;

// A local static is built on first use and its initialisation is thread-safe, so const lookups on
// several threads may log without any setup.
const AppLogger& logger() {
    static const AppLogger instance("VeskTtsTokenizer");
    return instance;
}

// A signed decimal (optional "+" or "-", then digits only) within 32 bits.
bool parseId(std::string_view text, std::int32_t& id) {
    // The sign is peeled off so that the rest can be checked as digits only; "+-5" fails here
    // because "-5" still holds a sign.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // from_chars reads a leading "-" itself but no "+".
    const std::string_view parsed = text.front() == '+' ? digits : text;
    // from_chars reports a range error for 2147483648, which the digit check lets through.
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), id);
    return error == std::errc() && end == parsed.data() + parsed.size();
}

}  // namespace

VeskTtsTokenizer::VeskTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    std::string text;
    try {
        text = platform::foundation::readFile(tokensFileURL);
    } catch (const std::exception& error) {
        throw VeskTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + error.what());
    }
    // parse splits bytes without looking at their encoding, so file text is checked here first.
    if (!unicode::isValidUtf8(text))
        throw VeskTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() +
                                            ": the file is not valid UTF-8 text");
    *this = parse(text);
}

VeskTtsTokenizer VeskTtsTokenizer::parse(std::string_view text) {
    VeskTtsTokenizer tokenizer;
    std::size_t start = 0;
    // The bound includes text.size(), so text ending in a line feed yields one last empty line,
    // which is skipped. A last line without a line feed is still read: for "_\t0", end is 3 and
    // start becomes 4, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The first tab splits the line, so a second one lands in the id and makes it malformed:
        // "a\t1\t2" fails on "1\t2".
        const std::size_t tab = line.find('\t');
        std::int32_t id = 0;
        if (tab == std::string_view::npos || tab + 1 == line.size() || !parseId(line.substr(tab + 1), id))
            throw VeskTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        const std::string symbol(line.substr(0, tab));
        // emplace keeps the entry already there and reports false, so a repeated symbol is refused
        // even when both lines give the same id.
        if (!tokenizer.tokenToId_.emplace(symbol, id).second)
            throw VeskTtsError::tokenizerFailed("duplicate token: " + symbol);
        // Widened before adding one, since an id of 2147483647 would overflow 32 bits.
        tokenizer.idLimit_ = std::max<std::int64_t>(tokenizer.idLimit_, static_cast<std::int64_t>(id) + 1);
    }
    // Looked up after the loop, so the pad entry may stand on any line, and line faults are
    // reported ahead of its absence.
    const auto pad = tokenizer.tokenToId_.find("_");
    if (pad == tokenizer.tokenToId_.end()) throw VeskTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    tokenizer.padId_ = pad->second;
    return tokenizer;
}

std::vector<std::int32_t> VeskTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<std::int32_t> ids;
    // A scalar takes at least one byte, so the byte count bounds the number of ids.
    ids.reserve(phonemes.size());
    std::set<char32_t> unknown;
    std::string scalar;
    for (std::size_t index = 0; index < phonemes.size();) {
        // nextCodePoint moves index past the scalar, which is why the loop has no step of its own.
        const char32_t codePoint = unicode::nextCodePoint(phonemes, index);
        scalar.clear();
        unicode::appendUtf8(scalar, codePoint);
        if (const auto found = tokenToId_.find(scalar); found != tokenToId_.end())
            ids.push_back(found->second);
        else
            unknown.insert(codePoint);
    }
    if (!unknown.empty()) {
        std::string names;
        for (const char32_t codePoint : unknown) {
            if (!names.empty()) names += ' ';
            unicode::appendUtf8(names, codePoint);
        }
        logger().warning("Skipped OOV phoneme tokens: " + names);
    }
    return ids;
}

std::vector<std::int32_t> VeskTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    ids.reserve(tokens.size());
    for (const std::string& token : tokens)
        if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
    return ids;
}

void VeskTtsTokenizer::requireKnownIds(std::span<const std::int32_t> ids, std::string_view role) const {
    for (const std::int32_t id : ids)
        if (id < 0 || id >= idLimit_)
            throw VeskTtsError::tokenizerFailed(std::string(role) + " token id " + std::to_string(id) +
                                                " is outside the token table (ids 0 to " +
                                                std::to_string(idLimit_ - 1) + ")");
}

// The map's transparent comparator lets a string_view be looked up without building a string.
std::optional<std::int32_t> VeskTtsTokenizer::id(std::string_view symbol) const {
    const auto found = tokenToId_.find(symbol);
    if (found == tokenToId_.end()) return std::nullopt;
    return found->second;
}

}  // namespace aurelon
