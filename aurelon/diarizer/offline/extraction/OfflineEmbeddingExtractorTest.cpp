/*
 * Checks the embedding extractor from the inside out. Its static helpers (shape discovery,
 * re-centring, span arithmetic) are driven by tables of small inputs with hand-computed results.
 * The instance tests build an extractor over a scripted model set through extractorOf, then feed
 * it synthetic audio whose level encodes a speaker, so the resulting embedding can be compared by
 * cosine with that speaker's known direction. Where the input or batching of a model matters, a
 * recorder scoped around the call collects the predictions, and a log capture does the same for
 * messages.
 */
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayConstraint;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraintType;
using Shape = std::vector<std::int64_t>;

// Wires a loaded model set into an extractor. The PLDA part gets 128 equal psi values because no
// assertion here compares PLDA output; tests vary only the models and the config.
OfflineEmbeddingExtractor extractorOf(const td::LoadedOfflineSet& set,
                                      OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
    return OfflineEmbeddingExtractor(
        set.fbank, set.embedding, PLDATransform(set.plda, std::vector<double>(128, 0.5)), std::move(config));
}

// Sets the shape alone and leaves shapeConstraint at its default, which the two builders below
// then override.
MLMultiArrayConstraint fixed(Shape shape) {
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    return c;
}
// The default shape and the enumerated list are independent arguments, so a case can make them
// disagree and show which one a helper reads.
MLMultiArrayConstraint enumerated(Shape shape, std::vector<Shape> shapes) {
    MLMultiArrayConstraint c = fixed(std::move(shape));
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    c.shapeConstraint.enumeratedShapes = std::move(shapes);
    return c;
}
// Each pair is the lower and upper bound of one dimension; an empty shape stands for a model that
// declares no default.
MLMultiArrayConstraint ranged(Shape shape, std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
    MLMultiArrayConstraint c = fixed(std::move(shape));
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return c;
}

