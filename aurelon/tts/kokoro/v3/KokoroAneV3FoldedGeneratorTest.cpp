/*
 * Checks the folded generator from choosing a bucket's row geometry to producing audio. A chunk is
 * cut into rows that overlap by a halo, the packages turn the rows into log magnitudes and phases,
 * and the joined rows go through an inverse transform to samples. Inputs and transform are
 * compared with slow, direct references written here, while small packages written into temporary
 * folders stand in for the model. One workspace and one scratch are deliberately reused across
 * sizes, so that values left over from a longer chunk would show up as differences.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"
#include "testing/kokoro/FoldPackages.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Generator = KokoroAneV3FoldedGenerator;
using Geometry = Generator::Geometry;

// Runs the body and returns the message of the KokoroAneV3Error it throws, after checking its
// kind. A body that throws nothing yields "<no error>", which fails the caller's comparison;
// exceptions of other types pass through.
template <class F>
std::string v3Error(F&& body, KokoroAneV3Error::Kind kind) {
    try {
        body();
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error.what();
    }
    return "<no error>";
}

// A Geometry holds the rows, the half-frames each row contributes and the halo on either side. A
// bucket of T frames has 2 T half-frames, which must divide evenly over the smallest number of
// rows that keeps each at 240 or fewer.
TEST(KokoroAneV3FoldedGeneratorTest, BucketsAreCutIntoRowsOfAtMost240HalfFrames) {
    struct Case {
        std::int64_t frames;
        std::optional<Geometry> geometry;
    };
    // For example, 140 frames are 280 half-frames and make two rows of 140, and 480 frames make
    // four rows of 240. 250 frames are 500 half-frames and need three rows, but 500 is not
    // divisible by 3, so there is no geometry; 256 and 640 fail the same way with three and six
    // rows.
    const Case cases[] = {
        {0, std::nullopt},          {-1, std::nullopt},          {1, Geometry{1, 2, 10}},
        {100, Geometry{1, 200, 10}}, {120, Geometry{1, 240, 10}}, {250, std::nullopt},
        {140, Geometry{2, 140, 10}}, {240, Geometry{2, 240, 10}}, {480, Geometry{4, 240, 10}},
        {256, std::nullopt},         {640, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(Geometry::forBucket(c.frames), c.geometry);
    }
    // 140 half-frames plus a halo of 10 on both sides.
    EXPECT_EQ(Geometry::forBucket(140)->width(), 160);
}

// A bucket counts when its name is the prefix, digits that fit an int and a known extension, and
// when it is a folder; a compiled one must also contain coremldata.bin. The folders and the file
// made below break one of these conditions each, apart from the ones for 100, 140 and 480.
TEST(KokoroAneV3FoldedGeneratorTest, OnlyUsablePackagesAreListed) {
    testing::TemporaryDirectory folder("voxtil-fold-list");
    const fs::path root = folder.path();
    const auto bundle = [&](const std::string& name) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "coremldata.bin") << "x";
    };
    bundle("KokoroGeneratorFold_140.mlmodelc");
    fs::create_directories(root / "KokoroGeneratorFold_140.mlpackage");  // the same bucket twice
    fs::create_directories(root / "KokoroGeneratorFold_480.mlpackage");  // listed unchecked
    bundle("KokoroGeneratorFold_100.mlmodelc");
    bundle("KokoroGeneratorFold_.mlmodelc");
    bundle("KokoroGeneratorFold_12a.mlmodelc");
    // Twenty digits exceed even a 64-bit integer, so the number must be rejected and not wrapped
    // or thrown on.
    bundle("KokoroGeneratorFold_99999999999999999999.mlmodelc");
    bundle("KokoroGeneratorFold_60.bin");
    bundle("KokoroGeneratorFold_70");
    bundle("Fold_80.mlmodelc");
    std::ofstream(root / "KokoroGeneratorFold_200.mlmodelc") << "a file";
    fs::create_directories(root / "KokoroGeneratorFold_220.mlmodelc/weights");  // no coremldata.bin
    // Ascending, with 140 once although both of its forms exist. 480 appears with an empty folder,
    // because listing does not look inside a package.
    EXPECT_EQ(Generator::buckets(root), (std::vector<int>{100, 140, 480}));
    EXPECT_TRUE(Generator::buckets(root / "missing").empty());
    // A path that is a file is treated like a missing folder: an empty list, no exception.
    EXPECT_TRUE(Generator::buckets(root / "KokoroGeneratorFold_200.mlmodelc").empty());
}

TEST(KokoroAneV3FoldedGeneratorTest, TheEnvironmentSwitchesItOffOnlyForTheNoWords) {
    struct Case {
        const char* value;
        bool enabled;
    };
    // Blanks and tabs around the value are dropped and case is ignored, but a newline is not
    // trimmed, so "Off\n" leaves the generator on. An unset variable and words outside the list
    // leave it on too.
    const Case cases[] = {{nullptr, true}, {" Off ", false}, {"\t0", false},  {"FALSE", false}, {"no", false},
                          {"disable", true}, {"1", true},      {"", true},      {"Off\n", true},  {"o ff", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        testing::ScopedEnvironment environment("AURELON_KOKORO_FOLDED_GENERATOR", c.value);
        EXPECT_EQ(Generator::isEnabledByEnvironment(), c.enabled);
    }
}

TEST(KokoroAneV3FoldedGeneratorTest, PackagesThatDoNotFitTheirBucketAreRefused) {
    testing::TemporaryDirectory folder("voxtil-fold-load");
    const fs::path root = folder.path();
    // Constructing the generator is what loads and checks the package; the object is dropped at
    // once.
    const auto load = [&](int bucket) { Generator generator(root, std::vector<int>{bucket}); };

    tk::writeFoldPackage(root, 256);
    // The package exists, but 256 frames have no row cut, and that is reported exactly like the
    // absent package 100 after it.
    EXPECT_EQ(v3Error([&] { load(256); }, KokoroAneV3Error::Kind::missingModel), "KokoroGeneratorFold_256");
    EXPECT_EQ(v3Error([&] { load(100); }, KokoroAneV3Error::Kind::missingModel), "KokoroGeneratorFold_100");

    tk::writeFoldPackage(root, 140, {.variant = tk::FoldVariant::inputOffByOne, .offInput = "har"});
    // The expected length follows from the geometry: a row is 140 + 2 * 10 = 160 half-frames wide
    // and takes 60 * 160 + 5 = 9605 spectrum steps.
    EXPECT_EQ(v3Error([&] { load(140); }, KokoroAneV3Error::Kind::invalidInput),
              "KokoroGeneratorFold_140 input 'har' does not match geometry [2, 22, 1, 9605]");
    tk::writeFoldPackage(root, 120, {.variant = tk::FoldVariant::inputOffByOne});
    // One row of 240 half-frames with its halos is 260 wide.
    EXPECT_EQ(v3Error([&] { load(120); }, KokoroAneV3Error::Kind::invalidInput),
              "KokoroGeneratorFold_120 input 'x_pre' does not match geometry [1, 512, 1, 260]");
    tk::writeFoldPackage(root, 160, {.variant = tk::FoldVariant::noLogits, .form = tk::FoldForm::package});
    EXPECT_EQ(v3Error([&] { load(160); }, KokoroAneV3Error::Kind::missingOutput), "KokoroGeneratorFold_160 logits");

    // A damaged bundle: the loader's error, and nothing of the buckets before it is kept.
    const fs::path damaged = tk::writeFoldPackage(root, 60);
    // Cuts the program off inside its main function, so the parser fails on a package whose folder
    // still looks complete.
    std::ofstream(damaged / "model.mil", std::ios::trunc) << "program(1.3)\n{\n    func main<ios18>(";
    tk::writeFoldPackage(root, 100);
    // One damaged package makes the constructor throw, so no half-filled generator exists, even
    // with the intact bucket 100 named first. That bucket loads normally by itself right after.
    EXPECT_THROW((Generator(root, std::vector<int>{100, 60})), platform::coreml::MLModelError);
    const Generator loaded(root, std::vector<int>{100});
    EXPECT_EQ(loaded.geometries.at(100), (Geometry{1, 200, 10}));
    EXPECT_EQ(loaded.compiledURLs.at(100), root / "KokoroGeneratorFold_100.mlmodelc");
}

// The inputs of a chunk, position by position as the row cut defines them.
struct Reference {
    // Values by input name, flat and with the last dimension running fastest, as readFloats
    // returns them.
    std::map<std::string, std::vector<float>> arrays;

    Reference(const std::vector<float>& features, const std::vector<float>& har, const std::vector<float>& style,
              std::int64_t t, const Geometry& g) {
        // For two rows of 140 at T 140: w is 160, length 9605, folded 1603 and steps 16801.
        const std::int64_t w = g.width(), length = 60 * w + 5, folded = 10 * w + 3, steps = 120 * t + 1;
        auto& xPre = arrays["x_pre"];
        auto& rows = arrays["har"];
        auto& s2d = arrays["har_s2d"];
        for (std::int64_t r = 0; r < g.rows; ++r) {
            for (std::int64_t c = 0; c < 512; ++c)
                for (std::int64_t p = 0; p < w; ++p) {
                    // Position p of row r, counted in half-frames of the chunk. Row 0 starts at
                    // -10 and so with ten zeros; row 1 starts at 140 - 10 = 130 and repeats the
                    // end of row 0. Positions past the chunk's 2 T half-frames are zero as well.
                    const std::int64_t h = r * g.core - g.halo + p;
                    xPre.push_back(h >= 0 && h < 2 * t ? features[c * 2 * t + h] : 0);
                }
            for (std::int64_t c = 0; c < 22; ++c)
                for (std::int64_t s = 0; s < length; ++s) {
                    // The same cut at 60 steps per half-frame: row 1 starts at step 7800 and would
                    // run to 17404, but a chunk of T 140 ends at step 16800, so the rest is zero.
                    const std::int64_t step = 60 * (r * g.core - g.halo) + s;
                    rows.push_back(step >= 0 && step < steps ? har[c * steps + step] : 0);
                }
        }
        for (std::int64_t r = 0; r < g.rows; ++r)
            for (std::int64_t i = 0; i < 22; ++i)
                for (std::int64_t j = 0; j < 6; ++j)
                    for (std::int64_t k = 0; k < folded; ++k) {
                        // Folds each run of six steps into six channels, with three zeros put in
                        // front: channel 3 at k 0 holds step 0. With 6 * 1603 = 9618 places for
                        // 9605 steps, ten zeros are left at the end.
                        const std::int64_t step = 6 * k + j - 3;
                        // Reads the finished rows, not the chunk, so halos and zero padding carry
                        // over. The rows must therefore be complete before this loop.
                        s2d.push_back(step >= 0 && step < length ? rows[(r * 22 + i) * length + step] : 0);
                    }
        arrays["style_timbre"] = style;
        // Two resolutions: 10 positions per half-frame with 20 T valid ones, and the spectrum's 60
        // per half-frame, with 5 extra positions per row and 120 T + 1 valid ones.
        mask("sm1", "zm1", 10, 0, 20 * t, g);
        mask("sm2", "zm2", 60, 5, steps, g);
    }

    // Builds a pair of masks. The zero mask marks every position of a row that lies inside the
    // chunk, halos included; the stats mask marks it only in the row whose core owns it, so that
    // overlapping positions are not counted twice.
    void mask(const std::string& stats, const std::string& zero, std::int64_t rate, std::int64_t extra,
              std::int64_t valid, const Geometry& g) {
        for (std::int64_t r = 0; r < g.rows; ++r)
            for (std::int64_t j = 0; j < extra + rate * g.width(); ++j) {
                const std::int64_t h = (r * g.core - g.halo) * rate + j;
                const bool inside = h >= 0 && h < valid;
                arrays[zero].push_back(inside ? 1 : 0);
                // The last row also owns what lies beyond its core. At T 140 the final step 16800
                // gives 16800 / (60 * 140) = 2, which is limited to row 1. The inside test comes
                // first, so the division never sees a negative position.
                arrays[stats].push_back(inside && std::min<std::int64_t>(g.rows - 1, h / (rate * g.core)) == r ? 1 : 0);
            }
    }
};

TEST(KokoroAneV3FoldedGeneratorTest, InputsFollowTheRowCutPositionByPosition) {
    // One workspace for every chunk, as a pipeline's buckets share it: a larger bucket first, then a
    // smaller one laid out over the same block, each bucket's chunks longest first: nothing of a
    // longer chunk or of the other bucket's layout may stay.
    Generator::Workspace workspace;
    std::size_t largest = 0;
    for (const Geometry& g : {Geometry{2, 140, 10}, Geometry{1, 200, 10}}) {
        // Back from half-frames to frames: 2 * 140 / 2 = 140 and 200 / 2 = 100.
        const int bucket = g.rows * g.core / 2;
        workspace.use(g);
        EXPECT_EQ(workspace.geometry(), g);
        // The block grows for the larger bucket only (in guard-page mode every array has its own).
        if (largest == 0) largest = workspace.bytes();
        if (KokoroAneArrays::currentAllocation() != KokoroAneArrays::InputAllocation::guard) {
            EXPECT_EQ(workspace.bytes(), largest);
        }
        // A lower bound from har and x_pre alone, at two bytes per float16 value: 2 * (422620 +
        // 163840) = 1172920 bytes.
        EXPECT_GE(workspace.bytes(), std::size_t{2} * (2 * 22 * (60 * 160 + 5) + 2 * 512 * 160));
        for (const int t : {bucket, bucket - 1, 1}) {
            SCOPED_TRACE(testing::Message() << g.rows << " rows, T " << t);
            const auto features = testing::randomValues(512 * 2 * t, 1);
            const auto har = testing::randomValues(22 * (120 * t + 1), 2, -4, 4);
            const auto style = testing::randomValues(128, 3);
            // The decoder's contiguous float16 features are read where they lie; float32 or padded
            // features are converted first.
            using Type = platform::coreml::MLMultiArrayDataType;
            const auto featureArray = t == bucket       ? testing::makeArray({1, 512, 2 * t}, features, Type::float16)
                                      : t == bucket - 1 ? testing::makeArray({1, 512, 2 * t}, features)
                                                        : testing::makePaddedArray({1, 512, 2 * t}, features, 3, Type::float16);
            const Reference reference(features, har, style, t, g);
            // The workspace reads the decoder's answer for the whole bucket up to the chunk's end.
            auto bucketFeatures = testing::randomValues(512 * 2 * bucket, 4);
            // Copied channel by channel because the distance between channels grows from 2 T to 2
            // * bucket values.
            for (int c = 0; c < 512; ++c)
                std::copy_n(features.begin() + c * 2 * t, 2 * t, bucketFeatures.begin() + c * 2 * bucket);
            workspace.writeSource(har, style, t);
            workspace.writeFeatures(*testing::makeArray({1, 512, 2 * bucket}, bucketFeatures, Type::float16), t);
            const auto fresh = Generator::inputs(*featureArray, har, style, t, g);
            // The one-off inputs and the reused workspace must both match the reference, so a
            // difference in just the second points to values left over.
            for (const auto* inputs : {&fresh, &workspace.inputs()}) {
                // x_pre, har, har_s2d, style_timbre and the two pairs of masks.
                ASSERT_EQ(inputs->size(), 8u);
                for (const auto& [name, expected] : reference.arrays) {
                    SCOPED_TRACE(name);
                    const auto& array = *inputs->at(name);
                    EXPECT_EQ(array.dataType(), platform::coreml::MLMultiArrayDataType::float16);
                    const auto values = KokoroAneV3Arrays::readFloats(array);
                    ASSERT_EQ(values.size(), expected.size());
                    // Mismatches are counted and reported once per array, as a single wrong offset
                    // could otherwise print hundreds of thousands of failures. The comparison is
                    // exact after rounding the reference to half precision.
                    std::size_t mismatches = 0;
                    for (std::size_t k = 0; k < values.size(); ++k)
                        mismatches += values[k] != testing::toHalf(expected[k]);
                    EXPECT_EQ(mismatches, 0u);
                }
            }
            // A single row owns every position in it that is inside the chunk, so the stats mask
            // equals the zero mask.
            if (g.rows == 1) {
                EXPECT_EQ(reference.arrays.at("sm1"), reference.arrays.at("zm1"));
                EXPECT_EQ(reference.arrays.at("sm2"), reference.arrays.at("zm2"));
            }
            // Each valid position is counted by exactly one stats row.
            const auto stats = Generator::masks(60, 5, 120 * t + 1, g).stats;
            // The zero mask could not meet this with two rows, since positions in the halos
            // between them are marked in both.
            EXPECT_EQ(std::count(stats.begin(), stats.end(), 1.0f), 120 * t + 1);
        }
    }
}

TEST(KokoroAneV3FoldedGeneratorTest, AChunkThatDoesNotFitIsRefusedWithWhatItHolds) {
    const Geometry g{2, 140, 10};
    const std::vector<float> style(128, 0);
    // T 141 needs 282 half-frames, two more than the 2 * 140 the rows hold. The spectrum has its
    // proper 22 * 16921 = 372262 values, so the length alone is at fault.
    EXPECT_EQ(v3Error(
                  [&] {
                      Generator::inputs(*testing::makeArray({1, 512, 282}, std::vector<float>(512 * 282)),
                                        std::vector<float>(22 * (120 * 141 + 1)), style, 141, g);
                  },
                  KokoroAneV3Error::Kind::invalidInput),
              "Folded generator holds 280 x_pre frames; got 282 with features [1, 512, 282], har 372262, style 128");
    // 22 spectrum values are what 120 * 0 + 1 steps require, so it is T 0 itself that is refused.
    EXPECT_EQ(v3Error(
                  [&] {
                      Generator::inputs(*testing::makeArray({1, 512, 2}, std::vector<float>(1024)),
                                        std::vector<float>(22), style, 0, g);
                  },
                  KokoroAneV3Error::Kind::invalidInput),
              "Folded generator holds 280 x_pre frames; got 0 with features [1, 512, 2], har 22, style 128");
    // Right length, wrong features, spectrum or timbre.
    const auto features = testing::makeArray({1, 512, 4}, std::vector<float>(2048));
    // The accepted baseline at T 2: four half-frames and 241 steps. Each call after it departs
    // from this one in a single argument.
    EXPECT_NO_THROW(Generator::inputs(*features, std::vector<float>(22 * 241), style, 2, g));
    // Holds the same 2048 values in a different shape, so a check of the element count alone would
    // let it through.
    EXPECT_THROW(Generator::inputs(*testing::makeArray({1, 256, 8}, std::vector<float>(2048)),
                                   std::vector<float>(22 * 241), style, 2, g),
                 KokoroAneV3Error);
    EXPECT_THROW(Generator::inputs(*features, std::vector<float>(22 * 241 - 1), style, 2, g), KokoroAneV3Error);
    EXPECT_THROW(Generator::inputs(*features, std::vector<float>(22 * 241), std::vector<float>(127), 2, g),
                 KokoroAneV3Error);
}

// The inverse transform in double precision: windowed inverse real DFT of each step, overlap-added at
// hop 5, normalised by the window's squares, the first and last 10 samples dropped.
std::vector<double> referenceTail(const std::vector<float>& logits, std::int64_t n) {
    const double pi = std::numbers::pi;
    double window[20];
    // A periodic Hann window: the divisor is 20, not 19, which makes copies shifted by 5 add up to
    // a constant.
    for (int k = 0; k < 20; ++k) window[k] = 0.5 - 0.5 * std::cos(2 * pi * k / 20);
    // The last step starts at 5 * (n - 1) and covers 20 samples, which makes 5 n + 15.
    std::vector<double> padded(5 * n + 15, 0.0);
    for (std::int64_t t = 0; t < n; ++t)
        for (int s = 0; s < 20; ++s) {
            double value = 0;
            for (int k = 0; k <= 10; ++k) {
                const double magnitude = std::exp(double{logits[k * n + t]});
                const double phase = std::sin(double{logits[(11 + k) * n + t]});
                // In a real transform of length 20, bins 0 and 10 occur once, while each bin
                // between them stands for itself and its mirror image and so counts double.
                const double gain = (k == 0 || k == 10 ? 1.0 : 2.0) / 20;
                value += gain * magnitude * std::cos(phase + 2 * pi * k * s / 20);
            }
            // 1.5 is the sum of the squared window over the four steps that overlap at hop 5. The
            // same divisor applies near the ends, where fewer steps overlap.
            padded[5 * t + s] += window[s] * value / 1.5;
        }
    // Leaves 5 * (n - 1) samples, hence none for a single step.
    return {padded.begin() + 10, padded.begin() + 5 * n + 5};
}

TEST(KokoroAneV3FoldedGeneratorTest, TheInverseTransformMatchesADoublePrecisionReference) {
    for (const int n : {1, 2, 5, 1500}) {
        SCOPED_TRACE(n);
        auto logits = testing::randomValues(22 * n, static_cast<unsigned>(n), -1, 1);
        // Widens the phase lines to between -3 and 3, so that their sine passes its turning
        // points.
        for (int k = 11 * n; k < 22 * n; ++k) logits[k] *= 3;
        const auto samples = Generator::tail(logits, n);
        const auto expected = referenceTail(logits, n);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(5 * (n - 1)));
        for (std::size_t k = 0; k < samples.size(); ++k) ASSERT_NEAR(samples[k], expected[k], 1e-5) << k;
    }
    // Five blocks of the transform's grid, split over one to seven bands: the same bits each time,
    // with scratch left from a longer spectrum.
    {
        const int n = 5000;
        auto logits = testing::randomValues(22 * n, 11, -1, 1);
        for (int k = 11 * n; k < 22 * n; ++k) logits[k] *= 3;
        Generator::TransformScratch scratch;
        // Run only to fill the scratch with a spectrum 1000 steps longer than the one tested next;
        // its result is dropped.
        Generator::tail(testing::randomValues(22 * 6000, 12, -1, 1), 6000, scratch, 2);
        const auto single = Generator::tail(logits, n, scratch, 1);
        const auto expected = referenceTail(logits, n);
        ASSERT_EQ(single.size(), expected.size());
        for (std::size_t k = 0; k < single.size(); ++k) ASSERT_NEAR(single[k], expected[k], 1e-5) << k;
        // A band count of 0 is accepted too and must give the same samples.
        for (const int bands : {2, 3, 7, 0}) {
            const auto split = Generator::tail(logits, n, scratch, bands);
            ASSERT_EQ(split.size(), single.size());
            // Compares bytes, which is stricter than a tolerance: the sums must be formed in the
            // same order however the work is split.
            EXPECT_EQ(std::memcmp(split.data(), single.data(), single.size() * sizeof(float)), 0) << bands << " bands";
        }
        // Rows of a bucket cut likewise: 2 rows of 140 half-frames, 8405 steps.
        const Geometry g{2, 140, 10};
        // Whole rows of 60 * 160 + 5 = 9605 steps, halos included, as the package returns them;
        // audio has to cut them down itself.
        const auto rows = testing::randomValues(2 * 22 * 9605, 13, -1, 1);
        const auto whole = Generator::audio(rows, 140, g, scratch, 1);
        for (const int bands : {2, 5})
            EXPECT_EQ(Generator::audio(rows, 140, g, scratch, bands), whole) << bands << " bands";
    }

    // Bin 0 alone at magnitude 15 with phase 0: the overlapping windows add up to exactly 1.
    const int n = 40;
    // exp(-100) is about 4e-44, so the other bins contribute nothing that the tolerance could
    // notice.
    std::vector<float> logits(22 * n, -100.0f);
    // Bin 0 gives 15 / 20 = 0.75 at every sample. Four overlapping windows add up to 2, and 0.75 *
    // 2 / 1.5 = 1.
    std::fill_n(logits.begin(), n, std::log(15.0f));
    // The phase lines need their own value, as the sine of the -100 they were filled with is not
    // 0.
    std::fill(logits.begin() + 11 * n, logits.end(), 0.0f);
    const auto samples = Generator::tail(logits, n);
    // Ten samples at each end are left out, since those nearest the ends are covered by fewer than
    // four windows. Adding to k avoids subtracting from an unsigned size.
    for (std::size_t k = 10; k + 10 < samples.size(); ++k) ASSERT_NEAR(samples[k], 1.0f, 1e-5) << k;

    // In turn: no steps, 43 values where two steps need 44, T 0, T 141 in rows that hold 140, and
    // the values of one row where the geometry has two.
    EXPECT_THROW(Generator::tail({}, 0), KokoroAneV3Error);
    EXPECT_THROW(Generator::tail(std::vector<float>(43), 2), KokoroAneV3Error);
    EXPECT_THROW(Generator::audio(std::vector<float>(2 * 22 * 9605), 0, Geometry{2, 140, 10}), KokoroAneV3Error);
    EXPECT_THROW(Generator::audio(std::vector<float>(2 * 22 * 9605), 141, Geometry{2, 140, 10}), KokoroAneV3Error);
    EXPECT_THROW(Generator::audio(std::vector<float>(22 * 9605), 140, Geometry{2, 140, 10}), KokoroAneV3Error);
}

// Padding between the lines makes strides and shape disagree, so a plain copy of the memory would
// pick up filler. Float16 input can match only after the expected values are rounded to half
// precision.
TEST(KokoroAneV3FoldedGeneratorTest, RowsAreReadLineByLineThroughTheirStrides) {
    const auto values = testing::randomValues(2 * 3 * 5, 7);
    for (const auto type : {platform::coreml::MLMultiArrayDataType::float16,
                            platform::coreml::MLMultiArrayDataType::float32}) {
        const auto padded = testing::makePaddedArray({2, 3, 1, 5}, values, 3, type);
        const auto expected = type == platform::coreml::MLMultiArrayDataType::float16 ? testing::toHalf(values) : values;
        EXPECT_EQ(Generator::readRows(*padded), expected);
    }
    // A two-dimensional array of 6 lines by 5 holds the same 30 values and must read the same way.
    EXPECT_EQ(Generator::readRows(*testing::makePaddedArray({6, 5}, values)), values);
}

// Writes and loads the packages once for the whole suite, since the tests only read the shared
// generator. Bucket 120 has logits of the wrong shape, which loading accepts and only a prediction
// reveals.
class KokoroAneV3FoldedGeneratorMirrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TemporaryDirectory("voxtil-fold-mirror");
        tk::writeFoldPackage(folder_->path(), 100);
        tk::writeFoldPackage(folder_->path(), 140, {.form = tk::FoldForm::package});
        tk::writeFoldPackage(folder_->path(), 240);
        tk::writeFoldPackage(folder_->path(), 120, {.variant = tk::FoldVariant::misshapenLogits});
        generator_ = new Generator(folder_->path(), std::vector<int>{100, 140, 240, 120});
    }
    static void TearDownTestSuite() {
        // Deleted before the folder that holds the packages it has loaded.
        delete generator_;
        delete folder_;
    }

    static testing::TemporaryDirectory* folder_;
    static Generator* generator_;
};
testing::TemporaryDirectory* KokoroAneV3FoldedGeneratorMirrorTest::folder_ = nullptr;
Generator* KokoroAneV3FoldedGeneratorMirrorTest::generator_ = nullptr;

// The packages act as a mirror that returns the spectrum they are given, so cutting a chunk into
// rows, predicting and joining must equal the inverse transform of the uncut chunk. A wrong halo
// or a seam in the wrong place would show as a difference.
TEST_F(KokoroAneV3FoldedGeneratorMirrorTest, TheJoinedRowsGiveTheChunksOwnSpectrumBack) {
    for (const int bucket : {100, 140, 240}) {
        const Geometry g = generator_->geometries.at(bucket);
        for (const int t : {bucket, bucket - 7, 1}) {
            SCOPED_TRACE(testing::Message() << "bucket " << bucket << ", T " << t);
            const std::int64_t steps = 120 * t + 1;
            // Magnitudes stay between 0.5 and 2, so their logarithm is defined. The phase half is
            // then moved to between -2.25 and 2.25.
            auto har = testing::randomValues(22 * steps, static_cast<unsigned>(t), 0.5f, 2.0f);
            for (std::int64_t k = 11 * steps; k < 22 * steps; ++k) har[k] = 3 * (har[k] - 1.25f);
            const auto inputs = Generator::inputs(
                *testing::makeArray({1, 512, 2 * t}, std::vector<float>(1024 * t, 0.5f)), har,
                std::vector<float>(128, 0.0f), t, g);
            const auto audio = Generator::audio(generator_->predict(bucket, inputs), t, g);
            // 120 T + 1 steps give 5 * 120 T samples, so a single frame yields 600.
            ASSERT_EQ(audio.size(), static_cast<std::size_t>(600 * t));

            // What the mirror answers: the logs of the half-precision magnitudes and the phases, each
            // rounded to half precision.
            std::vector<float> spectrum(22 * steps);
            // Magnitudes are rounded twice, once as input and once after the logarithm, while
            // phases are rounded once. Leaving a rounding out would add an error that has nothing
            // to do with the row cut.
            for (std::int64_t k = 0; k < 22 * steps; ++k)
                spectrum[k] = k < 11 * steps ? testing::toHalf(std::log(testing::toHalf(har[k]))) : testing::toHalf(har[k]);
            const auto expected = Generator::tail(spectrum, static_cast<int>(steps));
            double worst = 0;
            for (std::size_t k = 0; k < audio.size(); ++k) worst = std::max(worst, double{std::fabs(audio[k] - expected[k])});
            EXPECT_LT(worst, 2e-3);
        }
    }
}

TEST_F(KokoroAneV3FoldedGeneratorMirrorTest, PredictRefusesWhatItCannotRun) {
    // One row of 240 half-frames, hence 120 * 120 + 1 = 14401 steps of spectrum.
    const Geometry g = generator_->geometries.at(120);
    const auto inputs = Generator::inputs(*testing::makeArray({1, 512, 240}, std::vector<float>(512 * 240, 0.0f)),
                                          std::vector<float>(22 * 14401, 1.0f), std::vector<float>(128, 0.0f), 120, g);
    // Logits of the wrong shape are reported like logits that are not there at all.
    EXPECT_EQ(v3Error([&] { generator_->predict(120, inputs); }, KokoroAneV3Error::Kind::missingOutput),
              "KokoroGeneratorFold_120 logits");
    // Bucket 480 was never loaded, so predict names its package as missing.
    EXPECT_EQ(v3Error([&] { generator_->predict(480, inputs); }, KokoroAneV3Error::Kind::missingModel),
              "KokoroGeneratorFold_480");
    std::stop_source stop;
    stop.request_stop();
    // A stop requested beforehand ends in a cancellation. The inputs are cut for bucket 120 and
    // not for 100, yet it is the stop that gets reported.
    EXPECT_THROW(generator_->predict(100, inputs, stop.get_token()), platform::dispatch::CancellationError);
}

// The package overflows when the first timbre value carries the mark. Neither predict nor audio
// throws on that: the overflow reaches the caller as samples that are not finite, and it is for
// the caller to look for them.
TEST(KokoroAneV3FoldedGeneratorOverflowTest, AMarkedTimbreOverflowsTheMagnitudes) {
    testing::TemporaryDirectory folder("voxtil-fold-overflow");
    tk::writeFoldPackage(folder.path(), 20, {.variant = tk::FoldVariant::overflowOnMarkedStyle});
    const Generator generator(folder.path(), std::vector<int>{20});
    const Geometry g = generator.geometries.at(20);
    // The unmarked run comes first as a control: with the same features and spectrum its audio is
    // finite, so the mark alone causes the overflow.
    for (const float mark : {0.0f, 100.0f}) {
        std::vector<float> style(128, 0.0f);
        style[0] = mark;
        const auto inputs = Generator::inputs(*testing::makeArray({1, 512, 40}, std::vector<float>(512 * 40, 0.0f)),
                                              std::vector<float>(22 * 2401, 1.0f), style, 20, g);
        const auto audio = Generator::audio(generator.predict(20, inputs), 20, g);
        const bool finite = std::all_of(audio.begin(), audio.end(), [](float v) { return std::isfinite(v); });
        EXPECT_EQ(finite, mark == 0.0f);
    }
}

}  // namespace
}  // namespace aurelon
