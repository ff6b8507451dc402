/*
 * Pins down the observable behaviour of the Supertonic3 value types, chunk limits, error texts and
 * voice style reader. Most tests compare a call with a literal result, so a changed message, limit
 * or spelling shows up here first. The voice style tests build their JSON with a helper whose
 * values equal their flattened positions, then read it either from a temporary directory or
 * straight from memory. Failure cases catch the error and look at its kind and details, not just
 * at the fact that something was thrown.
 */
#include "aurelon/tts/supertonic3/Supertonic3Types.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// The variant name joins a prefix for the kind with the quantization, while fp16Dynamic has no
// variant and gives nullopt. Both lookups by raw value are exact, so "int6" is found and "INT6" is
// not.
TEST(Supertonic3TypesTest, DownloadVariantsAndEquality) {
    EXPECT_EQ(VE::dynamic(Q::int4).downloadVariant(), "dyn-int4");
    EXPECT_EQ(VE::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(VE::defaultValue(), VE::aneBucketed(Q::int6));
    // Both sides carry int8, so only the comparison of the kinds can tell them apart.
    EXPECT_FALSE(VE::dynamic(Q::int8) == VE::aneBucketed(Q::int8));
    EXPECT_EQ(VE::dynamic(Q::int6), VE::dynamic(Q::int6));
    EXPECT_EQ(supertonic3QuantizationFromRawValue("int6"), Q::int6);
    EXPECT_EQ(supertonic3QuantizationFromRawValue("INT6"), std::nullopt);
}

// The two lookups differ in case handling: "m3" is found by name, which upper-cases it first, but
// not by raw value, where only "M3" would match.
TEST(Supertonic3TypesTest, VoicesByNameAndRawValue) {
    EXPECT_EQ(supertonic3VoiceFromName("m3"), Supertonic3Voice::m3);
    EXPECT_EQ(supertonic3VoiceFromName("F1"), Supertonic3Voice::f1);
    EXPECT_EQ(supertonic3VoiceFromName("x1"), std::nullopt);
    EXPECT_EQ(supertonic3VoiceFromRawValue("m3"), std::nullopt);
    EXPECT_EQ(fileName(Supertonic3Voice::m5), "voice_styles/M5.json");
    EXPECT_EQ(kSupertonic3DefaultVoice, Supertonic3Voice::m1);
    // The last entry of the array must stay m5, so this also catches a voice appended or reordered
    // without thought for the list.
    EXPECT_EQ(rawValue(kSupertonic3VoiceAllCases.back()), "M5");
}

TEST(Supertonic3TypesTest, DefaultChunkLengths) {
    struct Case {
        const char* language;
        VE estimator;
        int expected;
    };
    // Both Japanese rows and the Korean one expect 57 whatever the estimator. English drops to 70
    // with int4 in either kind and is 110 with int6 or the 16-bit float estimator; the German row
    // with int8 is 110 too.
    const Case cases[] = {
        {"ja", VE::dynamic(Q::int4), 57},     {"ja", VE::fp16Dynamic(), 57},
        {"ko", VE::aneBucketed(Q::int6), 57}, {"en", VE::aneBucketed(Q::int4), 70},
        {"en", VE::dynamic(Q::int4), 70},     {"en", VE::aneBucketed(Q::int6), 110},
        {"en", VE::fp16Dynamic(), 110},       {"de", VE::dynamic(Q::int8), 110},
    };
    // The language is streamed into the failure text because several rows share the same expected
    // number.
    for (const Case& c : cases)
        EXPECT_EQ(Supertonic3Constants::defaultMaxChunkLength(c.language, c.estimator), c.expected)
            << c.language;
}

TEST(Supertonic3TypesTest, ErrorMessages) {
    // The list of languages is part of the message, in this order, so adding or moving a language
    // means changing this text as well.
    EXPECT_STREQ(
        Supertonic3Error::unsupportedLanguage("xx").what(),
        "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, "
        "fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    // The expected shape is passed before the actual one, and the message prints them in that
    // order.
    EXPECT_STREQ(Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 16, 8}).what(),
                 "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]");
    // Each row pairs a built error with its full text. In textTooLong the actual length comes
    // first and the limit second. The "tensor tensor" of invalidTensorShape is no slip: the first
    // word is the argument, the second belongs to the fixed text.
    const std::pair<Supertonic3Error, const char*> table[] = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"),
         "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("A.mlmodelc", "bad"),
         "Supertonic3 model appears corrupted: A.mlmodelc (bad)"},
        {Supertonic3Error::downloadFailed("x"), "Supertonic3 download failed: x"},
        {Supertonic3Error::voiceStyleLoadFailed("/p", "u"), "Supertonic3 voice style load failed at /p: u"},
        {Supertonic3Error::unicodeIndexerLoadFailed("t"), "Supertonic3 unicode_indexer.json load failed: t"},
        {Supertonic3Error::configLoadFailed("t"), "Supertonic3 tts.json load failed: t"},
        {Supertonic3Error::textTooLong(130, 110),
         "Supertonic3 input chunk has 130 chars; max chunk length is 110."},
        {Supertonic3Error::inferenceFailed("vocoder", "u"), "Supertonic3 vocoder inference failed: u"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1]", "len=2"),
         "Supertonic3 tensor tensor shape mismatch: expected [1], got len=2"},
        {Supertonic3Error::notInitialized(),
         "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& [error, message] : table) EXPECT_STREQ(error.what(), message);
}

