/*
 * Runs the manager on small scripted model sets written to a temporary folder, so that every
 * expected text can be worked out by hand. The level of the audio becomes the alpha of each
 * 160-sample frame and so decides how many tokens fire, while the script decides which ids the
 * decoder yields. Prediction counts then show how far a call got through the models, and captured
 * log lines show whether audio was cut. Tests that vary the script or the outputs build a new
 * manager for each case, since both are fixed when the set is written.
 */
#include "aurelon/asr/paraformer/ParaformerManager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/paraformer/ParaformerModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::paraformer;
using Counts = ParaformerManager::PredictionCounts;

// The bytes joinPieces looks for, so that expected pieces can be written as the vocabulary holds
// them.
const std::string kMark = "\xE2\x96\x81";

// The default vocabulary's piece of an id below 300: the CJK character U+4E00 + id.
std::string character(int id) {
    // An id without a default piece throws here, so a wrong id in a test cannot pass as empty
    // text.
    return tp::defaultPieces().at(id);
}

std::string repeated(int id, int times) {
    std::string text;
    for (int k = 0; k < times; ++k) text += character(id);
    return text;
}

// `frames` feature frames (160 samples each) of one level.
std::vector<float> frames(std::int64_t count, float level) {
    // The pair is a sample count and a level: 100 frames are 16000 samples, one second.
    return tp::levelAudio({{count * tp::kSamplesPerFrame, level}});
}

// ascending(3, 128) gives 3 to 130. Starting at 3 avoids the ids dropped from text, and as each id
// has its own character, a lost or swapped token changes the result.
std::vector<std::int32_t> ascending(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> ids;
    for (std::int32_t k = 0; k < count; ++k) ids.push_back(first + k);
    return ids;
}

// GoogleTest builds a new fixture for each test, so folders and captured logs do not carry over
// from one test to the next.
class ParaformerManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory tmp{"voxtil-paraformer-manager"};
    ::testing::LogCapture logs;

    std::unique_ptr<ParaformerManager> manager(const tp::Script& script,
                                               const tp::ModelSetOptions& options = {}) {
        // A numbered folder for each set lets one test build several managers without one set
        // overwriting another.
        const fs::path folder = tmp / ("set-" + std::to_string(sets_++));
        tp::writeModelSet(folder, script, options);
        // Loads straight from the folder, so no download takes part in these tests.
        return std::make_unique<ParaformerManager>(ParaformerModels::load(folder, ParaformerPrecision::fp16));
    }

private:
    int sets_ = 0;
};

