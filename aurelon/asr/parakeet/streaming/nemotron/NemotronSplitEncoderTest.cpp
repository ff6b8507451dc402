/*
 * Checks that an encoder cut into three models, a front end and two 12-layer bodies, gives the
 * results of the single whole model. The fixture writes scripted model bundles into one temporary
 * folder for the whole suite; tests load them from there or add variants of their own. A
 * prediction takes the mel through the front end, then the lower and the upper body, with the
 * caches cut by layer on the way in and stacked again on the way out. Inputs are seeded arrays and
 * tone patterns, so the tests can compute what must come out. Many refusals are compared by full
 * text, which makes wording and shape formatting part of the contract.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
namespace ts = testing::streaming;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;
using Shape = std::vector<std::int64_t>;

// Dimension 1 is the layer axis in both cache shapes: 24 layers, of which the lower body takes 0
// to 11 and the upper 12 to 23. The shapes equal those of a default configuration, so changing
// them here breaks the validation test as well.
const Shape kChannel{1, 24, 56, 1024};
const Shape kTime{1, 24, 1024, 8};

// The prefix is part of what() for a processingFailed error, so expected texts are built through
// this helper and the tests spell out only the detail.
std::string processing(const std::string& detail) {
    return "ASR processing failed: " + detail;
}

// Runs the call and hands back the error text, so a refusal can be compared in one expression.
// Only ASRError is caught: another exception type escapes and fails the test instead of passing
// for a refusal.
template <class Call>
std::string failure(Call&& call) {
    try {
        call();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.what();
    }
    // Tests that care only that something was refused compare against this exact text.
    return "(no error)";
}

// A float32 array of the shape holding seeded values, contiguous or with padding in every dimension and
// the innermost stride 2.
Array seeded(const Shape& shape, std::uint32_t seed, bool strided = false) {
    Array array;
    if (strided) {
        Shape strides(shape.size());
        std::int64_t step = 2;
        // Works from the innermost dimension outwards, leaving room for one unused element in
        // each. Shape {1, 3, 4, 5} gets strides 2, 12, 60 and 240, counted from the last dimension
        // to the first: 2 x (5 + 1) = 12, 12 x (4 + 1) = 60, 60 x (3 + 1) = 240.
        for (std::size_t d = shape.size(); d-- > 0;) {
            strides[d] = step;
            step *= shape[d] + 1;
        }
        array = MLMultiArray::create(shape, MLMultiArrayDataType::float32, strides);
    } else {
        array = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
    }
    // The values depend on the seed and the element count, not on the layout. A strided and a
    // contiguous array of one shape and seed therefore hold the same logical elements, which the
    // layout comparisons below rely on.
    const auto values = ts::seededValues(static_cast<std::size_t>(array->count()), seed, 3.0f);
    // A block copy is right only while the elements lie side by side; with padding it would fill
    // the gaps, so the strided case below writes by logical index.
    if (!strided) {
        std::memcpy(array->data<float>(), values.data(), values.size() * sizeof(float));
        return array;
    }
    for (std::int64_t k = 0; k < array->count(); ++k) array->setValue(k, values[static_cast<std::size_t>(k)]);
    return array;
}

Array scalar(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// The mel input of a chunk whose encoder frame n carries tone tones[n] (-1: silence).
Array melOf(const std::vector<int>& tones, std::int64_t columns = 121, std::int64_t carried = 9) {
    // With the defaults the 121 columns are 9 carried ones followed by 14 encoder frames of 8
    // columns each (9 + 8 x 14 = 121).
    auto mel = MLMultiArray::create({1, 128, columns}, MLMultiArrayDataType::float32);
    for (std::size_t n = 0; n < tones.size(); ++n) {
        if (tones[n] < 0) continue;
        // Frame n covers columns carried + 8n to carried + 8n + 7, so frame 1 fills columns 17 to
        // 24. A tone list longer than the columns allow would index past the mel.
        for (std::int64_t k = 0; k < 8; ++k)
            mel->setValue({0, ts::toneBand(tones[n]), carried + 8 * static_cast<std::int64_t>(n) + k}, 5.0);
    }
    return mel;
}

// A complete, valid set of encoder inputs. The numbers differ from one another (121, 7, 101) so
// that a mix-up between inputs shows in the outputs that echo them. Copying the struct shares the
// arrays, so a test varies a copy by replacing a member, not by writing into its array.
struct Inputs {
    Array mel = melOf({0, 1, -1, 2, 2});
    Array melLength = scalar(121);
    Array cacheChannel = seeded(kChannel, 1);
    Array cacheTime = seeded(kTime, 2);
    Array cacheLen = scalar(7);
    Array promptId = scalar(101);

    // Builds a new feature map from the current members on each call, then drops the names in
    // `without`. Members replaced after an earlier call are therefore picked up.
    MLDictionaryFeatureProvider provider(const std::set<std::string>& without = {}) const {
        std::map<std::string, MLFeatureValue> features{{"mel", MLFeatureValue(mel)},
                                                       {"mel_length", MLFeatureValue(melLength)},
                                                       {"cache_channel", MLFeatureValue(cacheChannel)},
                                                       {"cache_time", MLFeatureValue(cacheTime)},
                                                       {"cache_len", MLFeatureValue(cacheLen)},
                                                       {"prompt_id", MLFeatureValue(promptId)}};
        for (const auto& name : without) features.erase(name);
        return MLDictionaryFeatureProvider(features);
    }
};

Array output(const MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // Throwing ends the test with the output's name, where a null array would be dereferenced by
    // the caller.
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no output " + name);
    return value->multiArrayValue();
}

// The symbols the scripted encoder spells: tone i -> ids 200 + i and 300 + i.
tn::ModelSetScript script() {
    tn::ModelSetScript script;
    for (int tone = 0; tone < 4; ++tone) script.symbols.push_back(tn::Symbol::tokens(200 + tone, 300 + tone));
    return script;
}

// The folder lives as long as the suite, so bundles written by one test stay visible to later
// ones. Tests must leave "split" and "encoder.mlmodelc" alone and give their own variants new
// names.
class NemotronSplitEncoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new testing::TemporaryDirectory("nemotron-split");
        // Both forms are written from the same script, which is what makes their outputs
        // comparable bit for bit.
        tn::writeSplitEncoder(*folder / "split", script());
        tn::writeWholeEncoder(*folder / "encoder.mlmodelc", script());
    }
    static void TearDownTestSuite() {
        // Destroying the object is what ends the temporary folder's life; the pointer is reset so
        // that a repeated suite setup starts from null.
        delete folder;
        folder = nullptr;
    }
    static std::shared_ptr<const NemotronSplitEncoder> loadSplit(const fs::path& directory) {
        return NemotronSplitEncoder::load(directory, {});
    }
    // Writes a split encoder with other options and loads it.
    static std::shared_ptr<const NemotronSplitEncoder> variant(
        const std::string& name, const tn::MultilingualEncoderOptions& options) {
        tn::writeSplitEncoder(*folder / name, script(), options);
        return loadSplit(*folder / name);
    }
    static testing::TemporaryDirectory* folder;
};

testing::TemporaryDirectory* NemotronSplitEncoderTest::folder = nullptr;

// validate() is given pieces that load without trouble but whose input shapes may not fit the
// configuration. A rank-4 configuration cache fits when each half holds half of its layers and the
// other dimensions agree. The tests change one thing at a time, so that one check cannot hide
// behind another.
TEST_F(NemotronSplitEncoderTest, ChecksThePiecesAgainstTheConfiguration) {
    const NemotronMultilingualStreamingConfig defaults;
    EXPECT_NO_THROW(loadSplit(*folder / "split")->validate(defaults));

    tn::MultilingualEncoderOptions fullLower;
    // The lower body now claims all 24 layers where 12 are due. The mel and the time cache still
    // fit, so the channel cache alone causes the refusal, and the message shows the lower half's
    // shapes.
    fullLower.lowerChannelShape = kChannel;
    EXPECT_EQ(failure([&] { variant("full-lower", fullLower)->validate(defaults); }),
              processing("The split encoder (mel [1, 128, 121], per-half caches [1, 24, 56, 1024] / "
                         "[1, 12, 1024, 8]) does not match this model's metadata (mel [1, 128, 121], caches "
                         "[1, 24, 56, 1024] / [1, 24, 1024, 8])"));

    tn::MultilingualEncoderOptions noMel;
    // A front end that declares no mel input is reported with an empty shape, "[]", not with a
    // lookup failure.
    noMel.frontendTakesMel = false;
    EXPECT_EQ(failure([&] { variant("no-mel", noMel)->validate(defaults); }),
              processing(
                  "The split encoder (mel [], per-half caches [1, 12, 56, 1024] / [1, 12, 1024, 8]) does not "
                  "match this model's metadata (mel [1, 128, 121], caches [1, 24, 56, 1024] / "
                  "[1, 24, 1024, 8])"));

    // The other mismatches, each alone.
    NemotronMultilingualStreamingConfig longer;
    // Only the configuration moves here, to 233 frames, while the pieces still take 121. The
    // searched text is from the metadata side of the message.
    longer.totalMelFrames = 233;
    EXPECT_NE(
        failure([&] { loadSplit(*folder / "split")->validate(longer); }).find("(mel [1, 128, 233], caches"),
        std::string::npos);
    NemotronMultilingualStreamingConfig narrower;
    // The last dimension is halved instead of the layers, so a check on layer counts alone would
    // miss this.
    narrower.cacheTimeShape = {1, 24, 1024, 4};
    EXPECT_NE(failure([&] { loadSplit(*folder / "split")->validate(narrower); }), "(no error)");
    tn::MultilingualEncoderOptions otherUpper;
    // The lower half keeps its fitting shapes in this case and the next, which shows that the
    // upper half is checked in its own right.
    otherUpper.upperTimeShape = Shape{1, 12, 1024, 4};
    EXPECT_NE(failure([&] { variant("other-upper", otherUpper)->validate(defaults); }), "(no error)");
    tn::MultilingualEncoderOptions otherUpperChannel;
    otherUpperChannel.upperChannelShape = Shape{1, 11, 56, 1024};
    EXPECT_NE(failure([&] { variant("other-upper-channel", otherUpperChannel)->validate(defaults); }),
              "(no error)");

    // Three-element shapes are compared as they are.
    tn::MultilingualEncoderOptions flat;
    // Without a batch dimension nothing is halved: both halves must carry the very shape the
    // configuration names, 24 layers included.
    flat.lowerChannelShape = flat.upperChannelShape = Shape{24, 56, 1024};
    flat.lowerTimeShape = flat.upperTimeShape = Shape{24, 1024, 8};
    NemotronMultilingualStreamingConfig flatConfig;
    flatConfig.cacheChannelShape = {24, 56, 1024};
    flatConfig.cacheTimeShape = {24, 1024, 8};
    const auto flatPieces = variant("flat", flat);
    EXPECT_NO_THROW(flatPieces->validate(flatConfig));
    // The ordinary pieces have rank-4 caches of 12 layers and so do not fit a rank-3
    // configuration.
    EXPECT_NE(failure([&] { loadSplit(*folder / "split")->validate(flatConfig); }), "(no error)");

    // An odd layer count fits no split, even when the halves take the rounded-down half.
    tn::MultilingualEncoderOptions odd;
    // Integer division turns 23 layers into 11 per half, and 11 + 11 = 22 would lose one. The
    // halves do match the rounded figure, so only an explicit test for an even count can refuse
    // them.
    odd.cacheChannelShape = {1, 23, 56, 1024};
    odd.cacheTimeShape = {1, 23, 1024, 8};
    NemotronMultilingualStreamingConfig oddConfig;
    oddConfig.cacheChannelShape = odd.cacheChannelShape;
    oddConfig.cacheTimeShape = odd.cacheTimeShape;
    EXPECT_EQ(failure([&] { variant("odd", odd)->validate(oddConfig); }),
              processing("The split encoder (mel [1, 128, 121], per-half caches [1, 11, 56, 1024] / "
                         "[1, 11, 1024, 8]) does not match this model's metadata (mel [1, 128, 121], caches "
                         "[1, 23, 56, 1024] / [1, 23, 1024, 8])"));
}

// The folder counts as cached, and loads, only with the front end and both bodies present and
// complete. Each case leaves out one bundle, and the error must name that bundle and the folder.
TEST_F(NemotronSplitEncoderTest, NeedsAllThreeCompleteBundles) {
    EXPECT_TRUE(NemotronSplitEncoder::isCached(*folder / "split"));
    const struct {
        const char* missing;
    } cases[] = {
        {"encoder_frontend.mlmodelc"}, {"encoder_body_0_11.mlmodelc"}, {"encoder_body_12_23.mlmodelc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        std::set<std::string> pieces{"encoder_frontend.mlmodelc", "encoder_body_0_11.mlmodelc",
                                     "encoder_body_12_23.mlmodelc"};
        pieces.erase(c.missing);
        const fs::path directory = *folder / ("two-" + std::string(c.missing));
        // The other two bundles are written in full, so the absent one is the only possible cause
        // of the failure.
        tn::writeSplitEncoder(directory, script(), {}, pieces);
        EXPECT_FALSE(NemotronSplitEncoder::isCached(directory));
        EXPECT_EQ(failure([&] { loadSplit(directory); }),
                  processing("Split encoder piece " + std::string(c.missing) + " not found in " +
                             directory.string()));
    }
    // A bundle still downloading is not complete.
    const fs::path partial = *folder / "partial";
    tn::writeSplitEncoder(partial, script());
    // One leftover ".partial" file inside the weights folder is enough to make an otherwise whole
    // bundle incomplete.
    std::ofstream(partial / "encoder_body_12_23.mlmodelc" / "weights" / "weight.bin.partial") << "x";
    EXPECT_FALSE(NemotronSplitEncoder::isCached(partial));
    EXPECT_FALSE(NemotronSplitEncoder::isCached(*folder / "nowhere"));
    // Loading stops when asked to.
    std::stop_source stop;
    // The stop is requested before loading begins and the folder is complete, so the exception can
    // come only from the token.
    stop.request_stop();
    EXPECT_THROW(NemotronSplitEncoder::load(*folder / "split", {}, stop.get_token()),
                 platform::dispatch::CancellationError);
}

// layers() copies the half-open range [lo, hi) of dimension 1 into a new contiguous array, and
// stackLayers() joins two arrays along that same dimension. Cutting at 12 and stacking again must
// give back the source, whatever its strides.
TEST_F(NemotronSplitEncoderTest, CutsLayersAndStacksThemBack) {
    for (const bool strided : {false, true}) {
        SCOPED_TRACE(strided ? "strided source" : "contiguous source");
        // This contiguous twin with the same seed is the reference for both passes; its flat order
        // is the logical order of the strided source.
        const auto contiguous = seeded(kChannel, 5);
        const auto cache = seeded(kChannel, 5, strided);
        // Guards the test itself: if the strided array came out contiguous, the second pass would
        // only repeat the first.
        ASSERT_EQ(cache->isContiguous(), !strided);
        const auto lower = NemotronSplitEncoder::layers(*cache, 0, 12);
        const auto upper = NemotronSplitEncoder::layers(*cache, 12, 24);
        EXPECT_EQ(lower->shape(), (Shape{1, 12, 56, 1024}));
        EXPECT_EQ(upper->shape(), (Shape{1, 12, 56, 1024}));
        EXPECT_TRUE(lower->isContiguous());
        // One layer holds 57,344 values, so the upper half starts at flat index 12 x 57,344 =
        // 688,128.
        const std::int64_t layerSize = 56 * 1024;
        const auto all = contiguous->toFloatVector();
        const auto lowerValues = lower->toFloatVector(), upperValues = upper->toFloatVector();
        EXPECT_TRUE(std::equal(lowerValues.begin(), lowerValues.end(), all.begin()));
        EXPECT_TRUE(std::equal(upperValues.begin(), upperValues.end(), all.begin() + 12 * layerSize));
        const auto stacked = NemotronSplitEncoder::stackLayers(*lower, *upper);
        EXPECT_EQ(stacked->shape(), kChannel);
        EXPECT_EQ(stacked->toFloatVector(), all);
        // Stacking reads strided halves too, lower half first.
        const auto stackedStrided = NemotronSplitEncoder::stackLayers(*seeded({1, 3, 4, 5}, 8, strided),
                                                                      *seeded({1, 2, 4, 5}, 9, strided));
        // The halves need not have equal layer counts: 3 and 2 layers of 4 x 5 give 60 + 40 = 100
        // values in 5 layers.
        auto expected = seeded({1, 3, 4, 5}, 8)->toFloatVector();
        const auto second = seeded({1, 2, 4, 5}, 9)->toFloatVector();
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(stackedStrided->toFloatVector(), expected);
        // A middle run of layers and an empty one.
        const auto middle = NemotronSplitEncoder::layers(*seeded(kTime, 6, strided), 5, 7);
        const auto time = seeded(kTime, 6)->toFloatVector();
        const auto middleValues = middle->toFloatVector();
        EXPECT_TRUE(std::equal(middleValues.begin(), middleValues.end(), time.begin() + 5 * 1024 * 8));
        // Equal bounds are a valid request even at the very end of the cache: the result has zero
        // layers and is not an error.
        EXPECT_EQ(NemotronSplitEncoder::layers(*cache, 24, 24)->shape(), (Shape{1, 0, 56, 1024}));
    }
    // A batch of two: only batch 0 is cut; stacking keeps both batches.
    const auto two = seeded({2, 4, 3, 2}, 10);
    const auto values = two->toFloatVector();
    const auto cut = NemotronSplitEncoder::layers(*two, 1, 3)->toFloatVector();
    EXPECT_EQ(cut, std::vector<float>(values.begin() + 6, values.begin() + 18));
    const auto stackedTwo = NemotronSplitEncoder::stackLayers(*two, *seeded({2, 1, 3, 2}, 11));
    EXPECT_EQ(stackedTwo->shape(), (Shape{2, 5, 3, 2}));
    // Stacking has to interleave batches: batch 1 of the result starts at flat index 5 x 6 = 30.
    // Appending one buffer to the other would leave layer 1 of the first array's batch 1 there,
    // not its layer 0.
    EXPECT_EQ(stackedTwo->value({1, 0, 0, 0}), two->value({1, 0, 0, 0}));
    // Layer 4 follows the first array's four layers, so it is layer 0 of the second array, in the
    // same batch.
    EXPECT_EQ(stackedTwo->value({1, 4, 2, 1}), seeded({2, 1, 3, 2}, 11)->value({1, 0, 2, 1}));
}

// Covers the limits of both operations: float32 data, exactly four dimensions, at least one batch,
// and a layer range inside the cache. The error carries the shapes but not the range or the data
// type.
TEST_F(NemotronSplitEncoderTest, RefusesCachesItCannotCutOrStack) {
    const auto half16 = MLMultiArray::create(kChannel, MLMultiArrayDataType::float16);
    // The 10-layer cache appears three times, for an end past the last layer, a reversed range and
    // a negative start. Its shape is acceptable in itself, so the bounds alone cause those
    // refusals.
    const struct {
        Array cache;
        std::int64_t lo, hi;
        const char* shape;
    } cuts[] = {
        {half16, 0, 12, "[1, 24, 56, 1024]"},
        {seeded({24, 56, 1024}, 1), 0, 12, "[24, 56, 1024]"},
        {seeded({1, 24, 56, 4, 2}, 1), 0, 12, "[1, 24, 56, 4, 2]"},
        {seeded({1, 10, 3, 4}, 1), 0, 12, "[1, 10, 3, 4]"},
        {seeded({1, 10, 3, 4}, 1), 6, 5, "[1, 10, 3, 4]"},
        {seeded({1, 10, 3, 4}, 1), -1, 5, "[1, 10, 3, 4]"},
        {MLMultiArray::create({0, 24, 3, 4}, MLMultiArrayDataType::float32), 0, 12, "[0, 24, 3, 4]"},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.shape);
        EXPECT_EQ(failure([&] { NemotronSplitEncoder::layers(*c.cache, c.lo, c.hi); }),
                  processing(std::string("Split encoder: unexpected cache layout ") + c.shape));
    }
    // All dimensions but the layer count must agree between the two. In the last case the shapes
    // are equal and only the data type differs, so the message shows the same shape twice.
    const struct {
        Array a, b;
        const char* text;
    } stacks[] = {
        {seeded({1, 12, 56, 1024}, 1), seeded({1, 12, 56, 512}, 2), "[1, 12, 56, 1024] and [1, 12, 56, 512]"},
        {seeded({1, 12, 56, 8}, 1), seeded({1, 12, 55, 8}, 2), "[1, 12, 56, 8] and [1, 12, 55, 8]"},
        {seeded({2, 12, 56, 8}, 1), seeded({1, 12, 56, 8}, 2), "[2, 12, 56, 8] and [1, 12, 56, 8]"},
        {seeded({12, 56, 8}, 1), seeded({12, 56, 8}, 2), "[12, 56, 8] and [12, 56, 8]"},
        {seeded({1, 2, 3, 4}, 1), MLMultiArray::create({1, 2, 3, 4}, MLMultiArrayDataType::float16),
         "[1, 2, 3, 4] and [1, 2, 3, 4]"},
    };
    for (const auto& c : stacks) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure([&] { NemotronSplitEncoder::stackLayers(*c.a, *c.b); }),
                  processing(std::string("Split encoder: cannot stack caches ") + c.text));
    }
}

// Runs one set of inputs through both forms and compares the five outputs by shape and value. The
// whole model's result is then checked against hand-computed values, since two forms that agree
// could still both be wrong.
TEST_F(NemotronSplitEncoderTest, SplitAndSingleFormsGiveTheSameOutputs) {
    const auto single = NemotronMultilingualEncoder::single(MLModel::load(*folder / "encoder.mlmodelc"));
    const auto split = NemotronMultilingualEncoder::split(loadSplit(*folder / "split"));
    EXPECT_FALSE(single.isSplit());
    EXPECT_TRUE(split.isSplit());
    EXPECT_EQ(single.splitEncoder(), nullptr);
    EXPECT_NE(split.splitEncoder(), nullptr);

    Inputs inputs;
    const auto whole = single.prediction(inputs.provider());
    // The split form on strided caches (as a model returns them) gives the same bits.
    Inputs stridedInputs = inputs;
    // The seeds must stay those of the defaults in Inputs, 1 and 2. The values are then the same
    // and only the memory layout differs.
    stridedInputs.cacheChannel = seeded(kChannel, 1, true);
    stridedInputs.cacheTime = seeded(kTime, 2, true);
    for (const auto* given : {&inputs, &stridedInputs}) {
        const auto parts = split.prediction(given->provider());
        for (const char* name :
             {"encoded", "encoded_length", "cache_channel_out", "cache_time_out", "cache_len_out"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(output(*parts, name)->shape(), output(*whole, name)->shape());
            EXPECT_EQ(output(*parts, name)->toFloatVector(), output(*whole, name)->toFloatVector());
        }
        // The exact count keeps what passes between the pieces, such as "pre_encoded" and
        // "hidden", out of the result.
        EXPECT_EQ(parts->featureNames().size(), 5u);
    }

    // What the outputs hold: the spelled symbols, then what each half saw.
    const auto encoded = output(*whole, "encoded");
    // The 14 frames are (121 - 9) / 8. The 16 rows are scripted: 0 and 1 spell the symbol, and
    // several of the rest echo inputs.
    ASSERT_EQ(encoded->shape(), (Shape{1, 16, 14}));
    // One pair per entry of the default tones {0, 1, -1, 2, 2}: tone 1 spells 201 and 301, while
    // silence gives 1024 in both rows.
    const std::vector<std::pair<double, double>> spelled{
        {200, 300}, {201, 301}, {1024, 1024}, {202, 302}, {202, 302}};
    for (std::int64_t t = 0; t < 14; ++t) {
        SCOPED_TRACE(t);
        // Frames 5 to 13 lie beyond the tone list, so they are silent too.
        const auto ids = t < 5 ? spelled[static_cast<std::size_t>(t)] : std::pair<double, double>{1024, 1024};
        EXPECT_EQ(encoded->value({0, 0, t}), ids.first);
        EXPECT_EQ(encoded->value({0, 1, t}), ids.second);
        // Rows 2, 7 and 8 repeat the cache length, the prompt id and the mel length, so each of
        // those scalars is shown to reach the model.
        EXPECT_EQ(encoded->value({0, 2, t}), 7);
        EXPECT_EQ(encoded->value({0, 3, t}), static_cast<float>(inputs.cacheChannel->value({0, 0, 0, 0})));
        // Layer 12 is the first layer of the upper body. Reading its value here shows that the
        // second cut, not the first, went to that body.
        EXPECT_EQ(encoded->value({0, 4, t}), static_cast<float>(inputs.cacheChannel->value({0, 12, 0, 0})));
        EXPECT_EQ(encoded->value({0, 5, t}), static_cast<float>(inputs.cacheTime->value({0, 0, 0, 0})));
        EXPECT_EQ(encoded->value({0, 6, t}), static_cast<float>(inputs.cacheTime->value({0, 12, 0, 0})));
        EXPECT_EQ(encoded->value({0, 7, t}), 101);
        EXPECT_EQ(encoded->value({0, 8, t}), 121);
        EXPECT_EQ(encoded->value({0, 15, t}), 0);
    }
    EXPECT_EQ(output(*whole, "encoded_length")->value(0), 14);
    // The given cache length of 7 grows by one for the chunk.
    EXPECT_EQ(output(*whole, "cache_len_out")->value(0), 8);
    const auto channelOut = output(*whole, "cache_channel_out");
    // These are the first and last layers of each half, where an off-by-one cut or stack would
    // show.
    for (const std::int64_t layer : {0, 11, 12, 23}) {
        SCOPED_TRACE(layer);
        // The scripted bodies add 1 to the lower caches and 100 to the upper ones, so halves
        // stacked in the wrong order cannot match.
        const float mark = layer < 12 ? 1.0f : 100.0f;
        EXPECT_EQ(channelOut->value({0, layer, 55, 1023}),
                  static_cast<float>(inputs.cacheChannel->value({0, layer, 55, 1023})) + mark);
        EXPECT_EQ(output(*whole, "cache_time_out")->value({0, layer, 3, 7}),
                  static_cast<float>(inputs.cacheTime->value({0, layer, 3, 7})) + mark);
    }
}

// Inputs are checked for presence and cache layout before the front end is called, so a bad
// request costs no model run and fails with a text that names the cause.
TEST_F(NemotronSplitEncoderTest, RefusesBadInputsBeforeAnyModelRuns) {
    const auto split = loadSplit(*folder / "split");
    // A mel the front end would refuse shows that no model ran before the refusal.
    Inputs inputs;
    // Fifty columns do not fit the front end's 121. If a check came after the first model call,
    // that model's error would surface in place of the expected text.
    inputs.mel = melOf({}, 50);
    for (const char* name : {"mel", "mel_length", "cache_channel", "cache_time", "cache_len", "prompt_id"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure([&] { split->prediction(inputs.provider({name})); }),
                  processing(std::string("Split encoder: missing ") + name));
    }
    // A value that is no multi-array is missing too.
    auto provider = inputs.provider({"prompt_id"});
    auto features = provider.dictionary();
    // The name is present here but holds a plain integer, which must be treated like an absent
    // input.
    features["prompt_id"] = MLFeatureValue::fromInt64(101);
    EXPECT_EQ(failure([&] { split->prediction(MLDictionaryFeatureProvider(features)); }),
              processing("Split encoder: missing prompt_id"));

    // Cases cover an odd layer count, float16 data in either cache and a missing batch dimension.
    // In the last, 26 layers is an even number but disagrees with the channel cache's 24. The
    // message shows the offending cache; when both are odd, that is the channel cache.
    const struct {
        Array channel, time;
        const char* shape;
    } layouts[] = {
        {seeded({1, 23, 56, 1024}, 1), seeded({1, 23, 1024, 8}, 2), "[1, 23, 56, 1024]"},
        {MLMultiArray::create(kChannel, MLMultiArrayDataType::float16), seeded(kTime, 2),
         "[1, 24, 56, 1024]"},
        {seeded(kChannel, 1), MLMultiArray::create(kTime, MLMultiArrayDataType::float16), "[1, 24, 1024, 8]"},
        {seeded({24, 56, 1024}, 1), seeded(kTime, 2), "[24, 56, 1024]"},
        {seeded(kChannel, 1), seeded({1, 26, 1024, 8}, 2), "[1, 26, 1024, 8]"},
    };
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.shape);
        // The copy keeps the unfit mel, so these refusals too are shown to come before the front
        // end.
        Inputs bad = inputs;
        bad.cacheChannel = c.channel;
        bad.cacheTime = c.time;
        EXPECT_EQ(failure([&] { split->prediction(bad.provider()); }),
                  processing(std::string("Split encoder: unexpected cache layout ") + c.shape));
    }
    std::stop_source stop;
    stop.request_stop();
    // Fresh inputs with a fitting mel are used here, which leaves the stop token as the only
    // reason to fail.
    EXPECT_THROW(split->prediction(Inputs().provider(), stop.get_token()),
                 platform::dispatch::CancellationError);
    // The model's own refusal passes through unchanged.
    EXPECT_THROW(split->prediction(inputs.provider()), platform::coreml::MLModelError);
}

// Follows the hand-over between the pieces: what the front end gives the lower body, what that
// gives the upper body and the result, and what the upper body adds. A gap at any of these points
// is reported by the output's name, in the wording used for a missing input.
TEST_F(NemotronSplitEncoderTest, NamesAnOutputAPieceDidNotReturn) {
    const struct {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer and the
        // table needs no wrapper type.
        void (*omit)(tn::MultilingualEncoderOptions&);
    } cases[] = {
        {"pre_encoded", [](auto& o) { o.omittedFrontendOutputs = {"pre_encoded"}; }},
        {"pre_encoded_length", [](auto& o) { o.omittedFrontendOutputs = {"pre_encoded_length"}; }},
        {"hidden", [](auto& o) { o.omittedLowerOutputs = {"hidden"}; }},
        {"cache_time_out", [](auto& o) { o.omittedLowerOutputs = {"cache_time_out"}; }},
        {"encoded_length", [](auto& o) { o.omittedUpperOutputs = {"encoded_length"}; }},
        {"cache_len_out", [](auto& o) { o.omittedUpperOutputs = {"cache_len_out"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tn::MultilingualEncoderOptions options;
        c.omit(options);
        // The case name goes into the folder name, so no case loads pieces written by another.
        const auto pieces = variant(std::string("without-") + c.name, options);
        EXPECT_EQ(failure([&] { pieces->prediction(Inputs().provider()); }),
                  processing(std::string("Split encoder: missing ") + c.name));
    }
}

}  // namespace
}  // namespace aurelon
