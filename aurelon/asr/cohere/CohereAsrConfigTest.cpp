/*
 * Pins the recogniser's constants and small rules to literal values, so that a change in a table,
 * an enum order or a token id shows up as a failing case. The expected numbers are written out
 * here instead of being taken from the named constants, which would change along with the code
 * under test. Each test walks a local table of cases, and most loops add a trace that names the
 * failing one. The tests share no state and can run in any order.
 */
#include "aurelon/asr/cohere/CohereAsrConfig.h"

#include <gtest/gtest.h>

#include "aurelon/asr/cohere/CohereAsrError.h"

namespace aurelon {
namespace {

using Config = CohereAsrConfig;
using Model = CohereAsrConfig::Model;
using Language = CohereAsrConfig::Language;
using Mode = CohereAsrConfig::TranscriptMode;

// Compares whole prompts, so the order of the ids is checked as well as their values.
TEST(CohereAsrConfigTest, PromptsOfEveryGeneration) {
    struct Case {
        Model model;
        std::optional<Language> language;
        Mode mode;
        std::vector<int> prompt;
    };
    // German appears for 03-2026 in both modes with the same ten ids, which shows that the mode
    // has no effect there. The nano case without a language must end in 21, the id that stands in
    // for the language token.
    const Case cases[] = {
        {Model::transcribe2, Language::german, Mode::clean, {13764, 7, 4, 5, 222, 76}},
        {Model::transcribe2, Language::english, Mode::verbatim, {13764, 7, 4, 5, 221, 62}},
        {Model::transcribe2Nano, std::nullopt, Mode::verbatim, {13764, 7, 4, 5, 221, 21}},
        {Model::transcribe2Nano, Language::korean, Mode::clean, {13764, 7, 4, 5, 222, 110}},
        {Model::transcribeMarch2026, Language::german, Mode::clean, {13764, 7, 4, 16, 76, 76, 5, 9, 11, 13}},
        {Model::transcribeMarch2026,
         Language::german,
         Mode::verbatim,
         {13764, 7, 4, 16, 76, 76, 5, 9, 11, 13}},
        {Model::transcribeMarch2026,
         Language::japanese,
         Mode::verbatim,
         {13764, 7, 4, 16, 98, 98, 5, 9, 11, 13}},
    };
    // The trace prints the model and the language code, with "-" for an absent language, but not
    // the mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Config::rawValue(c.model)) + " " +
                     (c.language ? Config::rawValue(*c.language) : "-"));
        EXPECT_EQ(Config::promptSequence(c.model, c.language, c.mode), c.prompt);
    }
    EXPECT_EQ(Config::promptSequence(Language::vietnamese),
              (std::vector<int>{13764, 7, 4, 16, 194, 194, 5, 9, 11, 13}));
    // A try block is used so that both the kind and the full text can be checked. FAIL() is
    // reached only if nothing was thrown, and it returns from the test at once.
    try {
        Config::promptSequence(Model::transcribeMarch2026, std::nullopt, Mode::clean);
        FAIL() << "03-2026 has no language detection";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_STREQ(
            e.what(),
            "Invalid input: Cohere Transcribe 03-2026 does not support language detection; pass a language.");
    }
}

// Checks each generation in both directions: from the enumerator to its properties, then from the
// raw value and the layout back to the enumerator.
TEST(CohereAsrConfigTest, GenerationsAndTheirDecoderLayouts) {
    struct Case {
        Model model;
        const char* raw;
        Repo repo;
        Config::DecoderLayout layout;
        bool detects;
        float penalty;
        int ngram;
    };
    const Case cases[] = {
        {Model::transcribeMarch2026, "03-2026", Repo::cohereTranscribeCoreml, {8, 8}, false, 1.1f, 3},
        {Model::transcribe2Nano, "2.0-nano", Repo::cohereTranscribe2NanoCoreml, {4, 4}, true, 1.0f, 0},
        {Model::transcribe2, "2.0", Repo::cohereTranscribe2Coreml, {8, 4}, true, 1.0f, 0},
    };
    // An ASSERT, not an EXPECT, because the loop below indexes the array up to 2 and must not run
    // on a shorter one.
    ASSERT_EQ(Config::allModels().size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.raw);
        // Position k must hold the k-th case, which fixes the order of the list as well as its
        // content.
        EXPECT_EQ(Config::allModels()[k], c.model);
        EXPECT_STREQ(Config::rawValue(c.model), c.raw);
        EXPECT_EQ(Config::model(c.raw), c.model);
        EXPECT_EQ(Config::repo(c.model), c.repo);
        EXPECT_EQ(Config::decoderLayout(c.model), c.layout);
        EXPECT_EQ(Config::detectsLanguage(c.model), c.detects);
        // Checked against the same flag as language detection, as the two agree for these three
        // generations. A generation with only one of them would need its own column.
        EXPECT_EQ(Config::supportsTranscriptModes(c.model), c.detects);
        EXPECT_EQ(Config::defaultRepetitionPenalty(c.model), c.penalty);
        EXPECT_EQ(Config::defaultNoRepeatNgram(c.model), c.ngram);
        EXPECT_EQ(Config::matching(c.layout.layers, c.layout.kvHeads), c.model);
    }
    // Pairs that belong to no generation. {4, 8} is the 2.0 layout with its numbers swapped, and
    // {8, 0} has a known layer count with no heads, so a match on layers alone would fail here.
    for (const auto& [layers, heads] : {std::pair{4, 8}, {8, 2}, {6, 2}, {0, 0}, {8, 0}}) {
        SCOPED_TRACE(std::to_string(layers) + "/" + std::to_string(heads));
        EXPECT_EQ(Config::matching(layers, heads), std::nullopt);
    }
    // Near misses: stray spaces, a shortened value, different case, an added suffix and empty
    // text. They guard against trimming, prefix matching or case folding slipping into the lookup.
    for (const char* raw : {"2.0 ", "2", " 2.0", "2.0-Nano", "03-2026-nano", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(Config::model(raw), std::nullopt);
    }
    EXPECT_EQ(Config::transcriptMode("verbatim"), Mode::verbatim);
    EXPECT_EQ(Config::transcriptMode("clean"), Mode::clean);
    EXPECT_EQ(Config::transcriptMode("Clean"), std::nullopt);
    EXPECT_EQ(Config::tokenId(Mode::verbatim), 221);
    EXPECT_EQ(Config::tokenId(Mode::clean), 222);
}

