#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/assets/TableValues.h"

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

// The language model's input embedding tables and a voice's conditioning, kept by the Chatterbox
// engines outside their compiled models in two safetensors files ("tables/tables.safetensors" and
// "tables/voice-default.safetensors"). A model set loads them once and keeps them for the life of its
// loaded models. Every failure other than a file read or JSON syntax error is
// ChatterboxError::malformedAsset.
struct ChatterboxTables {
    // A tensor viewed in two dimensions: leading ones dropped, cols the last remaining dimension (1
    // when none remains), rows the product of the others (1 when none). Row r is
    // values[r × cols, (r + 1) × cols).
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        chatterbox::TableValues values;
    };

    // The conditioning of one voice.
    struct Voice {
        Table condEmb;                           // "t3_cond_emb"
        std::vector<std::int32_t> promptTokens;  // "prompt_token": the reference prompt's speech tokens
        Table promptFeat;                        // "prompt_feat": 80 mel columns, two rows per prompt token
        std::vector<float> embedding;            // "embedding": the speaker embedding's values
    };

    // The Nano model's tables.
    struct Nano {
        Table textEmb;    // "text_emb"
        Table speechEmb;  // "speech_emb"
    };

    Table textEmb;    // "text_emb": one row per text token id
    Table speechEmb;  // "speech_emb": one row per speech token id
    Table textPos;    // "text_pos_emb": one row per text position
    Table speechPos;  // "speech_pos_emb": one row per speech position

    // The multilingual tables file, read in the order text, speech, text positions, speech positions.
    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    // A voice file, read in the order "t3_cond_emb", "prompt_feat", "prompt_token", "embedding".
    static Voice loadVoice(const std::filesystem::path& voiceURL);
    // The Nano tables file: "text_emb", then "speech_emb"; the file's other tensors are not read.
    static Nano loadNano(const std::filesystem::path& tablesURL);

    // Fails with "tables dimensions mismatch" or "voice dimensions mismatch" (the tables are tested
    // first) when a table or the voice does not fit the multilingual model of these dimensions.
    static void validate(const ChatterboxTables& tables, const Voice& voice,
                         const ChatterboxDimensions& dimensions = ChatterboxDimensions::multilingual());
    // The same for the Nano tables and voice.
    static void validateNano(const Nano& tables, const Voice& voice,
                             const ChatterboxDimensions& dimensions = ChatterboxDimensions::nano());
};

namespace chatterbox {

// The safetensors subset of the Chatterbox tables files, indexed at opening; every entry's byte range
// lies inside the data area. A file is mapped, not read: its pages stay the page cache's, and nothing
// is copied but the values a caller reads.
class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // byte range [begin, end) from dataStart
        std::int64_t end = 0;
    };

    explicit SafetensorsFile(const std::filesystem::path& url);
    // The bytes of a whole file; `fileName` begins the opening faults' details.
    SafetensorsFile(std::string data, std::string_view fileName);
    ~SafetensorsFile();
    // The index and views point into the bytes held.
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const Entry& entry(std::string_view name) const;
    // "F32" copied, "F16" widened (bit for bit as platform::accelerate::halfBitsToFloat).
    TableValues floatValues(std::string_view name) const;
    // "I32" only.
    std::vector<std::int32_t> int32Values(std::string_view name) const;
    ChatterboxTables::Table table(std::string_view name) const;

    std::int64_t dataStart() const { return dataStart_; }

private:
    void index(const std::string& fileName);

    std::string owned_;                                              // bytes given
    std::shared_ptr<const platform::foundation::MappedFile> mapped_;  // or the file, mapped
    std::string_view data_;                                          // whichever holds them
    std::map<std::string, Entry, std::less<>> entries_;
    std::int64_t dataStart_ = 0;
};

}  // namespace chatterbox
}  // namespace aurelon