TEST_F(ParaformerManagerTest, EveryFireReadsOneScriptedToken) {
    auto paraformer = manager({.tokens = ascending(3, 128)});
    struct Case {
        const char* name;
        std::vector<float> audio;
        int tokens;
    };
    // The token counts follow from the sum of the alphas, with what exceeds 1 carried on. Ten
    // frames leave 0.5, and 0.5 + 0.45 stays under 1; eleven leave 0.75, and 1.2 fires a third
    // token. The 100 samples after nine frames make no frame of their own, or the sum would be 5.0
    // and give five tokens. Fifty frames at 0.75 sum to 37.5, and the rest of 0.5 does not fire.
    const Case cases[] = {
        // Alphas of 0.25 fire every fourth frame; what is pending at the end needs 0.55 to fire.
        {"one second at 0.25", frames(100, 0.25f), 25},
        {"ten frames at 0.25", frames(10, 0.25f), 2},
        {"eleven frames at 0.25: the tail completes 0.75", frames(11, 0.25f), 3},
        {"nine frames at 0.5 and a part frame", tp::levelAudio({{9 * 160, 0.5f}, {100, 0.5f}}), 4},
        {"half a second at 0.75", frames(50, 0.75f), 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (int k = 0; k < c.tokens; ++k) expected += character(3 + k);
        EXPECT_EQ(paraformer->transcribe(c.audio), expected);
    }
    // Five calls, each running every model once.
    EXPECT_EQ(paraformer->predictionCounts(), (Counts{5, 5, 5, 5}));
}

TEST_F(ParaformerManagerTest, FrameCountsPickTheirBucketAndLongAudioIsCut) {
    // Each bucket has a script of its own, so the text tells which one the encoder ran.
    auto paraformer = manager({.byBucket = {{128, std::vector<std::int32_t>(128, 10)},
                                            {256, std::vector<std::int32_t>(128, 11)},
                                            {512, std::vector<std::int32_t>(128, 12)},
                                            {1024, std::vector<std::int32_t>(128, 13)},
                                            {1800, std::vector<std::int32_t>(128, 14)}}});
    // Pairs of frame count and the id expected from its bucket; 128 and 129 lie on either side of
    // a bucket's edge. Dividing by 4 gives the token count, since 129 frames leave 0.25 pending,
    // too little for the tail to complete.
    const std::pair<std::int64_t, int> cases[] = {{100, 10}, {128, 10}, {129, 11}, {300, 12}, {512, 12}};
    for (const auto& [count, id] : cases) {
        SCOPED_TRACE(count);
        EXPECT_EQ(paraformer->transcribe(frames(count, 0.25f)), repeated(id, static_cast<int>(count / 4)));
    }
    // 512 frames are exactly the limit and must not be reported as cut.
    EXPECT_EQ(logs.count("audio too long"), 0u);

    // 600 frames: the first 512 (at 0.25) are recognised with bucket 512; the rest (at 1.0) is cut.
    const auto audio = tp::levelAudio({{512 * 160, 0.25f}, {88 * 160, 1.0f}});
    // The first 512 frames already fire 128 times and fill the decoder, so the length of the text
    // cannot prove the cut. The id does: 600 uncut frames would take bucket 1024 and give 13.
    EXPECT_EQ(paraformer->transcribe(audio), repeated(12, 128));
    EXPECT_EQ(logs.count("WARN ParaformerManager: audio too long (600 frames); truncating to 512"), 1u);
}

TEST_F(ParaformerManagerTest, TheDecoderTakesTheFirst128Embeddings) {
    auto paraformer = manager({.tokens = ascending(3, 128)});
    // 512 frames at 0.5 fire 256 times.
    std::string expected;
    // The 128 kept embeddings read the ids 3 to 130; the other 128 fires leave no trace in the
    // text.
    for (int k = 0; k < 128; ++k) expected += character(3 + k);
    EXPECT_EQ(paraformer->transcribe(frames(512, 0.5f)), expected);
}

TEST_F(ParaformerManagerTest, PiecesAreJoinedAsTheyAre) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> script;
        std::string text;
    };
    // Each script has eight ids, one for each fire below, with ids that add no text as filler
    // where needed. In the fourth case the pieces join to " B  D", and trimming takes off the
    // front space alone.
    const Case cases[] = {
        // Ids 0, 1 and 2, an id the vocabulary lacks (450) and an empty piece (306) add nothing.
        {"special and unknown ids", {1, 5, 0, 2, 450, 6, 306, 2}, character(5) + character(6)},
        {"@@ stays in plain text", {300, 302, 3, 3, 3, 3, 3, 3}, "A@@C" + repeated(3, 6)},
        {"word marks become spaces, none in front", {301, 303, 0, 0, 0, 0, 0, 0}, "B D"},
        {"a lone word mark between words", {301, 305, 303, 0, 0, 0, 0, 0}, "B  D"},
        {"all special", {0, 1, 2, 0, 1, 2, 0, 1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto paraformer = manager({.tokens = c.script});
        // 32 frames at 0.25: eight fires.
        EXPECT_EQ(paraformer->transcribe(frames(32, 0.25f)), c.text);
    }
}

TEST_F(ParaformerManagerTest, NothingToRecogniseRunsNoDecoder) {
    auto paraformer = manager({.tokens = ascending(3, 8)});
    // Empty audio runs no model at all.
    EXPECT_EQ(paraformer->transcribe(std::vector<float>{}), "");
    EXPECT_EQ(paraformer->transcribeWithTimestamps(std::vector<float>{}), std::vector<TimestampedSegment>{});
    // Checked before the next calls, as the counters add up over the manager's life.
    EXPECT_EQ(paraformer->predictionCounts(), (Counts{0, 0, 0, 0}));

    // 20 frames at 1/64 gather 0.3125: with the tail still no token.
    EXPECT_EQ(paraformer->transcribe(frames(20, 1.0f / 64)), "");
    EXPECT_EQ(paraformer->transcribeWithTimestamps(frames(20, 1.0f / 64)), std::vector<TimestampedSegment>{});
    // Under 160 samples this preprocessor cannot make a frame: its error comes through unchanged.
    EXPECT_THROW(paraformer->transcribe(std::vector<float>(100, 0.5f)), platform::coreml::MLModelError);
    // The two quiet calls ran everything up to the alphas, as 0.3125 + 0.45 stays under 1. The
    // call with 100 samples failed in the preprocessor and counts there alone, which makes 3, 2, 2
    // and 0.
    EXPECT_EQ(paraformer->predictionCounts(), (Counts{3, 2, 2, 0}));

    // The same manager decodes as soon as there is something to decode.
    EXPECT_EQ(paraformer->transcribe(frames(8, 0.25f)), character(3) + character(4));
    // Eight frames at 0.25 fire twice, and this one call adds one to each counter, the decoder's
    // first included.
    EXPECT_EQ(paraformer->predictionCounts(), (Counts{4, 3, 3, 1}));
}

// Alphas of 0.25 and 0.5 are exact in half precision too, so rounding cannot shift a fire and the
// same text is expected from every variant.
TEST_F(ParaformerManagerTest, HalfPrecisionOutputsDecodeAlike) {
    const tp::Script script{.tokens = ascending(3, 128)};
    const auto audio = tp::levelAudio({{40 * 160, 0.25f}, {40 * 160, 0.5f}});  // 10 + 20 fires
    const std::string expected = [] {
        std::string text;
        for (int k = 0; k < 30; ++k) text += character(3 + k);
        return text;
    }();
    struct Case {
        const char* name;
        tp::ModelSetOptions options;
    };
    // Each output is switched to half precision alone first, so a failure points at one reader;
    // then all together. The last case changes the width of a logits row instead, which must still
    // hold the ids used, 3 to 32.
    const Case cases[] = {
        {"features", {.fp16Features = true}},
        {"encoder output", {.fp16EncoderOutput = true}},
        {"alphas", {.fp16Alphas = true}},
        {"logits", {.fp16Logits = true}},
        {"everything",
         {.fp16Features = true, .fp16EncoderOutput = true, .fp16Alphas = true, .fp16Logits = true}},
        {"400 logits", {.logitWidth = 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager(script, c.options)->transcribe(audio), expected);
    }
}

TEST_F(ParaformerManagerTest, MissingAndMisfitOutputsNameTheModelAndTheOutput) {
    const tp::Script script{.tokens = ascending(3, 128)};
    const std::string p = "ASR processing failed: Paraformer ";
    struct Case {
        tp::ModelSetOptions options;
        std::string message;
    };
    // The numbers in the messages come from the audio used below: 100 frames, padded to bucket
    // 128, at 0.25 and so with 25 fires. That is why 100 rows and 100 alphas but 25 logit
    // positions are asked for.
    const Case cases[] = {
        {{.missingOutput = "features"}, p + "preprocessor produced no `features`"},
        {{.missingOutput = "enc_out"}, p + "encoder produced no `enc_out`"},
        {{.missingOutput = "alphas"}, p + "CifAlphas produced no `alphas`"},
        {{.missingOutput = "logits"}, p + "decoder produced no `logits`"},
        {{.misfit = tp::Misfit::featuresRank2},
         p + "preprocessor output `features` has shape [100, 560]; [1, frames, 560] is needed"},
        {{.misfit = tp::Misfit::featuresNarrow},
         p + "preprocessor output `features` has shape [1, 100, 100]; [1, frames, 560] is needed"},
        {{.misfit = tp::Misfit::encoderShortRows},
         p + "encoder output `enc_out` has shape [1, 64, 512]; 100 rows of 512 values are needed"},
        {{.misfit = tp::Misfit::encoderNarrow},
         p + "encoder output `enc_out` has shape [1, 128, 256]; 100 rows of 512 values are needed"},
        {{.misfit = tp::Misfit::alphasShort}, p + "CifAlphas output `alphas` has 64 values; 100 are needed"},
        {{.misfit = tp::Misfit::logitsRank2},
         p + "decoder output `logits` has shape [128, 512]; 25 positions are needed"},
        {{.misfit = tp::Misfit::logitsShort},
         p + "decoder output `logits` has shape [1, 16, 512]; 25 positions are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto paraformer = manager(script, c.options);
        try {
            paraformer->transcribe(frames(100, 0.25f));
            // Reached when nothing was thrown. An exception of another type passes the catch below
            // and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The manager stays usable: the same failure again, not a broken state.
        EXPECT_THROW(paraformer->transcribeWithTimestamps(frames(100, 0.25f)), ASRError);
    }
}

TEST_F(ParaformerManagerTest, TimestampsTimeTheDecodedPiecesWithTheAlphasAndTheAudio) {
    // Eight ids for eight fires; the three zeros are dropped, which leaves five pieces to time.
    auto paraformer = manager({.tokens = {300, 301, 302, 5, 0, 6, 0, 0}});
    // 16 frames at 0.25 (four fires), 8 silent frames, 16 frames at 0.25 (four fires): the alphas are
    // the levels frame by frame.
    const auto audio = tp::levelAudio({{16 * 160, 0.25f}, {8 * 160, 0.0f}, {16 * 160, 0.25f}});
    std::vector<float> alphas(16, 0.25f);
    alphas.insert(alphas.end(), 8, 0.0f);
    alphas.insert(alphas.end(), 16, 0.25f);
    const auto segments = paraformer->transcribeWithTimestamps(audio);
    // The expected value comes from the segment function itself, so this checks which pieces,
    // alphas and audio the manager hands over, not the timing rules.
    EXPECT_EQ(segments, ParaformerTimestamps::segments({"A@@", kMark + "B", "C", character(5), character(6)},
                                                       alphas, audio));
    ASSERT_FALSE(segments.empty());
    // The timed form joins "A@@" and the marked "B" into one word, while the plain text below
    // keeps "A@@ B".
    EXPECT_EQ(segments.front().text, "AB");
    EXPECT_EQ(paraformer->transcribe(audio), "A@@ BC" + character(5) + character(6));
}

TEST_F(ParaformerManagerTest, AudioFilesAreConvertedFirst) {
    auto paraformer = manager({.tokens = ascending(3, 128)});
    const auto audio = frames(40, 0.25f);
    const fs::path file = tmp / "speech.wav";
    // Both channels hold the same samples, already at 16 kHz and in float32, so the file should
    // decode just like the samples in memory.
    testing::writeAudioFile(file, testing::interleave({audio, audio}), 16000, 2,
                            platform::avfoundation::AVAudioFile::FileType::wav,
                            platform::avfoundation::AVAudioFile::SampleFormat::float32);
    EXPECT_EQ(paraformer->transcribe(file), paraformer->transcribe(audio));
    EXPECT_EQ(paraformer->transcribeWithTimestamps(file), paraformer->transcribeWithTimestamps(audio));
    std::string expected;
    // Forty frames at 0.25 fire ten times and read ids 3 to 12.
    for (int id = 3; id < 13; ++id) expected += character(id);
    EXPECT_EQ(paraformer->transcribe(audio), expected);
    // File errors pass through as the converter reports them.
    EXPECT_ANY_THROW(paraformer->transcribe(tmp / "missing.wav"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next line reads the file.
    std::ofstream(tmp / "broken.wav") << "not audio";
    EXPECT_ANY_THROW(paraformer->transcribeWithTimestamps(tmp / "broken.wav"));
    // Five transcriptions reached the preprocessor. The two bad files failed while being read,
    // before any model ran.
    EXPECT_EQ(paraformer->predictionCounts().preprocessor, 5u);
}

}  // namespace
}  // namespace aurelon
