/*
 * Builds the sets of file names and relative paths that each model family needs, and picks one of
 * those sets for a repository and an optional variant. Fixed sets are mostly function-local
 * statics that are filled on first use and handed out by const reference, while sets that depend
 * on a precision, placement or variant are assembled on each call. getRequiredModelNames, at the
 * end, switches on the repository and returns a copy of the family's set. The Sortformer part also
 * defines the streaming geometry presets that belong to its exported models, with checks that a
 * configuration fits one. The code works on names alone and opens no file itself.
 */
#include "aurelon/shared/download/ModelNames.h"

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

// Takes the first set by value, so the cached statics passed in from below are copied and stay
// unchanged while the second set is merged into the copy.
ModelNameSet unite(ModelNameSet a, const ModelNameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Needs no length check, because substr clamps the count: a text shorter than the prefix yields a
// shorter piece that compares unequal. An empty prefix matches every text.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
// The size test has to come first. With a suffix longer than the text, the unsigned subtraction
// would wrap to a huge offset and substr would throw std::out_of_range.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Recognition and audio families.

const ModelNameSet& ModelNames::ASR::requiredModels() {
    // A function-local static is filled on the first call, under the language's thread-safe
    // initialisation, and then shared. Callers get a reference to that one object, so anyone who
    // wants to add or remove names must copy it first.
    static const ModelNameSet set{preprocessorFile, encoderFile, decoderFile, jointFile};
    return set;
}
// The set for a repository without a separate encoder file; getRequiredModelNames uses it for
// parakeetTdtCtc110m.
const ModelNameSet& ModelNames::ASR::requiredModelsFused() {
    static const ModelNameSet set{preprocessorFile, decoderFile, jointFile};
    return set;
}
// The repository argument is unnamed and ignored, so every repository gets the same vocabulary
// file name.
std::string ModelNames::ASR::vocabulary(Repo) {
    return vocabularyFile;
}
// Returned by value because the encoder name changes with the precision. The joint file also
// differs from the one in requiredModels, so the two sets are not interchangeable.
ModelNameSet ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {preprocessorFile, encoderFileName(precision), decoderFile, jointV3File};
}

const ModelNameSet& ModelNames::CTC::requiredModels() {
    static const ModelNameSet set{melSpectrogramPath, audioEncoderPath};
    return set;
}
// Extends requiredModels with the vocabulary. getRequiredModelNames hands out this larger set for
// both CTC repositories, so a name added to requiredModels reaches them too.
const ModelNameSet& ModelNames::CTC::requiredFiles() {
    static const ModelNameSet set = unite(requiredModels(), {vocabularyPath});
    return set;
}

const ModelNameSet& ModelNames::TDTJa::requiredModels() {
    static const ModelNameSet set{preprocessorFile, encoderFile, decoderFile, jointFile};
    return set;
}

const ModelNameSet& ModelNames::ParakeetEOU::requiredModels() {
    static const ModelNameSet set{encoderFile, decoderFile, jointFile, vocab};
    return set;
}

namespace {

// The decoder, joint decision, vocabulary and metadata of a unified family, plus the offline encoder
// for a variant that begins with "offline" (16-bit when it ends with "fp16", 8-bit otherwise).
ModelNameSet unifiedRequiredModels(const UnifiedModelFamily& family,
                                   const std::optional<std::string>& variant) {
    ModelNameSet set{family.decoderFile(), family.jointDecisionFile(), family.vocab(), family.metadata()};
    // The match is case-sensitive and looks only at the two ends of the text. "offline-fp16" adds
    // the 16-bit encoder, "offline" or "offline-int8" the 8-bit one. Without a variant, or with
    // one that starts differently, no encoder is added and the set holds just the shared files.
    if (variant && startsWith(*variant, "offline")) {
        set.insert(family.offlineEncoderFile(endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16
                                                                        : UnifiedEncoderPrecision::int8));
    }
    return set;
}

}  // namespace

std::string ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                              const std::string& contextSuffix) {
    return UnifiedModelFamily::parakeetEnglish().streamingEncoderFile(precision, contextSuffix);
}
std::string ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return UnifiedModelFamily::parakeetEnglish().offlineEncoderFile(precision);
}
// The result never includes a streaming encoder. Its name depends on a context suffix that is not
// known here, so code that streams has to build it with streamingEncoderFile and request it
// separately.
ModelNameSet ModelNames::ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    return unifiedRequiredModels(UnifiedModelFamily::parakeetEnglish(), variant);
}

ModelNameSet ModelNames::NemotronUnified::requiredModels(const std::optional<std::string>& variant) {
    // Every language shares the repository and its file names.
    return unifiedRequiredModels(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_),
                                 variant);
}

const ModelNameSet& ModelNames::NemotronStreaming::requiredModels() {
    static const ModelNameSet set{preprocessorFile, encoderInt8File, decoderFile, jointFile,
                                  decoderJointFile, tokenizer,       metadata};
    return set;
}

