/*
 * Turns a metadata document into a configuration, key by key, with a fallback for each key that
 * cannot be used. Reading and checking are separate steps: the constructor accepts whole numbers
 * of any size, and validateForStreaming() later refuses those that streaming cannot use. The
 * prompt lookup works on the dictionary read here and ends at the default prompt id when nothing
 * matches.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using namespace nemotron_metadata;

namespace {

// All or nothing: one bad value drops the whole dictionary, so {"en": 3, "de": "4"} leaves the
// default entries and not a lone "en". An empty object is a usable value and gives an empty
// dictionary, not the default one.
std::optional<std::map<std::string, std::int64_t>> promptsOf(const nlohmann::json& object) {
    const auto found = object.find("prompt_dictionary");
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> prompts;
    for (const auto& [code, value] : found->items()) {
        const auto id = wholeNumber(value);
        if (!id) return std::nullopt;
        prompts[code] = *id;
    }
    return prompts;
}

// One entry that is not a whole number discards the list, as with the prompts. The set merges
// duplicates: [5, 5, 7] gives {5, 7}.
std::optional<std::set<std::int64_t>> tagIdsOf(const nlohmann::json& object) {
    const auto found = object.find("lang_tag_token_ids");
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::set<std::int64_t> ids;
    for (const auto& value : *found) {
        const auto id = wholeNumber(value);
        if (!id) return std::nullopt;
        ids.insert(*id);
    }
    return ids;
}

}  // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(
    const std::filesystem::path& metadataUrl) {
    const auto document = readObject(metadataUrl, "Invalid multilingual metadata.json format");
    const NemotronMultilingualStreamingConfig defaults;
    // In this order, so that the fallbacks that follow other keys see the values already read.
    chunkMelFrames = integerOr(document, "chunk_mel_frames", defaults.chunkMelFrames);
    sampleRate = integerOr(document, "sample_rate", defaults.sampleRate);
    melFeatures = integerOr(document, "mel_features", defaults.melFeatures);
    // Needs chunkMelFrames from above: 56 frames give 560 ms. The product saturates, so a huge
    // frame count cannot overflow before validation sees it.
    chunkMs = integerOr(document, "chunk_ms", saturatingProduct(chunkMelFrames, 10));
    preEncodeCache = integerOr(document, "pre_encode_cache", defaults.preEncodeCache);
    // The usual pre-encode cache of 9 frames, even when the file names another.
    totalMelFrames = integerOr(document, "total_mel_frames", saturatingSum(chunkMelFrames, 9));
    vocabSize = integerOr(document, "vocab_size", defaults.vocabSize);
    // Must come after vocabSize: a file with only a vocabulary of 5000 gets blank id 5000.
    blankIdx = integerOr(document, "blank_idx", vocabSize);
    encoderDim = integerOr(document, "encoder_dim", defaults.encoderDim);
    decoderHidden = integerOr(document, "decoder_hidden", defaults.decoderHidden);
    decoderLayers = integerOr(document, "decoder_layers", defaults.decoderLayers);
    // The rank is not looked at here; a list such as [1, 2, 3] is stored and refused only by
    // validateForStreaming().
    cacheChannelShape = shapeOr(document, "cache_channel_shape", defaults.cacheChannelShape);
    cacheTimeShape = shapeOr(document, "cache_time_shape", defaults.cacheTimeShape);
    numPrompts = integerOr(document, "num_prompts", defaults.numPrompts);
    defaultPromptId = integerOr(document, "default_prompt_id", defaults.defaultPromptId);
    promptDictionary = promptsOf(document).value_or(defaults.promptDictionary);
    langTagTokenIds = tagIdsOf(document).value_or(defaults.langTagTokenIds);
}

// The default 112 frames give 17,920 samples. sampleRate plays no part in the result.
std::int64_t NemotronMultilingualStreamingConfig::chunkSamples() const {
    return saturatingProduct(chunkMelFrames, 160);
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    namespace unicode = platform::foundation::unicode;
    if (!language || language->empty()) return defaultPromptId;
    // An optional keeps a stored id of 0 apart from a miss.
    const auto lookup = [&](const std::string& code) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    // The untouched code goes first, so that a key that itself contains "_" can still be found.
    if (const auto id = lookup(*language)) return *id;
    std::string normalised = *language;
    for (char& c : normalised)
        if (c == '_') c = '-';
    if (const auto id = lookup(normalised)) return *id;
    // Language and region: leading dashes skipped, the first part up to the next dash, the second
    // everything after it (further dashes included), kept only when not empty.
    const std::size_t start = normalised.find_first_not_of('-');
    // A code of dashes alone has no language part; going on would make substr() throw for a start
    // beyond the end.
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t dash = normalised.find('-', start);
    const std::string first =
        normalised.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // "zh-hant-tw" splits into "zh" and "hant-tw", and the next lookup is for "zh-HANT-TW".
    const std::string second = dash == std::string::npos ? std::string() : normalised.substr(dash + 1);
    const std::string base = unicode::lowercased(first);
    if (!second.empty()) {
        if (const auto id = lookup(base + "-" + unicode::uppercased(second))) return *id;
    }
    // Also reached when the region is unknown: "en-us" falls back to "en" if "en-US" has no entry.
    return lookup(base).value_or(defaultPromptId);
}

void NemotronMultilingualStreamingConfig::validateForStreaming() const {
    // The unqualified name is this class's constant. The assertion stops the build if it drifts
    // from the limit in nemotron_metadata.
    static_assert(maxArrayElements == nemotron_metadata::maxArrayElements);
    checkChunkGeometry(chunkMelFrames, preEncodeCache, totalMelFrames, melFeatures);
    if (vocabSize < 1 || vocabSize > maxVocabularySize)
        invalid("vocab_size", "must be from 1 to " + std::to_string(maxVocabularySize));
    // Checked against the fixed limit and not against vocabSize, so the blank may lie inside the
    // vocabulary or well past its end.
    if (blankIdx < 0 || blankIdx > maxVocabularySize)
        invalid("blank_idx", "must be from 0 to " + std::to_string(maxVocabularySize));
    checkCachesAndDecoder(cacheChannelShape, cacheTimeShape, decoderLayers, decoderHidden);
}

}  // namespace aurelon
