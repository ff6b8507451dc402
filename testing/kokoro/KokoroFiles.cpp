/*
 * Builds the vocabulary and voice files as strings in memory, then puts them on disk through one
 * shared helper. The vocabulary table feeds both the id lookup and the JSON text, so the two
 * cannot disagree. The voice values come from small formulas of row and column, and the binary and
 * JSON forms of the scripted voice use the same formula, so a value read back can be traced to its
 * place.
 */
#include "testing/kokoro/KokoroFiles.h"

#include <bit>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace testing::kokoro {
namespace {

// The check after the write also catches a failed open, because a stream that could not open stays
// in a failed state.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has an empty parent path, which leaves no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// A JSON string literal of plain text: only the quote and the backslash need escaping in the symbols
// used here.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The shortest text that reads back as the same float, in any locale.
std::string floatText(float value) {
    char buffer[32];
    // to_chars writes no terminating zero, so the returned end pointer is what gives the text its
    // length.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

const std::vector<VocabEntry>& vocabEntries() {
    static const std::vector<VocabEntry> entries{
        {" ", 16},       {",", 3},       {".", 4},        {";", 1},        {"!", 5},
        {"?", 6},        {"a", 43},      {"b", 44},       {"d", 46},       {"k", 53},
        {"n", 56},       {"s", 61},      {"t", 62},       {"\u0259", 83},  {"\u026A", 102},
        {"\u0283", 131}, {"\u00E6", 72}, {"\u02C8", 156}, {"\u02D0", 158}, {"\u014B", 112},
    };
    return entries;
}

std::int32_t vocabId(std::string_view symbol) {
    for (const VocabEntry& entry : vocabEntries())
        if (entry.symbol == symbol) return entry.id;
    throw std::out_of_range("not in the test vocabulary: " + std::string(symbol));
}

std::string vocabJson() {
    std::string json = "{";
    for (std::size_t i = 0; i < vocabEntries().size(); ++i) {
        const VocabEntry& entry = vocabEntries()[i];
        if (i) json += ", ";
        json += jsonString(entry.symbol) + ": " + std::to_string(entry.id);
    }
    return json + "}";
}

std::filesystem::path writeVocab(const std::filesystem::path& path) {
    return writeFile(path, vocabJson());
}

float voiceValue(int row, int column) {
    return static_cast<float>(row) + static_cast<float>(column) / 1000.0f;
}

std::vector<float> voiceValues() {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(kVoiceRows) * kVoiceColumns);
    for (int row = 0; row < kVoiceRows; ++row)
        for (int column = 0; column < kVoiceColumns; ++column) values.push_back(voiceValue(row, column));
    return values;
}

namespace {

std::string littleEndianFloats(const std::vector<float>& values) {
    std::string bytes;
    bytes.reserve(values.size() * 4);
    for (float value : values) {
        // Shifting the bit pattern fixes the byte order whatever the host's is: 1.0f is 0x3F800000
        // and becomes 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    }
    return bytes;
}

}  // namespace

std::string binaryVoice() {
    return littleEndianFloats(voiceValues());
}

float rowMarkedValue(int row, int column, float base) {
    // With base 1, row 32 holds 1 + 32 / 64 = 1.5 in column 0. Steps of 1/64 are exact in binary,
    // so neighbouring rows stay distinct.
    return column == 0 ? base + static_cast<float>(row) / kRowMarkSteps : 1.0f;
}

std::string rowMarkedVoice(float base) {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(kVoiceRows) * kVoiceColumns);
    for (int row = 0; row < kVoiceRows; ++row)
        for (int column = 0; column < kVoiceColumns; ++column) values.push_back(rowMarkedValue(row, column, base));
    return littleEndianFloats(values);
}

std::filesystem::path writeBinaryVoice(const std::filesystem::path& path) {
    return writeFile(path, binaryVoice());
}

std::string JsonVoice::rowText(int row, int count) {
    std::string text = "[";
    for (int column = 0; column < count; ++column) {
        if (column) text += ",";
        // The column wraps, so a count above the real width still yields numbers: with 257 values
        // the last repeats column 0.
        text += floatText(voiceValue(row, column % kVoiceColumns));
    }
    return text + "]";
}

std::string JsonVoice::text() const {
    std::string json = "{";
    bool first = true;
    const auto add = [&](const std::string& key, const std::string& value) {
        if (!first) json += ",\n";
        json += jsonString(key) + ": " + value;
        first = false;
    };
    for (int key = 1; key <= kVoiceRows; ++key) {
        const std::string name = std::to_string(key);
        // A replaced key is skipped here and written by the loop below, so it appears once. A key
        // both omitted and in entries is therefore still written.
        if (omittedKeys.contains(key) || entries.contains(name)) continue;
        add(name, rowText(key - 1));
    }
    // The values go in as raw JSON, unescaped, so an entry can hold an array, a string literal or
    // malformed text.
    for (const auto& [key, value] : entries) add(key, value);
    return json + "}";
}

std::filesystem::path JsonVoice::write(const std::filesystem::path& path) const {
    return writeFile(path, text());
}

}  // namespace testing::kokoro
