#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing::kokoro {

// Files of a Kokoro model folder for tests, written from their documented formats (independently of
// the readers under test):
//
//   namespace tk = testing::kokoro;
//   tk::writeVocab(folder / "vocab.json");
//   tk::writeBinaryVoice(folder / "af_heart.bin");        // row r, column c holds r + c / 1000
//   tk::JsonVoice voice;
//   voice.omittedKeys = {300};                             // a voice lacking row 300
//   voice.write(folder / "voices/af_heart.json");

// One symbol of the test vocabulary and its model input id.
struct VocabEntry {
    std::string symbol;
    std::int32_t id;
};

// Twenty symbols: the space, the pause marks , . ; ! ?, a few IPA letters and the stress and length
// marks. Ids are distinct and never 0, the framing id.
const std::vector<VocabEntry>& vocabEntries();
// The id of a symbol of vocabEntries(); throws std::out_of_range for any other text.
std::int32_t vocabId(std::string_view symbol);
// vocab.json: one JSON object of all entries.
std::string vocabJson();
std::filesystem::path writeVocab(const std::filesystem::path& path);

inline constexpr int kVoiceRows = 510;
inline constexpr int kVoiceColumns = 256;

// The scripted voice value of row r, column c: r + c / 1000 (as a float), so any slice of the voice
// names the row it came from and where in the row it starts.
float voiceValue(int row, int column);
// All 130,560 values, row after row.
std::vector<float> voiceValues();
// The binary voice file: the values as little-endian floats, 522,240 bytes.
std::string binaryVoice();
std::filesystem::path writeBinaryVoice(const std::filesystem::path& path);

// A voice that leaves the scripted stages' durations as the table says (every prosodic value 1) and
// marks its rows in the timbre: column 0 of row r holds base + r / 64, every other value is 1. A chain
// run through the default stages then speaks each frame's id in the first part of the frame and
// id × (base + r / 64) in the second, so the ratio of the two names the voice and its row.
inline constexpr float kRowMarkSteps = 64;
float rowMarkedValue(int row, int column, float base);
std::string rowMarkedVoice(float base = 1);

// The JSON form of the scripted voice: keys "1" to "510", key k holding row k − 1 as 256 numbers.
struct JsonVoice {
    // Row keys left out.
    std::set<int> omittedKeys;
    // Keys whose value is this JSON text instead (or besides the rows, for other keys).
    std::map<std::string, std::string> entries;

    // The JSON array of row `row` with its first `count` values.
    static std::string rowText(int row, int count = kVoiceColumns);
    std::string text() const;
    std::filesystem::path write(const std::filesystem::path& path) const;
};

}  // namespace testing::kokoro
