/*
 * Turns the bytes of three little-endian files into lookup tables and back again. Reading checks
 * sizes and code points before using them, merges canonically equivalent characters into one
 * entry, and then indexes the keys that are not in canonical form. Lookup depends on that index:
 * it tries the character itself, then its canonical form as a key, then the index. The index is
 * derived data, so encoding leaves it out and each constructor rebuilds it.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

constexpr std::size_t recordSize = 20;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// pointer matters; bytes 00 4E 00 00 give 0x4E00. The unsigned view prevents sign extension of
// bytes from 0x80 up. The caller must guarantee four readable bytes.
std::uint32_t readU32(const char* at) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

double readFloat(const char* at) {
    return static_cast<double>(std::bit_cast<float>(readU32(at)));
}

void appendU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A value that came from a float32 narrows back to the same number, so tables read from files
// survive a round trip; other doubles are rounded.
void appendFloat(std::string& out, double value) {
    appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

std::string upperHex(std::uint32_t value) {
    // Eight digits hold the largest 32-bit value, so the conversion cannot run out of room and its
    // error needs no check. The digits are not padded: 0x41 gives "41".
    char buffer[8];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    std::string text(buffer, end);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' ? c - 'a' + 'A' : c; });
    return text;
}

std::string utf8Of(char32_t c) {
    std::string out;
    unicode::appendUtf8(out, c);
    return out;
}

}  // namespace

std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string name, std::int64_t expected,
                                             std::int64_t actual, const std::string& message)
    : Error(message), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
    // The text must be built before the name is moved into the error.
    const std::string message = "Jieba HMM table " + name + " is truncated";
    return LoadError(Kind::truncated, std::move(name), 0, 0, message);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name,
                                                                               std::int64_t expected,
                                                                               std::int64_t actual) {
    const std::string message = "Jieba HMM table " + name + " has size " + std::to_string(actual) +
                                " bytes, expected " + std::to_string(expected);
    return LoadError(Kind::wrongSize, std::move(name), expected, actual, message);
}

// Takes the map as it is: canonically equivalent keys are not merged here, unlike when reading
// bytes.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emit emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {
    indexNonCanonicalKeys();
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // The readers do no bounds checks, so each size is verified before its first read.
    if (startData.size() != 16) {
        throw LoadError::wrongSize("start", 16, static_cast<std::int64_t>(startData.size()));
    }
    for (std::size_t s = 0; s < 4; ++s) start_[s] = readFloat(startData.data() + 4 * s);
    if (transData.size() != 64) {
        throw LoadError::wrongSize("trans", 64, static_cast<std::int64_t>(transData.size()));
    }
    // One row of 16 bytes per source state: the transition from end (2) to single (3) lies at byte
    // 16·2 + 4·3 = 44.
    for (std::size_t from = 0; from < 4; ++from) {
        for (std::size_t to = 0; to < 4; ++to)
            trans_[from][to] = readFloat(transData.data() + 16 * from + 4 * to);
    }
    // Empty data passes and yields a table without characters; 40 bytes are two records, 41 are
    // refused.
    if (emitData.size() % recordSize != 0) {
        throw LoadError::truncated("emit (size not a multiple of " + std::to_string(recordSize) + ")");
    }
    emit_.reserve(emitData.size() / recordSize);
    // A character equal to one already read (the same scalar, or a canonically equivalent one such as
    // a compatibility ideograph and its unified ideograph) is the same key: its values replace the
    // earlier ones, and the key stays the scalar first read.
    std::unordered_map<std::string, char32_t> keyOfCanonicalForm;
    for (std::size_t at = 0; at < emitData.size(); at += recordSize) {
        const std::uint32_t codePoint = readU32(emitData.data() + at);
        // Surrogates and values past the Unicode range have no UTF-8 form, so they are refused
        // before the conversion below.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + upperHex(codePoint));
        }
        Row row;
        for (std::size_t s = 0; s < 4; ++s) row[s] = readFloat(emitData.data() + at + 4 + 4 * s);
        const std::string self = utf8Of(codePoint);
        const std::string canonicalForm =
            MandarinText::isPlainlyCanonical(codePoint) ? self : MandarinText::canonical(self);
        // try_emplace leaves a known form's key alone and returns it, so the assignment overwrites
        // the row under the first scalar. If U+F900 is read and then U+8C48, its canonical form,
        // one entry remains under U+F900 with the second record's values.
        emit_[keyOfCanonicalForm.try_emplace(canonicalForm, codePoint).first->second] = row;
    }
    indexNonCanonicalKeys();
}

// Must run after emit_ is complete. Continuing the example of U+F900, this stores the form U+8C48
// pointing to the key U+F900. If several keys share a form, the first one visited keeps it.
void MandarinJiebaHmmTables::indexNonCanonicalKeys() {
    for (const auto& [key, row] : emit_) {
        if (MandarinText::isPlainlyCanonical(key)) continue;
        const std::string self = utf8Of(key);
        const std::string canonicalForm = MandarinText::canonical(self);
        if (canonicalForm != self) aliases_.emplace(canonicalForm, key);
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = platform::foundation::readFile(directory / "jieba_hmm_start.bin");
    const std::string trans = platform::foundation::readFile(directory / "jieba_hmm_trans.bin");
    const std::string emit = platform::foundation::readFile(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (const double value : start_) appendFloat(out.start, value);
    for (const Row& row : trans_) {
        for (const double value : row) appendFloat(out.trans, value);
    }
    // The map has no defined order, so pointers to its entries are sorted instead; equal tables
    // then encode to equal bytes without copying the rows.
    std::vector<const Emit::value_type*> entries;
    entries.reserve(emit_.size());
    for (const auto& entry : emit_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out.emit.reserve(entries.size() * recordSize);
    for (const auto* entry : entries) {
        appendU32(out.emit, static_cast<std::uint32_t>(entry->first));
        for (const double value : entry->second) appendFloat(out.emit, value);
    }
    return out;
}

const MandarinJiebaHmmTables::Row* MandarinJiebaHmmTables::emission(std::string_view character) const {
    if (character.empty()) return nullptr;
    std::size_t at = 0;
    const char32_t first = unicode::nextCodePoint(character, at);
    // Fast path for a lone scalar that needs no normalization.
    if (at == character.size() && MandarinText::isPlainlyCanonical(first)) {
        const auto found = emit_.find(first);
        if (found != emit_.end()) return &found->second;
        // With no aliases, a canonical scalar that is not a key cannot match in any other way, so
        // normalization is skipped.
        if (aliases_.empty()) return nullptr;
    }
    const std::string canonicalForm = MandarinText::canonical(character);
    std::size_t end = 0;
    const char32_t only = unicode::nextCodePoint(canonicalForm, end);
    // A form of several scalars cannot be a key of emit_, but it may still be the form of one, so
    // the alias lookup follows in either case.
    if (end == canonicalForm.size()) {
        const auto found = emit_.find(only);
        if (found != emit_.end()) return &found->second;
    }
    const auto alias = aliases_.find(canonicalForm);
    if (alias == aliases_.end()) return nullptr;
    // Each alias points to a key of emit_, which does not change after construction, so at() finds
    // it.
    return &emit_.at(alias->second);
}

}  // namespace aurelon
