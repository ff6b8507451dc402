/*
 * Writes the scripted models to a temporary directory, loads them through the platform's Core ML
 * classes and compares their predictions with values worked out by hand. The streaming test checks
 * how cache, FIFO and chunk rows are packed and how embeddings are laid out; the whole-file test
 * checks the mask and the marker swap. Both feed synthetic log-mel arrays directly, so no audio or
 * filterbank is involved. The small helpers wrap inputs as arrays and recompute the expected
 * sigmoid.
 */
#include "testing/diarizer/SortformerModelSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::diarizer {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The copy has no bounds check, so the values must not outnumber the elements of the shape.
std::shared_ptr<MLMultiArray> array(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto a = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), a->data<float>());
    return a;
}

std::shared_ptr<MLMultiArray> length(std::int32_t value) {
    auto a = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    a->data<std::int32_t>()[0] = value;
    return a;
}

// Recomputes the model's score outside the program: about 0.9999999 for level 6 and practically 0
// for level -16.
float activity(float level) {
    return 1.0f / (1.0f + std::exp(-kGain * (level - kActiveLevel)));
}

TEST(SortformerModelSetTest, TheStreamingModelPacksTheValidRowsAndEmbedsEachFrame) {
    TemporaryDirectory tmp("voxtil-sortformer-set");
    StreamingBundleOptions options;
    options.geometry = {2, 1, 1, 3, 8};  // 4 encoder frames of 8 mel frames, FIFO 3, cache 8
    writeStreamingBundle(tmp / "S.mlmodelc", options);
    const auto model = platform::coreml::MLModel::load(tmp / "S.mlmodelc");
    // The geometry reaches the metadata as text, hence the comparison with a string.
    EXPECT_EQ(model->modelDescription().metadata.creatorDefined.at("fifo_len"), "3");

    // Encoder frame t has tone (t mod 4) at level 6; everything else at -16.
    std::vector<float> chunk(32 * 128, -16.0f);
    // The chunk is stored frame by frame with 128 bands each. Mel frame 17 lies in encoder frame
    // 2, so band 68 of tone 2 is raised at index 17 x 128 + 68 = 2244.
    for (std::int64_t m = 0; m < 32; ++m)
        chunk[static_cast<std::size_t>(m * 128 + testing::streaming::toneBand(static_cast<int>(m / 8 % 4)))] =
            6.0f;
    std::vector<float> cache(8 * 512, 0.0f), fifo(3 * 512, 0.0f);
    // Cache rows carry their mark in column 0 and FIFO rows in column 1, each with its own value,
    // so a misplaced row shows both its source and its index. Rows beyond the valid lengths are
    // filled too, so using one by mistake would be noticed.
    for (int r = 0; r < 8; ++r) cache[static_cast<std::size_t>(r * 512)] = 0.01f * static_cast<float>(r + 1);
    for (int r = 0; r < 3; ++r)
        fifo[static_cast<std::size_t>(r * 512 + 1)] = 0.1f * static_cast<float>(r + 1);

    struct Case {
        std::int32_t cacheRows, fifoRows, melFrames, embeddingFrames;
    };
    // The cases cover an empty cache and FIFO, a partly filled cache with a full FIFO, and a full
    // cache with a partly filled FIFO. The mel counts 25 and 9 also test rounding up to 4 and 2
    // embedding frames.
    for (const Case c : {Case{0, 0, 32, 4}, Case{2, 3, 25, 4}, Case{8, 1, 9, 2}}) {
        SCOPED_TRACE(testing::Message() << c.cacheRows << " " << c.fifoRows);
        const platform::coreml::MLDictionaryFeatureProvider input({
            {"chunk", MLFeatureValue(array({1, 32, 128}, chunk))},
            {"chunk_lengths", MLFeatureValue(length(c.melFrames))},
            {"spkcache", MLFeatureValue(array({1, 8, 512}, cache))},
            {"spkcache_lengths", MLFeatureValue(length(c.cacheRows))},
            {"fifo", MLFeatureValue(array({1, 3, 512}, fifo))},
            {"fifo_lengths", MLFeatureValue(length(c.fifoRows))},
        });
        const auto out = model->prediction(input);
        const auto preds = out->featureValue("speaker_preds_out")->multiArrayValue()->toFloatVector();
        ASSERT_EQ(preds.size(), (8u + 3u + 4u) * 4u);
        std::vector<float> expected;
        for (int r = 0; r < c.cacheRows; ++r) expected.insert(expected.end(), {0.01f * (r + 1), 0, 0, 0});
        for (int r = 0; r < c.fifoRows; ++r) expected.insert(expected.end(), {0, 0.1f * (r + 1), 0, 0});
        // All four chunk frames are expected even when only 9 mel frames are valid, since the
        // chunk length does not mask probabilities.
        for (int t = 0; t < 4; ++t)
            for (int s = 0; s < 4; ++s) expected.push_back(activity(s == t % 4 ? 6.0f : -16.0f));
        // Compares the valid prefix only, for instance 2 + 3 + 4 = 9 of 15 rows in the second
        // case; the rows after it carry no meaning.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(preds[i], expected[i], 1e-6f) << i;
        EXPECT_EQ(out->featureValue("chunk_pre_encoder_lengths_out")->multiArrayValue()->value(0),
                  c.embeddingFrames);
        const auto embs = out->featureValue("chunk_pre_encoder_embs_out")->multiArrayValue()->toFloatVector();
        ASSERT_EQ(embs.size(), 4u * 512u);
        // Frame 2: its probabilities, each band's mean (tone 2 loud), then zeros.
        EXPECT_NEAR(embs[2 * 512 + 2], activity(6.0f), 1e-6f);
        // The offset 4 skips the slot probabilities. Eight equal values average to exactly 6,
        // which allows an exact comparison.
        EXPECT_EQ(embs[2 * 512 + 4 + testing::streaming::toneBand(2)], 6.0f);
        EXPECT_EQ(embs[2 * 512 + 4 + 10], -16.0f);
        EXPECT_EQ(embs[2 * 512 + 511], 0.0f);
    }
}

