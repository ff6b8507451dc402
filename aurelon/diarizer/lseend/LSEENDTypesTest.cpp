/*
 * Checks the model configuration from JSON text to derived sizes and refusals, then the storage
 * behaviour of the recurrent state. Most tests start from one valid configuration and change a
 * single thing, so a failure points at that change. The state tests number the elements of all the
 * caches and compare both values and array pointers, which tells a copy of the contents from a
 * shared or replaced array.
 */
#include "aurelon/diarizer/lseend/LSEENDTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/diarizer/LSEENDModelSet.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The values also pass validate(): 12 units split into 4 heads of 3, and the hop of 80 is below
// the transform size of 256 that a window of 200 gives. 0.25 is exact in binary, so it can be
// compared with ==.
td::LSEENDModelConfig distinctConfig() {
    // Every value differs, so a key read into the wrong field shows.
    td::LSEENDModelConfig c;
    c.chunkSize = 10;
    c.frameDurationSeconds = 0.25f;
    c.maxSpeakers = 3;
    c.sampleRate = 8000;
    c.maxNspks = 5;
    c.hopLength = 80;
    c.winLength = 200;
    c.nMels = 23;
    c.contextSize = 7;
    c.subsampling = 11;
    c.convDelay = 2;
    c.nUnits = 12;
    c.nHeads = 4;
    c.encNLayers = 6;
    c.decNLayers = 9;
    c.convKernelSize = 13;
    return c;
}

TEST(LSEENDMetadataTest, SnakeCaseAndFieldNameKeysDecodeToTheSameValues) {
    const auto c = distinctConfig();
    const auto snake = LSEENDMetadata::decode(td::configDocument(c, td::KeyStyle::snakeCase));
    const auto camel = LSEENDMetadata::decode(td::configDocument(c, td::KeyStyle::camelCase));
    EXPECT_EQ(snake, camel);
    // Equality of the two decoded structs would also hold if both spellings went to the same wrong
    // field, so the values are checked against the literals in this order too.
    const std::vector<std::int64_t> values{
        snake.chunkSize, snake.maxSpeakers, snake.sampleRate,  snake.maxNspks,    snake.hopLength,
        snake.winLength, snake.nMels,       snake.contextSize, snake.subsampling, snake.convDelay,
        snake.nUnits,    snake.nHeads,      snake.encNLayers,  snake.decNLayers,  snake.convKernelSize};
    EXPECT_EQ(values, (std::vector<std::int64_t>{10, 3, 8000, 5, 80, 200, 23, 7, 11, 2, 12, 4, 6, 9, 13}));
    EXPECT_EQ(snake.frameDurationSeconds, 0.25f);
    // Encoding writes the field names, which decode again.
    EXPECT_NE(snake.encode().find("\"frameDurationSeconds\""), std::string::npos);
    EXPECT_EQ(LSEENDMetadata::decode(snake.encode()), snake);
}

// Leaves out one key at a time. The message carries the field name even for a snake case document,
// because keys are converted before they are looked up.
TEST(LSEENDMetadataTest, EachMissingKeyFailsNamingIt) {
    const std::vector<std::pair<std::string, std::string>> keys{
        {"chunk_size", "chunkSize"},     {"frame_duration_seconds", "frameDurationSeconds"},
        {"max_speakers", "maxSpeakers"}, {"sample_rate", "sampleRate"},
        {"max_nspks", "maxNspks"},       {"hop_length", "hopLength"},
        {"win_length", "winLength"},     {"n_mels", "nMels"},
        {"context_size", "contextSize"}, {"subsampling", "subsampling"},
        {"conv_delay", "convDelay"},     {"n_units", "nUnits"},
        {"n_heads", "nHeads"},           {"enc_n_layers", "encNLayers"},
        {"dec_n_layers", "decNLayers"},  {"conv_kernel_size", "convKernelSize"},
    };
    for (const auto& [snake, field] : keys) {
        SCOPED_TRACE(snake);
        try {
            LSEENDMetadata::decode(td::configDocument(distinctConfig(), td::KeyStyle::snakeCase, snake));
            // Records a failure without leaving the loop, so the remaining keys are still tried.
            ADD_FAILURE() << "decoded without " << snake;
        } catch (const LSEENDMetadata::DecodingError& error) {
            EXPECT_EQ(std::string(error.what()), "The model config has no value for \"" + field + "\".");
        }
    }
}