const std::set<int>& ModelNames::NemotronMultilingualStreaming::encoderV2ChunkMs() {
    static const std::set<int> set{560, 1120, 2240};
    return set;
}

const ModelNameSet& ModelNames::NemotronTranscribeLite::requiredModels() {
    static const ModelNameSet set{encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile};
    return set;
}

ModelNameSet ModelNames::Canary::requiredModels(CanaryPrecision precision) {
    // The encoder and decoder constants are bare stems, and ".mlmodelc" is appended once in the
    // return statement. Any precision other than int4 and int8 keeps the base stems. Preprocessor,
    // projection and vocabulary are the same for every precision.
    std::string enc = encoder, dec = decoder;
    if (precision == CanaryPrecision::int4) {
        enc = encoderInt4;
        dec = decoderInt4;
    } else if (precision == CanaryPrecision::int8) {
        enc = encoderInt8;
        dec = decoderInt8;
    }
    return {preprocessorFile, projectionFile, vocabularyFile, enc + ".mlmodelc", dec + ".mlmodelc"};
}

// The three CohereTranscribe sets share encoder and vocabulary and differ only in the decoder
// file. getRequiredModelNames selects this one by default, the V2 set for "v2" and the legacy set
// for "v1".
const ModelNameSet& ModelNames::CohereTranscribe::requiredModels() {
    static const ModelNameSet set{encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab};
    return set;
}
const ModelNameSet& ModelNames::CohereTranscribe::requiredModelsV2() {
    static const ModelNameSet set{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
    return set;
}
const ModelNameSet& ModelNames::CohereTranscribe::requiredModelsLegacy() {
    static const ModelNameSet set{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
    return set;
}

// Lists the plain and the int8 form of both encoder and decoder, so this single set covers either
// choice and no precision argument is needed.
const ModelNameSet& ModelNames::ParaformerZh::requiredModels() {
    static const ModelNameSet set{preprocessorFile, encoderFile, encoderInt8File,
                                  cifAlphasFile,    decoderFile, decoderInt8File};
    return set;
}

const ModelNameSet& ModelNames::SenseVoice::requiredModels() {
    static const ModelNameSet set{preprocessorFile, encoderFile};
    return set;
}
ModelNameSet ModelNames::SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    // Comparing an empty optional with a string gives false, so a missing precision needs no test
    // of its own. It ends at the last return together with any unknown text.
    if (precision == "int8") return {preprocessorFile, encoderInt8File};
    if (precision == "fp32") return {preprocessorFile, encoderFp32File};
    return {preprocessorFile, encoderFile};
}

std::string ModelNames::LFM3Audio::compiledModelFile(const std::string& name) {
    return "coreml/" + name + ".mlmodelc";
}
std::string ModelNames::LFM3Audio::coreAIBundleFile(const std::string& name) {
    return "coreai/" + name + ".aimodel";
}
// Such a bundle is a directory whose files are listed one by one, unlike a ".mlmodelc" bundle,
// which is named as a single entry. For the name "x" the first entry is
// "coreai/x.aimodel/main.mlirb".
ModelNameSet ModelNames::LFM3Audio::coreAIBundleFiles(const std::string& name) {
    const std::string bundle = coreAIBundleFile(name);
    return {bundle + "/main.mlirb", bundle + "/main.hash", bundle + "/metadata.json"};
}
// Reads exactly two backbone stages by index, so a third stage added to backboneStages would not
// be picked up until it is listed here.
const ModelNameSet& ModelNames::LFM3Audio::languageModels() {
    static const ModelNameSet set{compiledModelFile(backboneStages[0]), compiledModelFile(backboneStages[1]),
                                  compiledModelFile(head)};
    return set;
}
const ModelNameSet& ModelNames::LFM3Audio::sharedRecognitionModels() {
    static const ModelNameSet set{compiledModelFile(encoder), packConfigFile, tokenizerFile, embeddingFile};
    return set;
}
const ModelNameSet& ModelNames::LFM3Audio::recognitionModels() {
    static const ModelNameSet set = unite(languageModels(), sharedRecognitionModels());
    return set;
}
const ModelNameSet& ModelNames::LFM3Audio::speechCodecModels() {
    static const ModelNameSet set{compiledModelFile(codec), codebookFile, codecHeadFile};
    return set;
}
const ModelNameSet& ModelNames::LFM3Audio::speechModels() {
    static const ModelNameSet set =
        unite(speechCodecModels(), {compiledModelFile(depthDecoder), depthTablesFile});
    return set;
}
// The full set is layered: languageModels and sharedRecognitionModels form recognitionModels,
// speechCodecModels and the depth decoder files form speechModels, and both are joined here. Each
// cached set calls the ones below it during its own initialisation, so a lower set must never call
// back into a higher one.
const ModelNameSet& ModelNames::LFM3Audio::requiredModels() {
    static const ModelNameSet set = unite(recognitionModels(), speechModels());
    return set;
}
const ModelNameSet& ModelNames::LFM3Audio::coreAIRequiredModels() {
    static const ModelNameSet set =
        unite(coreAIBundleFiles(coreAILanguageModel), coreAIBundleFiles(coreAIDepthDecoder));
    return set;
}
// The two "coreai" variants leave out languageModels, since the language model then comes from the
// bundles in coreAIRequiredModels. Plain "coreai" keeps the codec files but drops the depth
// decoder and its tables, while "coreai-recognition" needs no speech files at all. An absent or
// unknown variant gets everything.
ModelNameSet ModelNames::LFM3Audio::requiredModels(const std::optional<std::string>& variant) {
    if (variant == "recognition") return recognitionModels();
    if (variant == "coreai") return unite(sharedRecognitionModels(), speechCodecModels());
    if (variant == "coreai-recognition") return sharedRecognitionModels();
    return requiredModels();
}
// Recognition alone needs only the language model bundle, so the depth decoder is skipped.
// getRequiredModelNames makes the same choice inline for lfm3AudioCoreAI, so a change to the
// variants has to be made in both places.
ModelNameSet ModelNames::LFM3Audio::coreAIRequiredModels(const std::optional<std::string>& variant) {
    if (variant == "recognition") return coreAIBundleFiles(coreAILanguageModel);
    return coreAIRequiredModels();
}

const ModelNameSet& ModelNames::VAD::requiredModels() {
    static const ModelNameSet set{sileroVadFile};
    return set;
}

const ModelNameSet& ModelNames::FsmnVad::requiredModels() {
    static const ModelNameSet set{preprocessorFile, scorerFile};
    return set;
}

namespace {
// The single list of variant and chunk pairs. allModels and the variant lookup in requiredModels
// both walk it, so a new pair becomes known to both once it is added here.
const std::pair<HushlineVariant, HushlineChunk> kHushlinePairs[] = {
    {HushlineVariant::v13, HushlineChunk::realtime16ms},
    {HushlineVariant::v13, HushlineChunk::batch256ms},
    {HushlineVariant::v12, HushlineChunk::realtime16ms},
    {HushlineVariant::v12, HushlineChunk::batch256ms},
};
}  // namespace

// Every variant other than v13 gets the v1.2 stem, so a further enumerator would silently share
// that file name until this choice is extended.
std::string ModelNames::HushlineVQE::modelFile(HushlineVariant variant, HushlineChunk chunk) {
    const std::string stem = variant == HushlineVariant::v13 ? "hushline-v1.3-4.8M" : "hushline-v1.2-1.3M";
    return stem + "-" + rawValue(chunk) + ".mlmodelc";
}
std::string ModelNames::HushlineVQE::variantKey(HushlineVariant variant, HushlineChunk chunk) {
    return std::string(rawValue(variant)) + "-" + rawValue(chunk);
}
const ModelNameSet& ModelNames::HushlineVQE::allModels() {
    static const ModelNameSet set = [] {
        ModelNameSet out;
        for (const auto& [variant, chunk] : kHushlinePairs) out.insert(modelFile(variant, chunk));
        return out;
    }();
    return set;
}
// Rebuilds the key of each pair and compares it exactly with the variant. A match yields one file.
// An unknown key is not an error: it falls through, like a missing variant, to the complete set.
ModelNameSet ModelNames::HushlineVQE::requiredModels(const std::optional<std::string>& variant) {
    if (variant) {
        for (const auto& [v, chunk] : kHushlinePairs)
            if (variantKey(v, chunk) == *variant) return {modelFile(v, chunk)};
    }
    return allModels();
}

const ModelNameSet& ModelNames::Tiller7Forms::requiredModels() {
    static const ModelNameSet set{modelFile};
    return set;
}

// Diarization families.

const ModelNameSet& ModelNames::Diarizer::requiredModels() {
    static const ModelNameSet set{segmentationFile, embeddingFile};
    return set;
}
const ModelNameSet& ModelNames::CampPlus::requiredModels() {
    static const ModelNameSet set{preprocessorFile, modelFile};
    return set;
}
const ModelNameSet& ModelNames::OfflineDiarizer::requiredModels() {
    static const ModelNameSet set{segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
    return set;
}
const ModelNameSet& ModelNames::Nemotron3::requiredAssets() {
    static const ModelNameSet set{silenceEmbeddingFile, preEncodeProjectionFile};
    return set;
}

const char* ModelNames::Sortformer::rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}
// The inverse of rawValue. It tries each listed precision instead of keeping a second table of
// strings, so the two directions cannot drift apart. The match is exact, which means "FP16" yields
// nullopt.
std::optional<ModelNames::Sortformer::ModelPrecision> ModelNames::Sortformer::modelPrecision(
    std::string_view raw) {
    for (auto precision : allPrecisions())
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}
const char* ModelNames::Sortformer::subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}
const std::vector<ModelNames::Sortformer::ModelPrecision>& ModelNames::Sortformer::allPrecisions() {
    static const std::vector<ModelPrecision> all{ModelPrecision::fp16, ModelPrecision::palettized};
    return all;
}
// Kept by hand next to the enumeration. requiredModels iterates over this list, so a variant
// missing from it would never be part of the default set, even if name and defaultConfiguration
// know it.
const std::vector<ModelNames::Sortformer::Variant>& ModelNames::Sortformer::allVariants() {
    static const std::vector<Variant> all{
        Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,   Variant::balancedV2_1,
        Variant::highContextV2, Variant::highContextV2_1, Variant::efficientV2_1};
    return all;
}
// The file names do not follow the enumerators: balanced maps to "Low" and high context to "High".
// The switch has no default label, which lets compilers warn about an unhandled enumerator, and
// the return after it covers values outside the enumeration.
const char* ModelNames::Sortformer::name(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return "Sortformer_v2";
        case Variant::fastV2_1:
            return "Sortformer_v2.1";
        case Variant::balancedV2:
            return "SortformerZuzevoLow_v2";
        case Variant::balancedV2_1:
            return "SortformerZuzevoLow_v2.1";
        case Variant::highContextV2:
            return "SortformerZuzevoHigh_v2";
        case Variant::highContextV2_1:
            return "SortformerZuzevoHigh_v2.1";
        case Variant::efficientV2_1:
            return "SortformerEfficient_v2.1";
    }
    return "Sortformer_v2.1";
}
// Joins precision folder, model name and extension. balancedV2 with palettized gives
// "v3/palettized/SortformerZuzevoLow_v2.mlmodelc".
std::string ModelNames::Sortformer::fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + name(variant) + ".mlmodelc";
}
SortformerConfig ModelNames::Sortformer::defaultConfiguration(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return SortformerConfig::fastV2();
        case Variant::fastV2_1:
            return SortformerConfig::fastV2_1();
        case Variant::balancedV2:
            return SortformerConfig::balancedV2();
        case Variant::balancedV2_1:
            return SortformerConfig::balancedV2_1();
        case Variant::highContextV2:
            return SortformerConfig::highContextV2();
        case Variant::highContextV2_1:
            return SortformerConfig::highContextV2_1();
        case Variant::efficientV2_1:
            return SortformerConfig::efficientV2_1();
    }
    return SortformerConfig::defaultConfig();
}
// Checks whether a configuration fits the fixed input shapes of a variant's model. The literals 8,
// 1 and 188 take the place of the subsampling factor, left context and speaker cache length. For
// fastV2 the window must equal 8 * (6 + 1 + 7) = 112 frames and the FIFO length 40. Only the total
// is compared, so chunk and contexts may be split differently as long as their sum stays 14.
bool ModelNames::Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig preset = defaultConfiguration(variant);
    const std::int64_t window =
        (config.chunkLen + config.chunkLeftContext + config.chunkRightContext) * config.subsamplingFactor;
    return window == 8 * (preset.chunkLen + 1 + preset.chunkRightContext) &&
           config.fifoLen == preset.fifoLen && config.spkcacheLen == 188;
}
std::string ModelNames::Sortformer::defaultBundle() {
    return fileName(defaultVariant);
}
// Lists the fp16 files only. A palettized model has to be named explicitly, which
// getRequiredModelNames allows by passing a variant through as the file path.
ModelNameSet ModelNames::Sortformer::requiredModels() {
    ModelNameSet set;
    for (auto variant : allVariants()) set.insert(fileName(variant, ModelPrecision::fp16));
    return set;
}
std::string ModelNames::Sortformer::bundle(Variant variant, ModelPrecision precision) {
    return fileName(variant, precision);
}
// A configuration made without a model variant has no file to point to, so the caller must handle
// nullopt here. Otherwise variant and precision from the configuration fix the path.
std::optional<std::string> ModelNames::Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}
std::string ModelNames::Sortformer::offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + offlineModelName + ".mlmodelc";
}

