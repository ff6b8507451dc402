/*
 * Answers questions about models and languages from two constant tables, which the row() overloads
 * index directly by enum value. Lookups in the other direction, from text or from a decoder
 * layout, walk the entries in order and return nothing when none is equal. The prompt builders
 * place the ids found this way in a fixed order, and encoderValidFrames turns a mel length into a
 * bounded encoder length. No mutable state is kept, so the calls need no particular order.
 */
#include "aurelon/asr/cohere/CohereAsrConfig.h"

#include <algorithm>
#include <cmath>

#include "aurelon/asr/cohere/CohereAsrError.h"

namespace aurelon {

namespace {

struct LanguageRow {
    CohereAsrConfig::Language language;
    const char* code;
    int token;
    const char* name;
    bool spaceless;
};

// The enum value is the index, so the rows must stand in the order of the Language enumerators:
// japanese has value 10 and finds row 10, token 98. A row moved or inserted on one side only would
// shift the answers of those after it.
constexpr LanguageRow kLanguages[] = {
    {CohereAsrConfig::Language::english, "en", 62, "English", false},
    {CohereAsrConfig::Language::french, "fr", 69, "French", false},
    {CohereAsrConfig::Language::german, "de", 76, "German", false},
    {CohereAsrConfig::Language::spanish, "es", 169, "Spanish", false},
    {CohereAsrConfig::Language::italian, "it", 97, "Italian", false},
    {CohereAsrConfig::Language::portuguese, "pt", 149, "Portuguese", false},
    {CohereAsrConfig::Language::dutch, "nl", 60, "Dutch", false},
    {CohereAsrConfig::Language::polish, "pl", 148, "Polish", false},
    {CohereAsrConfig::Language::greek, "el", 77, "Greek", false},
    {CohereAsrConfig::Language::arabic, "ar", 28, "Arabic", false},
    {CohereAsrConfig::Language::japanese, "ja", 98, "Japanese", true},
    {CohereAsrConfig::Language::chinese, "zh", 50, "Chinese", true},
    {CohereAsrConfig::Language::vietnamese, "vi", 194, "Vietnamese", false},
    {CohereAsrConfig::Language::korean, "ko", 110, "Korean", false},
};

// The index is not range-checked, so the argument must be one of the named enumerators.
const LanguageRow& row(CohereAsrConfig::Language language) {
    return kLanguages[static_cast<int>(language)];
}

struct ModelRow {
    const char* raw;
    Repo::Case repo;
    CohereAsrConfig::DecoderLayout layout;
    bool detectsLanguage;
    float penalty;
    int ngram;
};

// Rows follow the order of the Model enumerators, again because the value is the index. The
// layouts must also stay distinct, since matching() returns the first row with an equal one.
constexpr ModelRow kModels[] = {
    {"03-2026", Repo::cohereTranscribeCoreml, {8, 8}, false, 1.1f, 3},
    {"2.0-nano", Repo::cohereTranscribe2NanoCoreml, {4, 4}, true, 1.0f, 0},
    {"2.0", Repo::cohereTranscribe2Coreml, {8, 4}, true, 1.0f, 0},
};

const ModelRow& row(CohereAsrConfig::Model model) {
    return kModels[static_cast<int>(model)];
}

}  // namespace

const char* CohereAsrConfig::rawValue(TranscriptMode mode) {
    return mode == TranscriptMode::verbatim ? "verbatim" : "clean";
}

// Relies on the two ids being neighbours in enumerator order: clean has value 1, so 221 + 1 gives
// 222.
int CohereAsrConfig::tokenId(TranscriptMode mode) {
    return SpecialTokens::verbatim + static_cast<int>(mode);
}

std::optional<CohereAsrConfig::TranscriptMode> CohereAsrConfig::transcriptMode(std::string_view rawValue) {
    for (const auto mode : allTranscriptModes())
        if (rawValue == CohereAsrConfig::rawValue(mode)) return mode;
    return std::nullopt;
}

const std::array<CohereAsrConfig::TranscriptMode, 2>& CohereAsrConfig::allTranscriptModes() {
    static constexpr std::array<TranscriptMode, 2> modes{TranscriptMode::verbatim, TranscriptMode::clean};
    return modes;
}

const char* CohereAsrConfig::rawValue(Model model) {
    return row(model).raw;
}

// The comparison is exact, in case and in length: "2.0" is found, "2" and "2.0-Nano" are not.
std::optional<CohereAsrConfig::Model> CohereAsrConfig::model(std::string_view rawValue) {
    for (const auto model : allModels())
        if (rawValue == CohereAsrConfig::rawValue(model)) return model;
    return std::nullopt;
}

const std::array<CohereAsrConfig::Model, 3>& CohereAsrConfig::allModels() {
    static constexpr std::array<Model, 3> models{Model::transcribeMarch2026, Model::transcribe2Nano,
                                                 Model::transcribe2};
    return models;
}

Repo CohereAsrConfig::repo(Model model) {
    return Repo(row(model).repo);
}

CohereAsrConfig::DecoderLayout CohereAsrConfig::decoderLayout(Model model) {
    return row(model).layout;
}

bool CohereAsrConfig::detectsLanguage(Model model) {
    return row(model).detectsLanguage;
}

// Compares the model itself instead of reading a table column, so a new generation counts as
// supporting the modes unless it is excluded here.
bool CohereAsrConfig::supportsTranscriptModes(Model model) {
    return model != Model::transcribeMarch2026;
}

float CohereAsrConfig::defaultRepetitionPenalty(Model model) {
    return row(model).penalty;
}

int CohereAsrConfig::defaultNoRepeatNgram(Model model) {
    return row(model).ngram;
}

// Both numbers must agree: 8 layers with 8 heads give 03-2026, 8 layers with 4 heads give 2.0, and
// 8 with 2 gives nothing.
std::optional<CohereAsrConfig::Model> CohereAsrConfig::matching(int decoderLayers, int kvHeads) {
    for (const auto model : allModels())
        if (decoderLayout(model) == DecoderLayout{decoderLayers, kvHeads}) return model;
    return std::nullopt;
}

int CohereAsrConfig::encoderValidFrames(Model model, int featureLength, int encoderSeqLen) {
    long long frames;
    if (model == Model::transcribeMarch2026) {
        // 3500 mel frames, one 35 s window, make 438 encoder frames.
        frames = static_cast<long long>(std::ceil(static_cast<double>(featureLength) * 438.0 / 3500.0));
    } else {
        // Division by 8 rounded up: 8 mel frames give 7 / 8 + 1 = 1, and 9 give 8 / 8 + 1 = 2.
        // Widening before the subtraction keeps the lowest int from overflowing.
        frames = (static_cast<long long>(featureLength) - 1) / 8 + 1;
    }
    // The lower bound is applied last and so wins: an encoderSeqLen of 0 still yields 1, as does a
    // zero or negative featureLength.
    frames = std::min<long long>(frames, encoderSeqLen);
    return static_cast<int>(std::max<long long>(frames, 1));
}

std::vector<int> CohereAsrConfig::promptSequence(Model model, std::optional<Language> language,
                                                 TranscriptMode mode) {
    if (model == Model::transcribeMarch2026) {
        if (!language)
            throw CohereAsrError::invalidInput(
                "Cohere Transcribe 03-2026 does not support language detection; pass a language.");
        return promptSequence(*language);
    }
    // German in clean mode gives 13764, 7, 4, 5, 222, 76; without a language the last id is 21.
    return {SpecialTokens::wordBoundary,
            SpecialTokens::startOfContext,
            SpecialTokens::startToken,
            SpecialTokens::pnc,
            tokenId(mode),
            language ? tokenId(*language) : SpecialTokens::unknownLanguage};
}

const char* CohereAsrConfig::rawValue(Language language) {
    return row(language).code;
}

std::optional<CohereAsrConfig::Language> CohereAsrConfig::language(std::string_view rawValue) {
    for (const auto& entry : kLanguages)
        if (rawValue == entry.code) return entry.language;
    return std::nullopt;
}

const std::array<CohereAsrConfig::Language, 14>& CohereAsrConfig::allLanguages() {
    // Filled from the table on the first call and kept, so its order is the table's. The length of
    // 14 must not exceed the number of rows, because the loop is bounded by the list.
    static const std::array<Language, 14> languages = [] {
        std::array<Language, 14> list{};
        for (std::size_t k = 0; k < list.size(); ++k) list[k] = kLanguages[k].language;
        return list;
    }();
    return languages;
}

int CohereAsrConfig::tokenId(Language language) {
    return row(language).token;
}

const char* CohereAsrConfig::englishName(Language language) {
    return row(language).name;
}

bool CohereAsrConfig::writesWithoutSpaces(Language language) {
    return row(language).spaceless;
}

std::vector<int> CohereAsrConfig::promptSequence(Language language) {
    // The language id is placed twice in a row, so German reads 13764, 7, 4, 16, 76, 76, 5, 9, 11,
    // 13.
    const int token = tokenId(language);
    return {SpecialTokens::wordBoundary,
            SpecialTokens::startOfContext,
            SpecialTokens::startToken,
            SpecialTokens::emoUndefined,
            token,
            token,
            SpecialTokens::pnc,
            SpecialTokens::noitn,
            SpecialTokens::notimestamp,
            SpecialTokens::nodiarize};
}

}  // namespace aurelon
