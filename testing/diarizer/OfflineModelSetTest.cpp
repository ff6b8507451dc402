/*
 * Writes a default model set, runs its bundles through the Core ML layer and compares the outputs
 * with values derived from a script. The data is chained: rendered audio goes into segmentation
 * and FBank, the FBank features go into the embedding model, and that embedding goes into PldaRho.
 * A failure early in the test can therefore cause later ones.
 */
#include "testing/diarizer/OfflineModelSet.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LevelCodeScript.h"

namespace testing::diarizer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Copies through a raw pointer, so the shape must have room for at least as many elements as there
// are values.
std::shared_ptr<MLMultiArray> arrayOf(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->data<float>());
    return array;
}

TEST(OfflineModelSetTest, TheModelsFollowTheScript) {
    TemporaryDirectory folder("offline-model-set");
    const auto written = writeOfflineModelSet(folder.path());
    EXPECT_EQ(written.files.size(), 5u);
    const auto segmentation = MLModel::load(folder / "Segmentation.mlmodelc");
    const auto fbank = MLModel::load(folder / "FBank.mlmodelc");
    const auto embedding = MLModel::load(folder / "Embedding.mlmodelc");
    const auto plda = MLModel::load(folder / "PldaRho.mlmodelc");

    // Segmentation, three windows in one batch: the nearest code wins every frame.
    const Script script{16.0, {{0, 0.2, 3.0}, {4, 2.0, 7.5}, {5, 9.0, 16.0}}};
    const auto audio = renderAudio(script);
    std::vector<float> batch;
    for (std::int64_t w = 0; w < 3; ++w) {
        for (std::int64_t i = 0; i < kWindowSamples; ++i) {
            // Windows start 2 s apart, at 0, 32000 and 64000 samples. The same offsets go to
            // expectedClasses below, so both must change together.
            const std::int64_t at = w * 32000 + i;
            batch.push_back(at < static_cast<std::int64_t>(audio.size()) ? audio[static_cast<std::size_t>(at)]
                                                                         : 0.0f);
        }
    }
    const auto segments = segmentation->prediction(
        MLDictionaryFeatureProvider({{"audio", MLFeatureValue(arrayOf({3, 1, kWindowSamples}, batch))}}));
    const auto scores =
        std::dynamic_pointer_cast<MLDictionaryFeatureProvider>(segments)->multiArray("segments");
    ASSERT_EQ(scores->shape(), (std::vector<std::int64_t>{3, 589, 7}));
    const auto values = scores->toFloatVector();
    for (std::int64_t w = 0; w < 3; ++w) {
        const auto expected = expectedClasses(audio, w * 32000);
        for (std::int64_t f = 0; f < 589; ++f) {
            // Scores lie flat as window, frame, class: window 1, frame 2 starts at (589 + 2) * 7 =
            // 4137.
            const float* row = values.data() + (w * 589 + f) * 7;
            const int winner = static_cast<int>(std::max_element(row, row + 7) - row);
            ASSERT_EQ(winner, expected[static_cast<std::size_t>(f)]) << w << " " << f;
        }
    }
    // The loop compares the model with expectedClasses; this line pins expectedClasses itself to a
    // known answer.
    EXPECT_EQ(expectedClasses(audio, 0)[150], 4);  // 2.55 s: speakers 0 and 4 overlap

    // FBank and embedding: weights over speaker 5's frames give speaker 5's direction, also after a
    // per-bin shift of the features (what re-centring does).
    std::vector<float> window(audio.begin() + 96000, audio.begin() + 96000 + kWindowSamples);
    window.resize(kWindowSamples, 0.0f);
    const auto features = std::dynamic_pointer_cast<MLDictionaryFeatureProvider>(
                              fbank->prediction(MLDictionaryFeatureProvider(
                                  {{"audio", MLFeatureValue(arrayOf({1, 1, kWindowSamples}, window))}})))
                              ->multiArray("fbank_features");
    ASSERT_EQ(features->shape(), (std::vector<std::int64_t>{1, 1, 80, 998}));
    // Frame t is read at 6.0 s plus (160 t + 200) / 16000 s, which puts frame 0 inside speaker 4's
    // turn and frame 501 inside speaker 5's. Odd frames come out negated.
    EXPECT_FLOAT_EQ(features->value({0, 0, 0, 0}), speakerLevel(4));            // 6.0 s, even frame
    EXPECT_FLOAT_EQ(features->value({0, 0, 0, 200}), 0.0f);                     // 8.0 s: a pause
    EXPECT_FLOAT_EQ(features->value({0, 0, 0, 501}), -speakerLevel(5));         // 11.0 s, odd frame
    EXPECT_FLOAT_EQ(features->value({0, 0, 40, 502}), speakerLevel(5) * 1.5f);  // bin 40 scaled 1.5
    std::vector<float> weights(589, 0.0f);
    // Frame 200 starts at 200 * 10 / 589 = 3.4 s into the window. Speaker 5 begins at 3.0 s, so
    // the turn's edge, where neighbouring samples mix two levels, gets no weight.
    std::fill(weights.begin() + 200, weights.end(), 1.0f);  // 9.4 s on
    // Captures the weights by reference, so both calls below use the same mask and differ in the
    // features alone.
    auto embed = [&](const std::shared_ptr<MLMultiArray>& f) {
        return std::dynamic_pointer_cast<MLDictionaryFeatureProvider>(
                   embedding->prediction(MLDictionaryFeatureProvider(
                       {{"fbank_features", MLFeatureValue(f)},
                        {"weights", MLFeatureValue(arrayOf({1, 589}, weights))}})))
            ->multiArray("embedding")
            ->toFloatVector();
    };
    const auto direction = speakerDirection(5);
    // Divides by the length of v alone, because the direction already has length 1.
    auto cosine = [&](const std::vector<float>& v) {
        double dot = 0, norm = 0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            dot += static_cast<double>(v[k]) * direction[k];
            norm += static_cast<double>(v[k]) * v[k];
        }
        return dot / std::sqrt(norm);
    };
    const auto plain = embed(features);
    EXPECT_GT(cosine(plain), 0.999);
    auto shifted = MLMultiArray::create(features->shape(), MLMultiArrayDataType::float32);
    // Integer division turns the flat index into a bin number, so bin 0 shifts by 0.01, bin 1 by
    // 0.02 and bin 79 by 0.80, each the same in every frame.
    for (std::int64_t k = 0; k < features->count(); ++k)
        shifted->setValue(k, features->value(k) - 0.01 * (k / 998 + 1));
    const auto recentred = embed(shifted);
    // The shift cancels in the frame differences, and the tolerance leaves room for float
    // rounding.
    for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_NEAR(recentred[k], plain[k], 1e-4);

    // PldaRho: the fixed projection, for any batch up to 32.
    std::vector<float> rows(direction);
    // The second row is the model's own embedding, and the check below reads that row, so it also
    // shows that a batch keeps its rows apart.
    rows.insert(rows.end(), plain.begin(), plain.end());
    const auto rho = std::dynamic_pointer_cast<MLDictionaryFeatureProvider>(
                         plda->prediction(MLDictionaryFeatureProvider(
                             {{"embeddings", MLFeatureValue(arrayOf({2, 256}, rows))}})))
                         ->multiArray("rho");
    ASSERT_EQ(rho->shape(), (std::vector<std::int64_t>{2, 128}));
    const auto expected = expectedRho(plain);
    for (std::int64_t k = 0; k < 128; ++k)
        EXPECT_NEAR(rho->value({1, k}), expected[static_cast<std::size_t>(k)], 1e-4);
}

}  // namespace
}  // namespace testing::diarizer