// The six keys are the two sections "ae" and "ttl" plus the two numbers inside each. The
// additional "x" shows that an unknown key does no harm.
TEST(Supertonic3TypesTest, ConfigNeedsAllSixKeys) {
    const auto config = Supertonic3Config::decode(
        R"({"ae":{"sample_rate":22050,"base_chunk_size":256,"x":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})");
    EXPECT_EQ(config.ae.sampleRate, 22050);
    EXPECT_EQ(config.ttl.latentDim, 8);
    // Encoding and decoding again must give an equal config, which ties the key names written by
    // encode to those read by decode.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    // Here the whole "ttl" section is absent, and the defaults in the struct must not fill the
    // gap.
    EXPECT_THROW(Supertonic3Config::decode(R"({"ae":{"sample_rate":1,"base_chunk_size":2}})"),
                 std::runtime_error);
    EXPECT_THROW(Supertonic3Config::decode("[1]"), std::runtime_error);
    // Past the signed range the parser keeps a number unsigned: read as signed it was a sample rate
    // of -1.
    for (const char* rate : {"18446744073709551615", "4294967296", "-2147483649"}) {
        // The three rates are the largest unsigned 64-bit number, 2 to the power 32, which cut to
        // 32 bits would be 0, and one less than the smallest 32-bit signed integer. The trace
        // names the rate that failed.
        SCOPED_TRACE(rate);
        EXPECT_THROW(Supertonic3Config::decode(
                         std::string(R"({"ae":{"sample_rate":)") + rate +
                         R"(,"base_chunk_size":256},"ttl":{"chunk_compress_factor":4,"latent_dim":8}})"),
                     std::runtime_error);
    }
}

// Builds one style component of shape 1 × rows × cols in which the value at row r and column c is
// r * cols + c, its index after flattening. component(2, 3) gives data [[[0,1,2],[3,4,5]]] and
// dims [1,2,3]. Passing an empty extra leaves out the "type" field.
std::string component(int rows, int cols, const std::string& extra = R"(,"type":"float32")") {
    std::string data = "[[";
    for (int r = 0; r < rows; ++r) {
        data += r ? ",[" : "[";
        for (int c = 0; c < cols; ++c) data += (c ? "," : "") + std::to_string(r * cols + c);
        data += "]";
    }
    data += "]]";
    return R"({"data":)" + data + R"(,"dims":[1,)" + std::to_string(rows) + "," + std::to_string(cols) + "]" +
           extra + "}";
}

TEST(Supertonic3TypesTest, VoiceStyleFiles) {
    testing::TemporaryDirectory tmp;
    const auto good = tmp.write("F1.json", R"({"style_ttl":)" + component(50, 256) + R"(,"style_dp":)" +
                                               component(8, 16) + R"(,"extra":true})");
    const auto style = Supertonic3VoiceStyle::load(good);
    EXPECT_EQ(style.name, "F1");
    ASSERT_EQ(style.ttlValues.size(), 50u * 256u);
    // Index 257 is row 1, column 1 of a 256-wide table, so this fails if rows and columns are
    // swapped while flattening.
    EXPECT_EQ(style.ttlValues[257], 257.0f);
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    EXPECT_EQ(style.dpValues[127], 127.0f);

    // A 16 × 8 table holds the same 128 values as an 8 × 16 one, so a check of the count alone
    // would let it through; the order of the dims has to be compared.
    const auto transposed = tmp.write(
        "T.json", R"({"style_ttl":)" + component(50, 256) + R"(,"style_dp":)" + component(16, 8) + "}");
    try {
        Supertonic3VoiceStyle::load(transposed);
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleShapeMismatch);
        EXPECT_EQ(error.text(), "style_dp");
    }
    // Values a 32-bit float cannot hold do not decode; the largest one it can (as a double) is read.
    const std::string plain =
        R"({"style_ttl":)" + component(50, 256) + R"(,"style_dp":)" + component(8, 16) + "}";
    // The search finds the start of the first data array, and 3 skips its brackets to land on the
    // digit 0. That is the first value of "style_ttl", because that component is written first.
    const std::size_t first = plain.find("[[[0,") + 3;
    struct Wide {
        const char* value;
        bool read;
    };
    // The first number is FLT_MAX written as a double, the other two lie outside the range on the
    // negative and the positive side.
    for (const Wide c : {Wide{"3.4028234663852886e38", true}, Wide{"-3.5e38", false}, Wide{"1e39", false}}) {
        const std::string text = std::string(plain).replace(first, 1, c.value);
        try {
            // Decoding from memory touches no file; "W.json" only supplies the name and the path
            // for errors. The flag is checked on both ways out, so a wrongly accepted value fails
            // here and a wrongly refused one fails in the handler.
            const auto wide = Supertonic3VoiceStyle::decode(text, "W.json");
            EXPECT_TRUE(c.read) << c.value;
            EXPECT_EQ(wide.ttlValues[0], FLT_MAX) << c.value;
        } catch (const Supertonic3Error& error) {
            EXPECT_FALSE(c.read) << c.value;
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
            EXPECT_EQ(error.underlying(),
                      "decode: \"style_ttl\".data holds a value beyond the 32-bit float range");
        }
    }
    const auto untyped = tmp.write(
        "U.json", R"({"style_ttl":)" + component(50, 256, "") + R"(,"style_dp":)" + component(8, 16) + "}");
    try {
        Supertonic3VoiceStyle::load(untyped);
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
        // A reverse search limited to position 0 tests for a prefix, so the rest of the message
        // may change freely.
        EXPECT_EQ(error.underlying().rfind("decode: ", 0), 0u) << error.what();
    }
    // A file that cannot be read has the same error kind as one that cannot be decoded, and the
    // error carries the full path.
    try {
        Supertonic3VoiceStyle::load(tmp / "missing.json");
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
        EXPECT_EQ(error.text(), (tmp / "missing.json").string());
    }
}

}  // namespace
}  // namespace aurelon