// One table drives three helpers over the same constraint, because they may take their answers
// from different parts of it. In the enumerated case the count 400 comes from the default shape,
// while the hint 3 and the shape {1, 1, 300} come from the first enumerated entry.
TEST(OfflineEmbeddingExtractorTest, DiscoversShapesFromConstraints) {
    using E = OfflineEmbeddingExtractor;
    struct Case {
        const char* name;
        MLMultiArrayConstraint constraint;
        std::int64_t count;  // resolveElementCount with fallback 589
        std::int64_t hint;
        // A dimension that is not positive is replaced by the fallback entry at the same index, or
        // by the last entry once the fallback is shorter: {1, 700, -1} has no third entry to use,
        // so it ends in 589.
        Shape shape;  // sanitizedShape with fallback [1, 589]
    };
    const Case cases[] = {
        {"fixed", fixed({1, 589}), 589, 2, {1, 589}},
        {"fixed 3-D", fixed({1, 1, 160000}), 160000, 3, {1, 1, 160000}},
        {"enumerated: the first shape",
         enumerated({1, 400}, {{1, 1, 300}, {1, 1, 600}}),
         400,
         3,
         {1, 1, 300}},
        {"range without a default: lower bounds", ranged({}, {{1, 4}, {100, 900}}), 589, 2, {1, 100}},
        {"range lower bound 0 takes the fallback", ranged({}, {{0, 4}, {0, -1}}), 589, 2, {1, 589}},
        {"flexible last dimension: the one before it", fixed({1, 700, -1}), 700, 3, {1, 700, 589}},
        {"flexible last two: the fallback", fixed({1, 0, 0}), 589, 3, {1, 589, 589}},
        {"no shape at all", MLMultiArrayConstraint{}, 589, 0, {1, 589}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(E::resolveElementCount(&c.constraint, 589), c.count);
        EXPECT_EQ(E::dimensionHint(c.constraint), c.hint);
        EXPECT_EQ(E::sanitizedShape(c.constraint, {1, 589}), c.shape);
    }
    // Without a constraint the fallback count is returned unchanged.
    EXPECT_EQ(E::resolveElementCount(nullptr, 589), 589);
    // The fallback is sanitised as well: its 0 and -3 both become 1, so no dimension can come out
    // below 1.
    EXPECT_EQ(E::sanitizedShape(Shape{}, {0, -3, 5}), (Shape{1, 1, 5}));
    // Index 1 and index 2 lie past the one-entry fallback, so its last value, 7, serves for both.
    EXPECT_EQ(E::sanitizedShape(Shape{2, 0, 0}, {7}), (Shape{2, 7, 7}));
    // With neither a usable dimension nor a fallback the result is 1.
    EXPECT_EQ(E::sanitizedShape(Shape{-1}, {}), (Shape{1}));
}

TEST(OfflineEmbeddingExtractorTest, ReadsTheModelsInterfacesAndSaysSo) {
    // The capture has to exist before the extractor, since the configuration message is logged
    // during construction.
    testing::LogCapture logs;
    const auto& set = td::standardOfflineSet();
    const auto extractor = extractorOf(set);
    EXPECT_EQ(extractor.fbankInputShape(), (Shape{1, 1, 160000}));
    EXPECT_EQ(extractor.audioSampleCount(), 160000);
    EXPECT_EQ(extractor.weightInputShape(), (Shape{1, 589}));
    EXPECT_EQ(extractor.weightFrameCount(), 589);
    EXPECT_EQ(extractor.modelBatchLimit(), 32);
    // Compares the entire line, so a change to the wording, the shape format or the order of the
    // values must be made here too. The escapes are the multiplication sign and the arrow.
    EXPECT_EQ(
        logs.count(
            "DEBUG OfflineEmbedding: Offline embedding configured with FBANK input "
            "audio[1\u00d71\u00d7160000] "
            "\u2192 fbank_features; embedding consumes fbank_features + weights[1\u00d7589] (frames=589), "
            "maxBatch=32, output=embedding"),
        1u);

    struct Case {
        const char* name;
        td::OfflineModelSetOptions::AudioShape audio;
        std::int64_t batch;
        std::int64_t limit;
    };
    // Batch size 0 is raised to 1 and 40 is lowered to 32. Both flexible audio layouts must still
    // resolve to the full window of 160000 samples.
    const Case cases[] = {{"enumerated", td::OfflineModelSetOptions::AudioShape::enumerated, 0, 1},
                          {"range", td::OfflineModelSetOptions::AudioShape::range, 40, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        td::OfflineModelSetOptions options;
        options.fbankAudio = c.audio;
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.embedding.batchSize = c.batch;  // clamped to 1...32
        const auto variant = extractorOf(td::loadOfflineSet(options), config);
        EXPECT_EQ(variant.fbankInputShape(), (Shape{1, 1, 160000}));
        EXPECT_EQ(variant.audioSampleCount(), 160000);
        EXPECT_EQ(variant.modelBatchLimit(), c.limit);
    }
}

// Construction is where a model with a missing feature is rejected. The same text must reach the
// caller in the exception, behind its prefix, and the log exactly once.
TEST(OfflineEmbeddingExtractorTest, RefusesModelsWithoutTheNamedFeatures) {
    struct Case {
        td::MissingFeature missing;
        const char* message;
    };
    const Case cases[] = {
        {td::MissingFeature::fbankAudio,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {td::MissingFeature::fbankOutput, "FBANK model missing `fbank_features` multiarray output"},
        {td::MissingFeature::embeddingFeatures, "Embedding model missing `fbank_features` multiarray input"},
        {td::MissingFeature::embeddingWeights, "Embedding model missing `weights` multiarray input"},
        {td::MissingFeature::embeddingOutput, "Embedding model missing `embedding` multiarray output"},
    };
    // The capture is created anew for each case, so the count of 1 cannot include a message from
    // an earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::LogCapture logs;
        td::OfflineModelSetOptions options;
        options.missing = c.missing;
        const auto set = td::loadOfflineSet(options);
        try {
            extractorOf(set);
            // Reached only if construction succeeds; without it a case that throws nothing would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), std::string("Processing failed: ") + c.message);
        }
        EXPECT_EQ(logs.count(std::string("ERROR OfflineEmbedding: ") + c.message), 1u);
    }
    // Null models raise the same error type instead of being dereferenced.
    EXPECT_THROW(
        OfflineEmbeddingExtractor(nullptr, nullptr, std::nullopt, OfflineDiarizerConfig::defaultConfig()),
        OfflineDiarizationError);
}

// Fills a float32 array by logical index, last dimension fastest. There must be no more values
// than elements; nothing here checks that.
std::shared_ptr<MLMultiArray> array(Shape shape, const std::vector<float>& values) {
    auto a = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < values.size(); ++k) a->setValue(static_cast<std::int64_t>(k), values[k]);
    return a;
}

TEST(OfflineEmbeddingExtractorTest, RecentresFourDimensionalFeaturesOnTheFramesThatCarryAudio) {
    // Three frames of 400 samples every 160: the audio ends inside frame 1, so frame 2 is silent.
    std::vector<float> samples(720, 0.0f);
    // Frames cover samples 0-399, 160-559 and 320-719. Sound in 0-299 therefore touches frames 0
    // and 1 but not frame 2.
    std::fill(samples.begin(), samples.begin() + 300, 0.25f);
    const auto audio = array({1, 1, 720}, samples);
    const std::vector<float> features{1,  3, 10,  // bin 0
                                      -2, 4, 7};  // bin 1
    struct Case {
        const char* name;
        Shape shape;
        std::vector<float> audioValues;
        std::vector<float> expected;
    };
    // In the partly silent case each bin loses its own mean over frames 0 and 1. Bin 0 has (1 + 3)
    // / 2 = 2, giving -1, 1, 8; bin 1 has (-2 + 4) / 2 = 1, giving -3, 3, 6. With no sounding
    // frame there is nothing to average, and with no silent frame the features stay as they are.
    const Case cases[] = {
        {"partly silent", {1, 1, 2, 3}, samples, {-1, 1, 8, -3, 3, 6}},
        {"all silent", {1, 1, 2, 3}, std::vector<float>(720, 0.0f), features},
        {"no silence", {1, 1, 2, 3}, std::vector<float>(720, 0.5f), features},
        {"three dimensions", {1, 2, 3}, samples, features},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fbank = array(c.shape, features);
        OfflineEmbeddingExtractor::recenterOnSignal(*fbank, *array({1, 1, 720}, c.audioValues));
        EXPECT_EQ(fbank->toFloatVector(), c.expected);
    }
    // Strided features are addressed through their strides.
    auto strided = MLMultiArray::create({1, 1, 2, 3}, MLMultiArrayDataType::float32, {32, 32, 16, 1});
    // setValue takes the logical index, so bin 1 lands at element 16 of the storage and not at
    // element 3. Code that assumed packed rows would read padding here.
    for (std::int64_t k = 0; k < 6; ++k) strided->setValue(k, features[static_cast<std::size_t>(k)]);
    OfflineEmbeddingExtractor::recenterOnSignal(*strided, *audio);
    EXPECT_EQ(strided->toFloatVector(), (std::vector<float>{-1, 1, 8, -3, 3, 6}));
    // A batch of none names bins and frames it does not hold: nothing around it is read or written.
    auto around = array({6}, features);
    // The view has a batch dimension of 0 but still reports 2 bins and 3 frames over live storage,
    // so a loop that trusted only the last two dimensions would alter the six values.
    OfflineEmbeddingExtractor::recenterOnSignal(*MLMultiArray::view(around, 0, {0, 1, 2, 3}, {6, 6, 3, 1}),
                                                *audio);
    EXPECT_EQ(around->toFloatVector(), features);
    // Half-precision audio is left alone.
    auto halfAudio = MLMultiArray::create({1, 1, 720}, MLMultiArrayDataType::float16);
    auto untouched = array({1, 1, 2, 3}, features);
    OfflineEmbeddingExtractor::recenterOnSignal(*untouched, *halfAudio);
    EXPECT_EQ(untouched->toFloatVector(), features);
}

TEST(OfflineEmbeddingExtractorTest, TheScriptedCodeSurvivesRecentringOfAShortLastWindow) {
    const auto& set = td::standardOfflineSet();
    const auto extractor = extractorOf(set);
    // 3 s of speaker 5, then zeros: the FBank output is re-centred on the first 3 s.
    std::vector<float> window(160000, 0.0f);
    std::fill(window.begin(), window.begin() + 48000, td::speakerLevel(5));
    // The sample count passed is 48000, not the window size, so the preparation step sees a short
    // last window.
    const auto features = extractor.runFbankModel(extractor.prepareFbankInput(window.data(), 48000));
    const auto values = features->toFloatVector();
    double voicedMean = 0;
    // Bins are stored one after another with time running fastest, so the first 300 values are bin
    // 0. Frame 299 starts at sample 47840 and is the last one to touch the sound.
    for (int t = 0; t < 300; ++t) voicedMean += values[static_cast<std::size_t>(t)];
    EXPECT_NEAR(voicedMean / 300, 0.0, 1e-6);  // bin 0 has mean zero over the frames with audio
    std::vector<float> weights(589, 0.0f);
    // The 589 weight frames span 10 s, so 170 of them cover about 2.89 s and stay within the 3 s
    // of speech.
    std::fill(weights.begin(), weights.begin() + 170, 1.0f);
    const auto embedding = extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(weights));
    EXPECT_GT(td::cosine(embedding, td::speakerDirection(5)), 0.999);
}