namespace {

// A preset as published: the geometry of one exported model, stored without normalisation.
SortformerConfig sortformerPreset(std::optional<ModelNames::Sortformer::Variant> variant,
                                  std::int64_t chunkLen, std::int64_t rightContext, std::int64_t fifoLen,
                                  std::int64_t updatePeriod) {
    // The fields are assigned after construction, so the limits in the long constructor are not
    // applied to them. The presets below satisfy those limits anyway. highContextV2, for instance,
    // has an update period of 340, which lies between its chunk length of 340 and 340 + 40 = 380.
    // Keep that true when changing a number.
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = rightContext;
    config.fifoLen = fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = updatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    return config;
}

}  // namespace

// Brings custom values into a usable range. A chunk length of 0 becomes 1, and with 3 silence
// frames per speaker the cache length is at least 4 * (3 + 1) = 16. The update period is set in
// the body because it depends on the corrected chunk length: with chunk 6 and FIFO 40, a period of
// 100 becomes 46 and a period of 2 becomes 6. Contexts, FIFO length and thresholds are stored as
// given. Parameters hide the members of the same name, hence "this->".
SortformerConfig::SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                                   ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                                   std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                   std::int64_t fifoLen, std::int64_t spkcacheLen,
                                   std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : modelVariant(modelVariant),
      precision(precision),
      chunkLen(std::max<std::int64_t>(1, chunkLen)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      // Every speaker block of a compressed cache needs its silence rows and at least one frame.
      spkcacheLen(std::max<std::int64_t>(spkcacheLen, 4 * (spkcacheSilFramesPerSpk + 1))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {
    // A pop moves at least one chunk and never more than the FIFO can hold after one.
    this->spkcacheUpdatePeriod =
        std::max(this->chunkLen, std::min(fifoLen + this->chunkLen, spkcacheUpdatePeriod));
}

const SortformerConfig& SortformerConfig::defaultConfig() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::fastV2_1, 6, 7, 40, 31);
    return preset;
}
const SortformerConfig& SortformerConfig::fastV2() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::fastV2, 6, 7, 40, 31);
    return preset;
}
// Returns the very object that defaultConfig owns, so a change to the default numbers also changes
// this preset and, through defaultConfiguration, the check in Sortformer::isCompatible.
const SortformerConfig& SortformerConfig::fastV2_1() {
    return defaultConfig();
}
// Has the chunk and right context of the fast presets but a FIFO of 188 instead of 40 and an
// update period of 144 instead of 31. The FIFO length alone makes the two families incompatible.
const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::balancedV2, 6, 7, 188, 144);
    return preset;
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::balancedV2_1, 6, 7, 188, 144);
    return preset;
}
// Trades latency for context: each step covers 340 core frames and waits for 40 more on the right,
// against 6 and 7 in the fast presets.
const SortformerConfig& SortformerConfig::highContextV2() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::highContextV2, 340, 40, 40, 340);
    return preset;
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::highContextV2_1, 340, 40, 40, 340);
    return preset;
}
const SortformerConfig& SortformerConfig::efficientV2_1() {
    static const SortformerConfig preset =
        sortformerPreset(ModelNames::Sortformer::Variant::efficientV2_1, 25, 7, 40, 31);
    return preset;
}

