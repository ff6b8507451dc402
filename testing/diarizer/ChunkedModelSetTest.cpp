/*
 * Writes the default model pair to a temporary folder, loads it through the platform's Core ML
 * classes and checks that a row's mask alone decides which speaker that row embeds. It also covers
 * a mask whose rows are padded in memory.
 */
#include "testing/diarizer/ChunkedModelSet.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace testing::diarizer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ChunkedModelSetTest, EachRowEmbedsTheSpeakerItsStridedMaskCovers) {
    TemporaryDirectory folder("chunked-model-set");
    const auto paths = writeChunkedModelSet(folder.path());
    const auto segmentation = MLModel::load(paths[0]);
    const auto embedding = MLModel::load(paths[1]);
    // The leading 1 matches the fixedOne batch that the default options select.
    EXPECT_EQ(
        segmentation->modelDescription().outputDescriptionsByName.at("segments").multiArrayConstraint->shape,
        (std::vector<std::int64_t>{1, 589, 7}));

    // Speaker 0, then 1, then 5: rows 0 to 2 each masked to one of them (row 2 with a mask of zeros
    // except speaker 5's frames).
    const auto audio = renderAudio({10.0, {{0, 0.0, 3.0}, {1, 3.0, 6.0}, {5, 6.0, 10.0}}});
    auto waveform = MLMultiArray::create({3, 160000}, MLMultiArrayDataType::float32);
    // All rows hold the same ten seconds, so a difference between their embeddings can come only
    // from the masks.
    for (int row = 0; row < 3; ++row)
        std::copy(audio.begin(), audio.end(), waveform->data<float>() + row * 160000);
    // Rows 592 apart, as an aligned array lays them out; the padding holds junk the model must not read.
    auto mask = MLMultiArray::create({3, 589}, MLMultiArrayDataType::float32, {592, 1});
    // Fills the three spare floats per row as well. Reading the rows as if packed would start row
    // 1 at index 589, inside row 0's padding, and pick up a 9.
    std::fill(mask->data<float>(), mask->data<float>() + 3 * 592, 9.0f);
    const int speakers[] = {0, 1, 5};
    // setValue addresses by row and frame, so the 9s in the padding survive. The comparison stores
    // 1 where the frame's centre carries the row's speaker and 0 elsewhere.
    for (int row = 0; row < 3; ++row)
        for (std::int64_t f = 0; f < 589; ++f)
            mask->setValue({row, f},
                           speakerOfLevel(audio[static_cast<std::size_t>(frameCentre(f))]) == speakers[row]);
    const MLDictionaryFeatureProvider input(
        {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});
    const auto output = embedding->prediction(input)->featureValue("embedding")->multiArrayValue();
    // Fatal on mismatch, since the slices below assume 768 values.
    ASSERT_EQ(output->shape(), (std::vector<std::int64_t>{3, 256}));
    const auto values = output->toFloatVector();
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const std::vector<float> e(values.begin() + row * 256, values.begin() + (row + 1) * 256);
        // Cosine ignores length, so the small constant in the model's divisor does not matter
        // here.
        EXPECT_GT(cosine(e, speakerDirection(speakers[row])), 0.9999);
    }
}

}  // namespace
}  // namespace testing::diarizer