TEST(SortformerModelSetTest, TheWholeFileModelMasksAndSwapsOnTheMarker) {
    TemporaryDirectory tmp("voxtil-sortformer-offline-set");
    writeOfflineBundle(tmp / "O.mlmodelc");
    const auto model = platform::coreml::MLModel::load(tmp / "O.mlmodelc");
    const auto run = [&](bool marker, std::int32_t valid) {
        std::vector<float> mel(128 * 3072, -16.0f);
        const auto band = [&](int tone) {
            // In the band-major layout a band's 3072 time steps are contiguous, so its offset is
            // the band number times 3072.
            return static_cast<std::size_t>(testing::streaming::toneBand(tone)) * 3072;
        };
        std::fill_n(mel.begin() + static_cast<std::ptrdiff_t>(band(0)), 3072, 6.0f);  // slot 0 throughout
        // Mel frames 800 to 807 make up exactly encoder frame 100, so the marker is loud in a
        // single frame.
        if (marker)
            std::fill_n(mel.begin() + static_cast<std::ptrdiff_t>(band(kSwapMarkerTone)) + 800, 8, 6.0f);
        const platform::coreml::MLDictionaryFeatureProvider input(
            {{"mel", MLFeatureValue(array({1, 128, 3072}, mel))},
             {"mel_length", MLFeatureValue(length(valid))}});
        return model->prediction(input)->featureValue("speaker_preds")->multiArrayValue()->toFloatVector();
    };
    const auto plain = run(false, 3072);
    EXPECT_NEAR(plain[0], activity(6.0f), 1e-6f);
    EXPECT_NEAR(plain[1], activity(-16.0f), 1e-6f);
    const auto swapped = run(true, 3072);
    // Frame 383 is far from the marker in frame 100, so finding slot 0 in column 1 here shows that
    // the swap covers the whole window.
    EXPECT_NEAR(swapped[383 * 4 + 1], activity(6.0f), 1e-6f);
    EXPECT_NEAR(swapped[383 * 4 + 0], activity(-16.0f), 1e-6f);
    // The marker past the valid frames does not count; the frames there are zero.
    const auto cut = run(true, 100);
    // With 100 valid mel frames, frame 12 is the last valid one and still reports slot 0 in its
    // own column; frame 13 is exactly zero.
    EXPECT_NEAR(cut[12 * 4], activity(6.0f), 1e-6f);
    EXPECT_EQ(cut[13 * 4], 0.0f);
}

}  // namespace
}  // namespace testing::diarizer