// The factors are converted to float before dividing, because an integer division would drop the
// fraction. With a factor of 8, a stride of 160 and a rate of 16000, the result is 0.08 seconds,
// where integers would give 0.
float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
           static_cast<float>(sampleRate);
}
// Length of the full model input, both contexts included. Chunk 6, left 1, right 7 and a factor of
// 8 give 112 mel frames, of which coreFrames counts only the 6 * 8 = 48 that belong to the chunk
// itself.
std::int64_t SortformerConfig::chunkMelFrames() const {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}
std::int64_t SortformerConfig::coreFrames() const {
    return chunkLen * subsamplingFactor;
}
// Compares just the three sizes that set the tensor shapes. Variant, precision, thresholds and
// update period are ignored, so fastV2 and fastV2_1 count as compatible although they name
// different model files.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

const std::vector<ModelNames::LSEEND::Variant>& ModelNames::LSEEND::allVariants() {
    static const std::vector<Variant> all{Variant::ami, Variant::callhome, Variant::dihard2,
                                          Variant::dihard3};
    return all;
}
const std::vector<ModelNames::LSEEND::StepSize>& ModelNames::LSEEND::allSteps() {
    static const std::vector<StepSize> all{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                           StepSize::step400ms, StepSize::step500ms};
    return all;
}
const char* ModelNames::LSEEND::name(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return "ls_eend_ami";
        case Variant::callhome:
            return "ls_eend_ch";
        case Variant::dihard2:
            return "ls_eend_dih2";
        case Variant::dihard3:
            return "ls_eend_dih3";
    }
    return "ls_eend_dih3";
}
// Each variant has a repository of its own. The final return matches the fallback in name, so a
// value outside the enumeration resolves consistently to the dihard3 repository and file name.
Repo ModelNames::LSEEND::repo(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return Repo::lseendAmi;
        case Variant::callhome:
            return Repo::lseendCallHome;
        case Variant::dihard2:
            return Repo::lseendDihard2;
        case Variant::dihard3:
            return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}
