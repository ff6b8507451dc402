/*
 * Compares the codec path with slow, plain references in double precision. The head's basis is
 * checked against a direct inverse DFT, the overlap-add against a whole-stream sum, and the worker
 * against both combined with the rule of a scripted decoder whose files are written to a temporary
 * directory. Further tests pin file size errors, call splitting, mask columns, code limits and
 * queue behaviour. The model fixture writes and loads its files once, and each of its tests builds
 * its own worker, so stream state does not pass between tests.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"
#include "platform/accelerate/Float16.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/SpeechModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::accelerate::Float16;

// Plain overlap-add of frames of 1280 samples every 320, divided by the summed squared window, with
// the first 480 samples dropped: the samples of a stream of `rows` rows.
std::vector<double> referenceOverlapAdd(const std::vector<std::vector<double>>& frames,
                                        const std::vector<float>& window) {
    // Needs at least one row: rows - 1 is unsigned and would wrap for an empty stream.
    const std::size_t n = window.size(), rows = frames.size();
    std::vector<double> audio((rows - 1) * 320 + n, 0.0), envelope(audio.size(), 0.0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            audio[i * 320 + j] += frames[i][j];
            envelope[i * 320 + j] += static_cast<double>(window[j]) * window[j];
        }
    // The full sum has rows x 320 + 960 samples; leaving out 480 at each end gives exactly rows x
    // 320.
    std::vector<double> out(rows * 320);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = audio[480 + i] / envelope[480 + i];
    return out;
}

// Inverse real DFT of size 1280 of a spectrum (641 real parts, 641 imaginary parts), times the window.
std::vector<double> referenceFrame(const std::vector<double>& re, const std::vector<double>& im,
                                   const std::vector<float>& window) {
    // Built once, because the angle repeats every 1280 steps: bin 3 at sample 500 needs step 1500,
    // which is entry 220. Reducing the integer product also keeps large angles from losing
    // precision.
    static const auto [cosines, sines] = [] {
        std::pair<std::vector<double>, std::vector<double>> table{std::vector<double>(1280),
                                                                  std::vector<double>(1280)};
        for (std::size_t r = 0; r < 1280; ++r) {
            table.first[r] = std::cos(2.0 * std::numbers::pi * static_cast<double>(r) / 1280.0);
            table.second[r] = std::sin(2.0 * std::numbers::pi * static_cast<double>(r) / 1280.0);
        }
        return table;
    }();
    std::vector<double> frame(1280);
    for (std::size_t j = 0; j < 1280; ++j) {
        // Bins 0 and 640 occur once in the full spectrum, and bin 640 only alternates in sign.
        // Bins 1 to 639 stand for themselves and their mirrored conjugates, hence the factor 2
        // below. The imaginary parts of bins 0 and 640 are not read.
        double sum = re[0] + re[640] * ((j % 2 == 0) ? 1.0 : -1.0);
        for (std::size_t k = 1; k < 640; ++k) {
            const std::size_t r = (k * j) % 1280;
            sum += 2.0 * (re[k] * cosines[r] - im[k] * sines[r]);
        }
        frame[j] = sum / 1280.0 * window[j];
    }
    return frame;
}

TEST(LFM3AudioCodecHeadTest, TheBasisIsTheWindowedInverseDFT) {
    const auto head = testing::lfm3::headValues();
    const LFM3AudioCodecHead codecHead(head.weight, head.bias, head.window);
    const auto& basis = codecHead.basis;
    // One row for each of the 641 real and 641 imaginary parts, each row 1280 samples long.
    ASSERT_EQ(basis.size(), 1282u * 1280u);
    for (int j = 0; j < 1280; ++j) {
        const float w = head.window[static_cast<std::size_t>(j)] / 1280.0f;
        // Rows 0 and 640 are the real parts of the two unpaired bins, so they carry the window
        // over 1280 without doubling. Rows 641 and 1281 are the imaginary parts of the same bins,
        // which add nothing to a real signal and must be exactly zero.
        ASSERT_NEAR(basis[static_cast<std::size_t>(j)], w, 1e-9) << j;
        ASSERT_NEAR(basis[640u * 1280 + static_cast<std::size_t>(j)], j % 2 == 0 ? w : -w, 1e-9) << j;
        ASSERT_EQ(basis[641u * 1280 + static_cast<std::size_t>(j)], 0.0f) << j;
        ASSERT_EQ(basis[1281u * 1280 + static_cast<std::size_t>(j)], 0.0f) << j;
    }
    // A spectrum times the basis is the reference inverse DFT of it, windowed.
    std::vector<double> re(641), im(641);
    for (std::size_t k = 0; k < 641; ++k) {
        re[k] = std::cos(0.3 * static_cast<double>(k));
        // Kept at zero for the two bins whose imaginary part the reference leaves out.
        im[k] = k == 0 || k == 640 ? 0.0 : std::sin(0.7 * static_cast<double>(k));
    }
    const auto expected = referenceFrame(re, im, head.window);
    // The odd step visits 35 samples, both even and odd ones, so a wrong sign in the alternating
    // bin would show without computing the whole frame.
    for (int j = 0; j < 1280; j += 37) {
        double got = 0;
        for (int k = 0; k < 641; ++k) {
            got += re[static_cast<std::size_t>(k)] *
                   basis[static_cast<std::size_t>(k) * 1280 + static_cast<std::size_t>(j)];
            got += im[static_cast<std::size_t>(k)] *
                   basis[(641u + static_cast<std::size_t>(k)) * 1280 + static_cast<std::size_t>(j)];
        }
        EXPECT_NEAR(got, expected[static_cast<std::size_t>(j)], 1e-6) << j;
    }
}

TEST(LFM3AudioCodecHeadTest, TheHeadFileMustHoldExactlyItsValues) {
    testing::TemporaryDirectory tmp("lfm3-head");
    struct Case {
        std::int64_t delta;
        std::string failure;
    };
    // The expected size is that of the values as 4-byte floats: 1282 x 512 weights, 1282 biases
    // and 1280 window samples are 658946 values, or 2635784 bytes. One byte less and one byte more
    // are both refused, so the check is for equality and not just for enough data.
    const Case cases[] = {
        {-1, "Invalid LFM3-Audio model: codec_head.f32.bin is 2635783 bytes, expected 2635784"},
        {1, "Invalid LFM3-Audio model: codec_head.f32.bin is 2635785 bytes, expected 2635784"},
        {0, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        testing::lfm3::SpeechLayout layout;
        // The layout is written again for each case into the same directory, so the last case
        // replaces the wrong-sized head with an exact one.
        layout.headBytesDelta = c.delta;
        layout.depth = false;
        testing::lfm3::writeSpeechModels(tmp.path(), layout);
        EXPECT_EQ(lfm3Failure([&] { LFM3AudioCodecHead head(tmp / "assets/codec_head.f32.bin"); }),
                  c.failure);
    }
    // A missing file is reported by its name alone, without the directory.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioCodecHead head(tmp / "assets/none.bin"); }),
              "LFM3-Audio model not found: none.bin");
}

TEST(LFM3AudioSpeechModelsTest, TablesOfAnotherSizeAreRefused) {
    testing::TemporaryDirectory tmp("lfm3-tables");
    testing::lfm3::writeSpeechModels(tmp.path());
    struct Case {
        const char* file;
        std::int64_t bytes;
        std::string failure;
    };
    const Case cases[] = {
        {"assets/depth_tables.f16.bin", 49'571'839,
         "Invalid LFM3-Audio model: depth_tables.f16.bin is 49571839 bytes, expected 49571840"},
        {"assets/depth_tables.f16.bin", 49'571'841,
         "Invalid LFM3-Audio model: depth_tables.f16.bin is 49571841 bytes, expected 49571840"},
        {"assets/codebook_embedding.f16.bin", 99'139'583,
         "Invalid LFM3-Audio model: codebook_embedding.f16.bin is 99139583 bytes, expected 99139584"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = tmp / c.file;
        const auto exact = fs::file_size(path);
        // Changes one file's length by a single byte and restores it afterwards, so each case has
        // one wrong file and its message can only come from that one.
        fs::resize_file(path, static_cast<std::uintmax_t>(c.bytes));
        EXPECT_EQ(lfm3Failure([&] { LFM3AudioSpeechModels::load(tmp.path(), std::nullopt, {}); }), c.failure);
        fs::resize_file(path, exact);
    }
    // Loading works again once the sizes are restored, which ties the failures above to the size
    // alone. The restored last byte may differ from the original, and that goes unnoticed here.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioSpeechModels::load(tmp.path(), std::nullopt, {}); }), "no error");
    fs::remove(tmp / "assets/depth_tables.f16.bin");
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioSpeechModels::load(tmp.path(), std::nullopt, {}); }),
              "LFM3-Audio model not found: depth_tables.f16.bin");
    // A Core AI depth bundle: the depth files are never read.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioSpeechModels::load(tmp.path(), tmp / "depth.bundle", {}); }),
              "no error");
}

TEST(LFM3AudioOverlapAddTest, HandsOutEachSampleOnceAndMatchesThePlainOverlapAdd) {
    const auto window = testing::lfm3::headValues().window;
    // Frames of 1280 samples; calls of 6, 24, 1 and 6 rows, then the flush.
    const std::vector<int> calls{6, 24, 1, 6};
    int total = 0;
    for (const int rows : calls) total += rows;
    std::vector<std::vector<double>> frames(static_cast<std::size_t>(total), std::vector<double>(1280));
    std::vector<float> flat;
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t j = 0; j < 1280; ++j) {
            // The window is applied here because add() expects windowed frames; it uses the window
            // itself only for the envelope.
            frames[i][j] = std::sin(0.01 * static_cast<double>(i * 1280 + j)) * window[j];
            flat.push_back(static_cast<float>(frames[i][j]));
        }
    LFM3AudioOverlapAdd add(window, 30);
    // This flush returns before the started flag is set, so the first real call below still drops
    // its 480 leading samples.
    EXPECT_TRUE(add.add(flat.data(), 0, true).empty()) << "a flush of nothing decoded gives nothing";
    std::vector<float> samples;
    std::vector<std::size_t> counts;
    std::size_t at = 0;
    // The calls differ in size on purpose: the single row is shorter than the carried tail, so the
    // samples it completes are sums of rows from earlier calls as well.
    for (const int rows : calls) {
        const auto block = add.add(flat.data() + at * 1280, rows, false);
        counts.push_back(block.size());
        samples.insert(samples.end(), block.begin(), block.end());
        at += static_cast<std::size_t>(rows);
    }
    // No rows and no finalize must leave the tail alone, or the flush after it would come back
    // empty.
    EXPECT_TRUE(add.add(flat.data(), 0, false).empty());
    const auto flush = add.add(flat.data(), 0, true);
    counts.push_back(flush.size());
    samples.insert(samples.end(), flush.begin(), flush.end());
    // Adds up to 37 rows x 320 = 11840 samples. Only the first call is short by 480, and the flush
    // returns those 480 at the end.
    EXPECT_EQ(counts, (std::vector<std::size_t>{6 * 320 - 480, 24 * 320, 320, 6 * 320, 480}));
    const auto expected = referenceOverlapAdd(frames, window);
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 1e-5) << i;

    // One row above the limit given to the constructor. The size is checked before the buffers are
    // touched.
    EXPECT_EQ(lfm3Failure([&] { add.add(flat.data(), 31, false); }),
              "LFM3-Audio processing failed: overlap-add of 31 rows (max 30)");
}

TEST(LFM3AudioCodecWorkerTest, CodesBecomeAGridOfLatentsAndTheMaskSeesThirtyPositions) {
    struct Latent {
        std::int32_t code;
        std::array<float, 4> values;
    };
    // Codes 8, 56 and 336 each raise one digit by a single step while the others stay at the
    // bottom, and 7 takes the first digit to its top. 2015 has every digit at its top. The ranges
    // are uneven: digits with 8 or 6 steps stop short of 1, and only the 7-step digit reaches it.
    const Latent latents[] = {
        {0, {-1.0f, -1.0f, -1.0f, -1.0f}},          {7, {0.75f, -1.0f, -1.0f, -1.0f}},
        {8, {-1.0f, -2.0f / 3.0f, -1.0f, -1.0f}},   {56, {-1.0f, -1.0f, -2.0f / 3.0f, -1.0f}},
        {336, {-1.0f, -1.0f, -1.0f, -2.0f / 3.0f}}, {2015, {0.75f, 1.0f, 2.0f / 3.0f, 2.0f / 3.0f}},
    };
    for (const auto& l : latents) {
        const auto got = LFM3AudioCodecWorker::fsq(l.code);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(got[static_cast<std::size_t>(i)], l.values[static_cast<std::size_t>(i)])
                << l.code;
    }
    // A fresh stream: row i sees columns 29 to 29 + i (this call's rows 0 to i).
    auto visible = [](const std::vector<float>& mask, int rows, int row) {
        std::vector<int> columns;
        for (int m = 0; m < rows + 29; ++m)
            if (mask[static_cast<std::size_t>(row * (rows + 29) + m)] == 0.0f) columns.push_back(m);
        return columns;
    };
    const auto fresh = LFM3AudioCodecWorker::mask(6, 0);
    EXPECT_EQ(visible(fresh, 6, 0), std::vector<int>{29});
    EXPECT_EQ(visible(fresh, 6, 5), (std::vector<int>{29, 30, 31, 32, 33, 34}));
    // Column 1 is a cached position, which holds nothing yet in a fresh stream.
    EXPECT_EQ(fresh[1], -30000.0f);
    // After 6 rows: the last 6 cached columns count.
    EXPECT_EQ(visible(LFM3AudioCodecWorker::mask(6, 6), 6, 0),
              (std::vector<int>{23, 24, 25, 26, 27, 28, 29}));
    // After 29 rows (and more): 30 positions each.
    for (const std::int64_t before : {29, 500}) {
        // 29 rows are just enough to fill the cache and 500 are far beyond it; both must give the
        // same sliding window, which moves one column per row.
        const auto steady = LFM3AudioCodecWorker::mask(24, before);
        for (int row = 0; row < 24; ++row) {
            const auto columns = visible(steady, 24, row);
            ASSERT_EQ(columns.size(), 30u);
            EXPECT_EQ(columns.front(), row);
            EXPECT_EQ(columns.back(), row + 29);
        }
    }
}

class LFM3AudioCodecWorkerModelTest : public ::testing::Test {
protected:
    // Writing the model files is shared by the whole suite. The directory is held by pointer so
    // that it can be deleted at teardown, before static destruction.
    static void SetUpTestSuite() {
        tmp_ = new testing::TemporaryDirectory("lfm3-codec");
        testing::lfm3::SpeechLayout layout;
        layout.depth = false;
        testing::lfm3::writeSpeechModels(tmp_->path(), layout);
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static const LFM3AudioSpeechModels& models() {
        // Loaded on first use, after the suite setup has written the files. The layout has no
        // depth files, and passing a depth path keeps the loader from looking for them.
        static const auto loaded =
            LFM3AudioSpeechModels::load(tmp_->path(), fs::path("/nonexistent/depth"), {});
        return loaded;
    }

    static LFM3AudioFrameCodes frameCodes(int i) {
        LFM3AudioFrameCodes codes{};
        // Gives frames that differ from each other with codes inside 0 to 2015. Frame 0 has 0, 17,
        // 34 and so on; frame 15 starts at 1965 and wraps to 0 at its fourth code.
        for (int k = 0; k < 12; ++k) codes[static_cast<std::size_t>(k)] = (i * 131 + k * 17) % 2016;
        return codes;
    }

    // The samples of a stream of frames decoded in calls of the given frame counts, computed from
    // the scripted decoder's rule, the head in double precision and the plain overlap-add.
    static std::vector<double> reference(const std::vector<LFM3AudioFrameCodes>& frames,
                                         const std::vector<int>& calls) {
        const auto head = testing::lfm3::headValues();
        std::vector<std::vector<double>> timeFrames;
        std::int64_t rowsBefore = 0;
        std::size_t at = 0;
        for (const int count : calls) {
            const int rows = 6 * count;
            // Built per call from the rows decoded before it, as the worker does, so a row count
            // that was not carried over would change the result.
            const auto mask = LFM3AudioCodecWorker::mask(rows, rowsBefore);
            for (int r = 0; r < rows; ++r) {
                std::vector<float> latent(48);
                for (int k = 0; k < 12; ++k) {
                    const auto values = LFM3AudioCodecWorker::fsq(
                        frames[at + static_cast<std::size_t>(r / 6)][static_cast<std::size_t>(k)]);
                    // Rounded through half precision because the worker hands the model half
                    // values.
                    for (int c = 0; c < 4; ++c)
                        latent[static_cast<std::size_t>(k * 4 + c)] =
                            static_cast<float>(Float16(values[static_cast<std::size_t>(c)]));
                }
                // Counts the positions this row may attend to. For row p of the stream that is
                // min(p, 29) + 1, however the frames are grouped into calls: row 0 after 6 rows
                // sees 7.
                int seen = 0;
                for (int m = 0; m < rows + 29; ++m)
                    seen += mask[static_cast<std::size_t>(r * (rows + 29) + m)] == 0.0f;
                // The scripted output depends on the codes, the visible positions and the row's
                // place in the stream, so a wrong mask or lost state reaches the samples.
                const auto hidden = testing::lfm3::codecHidden(latent, seen, rowsBefore + r);
                std::vector<double> re(641), im(641);
                for (std::size_t o = 0; o < 1282; ++o) {
                    // Weights are stored row by row, 512 for each of the 1282 outputs, with the
                    // bias added once per output.
                    double v = head.bias[o];
                    for (std::size_t c = 0; c < 512; ++c)
                        v += static_cast<double>(head.weight[o * 512 + c]) * hidden[c];
                    if (o < 641)
                        re[o] = v;
                    else
                        im[o - 641] = v;
                }
                for (std::size_t k = 0; k < 641; ++k) {
                    const double magnitude = std::exp(re[k]);
                    re[k] = magnitude * std::cos(im[k]);
                    im[k] = magnitude * std::sin(im[k]);
                }
                im[0] = im[640] = 0;  // the basis has no rows for them
                timeFrames.push_back(referenceFrame(re, im, head.window));
            }
            rowsBefore += rows;
            at += static_cast<std::size_t>(count);
        }
        return referenceOverlapAdd(timeFrames, head.window);
    }

    static testing::TemporaryDirectory* tmp_;
};
testing::TemporaryDirectory* LFM3AudioCodecWorkerModelTest::tmp_ = nullptr;

TEST_F(LFM3AudioCodecWorkerModelTest, PushesAreCutIntoCallsOfTwentyFiveFourAndOne) {
    LFM3AudioCodecWorker worker(models().codec, models().codecHead);
    struct Case {
        std::size_t frames;
        std::vector<int> calls;
    };
    // 24 is just below the largest size and must become six calls of 4, 3 has only single calls,
    // and an empty push makes none.
    const Case cases[] = {{30, {25, 4, 1}}, {3, {1, 1, 1}}, {24, {4, 4, 4, 4, 4, 4}}, {0, {}}, {29, {25, 4}}};
    for (const auto& c : cases) EXPECT_EQ(worker.callSizes(c.frames), c.calls) << c.frames;
    // Without the 25-frame function, 30 frames are seven calls of 4 and two of 1.
    auto fewer = models().codec;
    fewer.erase(25);
    EXPECT_EQ(LFM3AudioCodecWorker(fewer, models().codecHead).callSizes(30),
              (std::vector<int>{4, 4, 4, 4, 4, 4, 4, 1, 1}));
    // Without the 1-frame function some frame counts could not be completed, so construction
    // already fails.
    fewer.erase(1);
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioCodecWorker(fewer, models().codecHead); }),
              "LFM3-Audio model not found: CodecDecoder function f1");
}

TEST_F(LFM3AudioCodecWorkerModelTest, FramesBecomeTheReferenceSamplesWithTheStateCarried) {
    LFM3AudioCodecWorker worker(models().codec, models().codecHead);
    std::vector<LFM3AudioFrameCodes> frames;
    for (int i = 0; i < 35; ++i) frames.push_back(frameCodes(i));
    // One frame alone, then 30 (25 + 4 + 1), then 4, then the flush.
    std::vector<float> samples;
    std::vector<std::size_t> counts;
    for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 31}, std::pair{31, 35}}) {
        const auto block = worker.push({frames.begin() + from, frames.begin() + to}, false);
        counts.push_back(block.size());
        samples.insert(samples.end(), block.begin(), block.end());
    }
    const auto tail = worker.push({}, true);
    counts.push_back(tail.size());
    samples.insert(samples.end(), tail.begin(), tail.end());
    // One frame is 6 rows, or 1920 samples. The first push lacks the 480 dropped at the start, and
    // the flush returns the last 480, which makes 35 x 1920 in all.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1440, 30 * 1920, 4 * 1920, 480}));
    EXPECT_EQ(worker.decodedRows(), 35 * 6);

    // Lists the calls the three pushes were cut into: 1, then 25 + 4 + 1, then 4.
    const auto expected = reference(frames, {1, 25, 4, 1, 4});
    ASSERT_EQ(samples.size(), expected.size());
    double worst = 0, scale = 0;
    // The error is measured against the loudest expected sample. The lower bound on that peak
    // makes sure the comparison is not between near-silent signals.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        worst = std::max(worst, std::abs(samples[i] - expected[i]));
        scale = std::max(scale, std::abs(expected[i]));
    }
    EXPECT_GT(scale, 1e-3);
    EXPECT_LT(worst, 2e-3 * scale);

    // reset() starts the stream again; grouped differently into calls, the frames give the same
    // samples bit for bit.
    worker.reset();
    std::vector<float> again;
    // The cuts become 1 + 1 + 1, 25 + 1 + 1 and 4 + 1 calls, so most frames run in a different
    // position or call than before.
    for (const auto& [from, to] : {std::pair{0, 3}, std::pair{3, 30}, std::pair{30, 35}}) {
        const auto block = worker.push({frames.begin() + from, frames.begin() + to}, false);
        again.insert(again.end(), block.begin(), block.end());
    }
    const auto tail2 = worker.push({}, true);
    again.insert(again.end(), tail2.begin(), tail2.end());
    ASSERT_EQ(again.size(), samples.size());
    // Exact equality holds only if the matrix products keep the same shape for each frame and the
    // overlap-add sums rows in stream order. A change to either can break this while the tolerance
    // test above still passes.
    for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], samples[i]) << i;
}

TEST_F(LFM3AudioCodecWorkerModelTest, OneFrameGivesItsSamplesInTwoBlocksAndBadCodesAreRefused) {
    LFM3AudioCodecWorker worker(models().codec, models().codecHead);
    // Before any frame, neither a flush nor an empty push has samples to give, and neither
    // disturbs the stream.
    EXPECT_TRUE(worker.push({}, true).empty());
    EXPECT_TRUE(worker.push({}, false).empty());
    auto bad = frameCodes(3);
    // 2016 is the first value past the last code, and -1 below covers the other side.
    bad[7] = 2016;
    EXPECT_EQ(lfm3Failure([&] {
                  // Two frames make two calls of 1, so the good frame is decoded before the bad
                  // one is refused. That is why reset() is needed before the sample counts of a
                  // fresh stream are checked.
                  worker.push({frameCodes(1), bad}, false);
              }),
              "LFM3-Audio processing failed: codec code 2016");
    bad[7] = -1;
    EXPECT_EQ(lfm3Failure([&] { worker.push({bad}, false); }), "LFM3-Audio processing failed: codec code -1");
    worker.reset();
    // The 1440 and 480 samples together are the 1920 of one frame.
    EXPECT_EQ(worker.push({frameCodes(0)}, false).size(), 1440u);
    EXPECT_EQ(worker.push({}, true).size(), 480u);
}

TEST(LFM3AudioFrameQueueTest, NextGivesWhatIsQueuedThenNothingAfterFinish) {
    LFM3AudioFrameQueue queue;
    queue.push(LFM3AudioFrameCodes{1});
    queue.push(LFM3AudioFrameCodes{2});
    // Finished before anything is taken, so the test shows that queued frames outlive finish() and
    // that no next() call here can block.
    queue.finish();
    const auto frames = queue.next();
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[1][0], 2);
    EXPECT_FALSE(queue.next().has_value());
    EXPECT_FALSE(queue.failed());
    // Failure is a flag of its own: finishing does not set it, and it can still be set on a
    // finished queue.
    queue.fail();
    EXPECT_TRUE(queue.failed());
}

}  // namespace
}  // namespace aurelon
