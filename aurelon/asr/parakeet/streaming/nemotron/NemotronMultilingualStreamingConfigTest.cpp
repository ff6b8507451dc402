/*
 * Exercises the configuration in three stages: reading metadata text, looking up prompt ids and
 * checking the numbers before streaming. Most tests are tables of cases run in a loop, with a
 * trace that names the failing entry. The reading tests go through a real file in a temporary
 * folder, while the lookup and validation tests change a default configuration in memory. Expected
 * values are written as literals, so a changed default or fallback rule shows up as a failure.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace aurelon {
namespace {

namespace tn = testing::nemotron;
using Config = NemotronMultilingualStreamingConfig;

class NemotronMultilingualStreamingConfigTest : public ::testing::Test {
protected:
    // Takes the same path as production code: the text is written to a file and the constructor
    // reads it back.
    Config read(const std::string& text) { return Config(folder.write("metadata.json", text)); }
    testing::TemporaryDirectory folder{"nemotron-ml-config"};
};

// Builds an expected value as the defaults plus the named changes. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
Config with(void (*change)(Config&)) {
    Config config;
    change(config);
    return config;
}

TEST_F(NemotronMultilingualStreamingConfigTest, StartsWithThe1120MillisecondValues) {
    const Config config;
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.melFeatures, 128);
    EXPECT_EQ(config.chunkMelFrames, 112);
    EXPECT_EQ(config.chunkMs, 1120);
    EXPECT_EQ(config.preEncodeCache, 9);
    EXPECT_EQ(config.totalMelFrames, 121);
    EXPECT_EQ(config.vocabSize, 13087);
    EXPECT_EQ(config.blankIdx, 13087);
    EXPECT_EQ(config.encoderDim, 1024);
    EXPECT_EQ(config.decoderHidden, 640);
    EXPECT_EQ(config.decoderLayers, 2);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(config.numPrompts, 128);
    EXPECT_EQ(config.defaultPromptId, 101);
    EXPECT_EQ(config.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
    EXPECT_TRUE(config.langTagTokenIds.empty());
    // 112 frames x 160 samples.
    EXPECT_EQ(config.chunkSamples(), 17'920);
    EXPECT_NO_THROW(config.validateForStreaming());
}

TEST_F(NemotronMultilingualStreamingConfigTest, ReadsEveryKeyAndFallsBackPerKey) {
    struct Case {
        const char* text;
        Config expected;
    };
    const Case cases[] = {
        {"{}", Config()},
        // Three fallbacks follow the values read.
        {R"({"chunk_mel_frames": 56})", with([](Config& c) {
             // 56 x 10 = 560 ms and 56 + 9 = 65 frames.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         })},
        // ... with the usual nine carried frames, whatever "pre_encode_cache" says.
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 5})", with([](Config& c) {
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.preEncodeCache = 5;
             // 65 and not 56 + 5 = 61.
             c.totalMelFrames = 65;
         })},
        {R"({"chunk_mel_frames": 56, "chunk_ms": 600, "total_mel_frames": 70})", with([](Config& c) {
             c.chunkMelFrames = 56;
             c.chunkMs = 600;
             // A total in the file wins over the fallback, which would have been 65.
             c.totalMelFrames = 70;
         })},
        {R"({"vocab_size": 5000})", with([](Config& c) {
             c.vocabSize = 5000;
             c.blankIdx = 5000;
         })},
        {R"({"vocab_size": 5000, "blank_idx": 0})", with([](Config& c) {
             c.vocabSize = 5000;
             // Zero is a value like any other, not a sign that the key is missing.
             c.blankIdx = 0;
         })},
        {R"({"blank_idx": 12})", with([](Config& c) { c.blankIdx = 12; })},
        // A chunk length the fallbacks cannot hold clamps instead of overflowing.
        {R"({"chunk_mel_frames": 9223372036854775807})", with([](Config& c) {
             c.chunkMelFrames = INT64_MAX;
             c.chunkMs = INT64_MAX;
             c.totalMelFrames = INT64_MAX;
         })},
        {R"({"sample_rate": 16000.5, "mel_features": "80"})", Config()},
        {R"({"sample_rate": 8000.0})", with([](Config& c) { c.sampleRate = 8000; })},
        {R"({"cache_channel_shape": [1, 24, "56", 1024]})", Config()},
        {R"({"cache_channel_shape": [1, 2, 3], "cache_time_shape": {"a": 1}})", with([](Config& c) {
             // Three dimensions are kept, since reading does not check the rank; the object given
             // for the other shape leaves that one at its default.
             c.cacheChannelShape = {1, 2, 3};
         })},
        {R"({"lang_tag_token_ids": [5, 5, 7]})", with([](Config& c) {
             c.langTagTokenIds = {5, 7};
         })},
        {R"({"lang_tag_token_ids": [5, 7.5]})", Config()},
        {R"({"lang_tag_token_ids": 5})", Config()},
        {R"({"prompt_dictionary": {"en": 3, "de": 4.0}})", with([](Config& c) {
             // 4.0 has no fraction and counts as the whole number 4, whereas the "4" in a later
             // case is text and discards the dictionary.
             c.promptDictionary = {{"en", 3}, {"de", 4}};
         })},
        {R"({"prompt_dictionary": {}})", with([](Config& c) { c.promptDictionary = {}; })},
        {R"({"prompt_dictionary": {"en": 3, "de": "4"}})", Config()},
        {R"({"prompt_dictionary": [["en", 3]]})", Config()},
        {R"({"encoder_dim": 512, "decoder_hidden": 320, "decoder_layers": 1, "num_prompts": 64,
             "default_prompt_id": 0, "cache_time_shape": [1, 17, 512, 4], "extra": true})",
         with([](Config& c) {
             // The unknown key "extra" is ignored, and a default prompt id of 0 is taken as given.
             c.encoderDim = 512;
             c.decoderHidden = 320;
             c.decoderLayers = 1;
             c.numPrompts = 64;
             c.defaultPromptId = 0;
             c.cacheTimeShape = {1, 17, 512, 4};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares whole configurations, so a key that disturbs an unrelated field fails too.
        EXPECT_EQ(read(c.text), c.expected);
    }

    // The writer of the test model sets gives a document that reads back whole.
    tn::MultilingualMetadata metadata;
    // Ids are added by hand so that the comparison below has a list with content to read back.
    metadata.langTagTokenIds = {13000, 13001};
    const Config written = read(tn::multilingualMetadataJson(metadata));
    EXPECT_EQ(written.langTagTokenIds, metadata.langTagTokenIds);
    EXPECT_EQ(written.promptDictionary, metadata.promptDictionary);
    EXPECT_EQ(written.chunkMs, 1120);
}

TEST_F(NemotronMultilingualStreamingConfigTest, ADocumentThatIsNoObjectIsRefused) {
    // Each text is valid JSON, so the refusal comes from the type of the document and not from the
    // parser. Even the empty array is refused, while the empty object in the table above is
    // accepted.
    for (const char* text : {"[1, 2]", "[]", "\"metadata\"", "42", "null"}) {
        SCOPED_TRACE(text);
        try {
            read(text);
            FAIL() << "read a configuration";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.detail(), "Invalid multilingual metadata.json format");
        }
    }
    // Text cut off in the middle keeps the parser's own exception type and is not turned into an
    // ASRError.
    EXPECT_THROW(read("{\"chunk_ms\": "), nlohmann::json::parse_error);
    // Only asks that a missing file throws something derived from std::exception.
    EXPECT_THROW(Config(folder / "absent.json"), std::exception);
}

TEST(NemotronMultilingualPromptTest, LooksUpTheCodeAsGivenThenNormalisedThenItsLanguage) {
    Config config;
    // The keys are chosen to tell the lookup steps apart: "x_y" can be hit only by the code as
    // given, "EN-us" only before the case is changed, and "pt-BR" has no plain "pt" beside it to
    // fall back on.
    config.promptDictionary = {{"en", 3}, {"pt-BR", 9}, {"zh-HANT-TW", 11}, {"EN-us", 12}, {"x_y", 13}};
    config.defaultPromptId = 55;
    // "--en--x" skips the leading dashes and splits into "en" and "-x"; "en--X" is not a key, so
    // "en" gives 3. "EN_us" becomes "EN-us" and hits 12 before any change of case, while "en-us"
    // tries "en-US", misses and ends at "en". "auto" gets no special treatment: without an entry
    // it yields the default 55.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {"en", 3},          {"en_US", 3},  {"EN", 3},     {"-en", 3},         {"en-", 3},
        {"--en--x", 3},     {"pt_br", 9},  {"pt-BR", 9},  {"PT_br", 9},       {"pt", 55},
        {"zh_hant_tw", 11}, {"EN-us", 12}, {"EN_us", 12}, {"en-us", 3},       {"x_y", 13},
        {"xx", 55},         {"-", 55},     {"", 55},      {std::nullopt, 55}, {"auto", 55},
    };
    for (const auto& [code, id] : cases) {
        SCOPED_TRACE(code.value_or("(none)"));
        EXPECT_EQ(config.promptId(code), id);
    }
    // The built-in dictionary: auto by lookup, everything else the default.
    const Config builtIn;
    for (const std::optional<std::string>& code :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("fr"),
          std::optional<std::string>("auto")}) {
        EXPECT_EQ(builtIn.promptId(code), 101);
    }
    // Here "auto" and the default id differ, which shows that a missing code goes straight to the
    // default and not through the "auto" entry.
    Config other;
    other.promptDictionary = {{"auto", 7}};
    EXPECT_EQ(other.promptId("auto"), 7);
    EXPECT_EQ(other.promptId(std::nullopt), 101);
    // An empty dictionary misses everything.
    other.promptDictionary.clear();
    EXPECT_EQ(other.promptId("auto"), 101);
}

// Each case spoils one field of a valid configuration and names the key that the error must blame.
TEST(NemotronMultilingualCheckTest, ARecogniserAcceptsOnlyUsableNumbers) {
    struct Case {
        const char* key;
        void (*change)(Config&);
    };
    // 13,421,773 frames is the first count whose samples no longer fit: x 160 it gives
    // 2,147,483,680, above the signed 32-bit maximum of 2,147,483,647. A total of 8 frames fails
    // because the default cache of 9 would not fit into it.
    const Case cases[] = {
        {"chunk_mel_frames", [](Config& c) { c.chunkMelFrames = 0; }},
        {"chunk_mel_frames", [](Config& c) { c.chunkMelFrames = 13'421'773; }},
        {"chunk_mel_frames", [](Config& c) { c.chunkMelFrames = INT64_MAX; }},
        {"pre_encode_cache", [](Config& c) { c.preEncodeCache = -1; }},
        {"total_mel_frames", [](Config& c) { c.totalMelFrames = 8; }},
        {"mel_features", [](Config& c) { c.melFeatures = 0; }},
        {"mel_features", [](Config& c) { c.melFeatures = std::int64_t{1} << 40; }},
        {"vocab_size", [](Config& c) { c.vocabSize = 0; }},
        {"vocab_size", [](Config& c) { c.vocabSize = (std::int64_t{1} << 24) + 1; }},
        {"vocab_size", [](Config& c) { c.vocabSize = std::int64_t{1} << 40; }},
        {"blank_idx", [](Config& c) { c.blankIdx = -1; }},
        {"blank_idx", [](Config& c) { c.blankIdx = std::int64_t{1} << 31; }},
        {"cache_channel_shape",
         [](Config& c) {
             c.cacheChannelShape = {24, 56, 1024};
         }},
        {"cache_channel_shape",
         [](Config& c) {
             c.cacheChannelShape = {1, 24, 0, 1024};
         }},
        {"cache_time_shape",
         [](Config& c) {
             // Each dimension is positive, but together they make 2^43 elements, above the limit
             // of 2^28.
             c.cacheTimeShape = {1, 1 << 20, 1 << 20, 8};
         }},
        {"decoder_layers", [](Config& c) { c.decoderLayers = 0; }},
        {"decoder_hidden", [](Config& c) { c.decoderHidden = -640; }},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case, so that an earlier change cannot cause the error.
        Config config;
        c.change(config);
        SCOPED_TRACE(c.key);
        try {
            config.validateForStreaming();
            FAIL() << "accepted";
        } catch (const ASRError& error) {
            // rfind() with position 0 can match only at the start, which makes this a prefix test.
            // The space after the key keeps a longer key with the same beginning from matching.
            EXPECT_EQ(error.detail().rfind(std::string("Invalid metadata.json: ") + c.key + " ", 0), 0u)
                << error.what();
        }
    }
    // The edges that still work; an odd layer count suits the single encoder.
    Config edge;
    edge.vocabSize = std::int64_t{1} << 24;
    edge.blankIdx = 0;
    // Equal to the default total of 121 frames, the largest cache that is allowed.
    edge.preEncodeCache = 121;
    edge.cacheChannelShape = {1, 23, 56, 1024};
    EXPECT_NO_THROW(edge.validateForStreaming());
    Config smallest;
    smallest.vocabSize = 1;
    // The blank may lie far beyond a vocabulary of one token, as the two limits are checked
    // separately.
    smallest.blankIdx = std::int64_t{1} << 24;
    EXPECT_NO_THROW(smallest.validateForStreaming());
}

}  // namespace
}  // namespace aurelon