// Accepts 1 to 5, the step in units of 100 ms, and rejects everything else before the cast. A raw
// 3 is the 300 ms step, whereas a raw 300 yields nullopt.
std::optional<ModelNames::LSEEND::StepSize> ModelNames::LSEEND::stepSize(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}
// Relies on the enumerator's numeric value being the number of 100 ms units, the same rule
// stepSize follows. Renumbering the enumeration would change file names and folders.
std::string ModelNames::LSEEND::description(StepSize step) {
    return std::to_string(static_cast<int>(step) * 100) + "ms";
}
std::string ModelNames::LSEEND::name(Variant variant, StepSize step) {
    return std::string(name(variant)) + "_" + description(step);
}
// The step appears twice, as folder and as name suffix: ami at 100 ms gives
// "100ms/ls_eend_ami_100ms.mlmodelc".
std::string ModelNames::LSEEND::fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> ModelNames::LSEEND::bundle(Variant variant, StepSize step) {
    return {fileName(variant, step)};
}
std::vector<std::string> ModelNames::LSEEND::defaultBundle() {
    return bundle(defaultVariant, defaultStep);
}
// Crosses all four variants with all five steps, which makes 20 paths.
ModelNameSet ModelNames::LSEEND::requiredModels() {
    ModelNameSet set;
    for (auto variant : allVariants())
        for (auto step : allSteps()) set.insert(fileName(variant, step));
    return set;
}

