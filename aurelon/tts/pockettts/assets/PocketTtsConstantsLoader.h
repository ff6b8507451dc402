#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/shared/SafetensorsIndex.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"

// Reads the fixed tensors and the voices of a PocketTTS language pack from its "constants_bin"
// folder, and the safetensors container the small packs use as well. Stateless and synchronous; every
// file is read whole. File-system read errors pass through as std::system_error.
namespace aurelon::PocketTtsConstantsLoader {

class LoadError : public Error {
public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    // The missing file's label, or "invalid voice name: " + the name.
    static LoadError fileNotFound(std::string text) { return {Kind::fileNotFound, std::move(text), 0, 0}; }
    // A label or message with the expected and the found size or index.
    static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t actual) {
        return {Kind::invalidSize, std::move(text), expected, actual};
    }
    static LoadError malformed(std::string text) { return {Kind::malformed, std::move(text), 0, 0}; }
    // The tokenizer reader's description of its failure.
    static LoadError tokenizerLoadFailed(std::string text) {
        return {Kind::tokenizerLoadFailed, std::move(text), 0, 0};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::int64_t expected() const noexcept { return expected_; }  // invalidSize only
    std::int64_t actual() const noexcept { return actual_; }      // invalidSize only
    bool operator==(const LoadError& other) const noexcept {
        return kind_ == other.kind_ && text_ == other.text_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

private:
    LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual);
    Kind kind_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t actual_;
};

using SafetensorsTensor = aurelon::SafetensorsTensor;

// The constants of the pack at `packRoot`: "bos_emb.bin", "text_embed_table.bin", "tokenizer.model"
// and the optional "bos_before_voice.bin" of packRoot/constants_bin, checked in that order.
PocketTtsConstantsBundle load(const std::filesystem::path& packRoot);

// The voice file packRoot/constants_bin/<name>.safetensors as a snapshot-style voice. The name keeps
// only its letters, numbers and "_" ("../x" reads "x"); nothing left fails with
// fileNotFound("invalid voice name: " + name).
PocketTtsVoiceData loadVoice(std::string_view name, const std::filesystem::path& packRoot);

// The name reduced to its letters, numbers and "_", in order: the base name of its voice file.
std::string safeVoiceName(std::string_view name);

// A voice snapshot from the bytes of a voice file; `label` (the voice's safe name) begins every message.
PocketTtsVoiceCacheSnapshot parseVoiceSnapshot(std::string_view bytes, std::string_view label);

// The tensors of a whole safetensors file by name ("__metadata__" and members that are not objects
// skipped). `fileLabel` (the file's base name) begins every message. Header numbers must be whole
// numbers from 0 to the file size.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, std::string_view fileLabel);

// "bos_before_voice.bin" of the constants folder (1024 values), or nothing when the pack lacks it.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

}  // namespace aurelon::PocketTtsConstantsLoader
