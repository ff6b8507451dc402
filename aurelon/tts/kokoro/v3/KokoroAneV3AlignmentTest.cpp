/*
 * Checks the expansion against inputs whose values encode their own token and channel, so a wrong
 * index shows up as a wrong number. The first test runs the same data through row-major and
 * transposed storage, then through a shorter set of durations and through durations that are all
 * zero. The second changes a valid set of inputs in one respect at a time and expects the same
 * error kind and text for each case.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3Alignment.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

namespace cm = platform::coreml;
using Shape = std::vector<std::int64_t>;
using Type = cm::MLMultiArrayDataType;

// d[0, t, c] = 10 t + c and t_en[0, c, t] = 100 c + t, so every value names its token and channel.
std::vector<float> dValues(std::int64_t tokens, std::int64_t channels) {
    // Tokens are the outer loop because d is [1, T, Cd] in row-major order. Token 2, channel 1
    // holds 21; the codes stay distinct for up to 10 channels.
    std::vector<float> values;
    for (std::int64_t t = 0; t < tokens; ++t)
        for (std::int64_t c = 0; c < channels; ++c) values.push_back(static_cast<float>(10 * t + c));
    return values;
}
std::vector<float> tEnValues(std::int64_t channels, std::int64_t tokens) {
    std::vector<float> values;
    // Here channels are the outer loop, as t_en is [1, Ct, T]: channel 1, token 3 holds 103.
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t t = 0; t < tokens; ++t) values.push_back(static_cast<float>(100 * c + t));
    return values;
}

// A [1, rows, columns] float16 array stored transposed (column-major), holding the same logical values.
std::shared_ptr<cm::MLMultiArray> transposedCopy(const std::vector<float>& values, std::int64_t rows,
                                                 std::int64_t columns) {
    auto storage = cm::MLMultiArray::create({1, columns, rows}, Type::float16);
    // These strides put logical [0, r, c] at storage offset r + c · rows. With 4 rows and 3
    // columns, [0, 1, 2] lies at 1 + 2 · 4 = 9, where row-major order would have it at 5.
    auto view = cm::MLMultiArray::view(storage, 0, {1, rows, columns}, {rows * columns, 1, rows});
    // k counts logical elements row by row, and the view's strides decide where each one lands in
    // the storage.
    for (std::int64_t k = 0; k < rows * columns; ++k) view->setValue(k, values[static_cast<std::size_t>(k)]);
    return view;
}

TEST(KokoroAneV3AlignmentTest, EachFrameTakesTheColumnOfTheTokenCoveringIt) {
    const std::int64_t T = 4, cd = 3, ct = 2;
    // Token 1 has no frames, so it must be skipped without shifting its neighbours: 2 + 0 + 1 + 3
    // = 6 frames.
    const std::vector<std::int32_t> durations{2, 0, 1, 3};
    const auto d = KokoroAneArrays::float16Array(Shape{1, T, cd}, dValues(T, cd));
    const auto tEn = KokoroAneArrays::float16Array(Shape{1, ct, T}, tEnValues(ct, T));
    const auto [en, asr] = KokoroAneV3Alignment::expand(*d, *tEn, durations);
    EXPECT_EQ(en->shape(), (Shape{1, cd, 6}));
    EXPECT_EQ(asr->shape(), (Shape{1, ct, 6}));
    EXPECT_EQ(en->dataType(), Type::float16);
    // The expected token of each frame, written out by hand from the durations rather than
    // computed the way the code under test does it.
    const std::int64_t tokenOf[] = {0, 0, 2, 3, 3, 3};
    for (std::int64_t f = 0; f < 6; ++f) {
        for (std::int64_t c = 0; c < cd; ++c) EXPECT_EQ(en->value({0, c, f}), 10 * tokenOf[f] + c) << f;
        for (std::int64_t c = 0; c < ct; ++c) EXPECT_EQ(asr->value({0, c, f}), 100 * c + tokenOf[f]) << f;
    }

    // The same inputs stored transposed read through their strides to the same result.
    const auto dStrided = transposedCopy(dValues(T, cd), T, cd);
    const auto tEnStrided = transposedCopy(tEnValues(ct, T), ct, T);
    // Guards the premise of the comparison below: if the copy were contiguous, equal results would
    // say nothing about strides.
    ASSERT_FALSE(KokoroAneArrays::isContiguous(*dStrided));
    const auto [en2, asr2] = KokoroAneV3Alignment::expand(*dStrided, *tEnStrided, durations);
    EXPECT_EQ(KokoroAneArrays::readFloats(*en2), KokoroAneArrays::readFloats(*en));
    EXPECT_EQ(KokoroAneArrays::readFloats(*asr2), KokoroAneArrays::readFloats(*asr));

    // Durations 2, 0, 1 over three tokens: three frames, of tokens 0, 0 and 2.
    const auto d3 = KokoroAneArrays::float16Array(Shape{1, 3, cd}, dValues(3, cd));
    const auto tEn3 = KokoroAneArrays::float16Array(Shape{1, ct, 3}, tEnValues(ct, 3));
    const auto [en3, asr3] = KokoroAneV3Alignment::expand(*d3, *tEn3, std::vector<std::int32_t>{2, 0, 1});
    ASSERT_EQ(en3->shape(), (Shape{1, cd, 3}));
    // Channel 0 reads tokens 0, 0, 2 and channel 1 the same tokens plus 100, one channel's frames
    // after the other.
    EXPECT_EQ(KokoroAneArrays::readFloats(*asr3), (std::vector<float>{0, 0, 2, 100, 100, 102}));
    for (std::int64_t c = 0; c < cd; ++c)
        EXPECT_EQ((std::vector<double>{en3->value({0, c, 0}), en3->value({0, c, 1}), en3->value({0, c, 2})}),
                  (std::vector<double>{double(c), double(c), double(20 + c)}));

    // No frames: empty expansions of the right channels.
    const auto [en0, asr0] = KokoroAneV3Alignment::expand(*d, *tEn, std::vector<std::int32_t>(4, 0));
    // Zero durations are valid input, so the result is an array with a last dimension of 0 and not
    // an error.
    EXPECT_EQ(en0->shape(), (Shape{1, cd, 0}));
    EXPECT_EQ(asr0->count(), 0);
}

TEST(KokoroAneV3AlignmentTest, MismatchedInputsAreInvalid) {
    const auto d = KokoroAneArrays::float16Array(Shape{1, 3, 2}, dValues(3, 2));
    const auto tEn = KokoroAneArrays::float16Array(Shape{1, 2, 3}, tEnValues(2, 3));
    const auto d32 = KokoroAneArrays::float32Array(Shape{1, 3, 2}, dValues(3, 2));
    const auto tEn32 = KokoroAneArrays::float32Array(Shape{1, 2, 3}, tEnValues(2, 3));
    const auto dRank2 = KokoroAneArrays::float16Array(Shape{3, 2}, dValues(3, 2));
    // Dimension 1 is still 3 and matches the durations, so it is the leading 2 that must cause the
    // refusal. tEnWide likewise keeps type, rank and leading 1, and differs in its token count.
    const auto dBatch2 = KokoroAneArrays::float16Array(Shape{2, 3, 1}, dValues(3, 2));
    const auto tEnWide = KokoroAneArrays::float16Array(Shape{1, 1, 6}, tEnValues(2, 3));
    const std::vector<std::int32_t> three{1, 1, 1};
    // The cases hold references, so the arrays above must outlive this table.
    const struct {
        const char* name;
        const cm::MLMultiArray& d;
        const cm::MLMultiArray& tEn;
        std::vector<std::int32_t> durations;
    } cases[] = {
        {"fp32 d", *d32, *tEn, three},
        {"fp32 t_en", *d, *tEn32, three},
        {"rank 2", *dRank2, *tEn, three},
        {"batch 2", *dBatch2, *tEn, three},
        {"t_en of 6 tokens", *d, *tEnWide, three},
        {"two durations", *d, *tEn, {1, 1}},
        {"four durations", *d, *tEn, {1, 1, 1, 1}},
        {"a negative duration", *d, *tEn, {1, -1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KokoroAneV3Alignment::expand(c.d, c.tEn, c.durations);
            // Reached when nothing was thrown. An exception of another type is not caught below
            // and fails the test by itself.
            ADD_FAILURE() << "expanded";
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.kind(), KokoroAneV3Error::Kind::invalidInput);
            EXPECT_STREQ(error.what(), "Alignment expects fp16 d and t_en matching the durations");
        }
    }
}

}  // namespace
}  // namespace aurelon