TEST(OfflineEmbeddingExtractorTest, OnlyFourDimensionalFbankOutputsAreRecentred) {
    // 3 s whose samples make every FBank frame with audio read +L (the model multiplies frame t's
    // centre sample, at 160 t + 200, by (-1)^t), then zeros. Re-centring moves every frame by the
    // mean over the frames with audio, silent frames included.
    const float level = 0.3f;
    std::vector<float> window(160000, 0.0f);
    // At the centre of frame t, i + 120 is 160 t + 320, and dividing by 160 gives t + 2. The sign
    // is thus positive for even t and negative for odd t, which cancels the model's own
    // alternation.
    for (std::size_t i = 0; i < 48000; ++i) window[i] = ((i + 120) / 160) % 2 == 0 ? level : -level;
    struct Case {
        const char* name;
        bool threeD;
    };
    for (const Case c : {Case{"4-D", false}, Case{"3-D", true}}) {
        SCOPED_TRACE(c.name);
        td::OfflineModelSetOptions options;
        options.fbank3D = c.threeD;
        const auto set = td::loadOfflineSet(options);
        const auto extractor = extractorOf(set);
        const auto features = extractor.runFbankModel(extractor.prepareFbankInput(window.data(), 48000));
        ASSERT_EQ(features->rank(), c.threeD ? 3u : 4u);
        const auto values = features->toFloatVector();  // bin 0 first
        if (c.threeD) {
            // A 3-D output comes through untouched: a sounding frame keeps the level and a silent
            // one stays at 0.
            EXPECT_EQ(values[0], level);
            EXPECT_EQ(values[900], 0.0f);
        } else {
            // Frame 900 starts at sample 144000, well inside the zeros. The bound is looser than
            // the full level because frame 299 still overlaps the sound while its centre, sample
            // 48040, is already silent, which pulls the mean slightly down.
            EXPECT_LT(values[900], -0.9f * level);  // a silent frame, shifted by the mean
            // Both frames move by the same mean, so their difference is still the level.
            EXPECT_NEAR(values[0] - values[900], level, 1e-6);
        }
        // Either layout embeds the scripted speaker of a window.
        const std::vector<float> speaker(160000, td::speakerLevel(4));
        SegmentationOutput segmentation;
        segmentation.numChunks = 1;
        segmentation.numFrames = 589;
        segmentation.numSpeakers = 3;
        segmentation.frameDuration = 10.0 / 589;
        segmentation.chunkOffsets = {0.0};
        // Indexed by chunk, frame and speaker. Only speaker 1 has weight, so exactly one embedding
        // is expected and it must carry index 1.
        segmentation.speakerWeights = {std::vector<std::vector<float>>(589, {0.0f, 1.0f, 0.0f})};
        const auto embeddings = extractor.extractEmbeddings(speaker, segmentation);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0].speakerIndex, 1);
        EXPECT_GT(td::cosine(embeddings[0].embedding256, td::speakerDirection(4)), 0.999);
    }
}

