/*
 * Checks the three array stages on small hand-made inputs, then the whole word-to-slot path
 * through a table of cases. The table builds its probabilities with `Frames`, which thinks in
 * encoder frames but writes the finer diarizer frames that `speakers` expects. Spans must
 * therefore be long enough to pass the minimum activity, or the slot is silenced before any word
 * is looked up.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteSpeakers.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using S = NemotronTranscribeLiteSpeakers;

// The speaker stays absent, since the assignment reads only each word's start.
std::vector<NemotronTranscribeLiteWord> wordsAt(std::initializer_list<double> starts) {
    std::vector<NemotronTranscribeLiteWord> words;
    for (double s : starts) words.push_back({"w", s, std::nullopt});
    return words;
}

// Diarizer frames (8 per encoder frame, 8 slots) with `slot` at `value` over encoder frames [from, to).
struct Frames {
    // 64 is 8 diarizer frames times 8 slots, so each encoder frame takes 64 values.
    explicit Frames(int encoderFrames) : values(static_cast<std::size_t>(encoderFrames) * 64, 0.0f) {}
    // Returns itself so that calls can be chained. Encoder frame 2, diarizer frame 3 within it and
    // slot 5 land at (2 * 8 + 3) * 8 + 5 = 157.
    Frames& set(int slot, int from, int to, float value) {
        for (int e = from; e < to; ++e)
            for (int k = 0; k < 8; ++k) values[static_cast<std::size_t>((e * 8 + k) * 8 + slot)] = value;
        return *this;
    }
    // Counts diarizer frames, not encoder frames: Frames(40) gives 320.
    int count() const { return static_cast<int>(values.size() / 8); }
    std::vector<float> values;
};

TEST(NemotronTranscribeLiteSpeakersTest, DownsampleAlignAndDropShortSpeakers) {
    // 20 frames of 1 slot, values 0 ... 19: three frames, the third averaging 16 ... 19.
    std::vector<float> ramp(20);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    // The means are 28 / 8, 92 / 8 and 70 / 4. The last divides by the four frames present, and
    // all three are exact in a float, so plain equality holds.
    EXPECT_EQ(S::downsample(ramp, 20, 1, 8), (std::vector<float>{3.5f, 11.5f, 17.5f}));
    EXPECT_TRUE(S::downsample({}, 0, 8, 8).empty());

    // Surplus cut, shortfall filled with the last frame, nothing gives zeros.
    const std::vector<float> two{1, 2, 3, 4};
    EXPECT_EQ(S::align(two, 2, 1), (std::vector<float>{1, 2}));
    EXPECT_EQ(S::align(two, 2, 4), (std::vector<float>{1, 2, 3, 4, 3, 4, 3, 4}));
    EXPECT_EQ(S::align({}, 2, 2), std::vector<float>(4, 0.0f));

    // 25 frames above 0.5 survive, 24 are silenced everywhere; exactly 0.5 does not count.
    std::vector<float> activity(40 * 3, 0.0f);
    for (int t = 0; t < 25; ++t) activity[static_cast<std::size_t>(t * 3)] = 0.9f;
    for (int t = 0; t < 24; ++t) activity[static_cast<std::size_t>(t * 3 + 1)] = 0.9f;
    // A value under the threshold adds nothing to the count of 24, and must be zeroed with the
    // rest of its slot.
    activity[3 * 30 + 1] = 0.4f;
    for (int t = 0; t < 40; ++t) activity[static_cast<std::size_t>(t * 3 + 2)] = 0.5f;
    const auto kept = S::dropShortSpeakers(activity, 3, 0.5f, 25);
    for (int t = 0; t < 40; ++t) {
        EXPECT_EQ(kept[static_cast<std::size_t>(t * 3)], activity[static_cast<std::size_t>(t * 3)]);
        EXPECT_EQ(kept[static_cast<std::size_t>(t * 3 + 1)], 0.0f);
        EXPECT_EQ(kept[static_cast<std::size_t>(t * 3 + 2)], 0.0f);
    }
}

TEST(NemotronTranscribeLiteSpeakersTest, WordsTakeTheNearestActiveSlot) {
    struct Case {
        std::string name;
        Frames frames;
        int encoderFrames;
        std::vector<NemotronTranscribeLiteWord> words;
        std::vector<int> slots;
    };
    // In the "minus 3" case slot 4 covers 28 frames and slot 1 covers 37, so both outlast the
    // 25-frame minimum and only the search order decides. The extra 0.01 s keeps the division from
    // landing just below frame 40. In the "nothing within 12" case activity ends at frame 29, out
    // of reach from frame 60: the first word gets 0, the second finds slot 3 at frame 12, and the
    // third inherits it.
    const std::vector<Case> cases = {
        {"no diarizer frames", Frames(0), 40, wordsAt({0, 1}), {0, 0}},
        {"one slot throughout", Frames(40).set(5, 0, 40, 0.9f), 40, wordsAt({0, 3.1}), {5, 5}},
        {"ties go to the lower slot",
         Frames(40).set(6, 0, 40, 0.8f).set(2, 0, 40, 0.8f),
         40,
         wordsAt({1}),
         {2}},
        {"the larger activity wins",
         Frames(40).set(2, 0, 40, 0.7f).set(6, 0, 40, 0.8f),
         40,
         wordsAt({1}),
         {6}},
        // Word at frame 40: nothing within 2 frames; frame 37 has slot 4, frame 43 slot 1.
        {"minus 3 before plus 3",
         Frames(80).set(4, 10, 38, 0.9f).set(1, 43, 80, 0.9f),
         80,
         wordsAt({40 * 0.08 + 0.01}),
         {4}},
        {"nothing within 12: previous, 0 first",
         Frames(80).set(3, 0, 30, 0.9f),
         80,
         wordsAt({60 * 0.08, 1.0, 60 * 0.08}),
         {0, 3, 3}},
        {"a word after the last frame reads backwards",
         Frames(30).set(7, 0, 30, 0.9f),
         30,
         wordsAt({100}),
         {7}},
        {"shortfall repeats the last frame", Frames(30).set(7, 0, 30, 0.9f), 60, wordsAt({55 * 0.08}), {7}},
        {"surplus is cut",
         Frames(60).set(1, 0, 30, 0.9f).set(2, 30, 60, 0.95f),
         30,
         wordsAt({29 * 0.08}),
         {1}},
        {"24 frames are not enough", Frames(40).set(5, 0, 24, 0.9f), 40, wordsAt({0}), {0}},
        {"exactly 0.5 is not active", Frames(40).set(5, 0, 40, 0.5f), 40, wordsAt({0}), {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame count passed is the diarizer's, while `encoderFrames` is set per case, which
        // lets the table cover both a shortfall and a surplus.
        EXPECT_EQ(S::speakers(c.words, c.frames.values, c.frames.count(), c.encoderFrames, 8), c.slots);
    }
}

}  // namespace
}  // namespace aurelon