// Kokoro, grapheme-to-phoneme and PocketTTS families.

const ModelNameSet& ModelNames::KokoroAne::requiredCoreMLModels() {
    static const ModelNameSet set{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return set;
}
ModelNameSet ModelNames::KokoroAne::requiredModels() {
    return unite(requiredCoreMLModels(), {vocab, defaultVoiceFile});
}
// Beyond the shared model stages and vocabulary, the Chinese set has its own default voice and one
// extra model, g2pwModelZh. The Japanese set differs from the base one only in the voice.
ModelNameSet ModelNames::KokoroAne::requiredModelsZh() {
    return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
}
ModelNameSet ModelNames::KokoroAne::requiredModelsJa() {
    return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
}

const ModelNameSet& ModelNames::G2P::requiredModels() {
    static const ModelNameSet set{encoderFile, decoderFile, vocabularyFile};
    return set;
}
const ModelNameSet& ModelNames::MultilingualG2P::requiredModels() {
    static const ModelNameSet set{encoderFile, decoderFile};
    return set;
}

std::string ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}
// Precision matters only for the gpu placement, where it selects the step model; ane and aneState
// ignore it. With aneState a single state file takes the place of the prefill, step and flow
// decoder files. The mimi decoder and the constants directory are needed in each placement.
ModelNameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision,
                                                   PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile,
                    constantsBinDir};
        case PocketTtsModelPlacement::ane:
            return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
                    constantsBinDir};
        case PocketTtsModelPlacement::aneState:
            return {pocketStateFile, mimiDecoderFile, constantsBinDir};
    }
    // Reached only for a value outside the enumeration, which then asks for nothing.
    return {};
}
ModelNameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
// Caches the fp16 set for the gpu placement. getRequiredModelNames uses this overload and
// disregards its variant, so other precisions or placements must be requested through the
// overloads with arguments.
const ModelNameSet& ModelNames::PocketTTS::requiredModels() {
    static const ModelNameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}

// Speech-token, flow-matching and phoneme-duration synthesis families.

const ModelNameSet& ModelNames::Chatterbox::requiredModels() {
    static const ModelNameSet set{prefillFile, decodeFile, flowFile, vocoderFile};
    return set;
}
// These files are not part of requiredModels, and getRequiredModelNames does not return them
// either. Code that needs tables, default voice and tokenizer has to request this list in
// addition.
const std::vector<std::string>& ModelNames::Chatterbox::auxFiles() {
    static const std::vector<std::string> files{tablesFile, defaultVoiceFile, tokenizerFile};
    return files;
}
const ModelNameSet& ModelNames::ChatterboxNano::requiredModels() {
    static const ModelNameSet set{prefillFile, decodeFile, flowFile, vocoderFile};
    return set;
}
// A larger output capacity swaps only the flow and vocoder files. Prefill and decode are common to
// both capacities, so switching between them leaves those two names unchanged.
ModelNameSet ModelNames::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::standard) return requiredModels();
    return {prefillFile, decodeFile, flowFileExtended, vocoderFileExtended};
}
const std::vector<std::string>& ModelNames::ChatterboxNano::auxFiles() {
    static const std::vector<std::string> files{tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                addedTokensFile};
    return files;
}
const ModelNameSet& ModelNames::NeuTts::requiredModels() {
    static const ModelNameSet set{prefillFile, decodeFile, codecFile};
    return set;
}

// Reads the environment on every call without caching, so a change to the variable takes effect at
// the next call. Surrounding whitespace and letter case do not matter: " GPU " counts as "gpu". An
// unset variable or any other text gives nullopt, and defaultVariant then settles on gpuVariant.
std::optional<std::string> ModelNames::VeskTts::variantOverride() {
    const char* value = std::getenv("AURELON_VESKTTS_VARIANT");
    if (!value) return std::nullopt;
    const std::string normalised =
        platform::foundation::unicode::lowercased(platform::foundation::unicode::trimmed(value));
    if (normalised == "gpu") return std::string("gpu");
    if (normalised == "ane") return std::string("ane");
    return std::nullopt;
}
std::string ModelNames::VeskTts::defaultVariant() {
    return variantOverride().value_or(gpuVariant);
}
std::string ModelNames::VeskTts::textEncoderFile(const std::string& variant) {
    return variant + "/TextEncoder.mlmodelc";
}
std::string ModelNames::VeskTts::fmDecoderFile(const std::string& variant) {
    return variant + "/FmDecoder.mlmodelc";
}
ModelNameSet ModelNames::VeskTts::requiredFiles(const std::optional<std::string>& variant) {
    // An explicit variant takes precedence over the environment, which is consulted only when none
    // is passed. The chosen text becomes the folder of the text encoder and decoder, while the
    // vocoders, tokens and configuration are the same for each variant.
    const std::string chosen = variant ? *variant : defaultVariant();
    return {textEncoderFile(chosen),
            fmDecoderFile(chosen),
            vocoder282File,
            vocoder555File,
            tokensFile,
            configFile};
}

