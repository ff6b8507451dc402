/*
 * Builds the bytes of pinyin dictionaries and HMM tables in memory and writes them to a folder, so
 * a test can cut or alter the bytes in between. Records can be joined freely, because the files
 * carry no header or record count; the file builders join them in entry order, without sorting or
 * dropping duplicates. The entries are either small hand-set samples or come from a generator
 * seeded by the requested counts. The write functions take finished bytes and check nothing about
 * their content.
 */
#include "testing/kokoro/MandarinAssetFiles.h"

#include <bit>
#include <fstream>
#include <set>
#include <stdexcept>

namespace testing::kokoro {

namespace {

// Shifts the value out low byte first, so the result does not depend on the host's byte order:
// 0x4E2D gives 2D 4E 00 00.
void appendU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void appendFloat(std::string& out, float value) {
    appendU32(out, std::bit_cast<std::uint32_t>(value));
}

// The length counts bytes, not characters: "zhōng" is 6, because ō takes two bytes in UTF-8. An
// empty reading becomes a single zero byte.
void appendReadings(std::string& out, const std::vector<std::string>& readings) {
    for (const std::string& reading : readings) {
        if (reading.size() > 255) throw std::invalid_argument("a reading is at most 255 bytes");
        out += static_cast<char>(reading.size());
        out += reading;
    }
}

// Replaces an existing file. Binary mode matters because a 0x0A byte inside a record must not be
// turned into a platform line ending.
void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string singlesRecord(std::uint32_t codePoint, const std::vector<std::string>& readings) {
    // Checked before the cast, which would turn 256 readings into a count of 0.
    if (readings.size() > 255) throw std::invalid_argument("at most 255 readings");
    return singlesRecordPromising(codePoint, static_cast<std::uint8_t>(readings.size()), readings);
}

// `count` goes out unchecked, while the length bytes still come from the readings themselves;
// singlesRecord gets a consistent record by passing the real count.
std::string singlesRecordPromising(std::uint32_t codePoint, std::uint8_t count,
                                   const std::vector<std::string>& readings) {
    std::string out;
    appendU32(out, codePoint);
    out += static_cast<char>(count);
    appendReadings(out, readings);
    return out;
}

std::string phrasesRecord(std::string_view key, const std::vector<std::string>& readings) {
    // The limits are the field widths: two bytes for the key's length, one for the count. The
    // length is in bytes, so "中文" starts its record with 06 00.
    if (key.size() > 0xFFFF || readings.size() > 255) throw std::invalid_argument("record too large");
    std::string out;
    out += static_cast<char>(key.size() & 0xFF);
    out += static_cast<char>(key.size() >> 8);
    out += key;
    out += static_cast<char>(readings.size());
    appendReadings(out, readings);
    return out;
}

// 行 lists xíng first, while the phrase 银行 in samplePhrases needs háng, so the two tables give
// different answers for the same character.
const SingleReadings& sampleSingles() {
    static const SingleReadings entries{
        {0x4E2D, {"zhōng", "zhòng"}},  // 中
        {0x6587, {"wén"}},             // 文
        {0x4F60, {"nǐ"}},              // 你
        {0x597D, {"hǎo", "hào"}},      // 好
        {0x4E0D, {"bù"}},              // 不
        {0x4E00, {"yī"}},              // 一
        {0x513F, {"ér"}},              // 儿
        {0x5152, {"ér"}},              // 兒
        {0x884C, {"xíng", "háng"}},    // 行
        {0x4EBA, {"rén"}},             // 人
        {0x5927, {"dà"}},              // 大
        {0x5B66, {"xué"}},             // 学
        {0x751F, {"shēng"}},           // 生
        {0x7684, {"de", "dí", "dì"}},  // 的
        {0x7EFF, {"lǜ"}},              // 绿
        {0x5973, {"nǚ"}},              // 女
        {0x770B, {"kàn"}},             // 看
        {0x4E66, {"shū"}},             // 书
    };
    return entries;
}

// 银, 华 and 民 occur only here and have no entry in sampleSingles.
const PhraseReadings& samplePhrases() {
    static const PhraseReadings entries{
        {"中文", {"zhōng", "wén"}},         {"你好", {"nǐ", "hǎo"}},
        {"银行", {"yín", "háng"}},          {"行人", {"xíng", "rén"}},
        {"大学生", {"dà", "xué", "shēng"}}, {"女儿", {"nǚ", "ér"}},
        {"看一看", {"kàn", "yī", "kàn"}},   {"中华人民", {"zhōng", "huá", "rén", "mín"}},
    };
    return entries;
}

namespace {

// A deterministic generator (64-bit linear congruential, the high bits).
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed) {}
    // Uses the upper 31 bits of the state, since the low bits of such a generator repeat with
    // short periods. The result lies in [0, bound), so `bound` must not be 0.
    std::uint32_t next(std::uint32_t bound) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((state_ >> 33) % bound);
    }

private:
    std::uint64_t state_;
};

