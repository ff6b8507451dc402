/*
 * Checks the four binary files of a MeCab dictionary and answers lookups straight from their
 * mapped bytes. Each file passes its size check before any pointer or offset into it is stored,
 * and the mapping is held by a shared pointer so that those pointers stay valid. A word lookup
 * walks the trie to a packed value, the value selects token records, and a record's offset leads
 * to its feature text. The constructor finally requires both lexicons to agree with the connection
 * matrix on the context counts.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.h"

#include <string_view>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/foundation/MappedFile.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::foundation::MappedFile;

namespace {

constexpr std::size_t kHeaderBytes = 72;
constexpr std::uint32_t kVersion = 102;
// One four-byte record for each code point from U+0000 to U+FFFE; U+FFFF has none.
constexpr std::uint64_t kCharRecords = 65'535;
constexpr std::size_t kNameSlot = 32;

// Assembles little-endian values byte by byte, so neither the alignment of the address nor the
// byte order of the machine matters.
std::uint32_t u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::int32_t i32(const std::uint8_t* at) { return static_cast<std::int32_t>(u32(at)); }

[[noreturn]] void fail(std::string message) { throw KokoroAneError::modelNotLoaded(std::move(message)); }

// The span borrows the mapping, so the caller must keep the file pointer alive while using it.
std::span<const std::uint8_t> bytesOf(const std::shared_ptr<const MappedFile>& file) {
    return file->bytes();
}

}  // namespace

// MARK: - checks

void JapaneseMecabDictionary::validateLexicon(std::span<const std::uint8_t> bytes, const std::string& name) {
    // The header fields below are read without further bounds checks, so this test has to come
    // first.
    if (bytes.size() < kHeaderBytes) fail("MeCab dictionary " + name + " is truncated");
    const std::uint8_t* header = bytes.data();
    const std::uint32_t version = u32(header + 4);
    if (version != kVersion)
        fail("MeCab dictionary " + name + " has version " + std::to_string(version) + ", expected 102");
    const std::uint32_t entries = u32(header + 12), left = u32(header + 16), right = u32(header + 20);
    const std::uint32_t d = u32(header + 24), t = u32(header + 28), f = u32(header + 32);
    // A trie unit takes 8 bytes and a token record 16, so sizes that would leave a partial one are
    // refused with the same message as an empty section.
    if (entries == 0 || left == 0 || right == 0 || d == 0 || t == 0 || f == 0 || d % 8 != 0 || t % 16 != 0)
        fail("MeCab dictionary " + name + " has an empty section");
    // Summed in 64 bits so that large section sizes cannot wrap round to the real length. For
    // sections of 1600, 3200 and 500 bytes the total is 72 + 1600 + 3200 + 500 = 5372.
    const std::uint64_t total = std::uint64_t{kHeaderBytes} + d + t + f;
    if (total != bytes.size())
        fail("MeCab dictionary " + name + " is " + std::to_string(bytes.size()) + " bytes, header implies " +
             std::to_string(total));
}

void JapaneseMecabDictionary::validateCharCategories(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) fail("MeCab char.bin is truncated");
    const std::uint32_t count = u32(bytes.data());
    // With 11 categories this is 32 * 11 + 4 + 4 * 65535 = 262496 bytes.
    const std::uint64_t expected = std::uint64_t{kNameSlot} * count + 4 + 4 * kCharRecords;
    if (count == 0 || expected != bytes.size())
        fail("MeCab char.bin is " + std::to_string(bytes.size()) + " bytes with " + std::to_string(count) +
             " categories");
}

void JapaneseMecabDictionary::validateConnectionMatrix(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) fail("MeCab matrix.bin is truncated");
    const std::uint16_t left = u16(bytes.data()), right = u16(bytes.data() + 2);
    // Two bytes for each pair of contexts after a four-byte header: 1316 by 1316 gives 3463716.
    // Widening the first factor keeps the product from overflowing.
    const std::uint64_t expected = std::uint64_t{left} * right * 2 + 4;
    if (left == 0 || right == 0 || expected != bytes.size())
        fail("MeCab matrix.bin is " + std::to_string(bytes.size()) + " bytes for " + std::to_string(left) +
             "\u00D7" + std::to_string(right) + " contexts");
}

void JapaneseMecabDictionary::validateAsset(const std::string& name, const fs::path& file) {
    const auto mapped = MappedFile::map(file);
    if (name == "sys.dic" || name == "unk.dic") return validateLexicon(bytesOf(mapped), name);
    if (name == "char.bin") return validateCharCategories(bytesOf(mapped));
    if (name == "matrix.bin") return validateConnectionMatrix(bytesOf(mapped));
    if (mapped->size() == 0) fail("Japanese G2P asset " + name + " is empty");
}

// MARK: - lexicon

JapaneseMecabDictionary::Lexicon::Lexicon(const fs::path& url) : file_(MappedFile::map(url)) {
    // Must precede the reads below, which rely on a complete header and on sections that add up to
    // the file size. With sections of 1600, 3200 and 500 bytes, the token records start at 1672
    // and the features at 4872.
    validateLexicon(file_->bytes(), url.filename().string());
    data_ = file_->data();
    const std::uint32_t d = u32(data_ + 24), t = u32(data_ + 28), f = u32(data_ + 32);
    leftSize_ = u32(data_ + 16);
    rightSize_ = u32(data_ + 20);
    dartsUnits_ = d / 8;
    tokensOffset_ = kHeaderBytes + static_cast<std::size_t>(d);
    tokenCount_ = t / 16;
    featuresOffset_ = tokensOffset_ + static_cast<std::size_t>(t);
    featuresLength_ = f;
}

// The double-array walk: a key ends at a unit whose base is negative, and a transition on byte c
// from base b goes to unit b + c + 1 when that unit's check names b.
template <class Visit>
void JapaneseMecabDictionary::Lexicon::walk(std::string_view bytes, std::size_t from, Visit&& visit) const {
    // Positions are kept in 64 bits, so adding a byte to a large base cannot overflow before the
    // bounds check.
    const std::uint8_t* darts = data_ + kHeaderBytes;
    const auto units = static_cast<std::int64_t>(dartsUnits_);
    std::int64_t b = i32(darts);
    // Reports a key that ends at the current base. The stored base is -(value + 1), so -258 yields
    // 257; negating in 64 bits also handles the smallest 32-bit number.
    const auto terminal = [&](std::size_t length) {
        if (b < 0 || b >= units) return;
        const std::uint8_t* unit = darts + 8 * b;
        const std::int32_t base = i32(unit);
        if (static_cast<std::int64_t>(u32(unit + 4)) == b && base < 0)
            visit(Match{static_cast<std::uint32_t>(-static_cast<std::int64_t>(base) - 1), length});
    };
    for (std::size_t i = from; i < bytes.size(); ++i) {
        // Runs before the next byte is consumed, which is why shorter keys are reported before
        // longer ones.
        terminal(i - from);
        if (b < 0) return;
        const std::int64_t p = b + static_cast<std::uint8_t>(bytes[i]) + 1;
        if (p >= units) return;
        const std::uint8_t* unit = darts + 8 * p;
        if (static_cast<std::int64_t>(u32(unit + 4)) != b) return;
        b = i32(unit);
    }
    // The loop tests for a key only ahead of each byte, so one that ends with the last byte is
    // found here.
    terminal(bytes.size() > from ? bytes.size() - from : 0);
}

std::vector<JapaneseMecabDictionary::Match> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::string_view bytes, std::size_t from) const {
    std::vector<Match> matches;
    walk(bytes, from, [&](Match match) { matches.push_back(match); });
    return matches;
}

void JapaneseMecabDictionary::Lexicon::appendEntries(std::string_view bytes, std::size_t from,
                                                     std::vector<Entry>& out) const {
    walk(bytes, from, [&](Match match) {
        // The value packs the first record's index above an eight-bit count: 257 means one record,
        // starting at index 1.
        const std::size_t first = match.value >> 8, count = match.value & 0xFF;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t index = first + k;
            // The count comes from the file and may run past the token section; such indexes are
            // skipped instead of being read from the feature bytes.
            if (index >= tokenCount_) continue;
            const std::uint8_t* record = data_ + tokensOffset_ + 16 * index;
            // The cost is signed, so the stored 0xFFFB becomes -5. The two bytes at offset 4 are
            // not used.
            out.push_back(Entry{static_cast<int>(match.length), u16(record), u16(record + 2),
                                static_cast<std::int16_t>(u16(record + 6)), u32(record + 8)});
        }
    });
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes,
                                                                                      std::size_t from) const {
    std::vector<Entry> out;
    appendEntries(bytes, from, out);
    return out;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entriesForExactKey(
    std::string_view key) const {
    std::vector<Entry> out;
    appendEntries(key, 0, out);
    // The walk also returns records of shorter keys, and the matched length tells them apart.
    std::erase_if(out, [&](const Entry& entry) { return static_cast<std::size_t>(entry.byteLength) != key.size(); });
    return out;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::uint32_t offset) const {
    if (offset >= featuresLength_) return {};
    const char* begin = reinterpret_cast<const char*>(data_ + featuresOffset_ + offset);
    // Limiting the view to the section keeps the search for the NUL inside it; text without a NUL
    // runs to the section's end.
    const std::string_view section(begin, featuresLength_ - offset);
    const std::string_view text = section.substr(0, section.find('\0'));
    std::string columns[3];
    std::size_t start = 0;
    // Stops after three columns, so in "a,b,c,extra" the last one is ignored. Columns that are
    // absent or hold "*" keep their empty string.
    for (int column = 0; column < 3; ++column) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (piece != "*") columns[column] = platform::foundation::unicode::validUtf8(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {std::move(columns[0]), std::move(columns[1]), std::move(columns[2])};
}

// MARK: - dictionary

JapaneseMecabDictionary::JapaneseMecabDictionary(const fs::path& directory)
    : system_(directory / "sys.dic"), unknown_(directory / "unk.dic") {
    charFile_ = MappedFile::map(directory / "char.bin");
    validateCharCategories(charFile_->bytes());
    const std::uint8_t* chars = charFile_->data();
    const std::uint32_t count = u32(chars);
    categoryNames_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view slot(reinterpret_cast<const char*>(chars + 4 + kNameSlot * i), kNameSlot);
        // A name that fills all 32 bytes has no NUL; find then returns npos and the whole slot is
        // taken.
        categoryNames_.push_back(platform::foundation::unicode::validUtf8(slot.substr(0, slot.find('\0'))));
    }
    charMap_ = chars + 4 + kNameSlot * count;

    matrixFile_ = MappedFile::map(directory / "matrix.bin");
    validateConnectionMatrix(matrixFile_->bytes());
    matrix_ = matrixFile_->data();
    leftSize_ = u16(matrix_);
    rightSize_ = u16(matrix_ + 2);

    // Context ids from either lexicon index the same matrix, so both must have its dimensions. The
    // system lexicon is compared first and is named when both differ.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            fail("MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + "\u00D7" +
                 std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) +
                 "\u00D7" + std::to_string(rightSize_));
    }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    // The map ends at U+FFFE, so any higher code point falls back to record 0 rather than reading
    // beyond it.
    const std::size_t index = scalar < 0xFFFF ? scalar : 0;
    const std::uint32_t record = u32(charMap_ + 4 * index);
    // From the lowest bit up, the record holds 18 bits of category membership, 8 of default
    // category, 4 of length, then the group and invoke flags.
    return {record & 0x3FFFF, static_cast<int>((record >> 18) & 0xFF), static_cast<int>((record >> 26) & 0xF),
            ((record >> 30) & 1) != 0, ((record >> 31) & 1) != 0};
}

}  // namespace aurelon
