#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace aurelon {

// The numbers that describe one multilingual cache-aware Nemotron model: audio and mel geometry of a
// chunk, vocabulary and blank, encoder and decoder sizes, the shapes of the two encoder caches, and the
// language prompts. The defaults are those of a 1120 ms chunk; a model's "metadata.json" replaces them.
//
//   NemotronMultilingualStreamingConfig config(folder / "metadata.json");
//   config.validateForStreaming();                  // before a recogniser allocates from it
//   std::int64_t prompt = config.promptId("pt_br");  // "pt-BR" in the prompt dictionary
struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;     // mel bands per frame
    std::int64_t chunkMelFrames = 112;  // mel frames (10 ms each) of new audio per chunk
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;    // mel frames of the previous chunk in front of each chunk
    std::int64_t totalMelFrames = 121;  // mel frames of one encoder input (carried frames plus chunk)
    std::int64_t vocabSize = 13087;     // token ids 0 ... vocabSize - 1
    std::int64_t blankIdx = 13087;      // one past the last token id by default
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    // Dimension 1 counts encoder layers.
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;  // size of the model's prompt table
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};  // language code to prompt id
    std::set<std::int64_t> langTagTokenIds;                               // ids of the language-tag tokens

    // The 1120 ms defaults above.
    NemotronMultilingualStreamingConfig() = default;
    // Reads "metadata.json". A read error or a JSON syntax error is passed on; a document that is not
    // an object is ASRError::processingFailed("Invalid multilingual metadata.json format"). A key that
    // is missing or unusable (anything but a whole number; a shape: anything but a list of whole
    // numbers; "prompt_dictionary": anything but an object of whole numbers; "lang_tag_token_ids":
    // anything but a list of whole numbers) takes its default, except three that follow the values
    // read: chunkMs falls back to chunkMelFrames x 10, totalMelFrames to chunkMelFrames + 9 (whatever
    // "pre_encode_cache" says) and blankIdx to vocabSize. No value is range-checked here.
    explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& metadataUrl);

    // Audio samples of one chunk: chunkMelFrames x 160 (saturating at the 64-bit range).
    std::int64_t chunkSamples() const;

    // The prompt id for a language code, first hit in promptDictionary wins: the code as given, the
    // code with "_" turned into "-", then language-REGION ("pt-br" -> "pt-BR"), then the language
    // alone, lower-cased ("EN-us" -> "en"). A missing or empty code, or no hit, gives defaultPromptId.
    // Never fails and never compares with numPrompts.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // Whether a multilingual streaming recogniser can run this configuration: a positive chunk whose
    // samples fit in 32 bits, 0 <= preEncodeCache <= totalMelFrames, positive mel bands, a vocabulary
    // of 1 ... maxVocabularySize tokens and a blank id from 0 to maxVocabularySize (decoding walks
    // every id), rank-4 cache shapes and a decoder state with positive dimensions, and no array above
    // maxArrayElements.
    // Otherwise ASRError::processingFailed("Invalid metadata.json: <key> <what is wrong>").
    void validateForStreaming() const;
    static constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;
    static constexpr std::int64_t maxVocabularySize = std::int64_t{1} << 24;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace aurelon
