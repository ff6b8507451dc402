/*
 * Maps model choices such as precision, language, variant and capacity to the text, file names and
 * numbers that stand for them, and parses text back. The parsers compare their input with rawValue
 * or with the table it reads, so a spelling is kept in one place for both directions. The language
 * functions share one constant table indexed by enum value, which ties the table's order to the
 * enum's. UnifiedModelFamily builds its model file names from one prefix chosen by kind.
 */
#include "aurelon/shared/download/FamilyTypes.h"

#include <algorithm>

namespace aurelon {

// A two-way choice: a value other than int8 reads as "fp16", so a third precision would need its
// own branch here and in the encoder file names below.
const char* rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view raw) {
    // Goes through the shared list, so a precision missing from allUnifiedEncoderPrecisions could
    // be written by rawValue but not parsed back.
    for (auto precision : allUnifiedEncoderPrecisions())
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}

const std::vector<UnifiedEncoderPrecision>& allUnifiedEncoderPrecisions() {
    // Built on the first call and then shared, so callers can keep the returned reference and loop
    // over it without a copy.
    static const std::vector<UnifiedEncoderPrecision> all{UnifiedEncoderPrecision::int8,
                                                          UnifiedEncoderPrecision::fp16};
    return all;
}

namespace {

// One row per language. A new language goes in at the position its enum case has, because entryOf
// finds rows by position.
struct LanguageEntry {
    NemotronUnifiedLanguage language;
    const char* raw;
    std::int64_t promptId;
};

// In declaration order.
constexpr LanguageEntry kLanguages[] = {
    {NemotronUnifiedLanguage::auto_, "auto", 127}, {NemotronUnifiedLanguage::bg, "bg", 30},
    {NemotronUnifiedLanguage::cs, "cs", 22},       {NemotronUnifiedLanguage::da, "da", 25},
    {NemotronUnifiedLanguage::de, "de", 9},        {NemotronUnifiedLanguage::el, "el", 21},
    {NemotronUnifiedLanguage::en, "en", 0},        {NemotronUnifiedLanguage::es, "es", 3},
    {NemotronUnifiedLanguage::et, "et", 60},       {NemotronUnifiedLanguage::fi, "fi", 26},
    {NemotronUnifiedLanguage::fr, "fr", 8},        {NemotronUnifiedLanguage::hr, "hr", 29},
    {NemotronUnifiedLanguage::hu, "hu", 23},       {NemotronUnifiedLanguage::it, "it", 15},
    {NemotronUnifiedLanguage::lt, "lt", 31},       {NemotronUnifiedLanguage::lv, "lv", 61},
    {NemotronUnifiedLanguage::mt, "mt", 102},      {NemotronUnifiedLanguage::nl, "nl", 16},
    {NemotronUnifiedLanguage::pl, "pl", 17},       {NemotronUnifiedLanguage::pt, "pt", 13},
    {NemotronUnifiedLanguage::ro, "ro", 20},       {NemotronUnifiedLanguage::ru, "ru", 11},
    {NemotronUnifiedLanguage::sk, "sk", 28},       {NemotronUnifiedLanguage::sl, "sl", 62},
    {NemotronUnifiedLanguage::sv, "sv", 24},       {NemotronUnifiedLanguage::uk, "uk", 19},
};

const LanguageEntry& entryOf(NemotronUnifiedLanguage language) {
    // The enum value is the index, with no search and no range check: auto_ is 0 and gives the
    // first row, de is 4 and gives the row with prompt 9. A row out of step with the enum would
    // hand a language another one's text and prompt.
    return kLanguages[static_cast<std::size_t>(language)];
}

}  // namespace

const char* rawValue(NemotronUnifiedLanguage language) {
    return entryOf(language).raw;
}

std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguage(std::string_view raw) {
    for (const auto& entry : kLanguages)
        if (raw == entry.raw) return entry.language;
    return std::nullopt;
}

const std::vector<NemotronUnifiedLanguage>& allNemotronUnifiedLanguages() {
    // The lambda runs once, on the first call, and copies the languages out of the table, so there
    // is no second list to maintain.
    static const std::vector<NemotronUnifiedLanguage> all = [] {
        std::vector<NemotronUnifiedLanguage> list;
        for (const auto& entry : kLanguages) list.push_back(entry.language);
        return list;
    }();
    return all;
}

std::int64_t promptId(NemotronUnifiedLanguage language) {
    return entryOf(language).promptId;
}

std::string UnifiedModelFamily::displayName() const {
    if (kind == Kind::parakeetEnglish) return "Parakeet Unified 0.6B";
    return std::string("Nemotron Unified ASR 0.6B (") + rawValue(language) + ")";
}

