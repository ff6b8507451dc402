/*
 * Parses two binary files of pinyin readings, one keyed by code point and one by phrase, and
 * answers lookups from compact in-memory hash tables. The parsers check the bytes and hand each
 * record to a builder, which appends it to one long string, the arena; finish then indexes the
 * records by offset. The finished storage is held as const, and the Readings returned by find and
 * forEach are views into its arena, not copies. Phrase keys are brought to canonical form both
 * when stored and when looked up, so equivalent spellings meet. The dictionary itself also works
 * out which phrase lengths occur.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

using Readings = MandarinPinyinDict::Readings;

// Records: key length (u32), key in canonical form, then the readings block as the file has it:
// count (u8), count × (length (u8), bytes). Slots hold a record's offset + 1; 0 is an empty slot.
struct MandarinPinyinDict::PhraseMap::Storage {
    // Views into this string are handed out by lookups, so it must not change once finish has
    // returned.
    std::string arena;
    std::vector<std::uint64_t> slots;
    // Counts distinct keys, which is less than the number of records added when a key repeats.
    std::size_t count = 0;
};

// Records: the readings block only; slots hold the code point beside the block's offset + 1.
struct MandarinPinyinDict::SingleMap::Storage {
    // Code point 0 is a possible key, so emptiness is judged by offsetPlusOne and not by
    // codePoint.
    struct Slot {
        std::uint32_t codePoint = 0;
        std::uint64_t offsetPlusOne = 0;
    };
    std::string arena;
    std::vector<Slot> slots;
    std::size_t count = 0;
};

namespace {

using PhraseStorage = MandarinPinyinDict::PhraseMap::Storage;
using SingleStorage = MandarinPinyinDict::SingleMap::Storage;

// Twice as many slots as entries (a power of two, at least 8): short probe runs.
std::size_t slotCountFor(std::size_t entries) {
    // Three entries get 8 slots, five get 16. At least half the slots stay empty, which is what
    // ends the probe loops of an unsuccessful find, and the power of two lets a bit mask replace
    // the modulo.
    return std::bit_ceil(std::max<std::size_t>(8, entries * 2));
}

// Reads least significant byte first, one byte at a time, so neither the alignment of the address
// nor the byte order of the machine matters.
std::uint32_t readU32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void appendU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The returned view points into the arena. The readings block starts right where the key ends, and
// the phrase lookups rely on that to find it.
std::string_view keyAt(const std::string& arena, std::uint64_t offset) {
    const auto* at = reinterpret_cast<const unsigned char*>(arena.data()) + offset;
    return std::string_view(arena.data() + offset + 4, readU32(at));
}

std::size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

std::size_t hashOf(std::uint32_t codePoint) {
    // The mask keeps just the low bits of a hash, so the high half of the product is folded into
    // them.
    std::uint64_t h = codePoint * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// Whether a key is in canonical form; decided without ICU for ASCII and ideographs.
bool isCanonical(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // The first character that cannot be decided cheaply hands the whole text to ICU, since
        // composition depends on neighbouring characters.
        if (!MandarinText::isPlainlyCanonical(unicode::nextCodePoint(text, i))) return unicode::isNfc(text);
    }
    return true;
}

// Works in two phases: add appends records and notes their offsets, and finish builds the slots
// once the number of records is known. Offsets are kept instead of pointers because the arena may
// move as it grows. Call finish once, as the last step: it gives the storage away.
class PhraseBuilder {
public:
    explicit PhraseBuilder(std::size_t expectedBytes) { storage_->arena.reserve(expectedBytes); }

    // `readingsBlock`: the count byte and the readings.
    void add(std::string_view key, std::string_view readingsBlock) {
        records_.push_back(storage_->arena.size());
        // Declared outside the branch because key may become a view of it and is read until the
        // appends below.
        std::string canonicalKey;
        if (!isCanonical(key)) {
            canonicalKey = unicode::nfc(key);
            key = canonicalKey;
        }
        appendU32(storage_->arena, static_cast<std::uint32_t>(key.size()));
        storage_->arena += key;
        storage_->arena += readingsBlock;
    }

    std::shared_ptr<const PhraseStorage> finish() {
        PhraseStorage& s = *storage_;
        // Gives back spare room above an eighth of the size: an arena of 800 bytes is shrunk when
        // its capacity exceeds 900. This may move the bytes, so it has to come before any key view
        // is taken.
        if (s.arena.capacity() > s.arena.size() + s.arena.size() / 8) s.arena.shrink_to_fit();
        // Without records there are no slots, and the mask below wraps to the largest value. It is
        // not used then, because the loop has nothing to visit, and find returns before it
        // computes a mask.
        s.slots.assign(records_.empty() ? 0 : slotCountFor(records_.size()), 0);
        const std::size_t mask = s.slots.size() - 1;
        for (const std::uint64_t record : records_) {
            const std::string_view key = keyAt(s.arena, record);
            // Linear probing: a taken slot with another key sends the search to the next one,
            // wrapping at the end. A lookup must hash and step in the same way.
            for (std::size_t slot = hashOf(key) & mask;; slot = (slot + 1) & mask) {
                if (s.slots[slot] == 0) {
                    s.slots[slot] = record + 1;
                    ++s.count;
                    break;
                }
                if (keyAt(s.arena, s.slots[slot] - 1) == key) {
                    // The count stays as it is, and the bytes of the replaced record remain in the
                    // arena with no slot pointing to them.
                    s.slots[slot] = record + 1;  // the later record wins
                    break;
                }
            }
        }
        // Hands over the storage as a pointer to const, after which the builder holds none.
        return std::move(storage_);
    }

private:
    std::shared_ptr<PhraseStorage> storage_ = std::make_shared<PhraseStorage>();
    std::vector<std::uint64_t> records_;
};

// Follows the same two phases as PhraseBuilder. The key fits in the slot, so the arena holds
// nothing but readings and a comparison need not touch it.
class SingleBuilder {
public:
    explicit SingleBuilder(std::size_t expectedBytes) { storage_->arena.reserve(expectedBytes); }

    void add(std::uint32_t codePoint, std::string_view readingsBlock) {
        records_.emplace_back(codePoint, storage_->arena.size());
        storage_->arena += readingsBlock;
    }

    std::shared_ptr<const SingleStorage> finish() {
        SingleStorage& s = *storage_;
        if (s.arena.capacity() > s.arena.size() + s.arena.size() / 8) s.arena.shrink_to_fit();
        s.slots.assign(records_.empty() ? 0 : slotCountFor(records_.size()), SingleStorage::Slot{});
        const std::size_t mask = s.slots.size() - 1;
        for (const auto& [codePoint, offset] : records_) {
            for (std::size_t slot = hashOf(codePoint) & mask;; slot = (slot + 1) & mask) {
                SingleStorage::Slot& entry = s.slots[slot];
                // Tested before the code point, because an empty slot holds code point 0 and would
                // otherwise look like a match for that key.
                if (entry.offsetPlusOne == 0) {
                    entry = {codePoint, offset + 1};
                    ++s.count;
                    break;
                }
                if (entry.codePoint == codePoint) {
                    entry.offsetPlusOne = offset + 1;  // the later record wins
                    break;
                }
            }
        }
        return std::move(storage_);
    }

private:
    std::shared_ptr<SingleStorage> storage_ = std::make_shared<SingleStorage>();
    std::vector<std::pair<std::uint32_t, std::uint64_t>> records_;
};

// Reads one record's readings starting at the count byte; returns the block (count byte included).
// `part` is "singles" or "phrases", the prefix of the failure names.
std::string_view readingsBlock(std::string_view bytes, std::size_t& at, const char* part) {
    const std::size_t start = at;
    // Read without a check: the caller must make sure that at least the count byte is there. Both
    // parsers include it in their own length tests.
    const auto count = static_cast<unsigned char>(bytes[at++]);
    for (unsigned r = 0; r < count; ++r) {
        if (at >= bytes.size()) throw MandarinPinyinDict::LoadError::truncated(std::string(part) + " pinyin");
        const auto length = static_cast<unsigned char>(bytes[at++]);
        // Written as a subtraction from the bytes left; at cannot be past the end here, so it does
        // not wrap.
        if (length > bytes.size() - at) {
            throw MandarinPinyinDict::LoadError::truncated(std::string(part) + " pinyin payload");
        }
        if (!unicode::isValidUtf8(bytes.substr(at, length))) {
            throw MandarinPinyinDict::LoadError::truncated(std::string(part) + " pinyin utf8");
        }
        at += length;
    }
    // For a block with the lengths 2 and 1, the view covers 1 + (1 + 2) + (1 + 1) = 6 bytes, and
    // at has moved on by the same 6 to the next record.
    return bytes.substr(start, at - start);
}

// Builds in memory the block that readingsBlock finds in a file. Count and lengths take one byte,
// hence the limits of 255; an empty list gives a single zero byte.
std::string readingsBlockOf(const std::vector<std::string>& readings) {
    if (readings.size() > 255) throw std::invalid_argument("MandarinPinyinDict: more than 255 readings");
    std::string block(1, static_cast<char>(readings.size()));
    for (const std::string& reading : readings) {
        if (reading.size() > 255) throw std::invalid_argument("MandarinPinyinDict: a reading over 255 bytes");
        block += static_cast<char>(reading.size());
        block += reading;
    }
    return block;
}

}  // namespace

// The base class is initialised before the member, so the message has been built from part by the
// time it is moved away.
MandarinPinyinDict::LoadError::LoadError(std::string part)
    : Error("Mandarin G2P dict " + part + " is truncated"), part_(std::move(part)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string part) {
    return LoadError(std::move(part));
}

// Readings

std::string_view Readings::Iterator::operator*() const {
    // at_ stands on the length byte, and the text follows it.
    return std::string_view(reinterpret_cast<const char*>(at_ + 1), *at_);
}

// Steps over the length byte and the text. After the last reading the pointer becomes null instead
// of pointing at whatever comes next in the arena. It must not be called on an iterator that has
// already reached the end.
Readings::Iterator& Readings::Iterator::operator++() {
    at_ += 1 + *at_;
    if (--left_ == 0) at_ = nullptr;
    return *this;
}

Readings::Iterator Readings::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

// The readings vary in length, so reaching an index means walking over the ones before it. Use
// iteration to visit them in turn.
std::string_view Readings::operator[](std::size_t index) const {
    if (index >= count_) throw std::out_of_range("MandarinPinyinDict::Readings index out of range");
    Iterator it = begin();
    for (std::size_t k = 0; k < index; ++k) ++it;
    return *it;
}

// Copies the texts, so the result stays valid without the dictionary.
std::vector<std::string> Readings::toVector() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (const std::string_view reading : *this) out.emplace_back(reading);
    return out;
}

// PhraseMap

MandarinPinyinDict::PhraseMap::PhraseMap() : storage_(std::make_shared<const Storage>()) {}

MandarinPinyinDict::PhraseMap::PhraseMap(const PhraseEntries& entries) {
    PhraseBuilder builder(0);
    for (const auto& [key, readings] : entries) {
        // The same limit that the two-byte key length sets for the phrases file.
        if (key.size() > 0xFFFF)
            throw std::invalid_argument("MandarinPinyinDict: a phrase key over 65535 bytes");
        builder.add(key, readingsBlockOf(readings));
    }
    storage_ = builder.finish();
}

// The phrase is normalised like the stored keys, and plainly canonical text skips that cost. The
// Readings found point into the storage, so they are valid as long as it lives.
std::optional<Readings> MandarinPinyinDict::PhraseMap::find(std::string_view phrase) const {
    const Storage& s = *storage_;
    // Covers the default-constructed and the empty map, where there is no slot to probe.
    if (s.slots.empty()) return std::nullopt;
    std::string canonicalPhrase;
    if (!isCanonical(phrase)) {
        canonicalPhrase = unicode::nfc(phrase);
        phrase = canonicalPhrase;
    }
    const std::size_t mask = s.slots.size() - 1;
    for (std::size_t slot = hashOf(phrase) & mask; s.slots[slot] != 0; slot = (slot + 1) & mask) {
        const std::uint64_t record = s.slots[slot] - 1;
        const std::string_view key = keyAt(s.arena, record);
        // Another key landed on this probe run, so the search goes on until the key or an empty
        // slot turns up.
        if (key != phrase) continue;
        const auto* block = reinterpret_cast<const unsigned char*>(key.data() + key.size());
        return Readings(block + 1, block[0]);
    }
    return std::nullopt;
}

std::size_t MandarinPinyinDict::PhraseMap::size() const {
    return storage_->count;
}

// Visits entries in slot order, which follows the hash and not the order of insertion. A key that
// was added twice appears once, with its later readings.
void MandarinPinyinDict::PhraseMap::forEach(
    const std::function<void(std::string_view key, Readings readings)>& visit) const {
    const Storage& s = *storage_;
    for (const std::uint64_t slot : s.slots) {
        if (slot == 0) continue;
        const std::string_view key = keyAt(s.arena, slot - 1);
        const auto* block = reinterpret_cast<const unsigned char*>(key.data() + key.size());
        visit(key, Readings(block + 1, block[0]));
    }
}

// SingleMap

MandarinPinyinDict::SingleMap::SingleMap() : storage_(std::make_shared<const Storage>()) {}

MandarinPinyinDict::SingleMap::SingleMap(const SingleEntries& entries) {
    SingleBuilder builder(0);
    for (const auto& [codePoint, readings] : entries) builder.add(codePoint, readingsBlockOf(readings));
    storage_ = builder.finish();
}

std::optional<Readings> MandarinPinyinDict::SingleMap::find(std::uint32_t codePoint) const {
    const Storage& s = *storage_;
    if (s.slots.empty()) return std::nullopt;
    const std::size_t mask = s.slots.size() - 1;
    // Starts at the same slot as the builder did and stops at the first empty one, so a missing
    // code point costs a short run.
    for (std::size_t slot = hashOf(codePoint) & mask; s.slots[slot].offsetPlusOne != 0;
         slot = (slot + 1) & mask) {
        if (s.slots[slot].codePoint != codePoint) continue;
        const auto* block =
            reinterpret_cast<const unsigned char*>(s.arena.data()) + s.slots[slot].offsetPlusOne - 1;
        return Readings(block + 1, block[0]);
    }
    return std::nullopt;
}

std::size_t MandarinPinyinDict::SingleMap::size() const {
    return storage_->count;
}

void MandarinPinyinDict::SingleMap::forEach(
    const std::function<void(std::uint32_t codePoint, Readings readings)>& visit) const {
    const Storage& s = *storage_;
    for (const Storage::Slot& slot : s.slots) {
        if (slot.offsetPlusOne == 0) continue;
        const auto* block = reinterpret_cast<const unsigned char*>(s.arena.data()) + slot.offsetPlusOne - 1;
        visit(slot.codePoint, Readings(block + 1, block[0]));
    }
}

// MandarinPinyinDict

MandarinPinyinDict::MandarinPinyinDict() = default;

MandarinPinyinDict::MandarinPinyinDict(PhraseMap phrases, SingleMap singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Marks which phrase lengths occur, counted in characters and not bytes. With phrases of 2, 4
    // and 4 characters, seen grows to five places and the counts become 4, 2.
    std::vector<bool> seen;
    // Reads the member, since the parameter has been moved from by now.
    phrases_.forEach([&](std::string_view key, Readings) {
        const std::size_t count = MandarinText::characterCount(key);
        // Keys of fewer than two characters stay findable but do not count as a phrase length.
        if (count < 2) return;
        if (count >= seen.size()) seen.resize(count + 1, false);
        seen[count] = true;
    });
    // Runs from the longest length down to 2, which makes the front of the list the maximum;
    // without phrases the maximum is 1.
    for (std::size_t count = seen.size(); count-- > 2;)
        if (seen[count]) phraseCharCounts_.push_back(count);
    maxPhraseCharCount_ =
        phraseCharCounts_.empty() ? 1 : static_cast<std::int64_t>(phraseCharCounts_.front());
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    // The file's bytes are needed just during the parse, because the builder copies what it keeps.
    // Singles come first, so when both files are bad, theirs is the error reported.
    SingleMap singles = parseSingles(platform::foundation::readFile(singlesURL));
    PhraseMap phrases = parsePhrases(platform::foundation::readFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinPinyinDict::SingleMap MandarinPinyinDict::parseSingles(std::string_view bytes) {
    SingleBuilder builder(bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        // Five bytes are the code point and the count byte that readingsBlock reads unchecked.
        if (bytes.size() - at < 5) throw LoadError::truncated("singles");
        const std::uint32_t codePoint = readU32(data + at);
        at += 4;
        builder.add(codePoint, readingsBlock(bytes, at, "singles"));
    }
    return SingleMap(builder.finish());
}

MandarinPinyinDict::PhraseMap MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    // Room for the wider key length of the stored records.
    PhraseBuilder builder(bytes.size() + bytes.size() / 8);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        // Three bytes are the key length and the count byte, the smallest record there can be.
        if (bytes.size() - at < 3) throw LoadError::truncated("phrases");
        const std::size_t keyLength =
            static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
        at += 2;
        // The extra one is the count byte after the key, so a key that fills the rest of the file
        // is refused before readingsBlock runs.
        if (keyLength + 1 > bytes.size() - at) throw LoadError::truncated("phrases payload");
        const std::string_view key = bytes.substr(at, keyLength);
        if (!unicode::isValidUtf8(key)) throw LoadError::truncated("phrases utf8");
        at += keyLength;
        // readingsBlock moves at past the record, which is what carries the loop to the next one.
        builder.add(key, readingsBlock(bytes, at, "phrases"));
    }
    return PhraseMap(builder.finish());
}

}  // namespace aurelon
