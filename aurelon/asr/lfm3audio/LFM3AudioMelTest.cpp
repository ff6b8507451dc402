/*
 * Checks the fast front end against a slow one written straight from the formulas in double
 * precision, then checks it against itself. Values are compared within a tolerance, while streamed
 * and offline frames must agree in every bit. The other tests cover frame counts at the window and
 * hop boundaries, the end of a stream, cutting and joining buffers, and the limit on frames per
 * call. Signals come from fixed seeds, so a failure repeats.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioMel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"

namespace aurelon {
namespace {

constexpr int kBands = 128;

// The front end computed the slow way in double precision: a direct DFT of each Hann-windowed frame
// and Slaney triangles built from the mel scale's definition.
class NaiveLogMel {
public:
    NaiveLogMel() : filters_(kBands, std::vector<double>(201)) {
        // The scale is written from its definition, 200/3 Hz per mel and then a step of ln(6.4) /
        // 27, where the front end has decimal constants, so a mistyped digit there shows up here.
        auto mel = [](double f) {
            return f < 1000 ? f / (200.0 / 3) : 15 + std::log(f / 1000) / (std::log(6.4) / 27);
        };
        auto hz = [](double m) {
            return m < 15 ? m * (200.0 / 3) : 1000 * std::exp((m - 15) * (std::log(6.4) / 27));
        };
        std::vector<double> edges(kBands + 2);
        // 130 edges, evenly spaced in mel from 0 to 8000 Hz; band b uses edges b to b + 2.
        for (int j = 0; j < kBands + 2; ++j) edges[j] = hz(mel(8000.0) * j / (kBands + 1));
        for (int b = 0; b < kBands; ++b) {
            for (int k = 0; k <= 200; ++k) {
                const double f = 40.0 * k;
                double w = 0;
                // A bin on an outer edge has weight 0. A bin on the middle edge takes the rising
                // branch, which gives 1 there.
                if (f > edges[b] && f < edges[b + 2])
                    w = f <= edges[b + 1] ? (f - edges[b]) / (edges[b + 1] - edges[b])
                                          : (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
                // Scales each triangle to area 1, as the front end does.
                filters_[b][k] = w * 2 / (edges[b + 2] - edges[b]);
            }
        }
    }

    // Values of frame t (samples 160t to 160t + 399, zeros past the end).
    std::vector<double> frame(const std::vector<float>& x, std::size_t t) const {
        std::vector<double> power(201);
        for (int k = 0; k <= 200; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < 400; ++j) {
                // Past the last sample the frame reads zeros, like the padding of the offline
                // front end.
                const std::size_t i = 160 * t + j;
                const double v = i < x.size() ? x[i] : 0.0;
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 400);
                re += v * w * std::cos(2 * std::numbers::pi * j * k / 400);
                // The sign of the imaginary part has no effect on the power; it follows the
                // forward transform.
                im -= v * w * std::sin(2 * std::numbers::pi * j * k / 400);
            }
            power[k] = re * re + im * im;
        }
        std::vector<double> out(kBands);
        for (int b = 0; b < kBands; ++b) {
            double m = 0;
            for (int k = 0; k <= 200; ++k) m += filters_[b][k] * power[k];
            // Silence gives a logarithm of minus infinity, which the floor turns into -12 and the
            // scaling into -2.
            out[b] = std::max(std::log10(m), -12.0) * 0.25 + 1.0;
        }
        return out;
    }

private:
    std::vector<std::vector<double>> filters_;
};

// A 440 Hz tone plus noise. The noise puts energy into the bands far from the tone, so that they
// are compared on real values and not only on the floor.
std::vector<float> signal(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.4f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / 16000.0f) + noise(random);
    return x;
}

// Stricter than ==: 0.0 and -0.0 differ here. The empty case is settled first because data() of an
// empty vector may be null, which memcmp does not allow.
bool bitwiseEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(LFM3AudioMelTest, FrameCountsAndPadding) {
    const LFM3AudioLogMel mel;
    struct Case {
        std::size_t samples;
        std::int64_t complete;  // frames(): complete frames only
        std::int64_t padded;    // operator(): every sample covered
    };
    // The lengths step over the two boundaries, 400 for the first frame and 560 for the second. At
    // 16,000 samples, 15,600 / 160 = 97.5 gives 98 complete frames, and the padded count adds one
    // for the remainder.
    const Case cases[] = {{0, 0, 1},   {1, 0, 1},   {399, 0, 1}, {400, 1, 1},     {401, 1, 2},
                          {559, 1, 2}, {560, 2, 2}, {561, 2, 3}, {16'000, 98, 99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto x = signal(c.samples, 1);
        const auto complete = mel.frames(x.data(), x.size());
        const auto padded = mel(x);
        EXPECT_EQ(complete.frames, c.complete);
        EXPECT_EQ(complete.data.size(), static_cast<std::size_t>(kBands * c.complete));
        EXPECT_EQ(padded.frames, c.padded);
        EXPECT_EQ(padded.data.size(), static_cast<std::size_t>(kBands * c.padded));
    }
    // Silence has zero power everywhere: the floor of -12, scaled.
    const auto empty = mel(std::span<const float>());
    ASSERT_EQ(empty.frames, 1);
    // Exact equality holds because -12 * 0.25 + 1 has no rounding in float.
    for (const float v : empty.data) EXPECT_EQ(v, -2.0f);
}

TEST(LFM3AudioMelTest, MatchesADirectTransformAndFilterBank) {
    const LFM3AudioLogMel mel;
    const NaiveLogMel naive;
    // 8,077 samples make 49 frames. The last starts at sample 7,680 and has 397 samples, so three
    // padded zeros are compared too.
    const auto x = signal(8'000 + 77, 5);
    const auto frames = mel(x);
    ASSERT_EQ(frames.frames, 49);
    for (std::int64_t t = 0; t < frames.frames; ++t) {
        const auto expected = naive.frame(x, static_cast<std::size_t>(t));
        // The values are log10 divided by 4, so 1e-4 allows a relative error in power of about
        // 0.09 percent.
        for (int b = 0; b < kBands; ++b)
            ASSERT_NEAR(frames.value(b, t), expected[b], 1e-4) << "band " << b << " frame " << t;
    }
}

TEST(LFM3AudioMelTest, StreamedFramesEqualOfflineFramesBitForBit) {
    const LFM3AudioLogMel mel;
    std::mt19937 random(11);
    // Lengths 0, 250 and 399 never complete a frame before the final push, so their single frame
    // is all padding work; the longer ones mix complete frames with a padded tail.
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{250}, std::size_t{399}, std::size_t{4'321}, std::size_t{48'000}}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << length << " samples, round " << round);
            const auto x = signal(length, static_cast<unsigned>(length + round));
            LFM3AudioMelStream stream(mel);
            LFM3AudioMelBuffer streamed;
            std::size_t at = 0;
            // Round 0 cuts pieces of at most 17 samples, far below one hop, so most pushes return
            // nothing. The other rounds cut up to 3,000, which can complete many frames at once.
            // Pieces of 0 samples occur and must change nothing.
            std::uniform_int_distribution<std::size_t> piece(0, round == 0 ? 17 : 3'000);
            while (at < x.size()) {
                const std::size_t n = std::min(piece(random), x.size() - at);
                streamed.append(stream.push(std::span(x).subspan(at, n), false));
                at += n;
            }
            // The final push has no samples of its own: it only pads and returns what is still
            // owed.
            streamed.append(stream.push({}, true));
            const auto offline = mel(x);
            EXPECT_EQ(streamed.frames, offline.frames);
            EXPECT_TRUE(bitwiseEqual(streamed.data, offline.data));
            EXPECT_EQ(stream.emittedFrames(), offline.frames);
        }
    }
}

TEST(LFM3AudioMelTest, StreamEmitsCompleteFramesAndStopsAfterTheFinalPush) {
    const LFM3AudioLogMel mel;
    // Frame 95 ends at sample 95 * 160 + 400 = 15,600, so no sample is left over for another
    // frame. The stream drops 96 * 160 = 15,360 and keeps the 240 that frame 96 will share.
    const auto x = signal(15'600, 2);
    LFM3AudioMelStream stream(mel);
    const auto first = stream.push(x, false);
    EXPECT_EQ(first.frames, 96);
    EXPECT_EQ(stream.pendingSamples(), 240u);
    EXPECT_TRUE(bitwiseEqual(first.data, mel.frames(x.data(), x.size()).data));

    LFM3AudioMelStream shortStream(mel);
    // One sample short of a window: nothing until the final push pads it to one frame.
    const auto y = signal(399, 3);
    EXPECT_EQ(shortStream.push(y, false).frames, 0);
    const auto last = shortStream.push({}, true);
    ASSERT_EQ(last.frames, 1);
    EXPECT_TRUE(bitwiseEqual(last.data, mel(y).data));
    EXPECT_TRUE(shortStream.finished());
    // Samples given after the final push are neither computed nor kept, as the pending count below
    // confirms.
    EXPECT_EQ(shortStream.push(x, false).frames, 0);
    EXPECT_EQ(shortStream.push(x, true).frames, 0);
    EXPECT_EQ(shortStream.pendingSamples(), 0u);
}

TEST(LFM3AudioMelTest, BuffersAppendAndCutByBand) {
    LFM3AudioMelBuffer a;
    a.frames = 100;
    a.data.resize(kBands * 100);
    // Every value is distinct, and small enough to be exact in float, so a wrong stride or offset
    // cannot go unnoticed.
    for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<float>(i);

    const auto tail = a.columns(96, 100);
    ASSERT_EQ(tail.frames, 4);
    for (int b = 0; b < kBands; ++b)
        for (int t = 0; t < 4; ++t) EXPECT_EQ(tail.value(b, t), a.value(b, 96 + t));

    LFM3AudioMelBuffer joined = a.columns(0, 96);
    const auto before = joined;
    // An empty buffer must leave both the data and the frame count as they were.
    joined.append(LFM3AudioMelBuffer());
    EXPECT_EQ(joined, before);
    // Cutting at frame 96 and joining again must restore the original in every band.
    joined.append(tail);
    EXPECT_EQ(joined, a);
}

TEST(LFM3AudioMelTest, RefusesMoreFramesThanOneCallCounts) {
    const LFM3AudioLogMel mel;
    // One window of samples is enough: the limit is checked on the requested count before any
    // output is allocated, so the test needs no large memory.
    const std::vector<float> x(400, 0.0f);
    try {
        mel.compute(x.data(), x.size(), LFM3AudioLogMel::maxFramesPerCall + 1, 0);
        // Reached only if compute returns without throwing.
        ADD_FAILURE() << "computed";
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.kind(), LFM3AudioError::Kind::processingFailed);
    }
}

}  // namespace
}  // namespace aurelon
