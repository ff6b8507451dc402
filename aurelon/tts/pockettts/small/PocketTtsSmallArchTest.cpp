/*
 * Checks how arch.json text is decoded, written back, and turned into a tail length and fade-in
 * gains. Most cases start from the arch members of a default test pack, replace or erase a few
 * keys, and decode the text without touching the disk; the first two go through the pack folder
 * instead. Failures are compared by kind and exact message, and gains by exact float value, so a
 * reworded error or reordered arithmetic shows up here.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallArch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallDecodingError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPack.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
using Kind = PocketTtsSmallDecodingError::Kind;

// Passes no file name, so the default "arch.json" is what the expected error messages begin with.
PocketTtsSmallArch archOf(const tp::JsonMembers& members) {
    return PocketTtsSmallArch::fromJson(members.text());
}

// Returns a new copy on each call, so one case's edits cannot reach the next.
tp::JsonMembers standardArch() {
    return tp::SmallPack().arch;
}

TEST(PocketTtsSmallArchTest, LoadsEveryFieldFromThePackFolder) {
    testing::TemporaryDirectory folder{"voxtil-small-arch"};
    tp::SmallPack pack(
        {.dModel = 24, .numLayers = 3, .numKvHeads = 2, .headDim = 6, .ldim = 10, .textVocab = 50});
    // Values are given as raw JSON text, which is why a string carries its own inner quotes. The
    // optional keys are set here because the standard pack leaves them out, and the nested
    // unknown_key shows that an unfamiliar member does not stop decoding.
    pack.arch.set("text_rank", "12").set("eos_tail_extra", "4").set("fade_in", "true");
    pack.arch.set("fade_in_ms", "7.5").set("fade_in_shape", "\"cosine\"").set("unknown_key", R"({"a": [1]})");
    const PocketTtsSmallArch arch = PocketTtsSmallArch::load(pack.write(folder / "pack"));

    EXPECT_EQ(arch.modelId, "pocket-small-test");
    EXPECT_EQ(arch.dModel, 24);
    EXPECT_EQ(arch.numLayers, 3);
    EXPECT_EQ(arch.numHeads, 4);
    EXPECT_EQ(arch.numKvHeads, 2);
    EXPECT_EQ(arch.headDim, 6);
    // The decoder computes no field from another: kvDim is read from its own key, even though 12
    // is also numKvHeads 2 times headDim 6.
    EXPECT_EQ(arch.attnDim, 24);
    EXPECT_EQ(arch.kvDim, 12);
    EXPECT_EQ(arch.ffDim, 96);
    EXPECT_EQ(arch.zDim, 10);
    EXPECT_EQ(arch.ldim, 10);
    EXPECT_EQ(arch.flowType, "lsd");
    EXPECT_EQ(arch.ropeMaxPeriod, 10000.0);
    EXPECT_EQ(arch.eosThreshold, -4.0f);
    EXPECT_EQ(arch.temperature, 0.7f);
    EXPECT_EQ(arch.minFramesBeforeEos, 2);
    EXPECT_EQ(arch.textVocab, 50);
    // Comparing an optional with a plain value is true only when the optional holds that value, so
    // this also proves the key was seen.
    EXPECT_EQ(arch.textRank, 12);
    EXPECT_FALSE(arch.insertBosBeforeVoice);
    EXPECT_EQ(arch.sampleRate, 24000);
    EXPECT_EQ(arch.frameSize, 1920);
    EXPECT_EQ(arch.upsampleStride, 1920);
    EXPECT_EQ(arch.mimiDecoderDim, 32);
    EXPECT_EQ(arch.mimiDecoderLayers, 2);
    EXPECT_EQ(arch.mimiDecoderHeads, 4);
    EXPECT_EQ(arch.mimiDecoderHeadDim, 8);
    EXPECT_EQ(arch.mimiDecoderContext, 250);
    EXPECT_EQ(arch.eosTailExtra, 4);
    EXPECT_EQ(arch.fadeIn, true);
    EXPECT_EQ(arch.fadeInMs, 7.5);
    EXPECT_EQ(arch.fadeInShape, "cosine");
}

TEST(PocketTtsSmallArchTest, AMissingFileNamesTheFolder) {
    testing::TemporaryDirectory folder{"voxtil-small-arch"};
    try {
        // Nothing creates the "empty" folder, so a missing folder is shown to give the same error
        // as a folder without the file.
        PocketTtsSmallArch::load(folder / "empty");
        FAIL() << "loaded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error.text(), "arch.json missing in " + (folder / "empty").string());
    }
}

// Each case spoils one key of an otherwise valid arch, so the message can only be about that key.
TEST(PocketTtsSmallArchTest, DecodingFailuresNameTheKey) {
    struct Case {
        const char* name;
        std::function<void(tp::JsonMembers&)> edit;
        Kind kind;
        const char* message;
    };
    // The kinds separate near neighbours: an erased key is keyNotFound but a null one
    // valueNotFound; the text "16" is a typeMismatch but the number 16.5 is dataCorrupted.
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, and 1e39 lies
    // above the largest float, about 3.4e38.
    const Case cases[] = {
        {"ldim missing", [](auto& a) { a.erase("ldim"); }, Kind::keyNotFound,
         "arch.json: key \"ldim\" not found"},
        {"model_id missing", [](auto& a) { a.erase("model_id"); }, Kind::keyNotFound,
         "arch.json: key \"model_id\" not found"},
        {"d_model null", [](auto& a) { a.set("d_model", "null"); }, Kind::valueNotFound,
         "arch.json: key \"d_model\" is null"},
        {"d_model text", [](auto& a) { a.set("d_model", "\"16\""); }, Kind::typeMismatch,
         "arch.json: key \"d_model\" is not an integer"},
        {"d_model fraction", [](auto& a) { a.set("d_model", "16.5"); }, Kind::dataCorrupted,
         "arch.json: key \"d_model\": number 16.5 does not fit in a 64-bit integer"},
        {"text_vocab beyond 64 bits", [](auto& a) { a.set("text_vocab", "9223372036854775808"); },
         Kind::dataCorrupted,
         "arch.json: key \"text_vocab\": number 9223372036854775808 does not fit in a 64-bit integer"},
        {"temperature beyond float", [](auto& a) { a.set("temperature", "1e39"); }, Kind::dataCorrupted,
         "arch.json: key \"temperature\": number 1e+39 does not fit in a 32-bit float"},
        {"flag as number", [](auto& a) { a.set("insert_bos_before_voice", "1"); }, Kind::typeMismatch,
         "arch.json: key \"insert_bos_before_voice\" is not a boolean"},
        {"optional of the wrong type", [](auto& a) { a.set("fade_in_shape", "3"); }, Kind::typeMismatch,
         "arch.json: key \"fade_in_shape\" is not a string"},
        {"period as text", [](auto& a) { a.set("rope_max_period", "\"big\""); }, Kind::typeMismatch,
         "arch.json: key \"rope_max_period\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tp::JsonMembers members = standardArch();
        c.edit(members);
        try {
            archOf(members);
            // ADD_FAILURE records the problem and goes on, so the remaining cases still run; FAIL
            // would leave the test here.
            ADD_FAILURE() << "decoded";
        } catch (const PocketTtsSmallDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.file(), "arch.json");
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Cut-off text and complete JSON that is not an object must both surface as the decoding
    // error, with no other exception type escaping.
    for (const char* text : {"[1, 2]", "{\"d_model\": ", "", "\"arch\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(PocketTtsSmallArch::fromJson(text), PocketTtsSmallDecodingError);
    }
}

TEST(PocketTtsSmallArchTest, RoundTripsAndLeavesAbsentOptionalKeysOut) {
    const PocketTtsSmallArch plain = archOf(standardArch());
    EXPECT_EQ(plain.textRank, std::nullopt);
    EXPECT_EQ(plain.eosTailExtra, std::nullopt);
    EXPECT_EQ(plain.fadeIn, std::nullopt);
    EXPECT_EQ(plain.fadeInMs, std::nullopt);
    EXPECT_EQ(plain.fadeInShape, std::nullopt);
    const std::string text = plain.toJson();
    for (const char* key : {"text_rank", "eos_tail_extra", "fade_in", "fade_in_ms", "fade_in_shape"}) {
        SCOPED_TRACE(key);
        // The search includes both quotes, so looking for fade_in cannot match fade_in_ms or
        // fade_in_shape and blame the wrong key.
        EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos);
    }
    EXPECT_NE(text.find("\"mimi_decoder_context\":250"), std::string::npos);
    EXPECT_EQ(PocketTtsSmallArch::fromJson(text), plain);

    PocketTtsSmallArch full = plain;
    // Zero and false are present values, so they must survive the round trip; a writer that tested
    // the value instead of its presence would drop them.
    full.textRank = 0;
    full.eosTailExtra = 0;
    full.fadeIn = false;
    full.fadeInMs = 0.1;
    full.fadeInShape = "";
    // 0.3, -3.3 and one third have no exact binary form, so equality afterwards shows that the
    // text carries enough digits to restore the same bits.
    full.temperature = 0.3f;
    full.eosThreshold = -3.3f;
    full.ropeMaxPeriod = 1.0 / 3.0;
    EXPECT_EQ(PocketTtsSmallArch::fromJson(full.toJson()), full);
}

TEST(PocketTtsSmallArchTest, FramesKeptAfterTheEndOfSpeech) {
    EXPECT_EQ(archOf(standardArch()).framesAfterEosExtra(), 2);
    // An explicit 0 must not be taken for an absent key, which would give 2.
    EXPECT_EQ(archOf(standardArch().set("eos_tail_extra", "0")).framesAfterEosExtra(), 0);
    EXPECT_EQ(archOf(standardArch().set("eos_tail_extra", "7")).framesAfterEosExtra(), 7);
}

TEST(PocketTtsSmallArchTest, FadeInRampLengths) {
    struct Case {
        const char* name;
        std::optional<bool> fadeIn;
        std::optional<double> ms;
        std::size_t length;
        // Defaults let most cases leave out the rate and frame size; only the last three set them.
        std::int64_t sampleRate = 24000;
        std::int64_t frameSize = 1920;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // At 24000 samples per second one millisecond is 24 samples, so 5 ms gives 120 and 80 ms gives
    // 1920, exactly a frame. The 1e300 case would not fit an integer if it were converted before
    // being capped.
    const Case cases[] = {
        {"5 ms", true, 5.0, 120},
        {"100 ms is capped at a frame", true, 100.0, 1920},
        {"80 ms is a frame", true, 80.0, 1920},
        {"fraction of a sample truncated", true, 0.07, 1},
        {"below one sample", true, 0.04, 0},
        {"fade_in false", false, 5.0, 0},
        {"fade_in absent", std::nullopt, 5.0, 0},
        {"fade_in_ms absent", true, std::nullopt, 0},
        {"fade_in_ms 0", true, 0.0, 0},
        {"fade_in_ms negative", true, -5.0, 0},
        {"fade_in_ms NaN", true, std::nan(""), 0},
        {"fade_in_ms infinite", true, inf, 0},
        {"fade_in_ms beyond the integer range", true, 1e300, 1920},
        {"frame_size 0", true, 5.0, 0, 24000, 0},
        {"sample_rate 0", true, 5.0, 0, 0, 1920},
        {"small frame", true, 5.0, 64, 24000, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PocketTtsSmallArch arch = archOf(standardArch());
        // Set on the record rather than through JSON, which has no way to write NaN or infinity.
        arch.fadeIn = c.fadeIn;
        arch.fadeInMs = c.ms;
        arch.sampleRate = c.sampleRate;
        arch.frameSize = c.frameSize;
        const std::vector<float> ramp = arch.fadeInRamp();
        // The size is asserted first because the loop takes its divisor from it. The standard arch
        // names no shape, so linear gains are expected.
        ASSERT_EQ(ramp.size(), c.length);
        for (std::size_t i = 0; i < ramp.size(); ++i)
            ASSERT_EQ(ramp[i], static_cast<float>(i) / static_cast<float>(ramp.size())) << i;
    }
}

TEST(PocketTtsSmallArchTest, FadeInShapes) {
    PocketTtsSmallArch arch = archOf(standardArch().set("fade_in", "true").set("fade_in_ms", "5"));
    const std::vector<float> linear = arch.fadeInRamp();
    ASSERT_EQ(linear.size(), 120u);
    EXPECT_EQ(linear.front(), 0.0f);
    EXPECT_EQ(linear[1], 1.0f / 120.0f);
    EXPECT_EQ(linear.back(), 119.0f / 120.0f);

    // The shape is compared exactly: a capital letter or a trailing space is not corrected and
    // falls back to the linear ramp.
    arch.fadeInShape = "Cosine";
    EXPECT_EQ(arch.fadeInRamp(), linear);
    arch.fadeInShape = "cosine ";
    EXPECT_EQ(arch.fadeInRamp(), linear);

    arch.fadeInShape = "cosine";
    const std::vector<float> cosine = arch.fadeInRamp();
    ASSERT_EQ(cosine.size(), 120u);
    // Pins the constant by its bits, one below those of the float nearest to pi, so rounding it to
    // the usual value would be noticed.
    const float almostPi = std::bit_cast<float>(std::uint32_t{0x40490FDA});
    EXPECT_EQ(almostPi, 3.1415925f);
    EXPECT_LT(almostPi, static_cast<float>(M_PI));
    for (std::size_t i = 0; i < cosine.size(); ++i) {
        const float t = static_cast<float>(i) / 120.0f;
        const float expected = (1.0f - cosf(t * almostPi)) * 0.5f;
        // Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(cosine[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    }
    EXPECT_EQ(cosine.front(), 0.0f);
    // The last gain has t = 119/120, which gives about 0.9998: close to full level but still under
    // it.
    EXPECT_LT(cosine.back(), 1.0f);
    EXPECT_GT(cosine.back(), 0.999f);
    EXPECT_LT(cosine[60], linear[60] + 0.001f);  // the raised cosine crosses one half in the middle
    EXPECT_GT(cosine[60], 0.49f);
}

}  // namespace
}  // namespace aurelon