TEST(OfflineEmbeddingExtractorTest, SampleRangesOfSpans) {
    using E = OfflineEmbeddingExtractor;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Error {
        double start, end;
        OfflineDiarizationError::Kind kind;
        const char* text;
    };
    // Non-finite, reversed and out-of-audio spans are invalidSpan; starting exactly at the end,
    // 10.0 s, already counts as outside. The last case is a valid span in seconds, but 16000.16
    // rounds to 16000, so it holds no sample and fails as processingFailed.
    const Error errors[] = {
        {nan, 1.0, OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [nans, 1.0s) is not finite"},
        {0.0, inf, OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [0.0s, infs) is not finite"},
        {2.5, 1.0, OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [2.5s, 1.0s) ends before it starts"},
        {10.0, 12.0, OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [10.0s, 12.0s) starts after the audio ends (10.0s)"},
        {1.0, 1.00001, OfflineDiarizationError::Kind::processingFailed,
         "Processing failed: embedSpan: empty span [1.0s, 1.00001s)"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.text);
        try {
            E::sampleRange(e.start, e.end, 16000, 160000);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), e.kind);
            EXPECT_STREQ(error.what(), e.text);
        }
    }
    // A start before the audio is moved to sample 0 instead of being refused.
    EXPECT_EQ(E::sampleRange(-1.0, 2.0, 16000, 160000), (E::SampleRange{0, 32000}));
    // The end is cut to the audio length. Scaled to samples, 1e300 fits no integer type, so the
    // limit has to apply before the conversion.
    EXPECT_EQ(E::sampleRange(9.0, 1e300, 16000, 160000), (E::SampleRange{144000, 160000}));
    // At 2 samples per second, 0.25 s is sample 0.5, which becomes 1; rounding halves to even
    // would give 0.
    EXPECT_EQ(E::sampleRange(0.25, 2.0, 2, 10), (E::SampleRange{1, 4}));  // halves round away from zero

    struct Pieces {
        E::SampleRange range;
        std::vector<E::SampleRange> pieces;
    };
    // The piece count is the length divided by the window, rounded up, and the pieces are nearly
    // equal instead of full windows plus a short rest. One sample over the window already gives
    // two halves. Pieces adjoin without gap or overlap, and an empty range gives none.
    const Pieces cases[] = {
        {{0, 400000}, {{0, 133333}, {133333, 266666}, {266666, 400000}}},  // 25 s: three of about 8.33 s
        {{100, 4900}, {{100, 4900}}},
        {{0, 160000}, {{0, 160000}}},
        {{0, 160001}, {{0, 80000}, {80000, 160001}}},
        {{5, 5}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(E::spanPieces(c.range, 160000), c.pieces);
    // A window of 0 yields no pieces rather than a division by zero.
    EXPECT_TRUE(E::spanPieces({0, 10}, 0).empty());
}

TEST(OfflineEmbeddingExtractorTest, ShortSpansRepeatToFillTheWindow) {
    const auto& set = td::standardOfflineSet();
    const auto extractor = extractorOf(set);
    // A ramp, so every sample of the repeated piece is recognisable; 0.3 s of it from 1.0 s on.
    std::vector<float> samples(80000);
    // Integers up to 80000 are exact in a float, so the comparison below can be for equality.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    const ArrayAudioSampleSource source(samples);
    td::StageEventLog log;
    {
        // The recorder lives only for this block, so the log holds the predictions of this one
        // call.
        td::PredictionRecorder recorder(log, true);
        extractor.embedSpan(source, 1.0, 1.3);
    }
    const auto fbank = log.predictions("FBank.mlmodelc");
    ASSERT_EQ(fbank.size(), 1u);
    const auto& audio = fbank[0].inputs.at(0).at(0);
    ASSERT_EQ(audio.first, "audio");
    ASSERT_EQ(audio.second.size(), 160000u);
    // 4,800 samples: 33 whole copies (158,400) and 1,600 samples of a 34th.
    for (std::size_t i = 0; i < 160000; ++i) {
        // The piece starts at 1.0 s, sample 16000, and wraps every 4800 samples.
        if (audio.second[i] != static_cast<float>(16000 + i % 4800)) {
            ADD_FAILURE() << "sample " << i << " is " << audio.second[i];
            // One wrong sample usually means many, so only the first is reported.
            break;
        }
    }
}

TEST(OfflineEmbeddingExtractorTest, LongSpansAverageTheirPieces) {
    const auto& set = td::standardOfflineSet();
    const auto extractor = extractorOf(set);
    // 30 s: speaker 2 for 10 s, speaker 6 for 20 s. The span 5-30 s has pieces 5-13.33 (speaker 2
    // for 5 s of 8.33), 13.33-21.67 and 21.67-30 (speaker 6).
    const auto audio = td::renderAudio({30.0, {{2, 0.0, 10.0}, {6, 10.0, 30.0}}});
    const ArrayAudioSampleSource source(audio);
    td::StageEventLog log;
    std::vector<std::vector<float>> spans;
    {
        td::PredictionRecorder recorder(log);
        spans = extractor.embedSpans(source, {{5.0, 30.0}, {0.0, 4.0}});
    }
    // Three pieces of the first span and one of the second share a single FBank batch of 4. The
    // embedSpan calls further down are outside the recorder and do not add to it.
    EXPECT_EQ(log.batchSizes("FBank.mlmodelc"), (std::vector<std::int64_t>{4}));
    ASSERT_EQ(spans.size(), 2u);
    const auto second = extractor.embedSpan(source, 15.0, 23.0);
    const auto d2 = td::speakerDirection(2), d6 = td::speakerDirection(6);
    // The mean of the three piece embeddings. The first piece, repeated to 10 s, holds 6.67 s of
    // speaker 2 and 3.33 s of speaker 6; the other two only speaker 6.
    std::vector<float> expected(256);
    // The first piece is 8.33 s long, so filling 10 s repeats its opening 1.67 s, which is all
    // speaker 2: 5 + 1.67 = 6.67 s, or two thirds of the window.
    for (std::size_t k = 0; k < 256; ++k)
        expected[k] = (d2[k] * 2.0f / 3.0f + d6[k] / 3.0f + 2.0f * d6[k]) / 3.0f;
    EXPECT_GT(td::cosine(spans[0], expected), 0.999);
    EXPECT_GT(td::cosine(spans[1], d2), 0.999);
    // A single span embeds only its first window.
    EXPECT_EQ(extractor.embedSpan(source, 5.0, 30.0), extractor.embedSpan(source, 5.0, 15.0));
    EXPECT_GT(td::cosine(second, d6), 0.999);

    try {
        // The second span starts where the audio ends. One bad span fails the whole call, even
        // though the first is valid.
        extractor.embedSpans(source, {{1.0, 2.0}, {30.0, 31.0}});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidSpan);
    }
}

}  // namespace
}  // namespace aurelon
