/*
 * Checks the two stages of the configuration apart: reading a metadata file, where unusable
 * entries fall back, and validation, where unusable numbers are refused by key. The reading tests
 * write JSON text to a temporary file and compare whole configurations; the validation tests
 * change a default object directly and need no file.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

class NemotronStreamingConfigTest : public ::testing::Test {
protected:
    NemotronStreamingConfig read(const std::string& text) {
        // Each call overwrites the same file, which is fine because the configuration is complete
        // once the constructor returns.
        const fs::path file = folder / "metadata.json";
        testing::streaming::writeTextFile(file, text);
        return NemotronStreamingConfig(file);
    }
    testing::TemporaryDirectory folder{"nemotron-config"};
};

// The 1120 ms tier's geometry on the 2240 ms values, as the reader's fallbacks are.
NemotronStreamingConfig fallbacks() {
    // Starts from the built-in values and changes just the three fields whose reader fallbacks
    // differ, so the other fallbacks are tied to the defaults.
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

TEST_F(NemotronStreamingConfigTest, StartsWithThe2240MillisecondValues) {
    const NemotronStreamingConfig config;
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.melFeatures, 128);
    EXPECT_EQ(config.chunkMelFrames, 224);
    EXPECT_EQ(config.chunkMs, 2240);
    EXPECT_EQ(config.preEncodeCache, 9);
    EXPECT_EQ(config.totalMelFrames, 233);
    EXPECT_EQ(config.vocabSize, 1024);
    EXPECT_EQ(config.blankIdx, 1024);
    EXPECT_EQ(config.encoderDim, 1024);
    EXPECT_EQ(config.decoderHidden, 640);
    EXPECT_EQ(config.decoderLayers, 2);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    // 224 frames x 160 samples = 35,840.
    EXPECT_EQ(config.chunkSamples(), 35'840);
    EXPECT_NO_THROW(config.validateForStreaming());
}

TEST_F(NemotronStreamingConfigTest, KeysThatGiveNoWholeNumberTakeTheirOwnFallback) {
    struct Case {
        const char* text;
        NemotronStreamingConfig expected;
    };
    // Builds an expected configuration from the fallbacks, so a case states only the fields its
    // text should change.
    auto with = [](auto change) {
        NemotronStreamingConfig config = fallbacks();
        change(config);
        return config;
    };
    // What counts is the value, not its spelling: 8000.0 is whole and is taken, 16000.5 is not.
    // Strings, booleans, null, and numbers beyond the signed 64-bit range such as
    // 18446744073709551615 give the fallback. One bad element discards its whole shape.
    const Case cases[] = {
        {"{}", fallbacks()},
        // No dependent defaults: the chunk length and total frames stay at their own fallbacks.
        {R"({"chunk_mel_frames": 56})", with([](auto& c) { c.chunkMelFrames = 56; })},
        {R"({"vocab_size": "2048"})", fallbacks()},
        {R"({"sample_rate": 16000.5})", fallbacks()},
        {R"({"sample_rate": 8000.0})", with([](auto& c) { c.sampleRate = 8000; })},
        {R"({"blank_idx": true, "decoder_layers": null, "encoder_dim": [1]})", fallbacks()},
        {R"({"cache_time_shape": [1, 24, "1024", 8]})", fallbacks()},
        {R"({"cache_time_shape": [1, 24, 1024.5, 8]})", fallbacks()},
        {R"({"cache_channel_shape": [1, 2, 3], "cache_time_shape": []})", with([](auto& c) {
             // Lists of whole numbers are taken at any length, even empty; the rank is left to
             // validation.
             c.cacheChannelShape = {1, 2, 3};
             c.cacheTimeShape = {};
         })},
        {R"({"total_mel_frames": 18446744073709551615, "pre_encode_cache": 1e300})", fallbacks()},
        {R"({"sample_rate": 16000, "mel_features": 80, "chunk_mel_frames": 224, "chunk_ms": 2240,
             "pre_encode_cache": 16, "total_mel_frames": 240, "vocab_size": 2048, "blank_idx": 2048,
             "encoder_dim": 512, "decoder_hidden": 320, "decoder_layers": 1,
             "cache_channel_shape": [1, 17, 70, 512], "cache_time_shape": [1, 17, 512, 8], "extra": "x"})",
         with([](auto& c) {
             // The sample rate in the text equals its fallback and so is not set here, and the
             // unknown key "extra" has no effect.
             c.melFeatures = 80;
             c.chunkMelFrames = 224;
             c.chunkMs = 2240;
             c.preEncodeCache = 16;
             c.totalMelFrames = 240;
             c.vocabSize = 2048;
             c.blankIdx = 2048;
             c.encoderDim = 512;
             c.decoderHidden = 320;
             c.decoderLayers = 1;
             c.cacheChannelShape = {1, 17, 70, 512};
             c.cacheTimeShape = {1, 17, 512, 8};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares all fields, so a key that wrongly altered another field would show.
        EXPECT_EQ(read(c.text), c.expected);
    }
    // 56 x 160 = 8,960: the sample count follows the frames that were read, although chunkMs stays
    // at 1120.
    EXPECT_EQ(read(R"({"chunk_mel_frames": 56})").chunkSamples(), 8'960);
    EXPECT_EQ(read("{}").chunkSamples(), 17'920);
}

TEST_F(NemotronStreamingConfigTest, ADocumentThatIsNoObjectIsRefused) {
    for (const char* text : {"[1, 2]", "\"metadata\"", "42", "null"}) {
        SCOPED_TRACE(text);
        try {
            read(text);
            // Without this, a read that threw nothing would pass unnoticed.
            FAIL() << "read a configuration";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
        }
    }
    // Broken syntax keeps the JSON library's own exception type; only well-formed text that is no
    // object becomes an ASRError.
    EXPECT_THROW(read("{\"chunk_ms\": "), nlohmann::json::parse_error);
    // Nesting past any metadata's depth is refused as malformed text, before it is built.
    EXPECT_THROW(read(std::string(100'000, '[') + std::string(100'000, ']')), nlohmann::json::parse_error);
    EXPECT_THROW(NemotronStreamingConfig(folder / "absent.json"), std::exception);
}

// Each case spoils an otherwise valid default configuration, and the error must name the key at
// fault.
TEST_F(NemotronStreamingConfigTest, AStreamingRecogniserAcceptsOnlyUsableNumbers) {
    struct Case {
        const char* key;
        void (*change)(NemotronStreamingConfig&);
    };
    // In the third case, 13,421,773 frames x 160 = 2,147,483,680 samples, 33 more than a signed
    // 32-bit integer holds. The vocabulary and blank cases likewise sit one step outside that
    // range.
    const Case cases[] = {
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = 0; }},
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = -56; }},
        // More samples than 32 bits hold, and a product past 64 bits.
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = 13'421'773; }},
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = std::int64_t{1} << 60; }},
        {"pre_encode_cache", [](auto& c) { c.preEncodeCache = -1; }},
        {"total_mel_frames", [](auto& c) { c.totalMelFrames = 8; }},
        {"total_mel_frames",
         [](auto& c) {
             // With no carried frames, a total of 0 is not below the cache, so only the rule of at
             // least one frame can refuse it.
             c.preEncodeCache = 0;
             c.totalMelFrames = 0;
         }},
        {"mel_features", [](auto& c) { c.melFeatures = 0; }},
        {"mel_features", [](auto& c) { c.melFeatures = std::int64_t{1} << 40; }},
        {"vocab_size", [](auto& c) { c.vocabSize = std::int64_t{1} << 31; }},
        {"blank_idx", [](auto& c) { c.blankIdx = -(std::int64_t{1} << 31) - 1; }},
        {"cache_channel_shape",
         [](auto& c) {
             c.cacheChannelShape = {24, 70, 1024};
         }},
        {"cache_channel_shape",
         [](auto& c) {
             c.cacheChannelShape = {1, 24, 0, 1024};
         }},
        {"cache_time_shape",
         [](auto& c) {
             c.cacheTimeShape = {1, -24, 1024, 8};
         }},
        {"cache_time_shape",
         [](auto& c) {
             // Each dimension is harmless alone, but the product is 2 to the 80th, which must be
             // refused without overflowing on the way.
             c.cacheTimeShape = {1 << 20, 1 << 20, 1 << 20, 1 << 20};
         }},
        {"decoder_layers", [](auto& c) { c.decoderLayers = 0; }},
        {"decoder_hidden", [](auto& c) { c.decoderHidden = -640; }},
        {"decoder_hidden", [](auto& c) { c.decoderHidden = std::int64_t{1} << 40; }},
    };
    for (const auto& c : cases) {
        NemotronStreamingConfig config;
        c.change(config);
        SCOPED_TRACE(c.key);
        try {
            config.validateForStreaming();
            FAIL() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The space after the key keeps a longer key from matching.
            EXPECT_EQ(
                std::string(error.what())
                    .rfind(std::string("ASR processing failed: Invalid metadata.json: ") + c.key + " ", 0),
                0u)
                << error.what();
        }
    }
    // The edges that still work.
    NemotronStreamingConfig edge;
    // The total need only reach the cache size and 1; it is not compared with the carried frames
    // plus the chunk.
    edge.preEncodeCache = 0;
    edge.totalMelFrames = 1;
    edge.chunkMelFrames = 13'421'772;  // 2,147,483,520 samples
    // 16 x 13,421,772 = 214,748,352 elements, below the limit of 268,435,456; the default 128
    // bands would exceed it.
    edge.melFeatures = 16;             // so the chunk's mel array stays within the bound
    edge.vocabSize = -(std::int64_t{1} << 31);
    EXPECT_NO_THROW(edge.validateForStreaming());
    // An empty metadata object thus yields a configuration that can be used.
    EXPECT_NO_THROW(fallbacks().validateForStreaming());
}

}  // namespace
}  // namespace aurelon