// Restates the language table in full and checks that a language's position, code, token, name and
// spacing flag belong together. A swapped pair of rows in the table is caught here, since the enum
// value serves as the index.
TEST(CohereAsrConfigTest, LanguagesInOrderWithTheirTokens) {
    struct Row {
        Language language;
        const char* code;
        int token;
        const char* name;
        bool spaceless;
    };
    const Row rows[] = {
        {Language::english, "en", 62, "English", false},
        {Language::french, "fr", 69, "French", false},
        {Language::german, "de", 76, "German", false},
        {Language::spanish, "es", 169, "Spanish", false},
        {Language::italian, "it", 97, "Italian", false},
        {Language::portuguese, "pt", 149, "Portuguese", false},
        {Language::dutch, "nl", 60, "Dutch", false},
        {Language::polish, "pl", 148, "Polish", false},
        {Language::greek, "el", 77, "Greek", false},
        {Language::arabic, "ar", 28, "Arabic", false},
        {Language::japanese, "ja", 98, "Japanese", true},
        {Language::chinese, "zh", 50, "Chinese", true},
        {Language::vietnamese, "vi", 194, "Vietnamese", false},
        {Language::korean, "ko", 110, "Korean", false},
    };
    // Stops the test on a different length, before the loop reads fourteen entries.
    ASSERT_EQ(Config::allLanguages().size(), 14u);
    for (std::size_t k = 0; k < 14; ++k) {
        const auto& r = rows[k];
        SCOPED_TRACE(r.code);
        EXPECT_EQ(Config::allLanguages()[k], r.language);
        EXPECT_STREQ(Config::rawValue(r.language), r.code);
        EXPECT_EQ(Config::language(r.code), r.language);
        EXPECT_EQ(Config::tokenId(r.language), r.token);
        EXPECT_STREQ(Config::englishName(r.language), r.name);
        EXPECT_EQ(Config::writesWithoutSpaces(r.language), r.spaceless);
    }
    // Upper case, a three-letter code, a trailing space and an English name must all be refused:
    // only the exact lower-case code is accepted.
    for (const char* raw : {"DE", "En", "eng", "de ", "german", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(Config::language(raw), std::nullopt);
    }
}

TEST(CohereAsrConfigTest, EncoderValidFramesStayWithinTheOutput) {
    struct Case {
        Model model;
        int featureLength;
        int encoderSeqLen;
        int frames;
    };
    // The cases cover three things: rounding, where 8 mel frames make 2 encoder frames for 03-2026
    // but 1 for 2.0; the upper bound, where 3500 mel frames would make 438 but the output has 400
    // or 100; and the lower bound. For -20 the 2.0 rule gives -21 / 8 + 1 = -1, raised to 1. For
    // 50 with an empty output, 7 is cut to 0 and then raised to 1.
    const Case cases[] = {
        {Model::transcribeMarch2026, 0, 438, 1},
        {Model::transcribe2Nano, 0, 438, 1},
        {Model::transcribe2, 0, 438, 1},
        {Model::transcribe2, 3500, 438, 438},
        {Model::transcribeMarch2026, 3500, 438, 438},
        {Model::transcribeMarch2026, 100, 438, 13},  // 12.514 rounded up
        {Model::transcribeMarch2026, 8, 438, 2},     // 1.0011
        {Model::transcribe2, 8, 438, 1},
        {Model::transcribe2, 9, 438, 2},
        {Model::transcribe2Nano, 1, 438, 1},
        {Model::transcribe2, 3500, 400, 400},
        {Model::transcribeMarch2026, 3500, 100, 100},
        {Model::transcribe2, -20, 438, 1},
        {Model::transcribe2, 50, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Config::rawValue(c.model)) + " F " + std::to_string(c.featureLength) +
                     " S " + std::to_string(c.encoderSeqLen));
        EXPECT_EQ(Config::encoderValidFrames(c.model, c.featureLength, c.encoderSeqLen), c.frames);
    }
}

TEST(CohereAsrConfigTest, ErrorsCarryTheirPrefix) {
    struct Case {
        CohereAsrError error;
        CohereAsrError::Kind kind;
        const char* text;
    };
    // The invalidInput case has an empty detail, so its text is the bare prefix, trailing space
    // included.
    const Case cases[] = {
        {CohereAsrError::modelNotFound("x"), CohereAsrError::Kind::modelNotFound, "Model not found: x"},
        {CohereAsrError::encodingFailed("y"), CohereAsrError::Kind::encodingFailed, "Encoding failed: y"},
        {CohereAsrError::decodingFailed("z"), CohereAsrError::Kind::decodingFailed, "Decoding failed: z"},
        {CohereAsrError::invalidInput(""), CohereAsrError::Kind::invalidInput, "Invalid input: "},
        {CohereAsrError::generationFailed("g"), CohereAsrError::Kind::generationFailed,
         "Generation failed: g"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

}  // namespace
}  // namespace aurelon
