#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing::kokoro {

// The Mandarin asset files of a Kokoro model folder for tests, written byte by byte from their
// documented layouts (independently of the readers under test). The real dictionaries and tables
// come with the Kokoro Mandarin download; tests use a few dozen hand-set records instead:
//
//   namespace tk = testing::kokoro;
//   std::string singles = tk::singlesRecord(0x4E2D, {"zhōng", "zhòng"}) + tk::singlesRecord(0x597D, {"hǎo"});
//   std::string cut = singles.substr(0, singles.size() - 2);            // ends inside a reading
//   std::string emit = tk::emitRecord(0x4E2D, {-1, -2, -3, -4});
//   tk::writeHmmTables(folder, tk::hmmStart({...}), tk::hmmTrans({...}), emit);

// pinyin_single.bin record: code point (u32 LE), reading count (u8), then per reading its byte
// length (u8) and its bytes. Readings are written as given (any bytes, so invalid UTF-8 can be made).
std::string singlesRecord(std::uint32_t codePoint, const std::vector<std::string>& readings);
// pinyin_phrases.bin record: key length (u16 LE), key bytes, reading count (u8), readings as above.
std::string phrasesRecord(std::string_view key, const std::vector<std::string>& readings);

// A reading count or length byte that promises more than follows: the record's head and `count`
// readings announced, only the given ones written.
std::string singlesRecordPromising(std::uint32_t codePoint, std::uint8_t count,
                                   const std::vector<std::string>& readings);

// A small dictionary of hand-set readings: 18 characters and 8 phrases (one of four characters).
using SingleReadings = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;
using PhraseReadings = std::vector<std::pair<std::string, std::vector<std::string>>>;
const SingleReadings& sampleSingles();
const PhraseReadings& samplePhrases();
std::string singlesFile(const SingleReadings& entries);
std::string phrasesFile(const PhraseReadings& entries);

// Dictionaries of a product's size for benchmarks, the same for every call with the same counts:
// `characters` ideographs from U+4E00 on with one to three tone-marked readings each, and `phrases`
// distinct keys of two to four of those characters (mostly two) with one reading per character.
SingleReadings syntheticSingles(std::size_t characters);
PhraseReadings syntheticPhrases(std::size_t phrases, std::size_t characters);

// Writes "pinyin_single.bin" and "pinyin_phrases.bin" into the folder; returns their paths.
std::pair<std::filesystem::path, std::filesystem::path> writePinyinDictionaries(
    const std::filesystem::path& folder, std::string_view singles, std::string_view phrases);

// Raw HMM table bytes: little-endian float32 values.
std::string hmmStart(const std::array<float, 4>& start);
std::string hmmTrans(const std::array<std::array<float, 4>, 4>& trans);
// One 20-byte jieba_hmm_emit.bin record: code point (u32 LE) and the B, M, E, S values.
std::string emitRecord(std::uint32_t codePoint, const std::array<float, 4>& values);

// Hand-set tables in the spirit of a trained model: words start with B or S, B goes on to E more
// than to M, S and E are followed by either. Log-probabilities, all finite.
std::array<float, 4> sampleStart();
std::array<std::array<float, 4>, 4> sampleTrans();

// Writes "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" into the folder.
void writeHmmTables(const std::filesystem::path& folder, std::string_view start, std::string_view trans,
                    std::string_view emit);

}  // namespace testing::kokoro
