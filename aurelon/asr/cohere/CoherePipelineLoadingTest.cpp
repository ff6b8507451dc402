/*
 * Writes small model folders into temporary directories and checks what CoherePipeline makes of
 * them. The first tests go through loadModels and look at the loaded result, the captured log
 * lines and the errors. The later ones build decoders that only describe their inputs, load them
 * with MLModel and hand them to the layout and cache probes, or call the arithmetic helpers with
 * plain values. Most failure checks pass through cohereFailure, which returns the message so that
 * the whole text can be compared. Log captures have to be created before the load whose lines they
 * check.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/cohere/CohereModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace tc = testing::cohere;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraint;
using platform::coreml::MLMultiArrayShapeConstraintType;
using Model = CohereAsrConfig::Model;
using Variant = CoherePipeline::DecoderVariant;

// The pipeline and the model writer each have their own variant enum, and this maps one onto the
// other. The switch has no default, so a compiler can warn when a new enumerator is left out.
tc::Variant writerVariant(Variant variant) {
    switch (variant) {
        case Variant::v3:
            return tc::Variant::v3;
        case Variant::v2:
            return tc::Variant::v2;
        case Variant::v1:
            return tc::Variant::v1;
    }
    // Reached only by a value that is none of the three enumerators; without it such a call would
    // run off the end of a non-void function.
    return tc::Variant::v3;
}

// The message of the CohereAsrError `load` throws, with its kind checked.
template <typename Load>
std::string cohereFailure(Load load, CohereAsrError::Kind kind) {
    // Only CohereAsrError is caught. Another exception type passes through to the calling test
    // instead of being mistaken for the expected failure.
    try {
        load();
    } catch (const CohereAsrError& e) {
        // A wrong kind is recorded without stopping, and the message is still returned, so one run
        // reports both a wrong kind and a wrong text. The ASSERT macros could not be used here,
        // because they need a function that returns void.
        EXPECT_EQ(e.kind(), kind);
        return e.what();
    }
    // Reached when load returns normally. The empty string returned next also fails the caller's
    // comparison, since the callers expect a non-empty message.
    ADD_FAILURE() << "no CohereAsrError";
    return {};
}

// Writes one decoder per generation and variant, then requires the loader to recover the layout
// from the files. The dimensions are not passed to loadModels, so matching numbers must have been
// read from the decoder's declared inputs.
TEST(CoherePipelineLoadingTest, LoadsEveryGenerationAndVariantWithItsProbedLayout) {
    struct Case {
        Model model;
        Variant variant;
        int layers;
        int kvHeads;
        int headDim;
        int slots;
        bool fp16Cache;
        const char* logLine;
    };
    // The numbers are chosen so that mixing up two fields shows in at least one row: 8 layers
    // against 4 heads in the first, 4 heads against a head size of 8 in the second, 8 heads
    // against a size of 2 in the third. Only the first row has a 16-bit cache, so both data types
    // are covered.
    const Case cases[] = {
        {Model::transcribe2, Variant::v3, 8, 4, 4, 108, true,
         "Decoder v3 (2.0): 8 layers, 4 KV heads x 4, 108-slot KV cache"},
        {Model::transcribe2Nano, Variant::v2, 4, 4, 8, 64, false,
         "Decoder v2 (2.0-nano): 4 layers, 4 KV heads x 8, 64-slot KV cache"},
        {Model::transcribeMarch2026, Variant::v1, 8, 8, 2, 40, false,
         "Decoder v1 (03-2026): 8 layers, 8 KV heads x 2, 40-slot KV cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        testing::TemporaryDirectory folder;
        tc::DecoderOptions decoder;
        decoder.variant = writerVariant(c.variant);
        decoder.layers = c.layers;
        decoder.kvHeads = c.kvHeads;
        decoder.headDim = c.headDim;
        decoder.slots = c.slots;
        decoder.fp16Cache = c.fp16Cache;
        // Kept in a local because its size is the expected vocabulary size and also appears in the
        // expected log line.
        auto pieces = tc::defaultPieces();
        tc::writeModelSet(folder.path(), tc::Script{}, {}, decoder, pieces);
        // Created before loadModels so that the lines logged during loading are captured, and anew
        // for each case so that a line from an earlier case cannot satisfy a later one.
        testing::LogCapture log;

        const auto models =
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), c.model, c.variant);
        // A missing model ends the whole test here, so the remaining cases do not run; the EXPECT
        // checks further down let the loop continue.
        ASSERT_TRUE(models.encoder);
        ASSERT_TRUE(models.decoder);
        EXPECT_EQ(models.decoderVariant, c.variant);
        EXPECT_EQ(models.model, c.model);
        EXPECT_EQ(models.numDecoderLayers, c.layers);
        EXPECT_EQ(models.numKVHeads, c.kvHeads);
        EXPECT_EQ(models.headDim, c.headDim);
        EXPECT_EQ(models.cacheLength, c.slots);
        EXPECT_EQ(models.cacheDataType,
                  c.fp16Cache ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
        EXPECT_EQ(models.vocabulary.size(), pieces.size());
        // The three bytes are the UTF-8 form of U+2581. Using at makes a missing id throw instead
        // of inserting an empty entry.
        EXPECT_EQ(models.vocabulary.at(13764), "\xE2\x96\x81");
        EXPECT_TRUE(log.contains(std::string("INFO CoherePipeline: ") + c.logLine))
            << testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("INFO CoherePipeline: Loading encoder from " +
                                 (folder.path() / "cohere_encoder.mlmodelc").string() + " (cpu-ane)"));
        EXPECT_TRUE(log.contains("INFO CoherePipeline: Loading decoder from " +
                                 (folder.path() / CoherePipeline::compiledFileName(c.variant)).string() +
                                 " (cpu-ane)"));
        EXPECT_TRUE(log.contains("INFO CoherePipeline: Loaded vocabulary with " +
                                 std::to_string(pieces.size()) + " tokens"));
    }
}

// Checks the precedence of the three optional settings: a setting for one model wins over the
// common one, and with neither the model gets cpuAndNeuralEngine.
TEST(CoherePipelineLoadingTest, ComputeUnitsResolvePerModel) {
    testing::TemporaryDirectory folder;
    tc::writeModelSet(folder.path(), tc::Script{});
    using U = MLComputeUnits;
    struct Case {
        std::optional<U> any, encoder, decoder;
        U expectedEncoder, expectedDecoder;
    };
    // In the third row the common setting is cpuOnly and the decoder's own is all, so the encoder
    // falls back to cpuOnly while the decoder gets all. The fourth row sets just the encoder,
    // which must leave the decoder at the default.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, U::cpuAndNeuralEngine, U::cpuAndNeuralEngine},
        {U::cpuOnly, std::nullopt, std::nullopt, U::cpuOnly, U::cpuOnly},
        {U::cpuOnly, std::nullopt, U::all, U::cpuOnly, U::all},
        {std::nullopt, U::cpuAndGPU, std::nullopt, U::cpuAndGPU, U::cpuAndNeuralEngine},
    };
    for (const auto& c : cases) {
        const auto models =
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Model::transcribe2,
                                       Variant::v3, c.any, c.encoder, c.decoder);
        EXPECT_EQ(models.encoderComputeUnits, c.expectedEncoder);
        EXPECT_EQ(models.decoderComputeUnits, c.expectedDecoder);
        // The reported units are compared above; this looks at the configuration the model was
        // really loaded with, so the two cannot drift apart unnoticed.
        EXPECT_EQ(models.encoder->configuration().computeUnits, c.expectedEncoder);
        EXPECT_EQ(models.decoder->configuration().computeUnits, c.expectedDecoder);
    }
    EXPECT_STREQ(CoherePipeline::describe(U::cpuOnly), "cpu-only");
    EXPECT_STREQ(CoherePipeline::describe(U::cpuAndGPU), "cpu-gpu");
    EXPECT_STREQ(CoherePipeline::describe(U::all), "all");
    EXPECT_STREQ(CoherePipeline::describe(U::cpuAndNeuralEngine), "cpu-ane");
    // A value outside the named ones must still give printable text, as the result goes into log
    // lines.
    EXPECT_STREQ(CoherePipeline::describe(static_cast<U>(77)), "unknown");
}

// Pins the order of the checks in loadModels: the decoder file is looked for before any work is
// spent on the encoder.
TEST(CoherePipelineLoadingTest, AMissingDecoderFailsBeforeTheEncoderLoads) {
    // Only the v2 decoder and no encoder at all: asking for v3 must name the v3 file, not the encoder.
    testing::TemporaryDirectory folder;
    tc::DecoderOptions decoder;
    decoder.variant = tc::Variant::v2;
    tc::writeDecoder(folder.path(), tc::Script{}, decoder);
    tc::writeVocabulary(folder.path());
    testing::LogCapture log;
    const auto message = cohereFailure(
        [&] {
            CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Model::transcribe2,
                                       Variant::v3);
        },
        CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(message, "Model not found: Decoder not found at " +
                           (folder.path() / "cohere_decoder_cache_external_v3.mlmodelc").string() +
                           " (variant: v3).");
    // The message alone would not prove the order, since the encoder could have been tried first.
    // The absence of its log line does.
    EXPECT_FALSE(log.contains("Loading encoder"));

    // With the decoder present the missing encoder is the runtime's own error.
    EXPECT_THROW(CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Model::transcribe2,
                                            Variant::v2),
                 platform::coreml::MLModelError);
}

// A decoder is matched to its generation by layer count and KV head count together. Neither is
// enough alone: 2.0 and 2.0-nano both have 4 heads, while 2.0 and 03-2026 both have 8 layers.
TEST(CoherePipelineLoadingTest, ADecoderOfAnotherGenerationIsNamed) {
    struct Case {
        int layers;
        int kvHeads;
        Model model;
        std::string expected;
    };
    // The first and third rows match another known generation, which the message must name. The
    // second, with 6 layers and 2 heads, matches none and must say so instead of guessing the
    // nearest.
    const Case cases[] = {
        {4, 4, Model::transcribe2,
         " has 4 layers and 4 KV heads: the Cohere Transcribe 2.0-nano export, not 2.0 (8 layers, 4 KV "
         "heads). "
         "Pass `model:` for the checkpoint these files were exported from."},
        {6, 2, Model::transcribe2,
         " has 6 layers and 2 KV heads: no known export, not 2.0 (8 layers, 4 KV heads). "
         "Pass `model:` for the checkpoint these files were exported from."},
        {8, 4, Model::transcribeMarch2026,
         " has 8 layers and 4 KV heads: the Cohere Transcribe 2.0 export, not 03-2026 (8 layers, 8 KV "
         "heads). "
         "Pass `model:` for the checkpoint these files were exported from."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        testing::TemporaryDirectory folder;
        tc::DecoderOptions decoder;
        // Just the two values that identify a generation are changed. The writer's other defaults
        // stay, and they have to produce the v3 file, because that is the variant requested below.
        decoder.layers = c.layers;
        decoder.kvHeads = c.kvHeads;
        tc::writeModelSet(folder.path(), tc::Script{}, {}, decoder);
        // The file exists here, yet the error kind is the same as for an absent one, so a caller
        // can tell the two apart by the message but not by the kind.
        const auto message = cohereFailure(
            [&] {
                CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), c.model, Variant::v3);
            },
            CohereAsrError::Kind::modelNotFound);
        EXPECT_EQ(message, "Model not found: Decoder at " +
                               (folder.path() / "cohere_decoder_cache_external_v3.mlmodelc").string() +
                               c.expected);
    }
}

// Separates three outcomes for vocab.json: entries that are skipped, content that is rejected as a
// whole, and errors passed on from reading or parsing.
TEST(CoherePipelineLoadingTest, VocabularyKeysAndFormat) {
    testing::TemporaryDirectory folder;
    tc::writeEncoder(folder.path());
    tc::writeDecoder(folder.path(), tc::Script{});
    // Each call reads the same folder afresh, so rewriting vocab.json between calls changes the
    // vocabulary while both models stay the same.
    const auto load = [&] {
        return CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), Model::transcribe2,
                                          Variant::v3);
    };

    // The empty key has no value after it, which breaks the JSON syntax, so the failure comes
    // before any key is looked at.
    folder.write("vocab.json",
                 R"({"+5": "five", "-7": "minus", "abc": "skipped", "12x": "skipped", "", "x": "y"})");
    EXPECT_ANY_THROW(load());  // not JSON: the parser's own error
    // A key counts when the whole of it is an integer with at most one sign: +5 gives 5 and -7
    // gives -7. Trailing letters, a double sign or a leading space cause that entry to be dropped
    // without failing the load.
    folder.write("vocab.json",
                 R"({"+5": "five", "-7": "minus", "abc": "skipped", "12x": "skipped", "+-3": "no",
                                   " 4": "no", "200": "\u2581w200"})");
    const auto models = load();
    // Four of the seven entries are gone, and the JSON escape has become the three UTF-8 bytes of
    // U+2581.
    const CoherePipeline::Vocabulary expected{{5, "five"}, {-7, "minus"}, {200, "\xE2\x96\x81w200"}};
    EXPECT_EQ(models.vocabulary, expected);

    // Valid JSON of the wrong form: an array, an object with a number as a value, and a bare
    // string. Unlike a bad key, one value that is not a string rejects the whole file.
    for (const char* invalid : {R"(["a", "b"])", R"({"1": "a", "2": 3})", R"("text")"}) {
        SCOPED_TRACE(invalid);
        folder.write("vocab.json", invalid);
        EXPECT_EQ(cohereFailure(load, CohereAsrError::Kind::modelNotFound),
                  "Model not found: Invalid vocab.json format");
    }

    // A missing vocabulary is noticed after both models loaded and the decoder was probed.
    std::filesystem::remove(folder / "vocab.json");
    // Started after the earlier successful load, so the decoder line found below can only come
    // from the load that fails.
    testing::LogCapture log;
    // An absent file surfaces as a system error, whereas a malformed one is reported as a
    // CohereAsrError.
    EXPECT_THROW(load(), std::system_error);
    EXPECT_TRUE(log.contains("Decoder v3 (2.0): 8 layers"));
}

// Decoders that only declare their inputs, for the probes.
struct Declared {
    std::vector<tc::DescribedInput> inputs;
};

// Describes one 16-bit input. The ranges hold a lower and an upper bound for each dimension, with
// -1 as an open upper end, and enumerated lists whole permitted shapes. Leaving both empty
// describes a fixed shape. The mask inputs are built with it too.
tc::DescribedInput cacheInput(const std::string& name, std::vector<std::int64_t> shape,
                              std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {},
                              std::vector<std::vector<std::int64_t>> enumerated = {}) {
    return {name, "Float16", std::move(shape), std::move(ranges), std::move(enumerated)};
}

// Copies one description into a key and a value input per layer, numbered from 0, and overwrites
// its name, which is why callers pass an empty one. Two layers give k_cache_0, v_cache_0,
// k_cache_1 and v_cache_1.
std::vector<tc::DescribedInput> cachePairs(int layers, const tc::DescribedInput& first) {
    std::vector<tc::DescribedInput> inputs;
    for (int i = 0; i < layers; ++i)
        for (const char* kind : {"k_cache_", "v_cache_"}) {
            auto input = first;
            input.name = kind + std::to_string(i);
            inputs.push_back(input);
        }
    return inputs;
}

// The layer count is the length of the unbroken series of complete pairs starting at index 0,
// whatever the order of the names.
TEST(CoherePipelineLoadingTest, LayerCountsFromInputNames) {
    struct Case {
        std::vector<std::string> names;
        int layers;
    };
    // In the fourth row pairs 0, 1 and 3 are complete, but 2 is missing, so the count stops at 2.
    // In the last row v_cache_00 does not stand in for v_cache_0, so the names have to match
    // exactly and not by their parsed number.
    const Case cases[] = {
        {{}, 0},
        {{"k_cache_0", "v_cache_0", "k_cache_1"}, 1},
        {{"k_cache_1", "v_cache_1"}, 0},
        {{"v_cache_0", "k_cache_0", "input_id", "v_cache_1", "k_cache_1", "k_cache_3", "v_cache_3"}, 2},
        {{"k_cache_0", "v_cache_00"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::decoderLayerCount(c.names), c.layers);
}

// Runs both probes on the same described decoder: probeCacheLength for the number of slots and its
// agreement with the mask, probeDecoderLayout for layers, heads and head size.
TEST(CoherePipelineLoadingTest, ProbesReadTheCacheAndMaskDeclarations) {
    // The probes read heads from index 1, slots from index 2 and head size from index 3, here 4,
    // 108 and 16.
    const std::vector<std::int64_t> cache{1, 4, 108, 16};
    const auto mask = [](std::int64_t length) { return cacheInput("attention_mask", {1, 1, 1, length}); };
    struct Case {
        const char* name;
        std::vector<tc::DescribedInput> inputs;
        Variant variant;
        // Slots, or the failure message after "Decoding failed: Decoder at <path>".
        int slots;
        std::string failure;
        CoherePipeline::DecoderLayoutProbe layout;
    };
    // Takes the inputs by value, so the mask is added to a copy.
    auto withMask = [&](std::vector<tc::DescribedInput> inputs, std::int64_t length) {
        inputs.push_back(mask(length));
        return inputs;
    };
    // The slot count is the largest length the cache accepts: a range of 1 to 108 gives 108, and
    // shapes of 64 and 108 give 108 although the default is 64. An open range has no largest
    // value, so the default 96 is used. For v2 and v3 the mask length must equal that count, while
    // v1 accepts 448 or no mask at all. In the last row the range ends at 0, which counts as empty
    // even though the default shape says 1.
    const Case cases[] = {
        {"fixed", withMask(cachePairs(2, cacheInput("", cache)), 108), Variant::v3, 108, "", {2, 4, 16}},
        {"range 1...108",
         withMask(cachePairs(1, cacheInput("", cache, {{1, 1}, {4, 4}, {1, 108}, {16, 16}})), 108),
         Variant::v2,
         108,
         "",
         {1, 4, 16}},
        {"enumerated 64 and 108",
         withMask(cachePairs(1, cacheInput("", {1, 4, 64, 16}, {}, {{1, 4, 64, 16}, {1, 4, 108, 16}})), 108),
         Variant::v3,
         108,
         "",
         {1, 4, 16}},
        {"unbounded: the default shape",
         withMask(cachePairs(1, cacheInput("", {1, 4, 96, 16}, {{1, 1}, {4, 4}, {1, -1}, {16, 16}})), 96),
         Variant::v3,
         96,
         "",
         {1, 4, 16}},
        {"v1 takes any mask",
         withMask(cachePairs(1, cacheInput("", cache)), 448),
         Variant::v1,
         108,
         "",
         {1, 4, 16}},
        {"v1 without a mask", cachePairs(1, cacheInput("", cache)), Variant::v1, 108, "", {1, 4, 16}},
        {"v3 with a 448 mask",
         withMask(cachePairs(1, cacheInput("", cache)), 448),
         Variant::v3,
         0,
         ": static attention_mask length does not match the 108-slot KV cache (variant v3).",
         {1, 4, 16}},
        {"v2 without a mask",
         cachePairs(1, cacheInput("", cache)),
         Variant::v2,
         0,
         ": static attention_mask length does not match the 108-slot KV cache (variant v2).",
         {1, 4, 16}},
        {"rank-3 key cache",
         withMask(cachePairs(1, cacheInput("", {1, 4, 108})), 108),
         Variant::v3,
         0,
         " is not cache-external (missing rank-4 k_cache_0).",
         {}},
        {"empty cache range",
         withMask(cachePairs(1, cacheInput("", {1, 4, 1, 16}, {{1, 1}, {4, 4}, {0, 0}, {16, 16}})), 1),
         Variant::v3,
         0,
         " declares an empty KV cache (k_cache_0 shape [1, 4, 1, 16]).",
         {1, 4, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        const auto bundle = folder / "decoder.mlmodelc";
        tc::writeDescribedDecoder(bundle, c.inputs);
        const auto decoder = MLModel::load(bundle);
        // Used only as text in the messages, so it need not be where the bundle was written. A
        // fixed path keeps the expected strings constant.
        const std::string path = "/models/decoder";
        if (c.failure.empty()) {
            EXPECT_EQ(CoherePipeline::probeCacheLength(*decoder, c.variant, path), c.slots);
        } else {
            EXPECT_EQ(cohereFailure([&] { CoherePipeline::probeCacheLength(*decoder, c.variant, path); },
                                    CohereAsrError::Kind::decodingFailed),
                      "Decoding failed: Decoder at /models/decoder" + c.failure);
        }
        // The layout is also checked in rows where the cache length fails, because a wrong mask or
        // an empty slot range leaves heads and head size readable. The rank-3 row has no layout to
        // compare, as that probe rejects it too.
        if (c.layout.layers > 0) {
            EXPECT_EQ(CoherePipeline::probeDecoderLayout(*decoder, path), c.layout);
        }
    }
}

// Covers the ways in which the layout probe gives up: no pair with index 0, a key cache without
// four dimensions, and a head count of zero.
TEST(CoherePipelineLoadingTest, LayoutProbeFailures) {
    struct Case {
        const char* name;
        std::vector<tc::DescribedInput> inputs;
        std::string failure;
    };
    // A complete pair 1 without pair 0 counts as no layers. In the last row the head range is 0 to
    // 0 while the default shape has 1, so the declared range decides, and the message still prints
    // the default shape.
    const Case cases[] = {
        {"pair 1 alone",
         {cacheInput("k_cache_1", {1, 4, 108, 16}), cacheInput("v_cache_1", {1, 4, 108, 16})},
         " declares no k_cache_N/v_cache_N input pairs."},
        {"rank 3", cachePairs(1, cacheInput("", {1, 4, 108})),
         " is not cache-external (missing rank-4 k_cache_0)."},
        {"no heads", cachePairs(1, cacheInput("", {1, 1, 108, 16}, {{1, 1}, {0, 0}, {108, 108}, {16, 16}})),
         " declares an empty KV head layout (k_cache_0 shape [1, 1, 108, 16])."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        tc::writeDescribedDecoder(folder / "decoder.mlmodelc", c.inputs);
        const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
        EXPECT_EQ(cohereFailure([&] { CoherePipeline::probeDecoderLayout(*decoder, "/d"); },
                                CohereAsrError::Kind::decodingFailed),
                  "Decoding failed: Decoder at /d" + c.failure);
    }
}

// Exercises the rule the probes rest on for one dimension: the upper end of a range, or the
// largest enumerated value, and otherwise the default shape.
TEST(CoherePipelineLoadingTest, LargestExtentOfADimension) {
    const std::vector<std::int64_t> shape{1, 4, 64, 16};
    // The constraints are named locals because the cases hold pointers to them, so they must
    // outlive the table.
    MLMultiArrayShapeConstraint unspecified;
    // Covers three of the shape's four dimensions, and its third range is open. Dimensions 2 and 3
    // therefore both fall back to the default shape, giving 64 and 16.
    MLMultiArrayShapeConstraint range{MLMultiArrayShapeConstraintType::range, {{1, 1}, {1, 8}, {1, -1}}, {}};
    // The permitted shapes differ in rank on purpose. For dimension 2 the candidates are 32 and
    // 108 and the one-element shape is passed over; for dimension 1 they are 4 and 2, so the
    // answer is 4.
    MLMultiArrayShapeConstraint enumerated{
        MLMultiArrayShapeConstraintType::enumerated, {}, {{1, 4, 32}, {1, 2, 108, 16}, {1}}};
    MLMultiArrayShapeConstraint enumeratedShort{MLMultiArrayShapeConstraintType::enumerated, {}, {{1, 4}}};
    struct Case {
        const char* name;
        const MLMultiArrayShapeConstraint* constraint;
        int dimension;
        std::int64_t extent;
    };
    // A dimension outside the shape gives 0 with or without a constraint, so a bad index reads as
    // an empty extent and not as an error.
    const Case cases[] = {
        {"no constraint", nullptr, 2, 64},
        {"outside the shape", nullptr, 4, 0},
        {"negative dimension", &range, -1, 0},
        {"unspecified", &unspecified, 3, 16},
        {"range upper end", &range, 1, 8},
        {"open range: default shape", &range, 2, 64},
        {"range not covering the dimension", &range, 3, 16},
        {"largest enumerated", &enumerated, 2, 108},
        {"enumerated largest among those that have it", &enumerated, 1, 4},
        {"no enumerated shape has it", &enumeratedShort, 3, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoherePipeline::maxExtent(shape, c.constraint, c.dimension), c.extent);
    }
}

// The expected values follow the first argument times the fourth, divided by the third, rounded up
// and kept between 1 and the second. For 100 that is 100 * 438 / 3500 = 12.5, so 13; for 4000 it
// would be 501 and is capped at 438. In the last row 17 / 8 gives 3.
TEST(CoherePipelineLoadingTest, ValidEncoderFramesInGeneralForm) {
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(4000, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(17, 438, 8, 1), 3);
}

}  // namespace
}  // namespace aurelon
