/*
 * Checks the sample and frame arithmetic, the punctuation lookup, and the two logits readers on
 * small arrays whose answers can be worked out by hand. The logits tests share one helper that
 * fills an array, and repeat float32 cases in float16 to show that both element types give the
 * same answer.
 */
#include "aurelon/shared/ASRConstants.h"

#include <gtest/gtest.h>

#include "aurelon/shared/LogitsArgmax.h"
#include "platform/accelerate/Float16.h"

namespace aurelon {
namespace {

TEST(ASRConstantsTest, FrameArithmetic) {
    struct Case {
        std::int64_t samples, frames;
    };
    // The cases sit on both sides of a frame edge; 240000 / 1280 is 187.5, so the longest model
    // input needs 188 frames.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1280, 1}, Case{1281, 2}, Case{240000, 188}}) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames) << c.samples;
    }
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame,
              ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\u2581");
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary.size(), 3u);
    EXPECT_EQ(ASRConstants::punctuationTokens(), (std::vector<int>{7883, 7956, 8020}));
    EXPECT_EQ(ASRConstants::sentenceFinalPunctuation().size(), 6u);
    EXPECT_TRUE(ASRConstants::sentenceFinalPunctuation().count("\u3002"));
}

TEST(ASRConstantsTest, PunctuationIdsDropOneLeadingMarker) {
    // Id 9 keeps its second marker after one is removed and id 10 keeps its trailing space, so
    // neither matches; id 7 strips to a comma, which is not sentence-final.
    const std::unordered_map<int, std::string> vocabulary = {
        {5, "\u2581."},       {6, "?"},   {7, "\u2581,"}, {8, " !"},
        {9, "\u2581\u2581."}, {10, ". "}, {11, "\uFF1F"}, {12, "a"},
    };
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{5, 6, 8, 11}));
}

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Values are laid out frame by frame, so value k belongs to frame k / vocabulary.
std::shared_ptr<MLMultiArray> logits(const std::vector<float>& values, std::int64_t frames,
                                     std::int64_t vocabulary,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::create({1, frames, vocabulary}, type);
    for (std::size_t k = 0; k < values.size(); ++k) array->setValue(static_cast<std::int64_t>(k), values[k]);
    return array;
}

TEST(LogitsArgmaxTest, PicksTheFirstLargestLogitPerFrame) {
    // Frame 0 ties at indices 1 and 2, and frame 2 at 0 and 2; the lower index must win both
    // times.
    const std::vector<float> values = {0.1f, 0.9f, 0.9f, -1.0f, 2.0f, -3.0f, 0.5f, 0.25f, 0.5f};
    auto single = logits(values, 3, 3);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*single, 3), (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*single, 0).empty());
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*single, 9),
              (std::vector<int>{1, 1, 0}));  // clamped to the frames there are
    auto half = logits(values, 3, 3, MLMultiArrayDataType::float16);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*half, 3), LogitsArgmax::argmaxPerFrame(*single, 3));

    // Frames padded to 16 values: the frame stride is honoured.
    auto padded = MLMultiArray::create({1, 3, 3}, MLMultiArrayDataType::float32, {48, 16, 1});
    // The stride leaves 13 unused slots after each frame's 3 values, so a reader that assumed
    // packed frames would pick up padding from frame 1 on.
    for (std::size_t k = 0; k < values.size(); ++k) padded->setValue(static_cast<std::int64_t>(k), values[k]);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*padded, 3), (std::vector<int>{1, 1, 0}));
    // Without the leading dimension of 1 the shape is not accepted, and the result is empty.
    auto flat = MLMultiArray::create({3, 3}, MLMultiArrayDataType::float32);
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(*flat, 3).empty());
}

TEST(LogitsArgmaxTest, LeadingRowsCopyWholeFrames) {
    // These values are exact in float16, so the rows can be compared with plain equality.
    const std::vector<float> values = {0.5f, -0.25f, 1.0f, 2.0f, 3.0f, 4.0f};
    auto single = logits(values, 3, 2);
    EXPECT_EQ(LogitsArgmax::leadingRows(*single, 2),
              (std::vector<std::vector<float>>{{0.5f, -0.25f}, {1.0f, 2.0f}}));
    EXPECT_EQ(LogitsArgmax::leadingRows(*single, 10).size(), 3u);
    EXPECT_TRUE(LogitsArgmax::leadingRows(*single, 0).empty());
    auto half = logits(values, 3, 2, MLMultiArrayDataType::float16);
    EXPECT_EQ(LogitsArgmax::leadingRows(*half, 3), LogitsArgmax::leadingRows(*single, 3));
}

}  // namespace
}  // namespace aurelon