TEST(LSEENDMetadataTest, ValuesOfTheWrongTypeAndBrokenDocumentsFail) {
    const std::string valid = td::configDocument(distinctConfig());
    // replace() edits in place, hence a fresh copy for each case. Of the configured values only
    // the chunk size contains the digits "10", so the search lands on it. The cases cover a
    // string, a fraction and a boolean in place of a number.
    const std::vector<std::string> documents{"not json", "[1, 2]",
                                             std::string(valid).replace(valid.find("10"), 2, "\"10\""),
                                             std::string(valid).replace(valid.find("10"), 2, "10.5"),
                                             std::string(valid).replace(valid.find("0.25"), 4, "true"),
                                             // Past the 32-bit float range, where the conversion is
                                             // undefined.
                                             std::string(valid).replace(valid.find("0.25"), 4, "3.5e38"),
                                             std::string(valid).replace(valid.find("0.25"), 4, "-1e300")};
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        EXPECT_THROW(LSEENDMetadata::decode(document), LSEENDMetadata::DecodingError);
    }
    // A value nested past any configuration's depth is refused as invalid JSON before it is built
    // (an extra key is otherwise ignored).
    std::string deep = valid;
    // Position 1 is just after the opening brace, so the extra member comes first and the rest of
    // the document stays intact. The brackets balance, which leaves the depth of 100,000 as the
    // only reason to refuse it.
    deep.insert(1, "\"extra\": " + std::string(100'000, '[') + std::string(100'000, ']') + ", ");
    try {
        LSEENDMetadata::decode(deep);
        ADD_FAILURE() << "decoded";
    } catch (const LSEENDMetadata::DecodingError& error) {
        // The text is compared to show that the parser refused the document, since a missing or
        // mistyped value throws the same type.
        EXPECT_STREQ(error.what(), "The model config is not valid JSON.");
    }
}

TEST(LSEENDMetadataTest, DerivedSizes) {
    struct Case {
        std::int64_t winLength, nFFT;
    };
    // The cases sit on both sides of a power of two: 512 stays 512 while 513 needs 1024. Zero has
    // its own result.
    for (const Case c :
         {Case{400, 512}, Case{512, 512}, Case{513, 1024}, Case{1, 1}, Case{0, 0}, Case{2, 2}}) {
        LSEENDMetadata m;
        m.winLength = c.winLength;
        EXPECT_EQ(m.nFFT(), c.nFFT) << "winLength " << c.winLength;
    }
    LSEENDMetadata m;
    m.chunkSize = 10, m.subsampling = 10, m.contextSize = 7, m.nUnits = 256, m.nHeads = 4;
    // 9 x 10 + 2 x 7 + 1 = 105 mel frames, and 256 units in 4 heads leave 64 each.
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.headDim(), 64);
}