// The bucket always comes before the precision: bucket 128 with suffix "int8" appends "_L128_int8"
// to the base name. The order must match the published file names.
std::string ModelNames::Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                                         std::optional<int> bucket) {
    std::string name = vectorEstimator;
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}
std::string ModelNames::Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                                         std::optional<int> bucket) {
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // The conditional applies to the whole "or" expression: a name with a suffix, a bucket or both
    // lies in the variants folder, and only the plain estimator stays outside it.
    return precisionSuffix || bucket ? variantsSubdir + "/" + file : file;
}
// Leaves out the vector estimator on purpose of composition: requiredFiles with a variant starts
// from this set and then adds the estimator files that the variant calls for.
const ModelNameSet& ModelNames::Supertonic3::sharedModelFiles() {
    static const ModelNameSet set{textEncoderFile, durationPredictorFile, vocoderFile};
    return set;
}
const ModelNameSet& ModelNames::Supertonic3::companionFiles() {
    static const ModelNameSet set{configFile, unicodeIndexerFile};
    return set;
}
const ModelNameSet& ModelNames::Supertonic3::requiredModels() {
    static const ModelNameSet set{textEncoderFile, durationPredictorFile, vectorEstimatorFile(), vocoderFile};
    return set;
}
const ModelNameSet& ModelNames::Supertonic3::requiredFiles() {
    static const ModelNameSet set = unite(requiredModels(), companionFiles());
    return set;
}
ModelNameSet ModelNames::Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    ModelNameSet set = unite(sharedModelFiles(), companionFiles());
    // Both prefixes are four characters long, which is what substr(4) strips. "dyn-int8" adds one
    // estimator with the suffix "int8" and no bucket, while "ane-int8" adds one such file for
    // every entry of aneBuckets. Anything else, including no variant, gets the plain estimator.
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        set.insert(variantsSubdir + "/" + vectorEstimator + "_" + veVariant->substr(4) + ".mlmodelc");
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        set.insert(vectorEstimatorFile());
    }
    return set;
}