Repo UnifiedModelFamily::repo() const {
    return kind == Kind::parakeetEnglish ? Repo::parakeetUnified : Repo::nemotronUnified;
}

// Root of the decoder, joint and encoder file names; a change here renames all of them, while
// vocab and metadata carry no prefix.
std::string UnifiedModelFamily::filePrefix() const {
    return kind == Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
}

std::string UnifiedModelFamily::decoderFile() const {
    return filePrefix() + "_decoder.mlmodelc";
}

std::string UnifiedModelFamily::jointDecisionFile() const {
    return filePrefix() + "_joint_decision_single_step.mlmodelc";
}

std::string UnifiedModelFamily::vocab() const {
    return "vocab.json";
}

std::string UnifiedModelFamily::metadata() const {
    return "metadata.json";
}

std::int64_t UnifiedModelFamily::blankIdx() const {
    return kind == Kind::parakeetEnglish ? 1024 : 4095;
}

std::optional<std::int64_t> UnifiedModelFamily::promptId() const {
    if (kind == Kind::parakeetEnglish) return std::nullopt;
    // The qualified name is needed: inside this method a plain promptId would find the member,
    // which hides the free function.
    return aurelon::promptId(language);
}

std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     const std::string& contextSuffix) const {
    // The underscore before the suffix is added here, so callers pass "70_2_2" without one.
    // Nemotron at fp16 then gives "nemotron_unified_encoder_streaming_70_2_2.mlmodelc"; fp16
    // leaves no marker in the name.
    return filePrefix() + "_encoder_streaming_" + contextSuffix +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
    return filePrefix() +
           (precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc" : "_encoder.mlmodelc");
}

const char* rawValue(HushlineVariant variant) {
    return variant == HushlineVariant::v13 ? "v1.3" : "v1.2";
}
const char* rawValue(HushlineChunk chunk) {
    return chunk == HushlineChunk::realtime16ms ? "16ms" : "256ms";
}
// The parameter hides the function of the same name, hence aurelon::rawValue in the comparison;
// hushlineChunk does likewise.
std::optional<HushlineVariant> hushlineVariant(std::string_view rawValue) {
    for (auto variant : allHushlineVariants())
        if (rawValue == aurelon::rawValue(variant)) return variant;
    return std::nullopt;
}
std::optional<HushlineChunk> hushlineChunk(std::string_view rawValue) {
    for (auto chunk : allHushlineChunks())
        if (rawValue == aurelon::rawValue(chunk)) return chunk;
    return std::nullopt;
}
const std::vector<HushlineVariant>& allHushlineVariants() {
    static const std::vector<HushlineVariant> all{HushlineVariant::v13, HushlineVariant::v12};
    return all;
}
const std::vector<HushlineChunk>& allHushlineChunks() {
    static const std::vector<HushlineChunk> all{HushlineChunk::realtime16ms, HushlineChunk::batch256ms};
    return all;
}

const char* rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4:
            return "int4";
        case CanaryPrecision::fp16:
            return "fp16";
        case CanaryPrecision::int8:
            return "int8";
    }
    // Reached only when the value is none of the listed cases, for instance after a cast from an
    // integer.
    return "int4";
}

std::optional<CanaryPrecision> canaryPrecision(std::string_view raw) {
    // The cases are written out here, so a new precision has to be added to this list as well as
    // to the switch in rawValue.
    for (auto precision : {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8})
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}

const char* rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return "gpu";
        case PocketTtsModelPlacement::ane:
            return "ane";
        case PocketTtsModelPlacement::aneState:
            return "ane-state";
    }
    return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view raw) {
    for (auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState})
        if (raw == rawValue(placement)) return placement;
    return std::nullopt;
}

const char* rawValue(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacity(std::string_view raw) {
    for (auto capacity : {ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended})
        if (raw == rawValue(capacity)) return capacity;
    return std::nullopt;
}

int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 500 : 1000;
}

int melFrameBucket(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 1000 : 2000;
}

std::int64_t generationBudget(ChatterboxNanoOutputCapacity capacity, std::int64_t promptTokens) {
    constexpr std::int64_t silenceTokenCount = 3;
    // Standard capacity with 120 prompt tokens leaves 500 - 120 - 3 = 377. With 498 prompt tokens
    // the difference is -1 and the result is 0, so a long prompt yields an empty budget and not a
    // negative count.
    return std::max<std::int64_t>(0, flowTokenBucket(capacity) - promptTokens - silenceTokenCount);
}

}  // namespace aurelon