// Each case breaks one rule of an otherwise valid configuration and expects the exact message, so
// a refusal by a different check fails the test.
TEST(LSEENDMetadataTest, ADocumentThatDescribesNoUsableModelIsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(LSEENDMetadata&);
        const char* message;
    };
    // The expected numbers follow from the base configuration: 10 units do not split into its 4
    // heads, and its window of 200 gives the transform size of 256. In the last case 2^20 units
    // pass the limit of 2^24 for a single field, and only the product, 6 x 2^40 values, is too
    // large.
    const Case cases[] = {
        {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; },
         "Invalid model config: `nHeads` must lie between 1 and 16777216, not 0"},
        {"negative chunk", [](LSEENDMetadata& m) { m.chunkSize = -1; },
         "Invalid model config: `chunkSize` must lie between 1 and 16777216, not -1"},
        {"no frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; },
         "Invalid model config: `frameDurationSeconds` must be a positive number"},
        {"units not split into heads", [](LSEENDMetadata& m) { m.nUnits = 10; },
         "Invalid model config: `nUnits` (10) is not a multiple of `nHeads` (4)"},
        {"hop beyond the transform", [](LSEENDMetadata& m) { m.hopLength = 300; },
         "Invalid model config: `hopLength` (300) exceeds the transform size (256)"},
        {"huge caches", [](LSEENDMetadata& m) { m.nUnits = 1 << 20, m.nHeads = 1; },
         "Invalid model config: the model's arrays are too large"},
    };
    // The unspoiled configuration must pass first; otherwise the refusals below would prove
    // nothing about the spoiled field.
    EXPECT_NO_THROW(LSEENDMetadata::decode(td::configDocument(distinctConfig())).validate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = LSEENDMetadata::decode(td::configDocument(distinctConfig()));
        c.spoil(m);
        try {
            m.validate();
            ADD_FAILURE() << "accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// Returns the shared pointers in the order the six-array constructor takes them. Comparing two
// such lists compares identity, not contents.
std::vector<LSEENDState::Array> arraysOf(const LSEENDState& s) {
    return {s.encRetKv(), s.encRetScale(), s.encConvCache(), s.cnnWindow(), s.decRetKv(), s.decRetScale()};
}

// The count runs on from one array to the next, so no two elements of a state hold the same value
// and a mix-up of two caches shows. From base 0, encRetKv takes 1 to 216 and encRetScale starts at
// 217.
void fill(LSEENDState& s, float base) {
    float v = base;
    for (const auto& a : arraysOf(s))
        for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(i, v += 1.0f);
}

std::vector<std::vector<float>> valuesOf(const LSEENDState& s) {
    std::vector<std::vector<float>> out;
    for (const auto& a : arraysOf(s)) out.push_back(a->toFloatVector());
    return out;
}

TEST(LSEENDStateTest, ShapesZerosResetAndCopies) {
    const auto m = LSEENDMetadata::decode(td::configDocument(distinctConfig()));
    LSEENDState state(m);
    // With heads of 12 / 4 = 3, the encoder's attention cache is 6 x 1 x 4 x 3 x 3 and the
    // decoder's has 5 speaker slots in place of the 1. The window's last dimension is 2 x 2 = 4.
    const std::vector<std::vector<std::int64_t>> shapes{{6, 1, 4, 3, 3}, {6, 1},          {6, 1, 13, 12},
                                                        {1, 12, 4},      {9, 5, 4, 3, 3}, {9, 1}};
    const auto arrays = arraysOf(state);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        EXPECT_EQ(arrays[i]->shape(), shapes[i]);
        EXPECT_EQ(arrays[i]->dataType(), MLMultiArrayDataType::float32);
        for (const float v : arrays[i]->toFloatVector()) ASSERT_EQ(v, 0.0f);
    }

    fill(state, 0.0f);
    const auto filled = valuesOf(state);
    LSEENDState copy = state.copy();
    EXPECT_EQ(valuesOf(copy), filled);
    // Equal values must come from different arrays.
    for (std::size_t i = 0; i < arrays.size(); ++i) EXPECT_NE(arraysOf(copy)[i], arrays[i]);
    // Starting from 1000 gives every element of the copy a new value, so any shared storage would
    // change the source.
    fill(copy, 1000.0f);
    EXPECT_EQ(valuesOf(state), filled) << "the copy shares memory with its source";

    state.reset();
    // Compares pointers taken before the reset, which must clear the arrays in place.
    EXPECT_EQ(arraysOf(state), arrays) << "reset replaced the arrays";
    for (const auto& values : valuesOf(state))
        for (const float v : values) ASSERT_EQ(v, 0.0f);
}

TEST(LSEENDStateTest, CopyToHonoursTheTargetsStrides) {
    const auto m = LSEENDMetadata::decode(td::configDocument(distinctConfig()));
    LSEENDState source(m);
    fill(source, 0.0f);
    // A target in plain contiguous arrays, where the source pads its rows to 16 values.
    std::vector<LSEENDState::Array> plain;
    // Keeps the order of arraysOf, so the indices below match the constructor's parameters.
    for (const auto& a : arraysOf(source))
        plain.push_back(MLMultiArray::create(a->shape(), MLMultiArrayDataType::float32));
    LSEENDState target(plain[0], plain[1], plain[2], plain[3], plain[4], plain[5]);
    // Guards the premise: with equal strides, a plain block copy would pass as well. The rows of
    // encRetKv hold 3 values, so padding must change its strides.
    ASSERT_NE(source.encRetKv()->strides(), target.encRetKv()->strides());
    source.copy(target);
    EXPECT_EQ(valuesOf(target), valuesOf(source));
    // The values must have gone into the arrays handed over, not into new ones.
    EXPECT_EQ(arraysOf(target), plain);
}

}  // namespace
}  // namespace aurelon