// Entries are picked by index, so adding, removing or moving a syllable changes the synthetic
// dictionaries.
const std::vector<std::string>& markedSyllables() {
    static const std::vector<std::string> syllables{
        "zhōng",  "wén",   "nǐ",    "hǎo", "bù",   "yī",  "ér",  "xíng", "háng", "rén",
        "dà",     "xué",   "shēng", "de",  "lǜ",   "nǚ",  "kàn", "shū",  "guó",  "jiā",
        "mín",    "huá",   "shàng", "xià", "qián", "hòu", "zuǒ", "yòu",  "chūn", "xiàng",
        "zhuàng", "qióng", "yuán",  "lüè", "ǹg",   "ḿ",   "ma",  "le",
    };
    return syllables;
}

}  // namespace

SingleReadings syntheticSingles(std::size_t characters) {
    // The seed depends on nothing but the count, which makes calls repeatable. The order of the
    // draws below is part of the result too.
    Lcg random(characters);
    SingleReadings out;
    out.reserve(characters);
    const auto& syllables = markedSyllables();
    for (std::size_t i = 0; i < characters; ++i) {
        std::vector<std::string> readings(1 + random.next(3));
        for (std::string& reading : readings) reading = syllables[random.next(syllables.size())];
        out.emplace_back(static_cast<std::uint32_t>(0x4E00 + i), std::move(readings));
    }
    return out;
}

PhraseReadings syntheticPhrases(std::size_t phrases, std::size_t characters) {
    Lcg random(phrases * 31 + characters);
    PhraseReadings out;
    out.reserve(phrases);
    const auto& syllables = markedSyllables();
    std::set<std::string> seen;
    // Runs until enough distinct keys exist, so `characters` must allow that many: a single
    // character yields just three keys, of lengths 2, 3 and 4.
    while (out.size() < phrases) {
        const std::uint32_t roll = random.next(20);
        // Of the 20 rolls, 0 to 11 give two characters (60%), 12 to 16 three (25%) and 17 to 19
        // four (15%).
        const std::size_t length = roll < 12 ? 2 : roll < 17 ? 3 : 4;
        std::string key;
        std::vector<std::string> readings;
        for (std::size_t c = 0; c < length; ++c) {
            const auto codePoint = static_cast<std::uint32_t>(0x4E00 + random.next(characters));
            // Three-byte UTF-8 by hand: U+4E2D becomes E4 B8 AD. This form ends at U+FFFF, so
            // `characters` may be at most 0xB200.
            key += static_cast<char>(0xE0 | (codePoint >> 12));
            key += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (codePoint & 0x3F));
            readings.push_back(syllables[random.next(syllables.size())]);
        }
        // A repeated key is dropped after its draws were made, so the generator has moved on and
        // the next attempt differs.
        if (!seen.insert(key).second) continue;
        out.emplace_back(std::move(key), std::move(readings));
    }
    return out;
}

std::string singlesFile(const SingleReadings& entries) {
    std::string out;
    for (const auto& [codePoint, readings] : entries) out += singlesRecord(codePoint, readings);
    return out;
}

std::string phrasesFile(const PhraseReadings& entries) {
    std::string out;
    for (const auto& [key, readings] : entries) out += phrasesRecord(key, readings);
    return out;
}

std::pair<std::filesystem::path, std::filesystem::path> writePinyinDictionaries(
    const std::filesystem::path& folder, std::string_view singles, std::string_view phrases) {
    const std::filesystem::path singlesPath = folder / "pinyin_single.bin";
    const std::filesystem::path phrasesPath = folder / "pinyin_phrases.bin";
    writeBytes(singlesPath, singles);
    writeBytes(phrasesPath, phrases);
    return {singlesPath, phrasesPath};
}

std::string hmmStart(const std::array<float, 4>& start) {
    std::string out;
    for (const float value : start) appendFloat(out, value);
    return out;
}

// The row is the state left and the column the state entered, both in the order B, M, E, S. E to S
// is value 2 * 4 + 3 = 11, at byte 44.
std::string hmmTrans(const std::array<std::array<float, 4>, 4>& trans) {
    std::string out;
    for (const auto& row : trans) {
        for (const float value : row) appendFloat(out, value);
    }
    return out;
}

std::string emitRecord(std::uint32_t codePoint, const std::array<float, 4>& values) {
    std::string out;
    appendU32(out, codePoint);
    for (const float value : values) appendFloat(out, value);
    return out;
}

// Natural logarithms in the order B, M, E, S: about 0.77 for B and 0.23 for S.
std::array<float, 4> sampleStart() {
    return {-0.26f, -3.14e38f, -3.14e38f, -1.47f};
}

std::array<std::array<float, 4>, 4> sampleTrans() {
    // Stands for an impossible step yet still fits a float32; the sum of two such values does not.
    constexpr float never = -3.14e38f;
    return {{
        {never, -0.92f, -0.51f, never},  // from B: to M or E
        {never, -1.26f, -0.33f, never},  // from M: to M or E
        {-0.59f, never, never, -0.81f},  // from E: to B or S
        {-0.72f, never, never, -0.67f},  // from S: to B or S
    }};
}

void writeHmmTables(const std::filesystem::path& folder, std::string_view start, std::string_view trans,
                    std::string_view emit) {
    writeBytes(folder / "jieba_hmm_start.bin", start);
    writeBytes(folder / "jieba_hmm_trans.bin", trans);
    writeBytes(folder / "jieba_hmm_emit.bin", emit);
}

}  // namespace testing::kokoro