const ModelNameSet& ModelNames::StyleTTS2::requiredModels() {
    static const ModelNameSet set{textEncoderFile,       bertFile,
                                  refEncoderFile,        fusedDiffusionSamplerFile,
                                  durationPredictorFile, fusedF0nHarSourceFile,
                                  decoderPreFile,        decoderUpsampleFile};
    return set;
}
// Adds the fixed-length versions of the BERT model and the diffusion sampler to the base set. No
// other part has versions per length, so a new length means two more names here and a new case in
// bucketModels.
const ModelNameSet& ModelNames::StyleTTS2::allModels() {
    static const ModelNameSet set =
        unite(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                 fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    return set;
}
// Gives only the two files specific to one length, not a complete pipeline; the rest comes from
// requiredModels. Lengths other than 64, 128 and 256 yield an empty set.
ModelNameSet ModelNames::StyleTTS2::bucketModels(int t) {
    switch (t) {
        case 64:
            return {bertT64File, fusedDiffusionSamplerT64File};
        case 128:
            return {bertT128File, fusedDiffusionSamplerT128File};
        case 256:
            return {bertT256File, fusedDiffusionSamplerT256File};
        default:
            return {};
    }
}

const ModelNameSet& ModelNames::Molvane::requiredModels() {
    static const ModelNameSet set{textFile, acousticFile, vocabFile};
    return set;
}
// Kept apart from requiredModels because these files belong to a repository of their own,
// molvaneV13G2P.
const ModelNameSet& ModelNames::Molvane::g2pRequiredModels() {
    static const ModelNameSet set{g2pFile, g2pDataFile};
    return set;
}

std::string ModelNames::Cadrel::synthesizerFile(int frames) {
    return "synthesizer_f" + std::to_string(frames) + ".mlmodelc";
}
const ModelNameSet& ModelNames::Cadrel::requiredModels() {
    // Needs one synthesizer per frame bucket, all sharing one encoder. The lambda lets the static
    // be filled by a loop, so a bucket added to frameBuckets is included without further changes.
    // A bucket of 512 would give "synthesizer_f512.mlmodelc".
    static const ModelNameSet set = [] {
        ModelNameSet out;
        for (int bucket : frameBuckets) out.insert(synthesizerFile(bucket));
        out.insert(encoderFile);
        return out;
    }();
    return set;
}

// Required file sets per catalogue case.

ModelNameSet ModelNames::getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    const std::string key = variant.value_or("");
    static const ModelNameSet v3Fixed{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                      "JointDecisionv3.mlmodelc"};
    switch (repo.value()) {
        case Repo::tiller7Forms:
            return Tiller7Forms::requiredModels();
        case Repo::vad:
            return VAD::requiredModels();
        case Repo::hushline:
            return HushlineVQE::requiredModels(variant);
        // Text that does not parse as a precision falls back to int8 here, whereas canary1bV2
        // below falls back to int4.
        case Repo::parakeetV3:
            return ASR::requiredModelsV3(
                parakeetEncoderPrecision(key).value_or(ParakeetEncoderPrecision::int8));
        // These repositories share one fixed set with the plain encoder name, and the variant has
        // no effect on them.
        case Repo::parakeetReprise:
        case Repo::parakeetSummit:
        case Repo::tessel2:
        case Repo::tessel25:
        case Repo::wren3:
        case Repo::wren3Clean:
            return v3Fixed;
        case Repo::parakeetV2:
            return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b:
            return CTC::requiredFiles();
        case Repo::senseVoiceSmall:
            return SenseVoice::requiredModels(variant);
        case Repo::nemotron35TranscribeLite:
            return NemotronTranscribeLite::requiredModels();
        case Repo::lfm3Audio:
            return LFM3Audio::requiredModels(variant);
        case Repo::lfm3AudioCoreAI:
            if (variant == "recognition") return LFM3Audio::coreAIBundleFiles(LFM3Audio::coreAILanguageModel);
            return LFM3Audio::coreAIRequiredModels();
        case Repo::campPlus:
            return CampPlus::requiredModels();
        case Repo::fsmnVad:
            return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh:
            return ParaformerZh::requiredModels();
        case Repo::parakeetJa:
            return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280:
            return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: {
            // Works on a copy, because requiredModels returns a reference to the shared static.
            // Erasing the encoder there would remove it for every later caller.
            ModelNameSet set = NemotronStreaming::requiredModels();
            if (variant == "without-encoder") set.erase(NemotronStreaming::encoderInt8File);
            return set;
        }
        case Repo::parakeetUnified:
            return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronUnified:
            return NemotronUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return {"preprocessor.mlmodelc",
                    "encoder.mlmodelc",
                    "decoder.mlmodelc",
                    "joint.mlmodelc",
                    "decoder_joint.mlmodelc",
                    "decoder_joint_noencproj.mlmodelc",
                    "joint_noencproj_batched.mlmodelc"};
        case Repo::diarizer:
            // The offline pipeline uses a different set with filter bank and PLDA files, so
            // "offline" replaces the default set instead of extending it.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro:
            return G2P::requiredModels();
        case Repo::kokoroAne:
            return KokoroAne::requiredModels();
        case Repo::kokoroAneZh:
            return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa:
            return KokoroAne::requiredModelsJa();
        // Here the variant is itself the complete relative path, extension included, as produced
        // by Sortformer::fileName. It is not checked against the known variants.
        case Repo::sortformer:
            return variant ? ModelNameSet{*variant} : Sortformer::requiredModels();
        case Repo::nemotron3Diarization:
            return variant ? ModelNameSet{*variant} : Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Unlike the Sortformer case, the variant comes without its extension, which is
            // appended here: "100ms/ls_eend_ami_100ms" becomes the path that LSEEND::fileName
            // builds.
            return variant ? ModelNameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
        case Repo::pocketTts:
            return PocketTTS::requiredModels();
        case Repo::multilingualG2p:
            return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m:
            return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            if (variant == "v2") return CohereTranscribe::requiredModelsV2();
            if (variant == "v1") return CohereTranscribe::requiredModelsLegacy();
            return CohereTranscribe::requiredModels();
        case Repo::cohereTranscribe2NanoCoreml:
        case Repo::cohereTranscribe2Coreml:
            return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(canaryPrecision(key).value_or(CanaryPrecision::int4));
        case Repo::styletts2:
            if (variant == "all") return StyleTTS2::allModels();
            // The length variants return only the two extra files, so they suit a caller that
            // already has the base set; "all" covers base and extras together.
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3:
            return Supertonic3::requiredFiles(variant);
        case Repo::neuTts:
            return NeuTts::requiredModels();
        case Repo::vesktts:
            return VeskTts::requiredFiles(variant);
        case Repo::cadrelMicro:
        case Repo::cadrelNano:
            return Cadrel::requiredModels();
        case Repo::molvaneInt8:
        case Repo::molvaneFp32:
        case Repo::molvaneV12Int8:
        case Repo::molvaneV12Fp32:
        case Repo::molvaneV13Int8:
        case Repo::molvaneV13Fp32:
            return Molvane::requiredModels();
        case Repo::molvaneV13G2P:
            return Molvane::g2pRequiredModels();
        case Repo::chatterbox:
            return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            return ChatterboxNano::requiredModels(
                chatterboxNanoOutputCapacity(key).value_or(ChatterboxNanoOutputCapacity::standard));
    }
    // A repository without a case above ends here with an empty set, so a newly added one needs
    // its own case before any of its files are requested.
    return {};
}

}  // namespace aurelon
