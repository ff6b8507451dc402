/*
 * Runs the recogniser end to end on small model sets written to a temporary folder, where the
 * level of a 10 ms frame decides the word that comes out. rows and frames build such audio, and
 * the fixture writes, loads and wraps a fresh set for each manager it makes. Without the bucket
 * probe, a frame of row r reads as the word w(r + 40) and row 0 is blank, so expected texts can be
 * worked out by hand. Raw text and CTC ids are tested without a model, frame counts on encoder
 * bundles alone. Prediction counters and captured logs show how far a call got.
 */
#include "aurelon/asr/sensevoice/SenseVoiceManager.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/sensevoice/SenseVoiceModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::sensevoice;
using Counts = SenseVoiceManager::PredictionCounts;

// Audio of 10 ms frames, each at a level row (row / 64).
std::vector<float> rows(const std::vector<int>& levelRows) {
    std::vector<float> samples;
    // At 16 kHz, 10 ms are 160 samples, so rows({7, 7, 0, 7}) gives 640 samples, or four frames.
    for (const int row : levelRows) samples.insert(samples.end(), 160, ts::level(row));
    return samples;
}

std::vector<float> frames(std::int64_t count, int row) {
    // One unbroken stretch at a single level: frames(10, 16) is 1600 samples at 16 / 64 = 0.25.
    return ts::levelAudio({{count * 160, ts::level(row)}});
}

// The probability of the peak among `candidates` logits of which one is 2 and the rest 0.
float peak(int candidates) {
    // Softmax of the winning logit: each 0 adds exp(0) = 1 to the sum, hence candidates - 1. For 6
    // candidates this is 7.389 / 12.389, about 0.596.
    return std::exp(2.0f) / (std::exp(2.0f) + static_cast<float>(candidates - 1));
}

// The share of one losing candidate, exp(0) over the same sum: about 0.081 for 6 candidates.
// peak(n) + (n - 1) * rest(n) makes 1.
float rest(int candidates) {
    return 1.0f / (std::exp(2.0f) + static_cast<float>(candidates - 1));
}

class SenseVoiceManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory tmp{"voxtil-sensevoice-manager"};
    ::testing::LogCapture logs;

    // Writes a set to a new folder and loads it as fp16, so the options must leave that
    // precision's encoder in place. Each call makes its own set; a test that wants two managers
    // over one set keeps the result and passes it on itself.
    SenseVoiceModels models(const ts::ModelSetOptions& options = {}) {
        const fs::path folder = tmp / ("set-" + std::to_string(sets_++));
        ts::writeModelSet(folder, options);
        return SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
    }
    std::unique_ptr<SenseVoiceManager> manager(const ts::ModelSetOptions& options = {},
                                               std::int32_t language = 0, std::int32_t textNorm = 15) {
        return std::make_unique<SenseVoiceManager>(models(options), language, textNorm);
    }

private:
    // Numbers the folders set-0, set-1 and so on, so that a second set in one test does not mix
    // its files with the first.
    int sets_ = 0;
};

TEST_F(SenseVoiceManagerTest, RawTextGivesTextLanguageAndTags) {
    struct Case {
        const char* name;
        std::string raw;
        std::string text;
        std::optional<std::string> language;
        std::vector<std::string> tags;
    };
    // Cutting out a tag leaves the spaces around it: "<|en|> hello <|Laughter|> there " loses its
    // tags and is trimmed only at the ends, so two spaces remain in the middle. The empty mark
    // gives a language that is present but empty, which is not the same as the nullopt of text
    // without tags.
    const Case cases[] = {
        {"language, emotion, event and words",
         "<|zh|><|HAPPY|><|Speech|><|withitn|>\xE4\xBD\xA0\xE5\xA5\xBD",
         "\xE4\xBD\xA0\xE5\xA5\xBD",
         "zh",
         {"zh", "HAPPY", "Speech", "withitn"}},
        {"no language tag: the first tag", "<|HAPPY|><|Speech|>hello", "hello", "HAPPY", {"HAPPY", "Speech"}},
        {"the first language tag, wherever it is",
         "<|SAD|><|BGM|><|ja|>konnichiwa",
         "konnichiwa",
         "ja",
         {"SAD", "BGM", "ja"}},
        {"no tags", "hello world", "hello world", std::nullopt, {}},
        {"tags inside the text",
         "<|en|> hello <|Laughter|> there ",
         "hello  there",
         "en",
         {"en", "Laughter"}},
        {"spaces and tabs trimmed", "\t<|yue|>\t word \t", "word", "yue", {"yue"}},
        {"nothing but tags", "<|nospeech|><|EMO_UNKNOWN|>", "", "nospeech", {"nospeech", "EMO_UNKNOWN"}},
        {"empty marks are a tag of their own", "<||>x", "x", "", {""}},
        {"an unclosed mark stays text", "<|ko x", "<|ko x", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SenseVoiceManager::readRawText(c.raw);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.language, c.language);
        EXPECT_EQ(result.tags, c.tags);
        EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
    }
}

TEST_F(SenseVoiceManagerTest, GreedyCtcKeepsChangesThatAreNotBlank) {
    struct Case {
        std::vector<int> ids;
        std::vector<int> kept;
    };
    // In {3, 4, 4, 0, 4, 5} the second 4 repeats the frame before it and is dropped, 0 is the
    // blank, and the third 4 follows the blank and counts again, which leaves {3, 4, 4, 5}. The
    // comparison is with the previous frame, not with the last id kept; otherwise {7, 7, 0, 7}
    // would give a single 7.
    const Case cases[] = {
        {{7, 7, 0, 7}, {7, 7}},
        {{7, 7, 7}, {7}},
        {{0, 0}, {}},
        {{3, 4, 4, 0, 4, 5}, {3, 4, 4, 5}},
        {{}, {}},
        {{0, 7, 0, 0, 7}, {7, 7}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SenseVoiceManager::keptCtcIds(c.ids), c.kept) << ::testing::PrintToString(c.ids);
}

TEST_F(SenseVoiceManagerTest, FrameCountsComeFromTheEncodersSpeechInput) {
    // Expected whenever the encoder's input description yields no counts of its own.
    const std::vector<int> defaults{128, 256, 512, 1024, 1800};
    struct Case {
        const char* name;
        ts::ModelSetOptions options;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"enumerated", {.frameCounts = {200, 400}}, {200, 400}},
        {"enumerated out of order, twice", {.frameCounts = {400, 200, 400}}, {200, 400}},
        {"a range", {.speechInput = ts::SpeechInput::range}, defaults},
        {"one fixed shape", {.speechInput = ts::SpeechInput::fixed, .frameCounts = {300}}, {300}},
        {"no speech input", {.speechName = "features"}, defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the folder name, so names must differ and be usable as file names.
        const fs::path folder = tmp / c.name;
        ts::writeEncoder(folder, c.options);
        const auto encoder = platform::coreml::MLModel::load(folder / "SenseVoiceSmall.mlmodelc");
        EXPECT_EQ(SenseVoiceManager::acceptedFrameCounts(*encoder), c.counts);
    }
    // Shapes of another rank name no frame count.
    testing::BundleWriter flat(tmp / "flat.mlmodelc");
    flat.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, ?]> speech) {\n"
        "        tensor<fp32, [1, ?]> y = identity(x = speech)[name = string(\"y\")];\n    } -> (y);\n}\n");
    // Dimension 1 of these shapes holds 200 and 400, which would pass for frame counts if the rank
    // were not checked.
    flat.input({"speech", "MultiArray", "Float32", {1, 200}, {}, {{1, 200}, {1, 400}}});
    flat.write();
    EXPECT_EQ(SenseVoiceManager::acceptedFrameCounts(*platform::coreml::MLModel::load(tmp / "flat.mlmodelc")),
              defaults);
}

TEST_F(SenseVoiceManagerTest, TranscribesWithTagsAndScores) {
    auto sensevoice = manager();
    EXPECT_EQ(sensevoice->language(), 0);
    EXPECT_EQ(sensevoice->textNorm(), 15);
    EXPECT_EQ(sensevoice->encoderFrameCounts(), (std::vector<int>{128, 256, 512, 1024, 1800}));
    EXPECT_EQ(sensevoice->tagCandidates().language.size(), 6u);

    // Ten frames of row 16: the word of id 56 once; the 118 padding frames are not read.
    const auto result = sensevoice->transcribeDetailed(frames(10, 16));
    EXPECT_EQ(result.text, "w56");
    EXPECT_EQ(result.language, "zh");
    EXPECT_EQ(result.tags, (std::vector<std::string>{"zh", "HAPPY", "Speech", "withitn"}));
    // ASSERT rather than EXPECT, since the lines below index up to 5 and would read past the end
    // of a shorter list.
    ASSERT_EQ(result.scores.language.size(), 6u);
    EXPECT_EQ(result.scores.language[0].tag, "zh");
    EXPECT_FLOAT_EQ(result.scores.language[0].probability, peak(6));
    EXPECT_EQ(result.scores.language[1].tag, "en");  // equal rest, in id order
    EXPECT_FLOAT_EQ(result.scores.language[5].probability, rest(6));
    ASSERT_EQ(result.scores.emotion.size(), 9u);
    ASSERT_EQ(result.scores.event.size(), 11u);
    // The optional is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(result.emotion());
    EXPECT_EQ(result.emotion()->tag, "HAPPY");
    EXPECT_FLOAT_EQ(result.emotion()->probability, peak(9));
    ASSERT_TRUE(result.event());
    EXPECT_EQ(result.event()->tag, "Speech");
    EXPECT_FLOAT_EQ(result.event()->probability, peak(11));
    EXPECT_EQ(sensevoice->transcribe(frames(10, 16)), "w56");

    // Repeats collapse; a blank frame between repeats keeps both.
    EXPECT_EQ(sensevoice->transcribe(rows({7, 7, 0, 7})), "w47 w47");
    EXPECT_EQ(sensevoice->transcribe(rows({7, 7, 7})), "w47");
    // Three different rows give three words, and two blanks in a row add nothing.
    EXPECT_EQ(sensevoice->transcribe(rows({7, 8, 0, 0, 9})), "w47 w48 w49");
    // One detailed call and four plain ones, each a full pass through both models.
    EXPECT_EQ(sensevoice->predictionCounts(), (Counts{5, 5}));
}

// Ids 1 and 14 come back as en and woitn, 0 and 15 as zh and withitn. The audio, emotion and event
// are the same in both calls, so the difference can only come from the ids.
TEST_F(SenseVoiceManagerTest, TheQueryIdsReachTheEncoder) {
    // Both managers take this one set and share its models, so an id left behind in the models by
    // the first would show in the tags of the second.
    const auto set = models();
    SenseVoiceManager english(set, 1, 14);
    const auto result = english.transcribeDetailed(frames(4, 20));
    EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "HAPPY", "Speech", "woitn"}));
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.scores.language[0].tag, "en");
    // Another manager over the same models keeps its own ids.
    SenseVoiceManager chinese(set, 0, 15);
    EXPECT_EQ(chinese.transcribeDetailed(frames(4, 20)).tags,
              (std::vector<std::string>{"zh", "HAPPY", "Speech", "withitn"}));
}

// The probe words used here fit 140 plus the frame count divided by 100 in whole numbers: 128
// gives w141, 200 w142, 400 w144, 1024 w150 and 1800 w158. They show the padded length, which the
// audio's own words could not.
TEST_F(SenseVoiceManagerTest, EncoderFrameCountsPickThePaddingAndCutLongAudio) {
    // The text names the frame count the encoder ran: "w142" for 200, "w144" for 400.
    auto enumerated = manager({.frameCounts = {200, 400}, .bucketProbe = true});
    EXPECT_EQ(enumerated->encoderFrameCounts(), (std::vector<int>{200, 400}));
    // 150 and 200 frames both run at 200, an exact fit included; 201 is one too many and moves up
    // to 400.
    EXPECT_EQ(enumerated->transcribe(frames(150, 16)), "w142");
    EXPECT_EQ(enumerated->transcribe(frames(200, 16)), "w142");
    EXPECT_EQ(enumerated->transcribe(frames(201, 16)), "w144");
    // Moving up to a larger count is no reason to warn. The 500 frames that follow are the first
    // that have to be cut.
    EXPECT_EQ(logs.count("Audio exceeds max length"), 0u);
    EXPECT_EQ(enumerated->transcribe(frames(500, 16)), "w144");
    EXPECT_EQ(logs.count(
                  "WARN SenseVoiceManager: Audio exceeds max length; truncating 500 \xE2\x86\x92 400 frames"),
              1u);

    // Only the first 400 frames are read: the silent tail after them changes nothing, while frames
    // before the cut still count.
    auto rowWise = manager({.frameCounts = {200, 400}});
    // Frame 400, the last one read, is the single frame at row 9 and gives w49. A cut one frame
    // early would lose it, and a late one would let in row 30 and add w70.
    EXPECT_EQ(rowWise->transcribe(
                  ts::levelAudio({{399 * 160, 0.0f}, {160, ts::level(9)}, {101 * 160, ts::level(30)}})),
              "w49");

    // A ranged input falls back to the default counts: 100 frames are padded to 128, 600 to 1024,
    // and 2000 are cut to 1800, the largest.
    auto ranged = manager({.speechInput = ts::SpeechInput::range, .bucketProbe = true});
    EXPECT_EQ(ranged->transcribe(frames(100, 16)), "w141");
    EXPECT_EQ(ranged->transcribe(frames(600, 16)), "w150");
    EXPECT_EQ(ranged->transcribe(frames(2000, 16)), "w158");
    EXPECT_EQ(
        logs.count(
            "WARN SenseVoiceManager: Audio exceeds max length; truncating 2000 \xE2\x86\x92 1800 frames"),
        1u);
}

// The first logit frames hold language, emotion and event in that order. With two frames there is
// no event to score, and then all three score lists stay empty, although the tags that are there
// are still decoded.
TEST_F(SenseVoiceManagerTest, FewerThanThreeLogitFramesGiveNoScores) {
    auto sensevoice = manager({.outputFrames = 2});
    const auto result = sensevoice->transcribeDetailed(frames(10, 16));
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.tags, (std::vector<std::string>{"zh", "HAPPY"}));
    EXPECT_EQ(result.language, "zh");
    EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
    EXPECT_FALSE(result.emotion());
    EXPECT_FALSE(result.event());

    // The smallest output with scores: the third frame supplies the event. The text normalisation
    // tag would be the fourth frame and is therefore missing from the tags.
    auto three = manager({.outputFrames = 3});
    const auto scored = three->transcribeDetailed(frames(10, 16));
    EXPECT_EQ(scored.tags, (std::vector<std::string>{"zh", "HAPPY", "Speech"}));
    EXPECT_EQ(scored.scores.event.size(), 11u);
}

TEST_F(SenseVoiceManagerTest, EmptyAudioRunsNoModel) {
    auto sensevoice = manager();
    const auto result = sensevoice->transcribeDetailed(std::vector<float>{});
    EXPECT_EQ(result, SenseVoiceTranscription{});
    EXPECT_EQ(sensevoice->transcribe(std::vector<float>{}), "");
    // Both calls return before the preprocessor is started, so neither counter moves.
    EXPECT_EQ(sensevoice->predictionCounts(), (Counts{0, 0}));
    // Under 160 samples this preprocessor cannot make a frame: its error comes through unchanged.
    EXPECT_THROW(sensevoice->transcribeDetailed(std::vector<float>(100, 0.5f)),
                 platform::coreml::MLModelError);
    // One frame: the query frames and the frame's word.
    EXPECT_EQ(sensevoice->transcribeDetailed(frames(1, 16)).tags,
              (std::vector<std::string>{"zh", "HAPPY", "Speech", "withitn"}));
    // The call with 100 samples counted a preprocessor start before it failed and never reached
    // the encoder; the one-frame call added one to each. That makes 2 and 1.
    EXPECT_EQ(sensevoice->predictionCounts(), (Counts{2, 1}));
}

TEST_F(SenseVoiceManagerTest, HalfPrecisionOutputsDecodeAlike) {
    // Holds repeats and a blank: 16, 16, 0, 20, 20, 20, 9 reduces to 16, 20, 9, which reads w56
    // w60 w49.
    const auto audio = rows({16, 16, 0, 20, 20, 20, 9});
    const auto reference = manager()->transcribeDetailed(audio);
    EXPECT_EQ(reference.text, "w56 w60 w49");
    // One option at a time, so that half precision features and half precision logits are each
    // tested with the other output left as it is by default.
    for (const auto& options :
         {ts::ModelSetOptions{.fp16Features = true}, ts::ModelSetOptions{.fp16Logits = true}}) {
        const auto result = manager(options)->transcribeDetailed(audio);
        EXPECT_EQ(result.text, reference.text);
        EXPECT_EQ(result.tags, reference.tags);
        ASSERT_EQ(result.scores.emotion.size(), 9u);
        // Half precision rounds the logits; the order and the shape of the lists stay.
        EXPECT_NEAR(result.scores.emotion[0].probability, reference.scores.emotion[0].probability, 1e-3);
    }
}

TEST_F(SenseVoiceManagerTest, MissingAndMisfitOutputsNameTheModelAndTheOutput) {
    const std::string p = "ASR processing failed: SenseVoice ";
    struct Case {
        ts::ModelSetOptions options;
        std::string message;
    };
    // Ten frames should give features of [1, 10, 560]. They are padded to 128 for the encoder,
    // whose output also has the four query frames in front, hence 132 by 160 pieces in the last
    // message.
    const Case cases[] = {
        {{.missingOutput = "features"}, p + "preprocessor produced no `features`"},
        {{.missingOutput = "ctc_logits"}, p + "encoder produced no `ctc_logits`"},
        {{.misfit = ts::Misfit::featuresRank2},
         p + "preprocessor output `features` has shape [10, 560]; [1, frames, 560] is needed"},
        {{.misfit = ts::Misfit::featuresNarrow},
         p + "preprocessor output `features` has shape [1, 10, 100]; [1, frames, 560] is needed"},
        {{.misfit = ts::Misfit::logitsRank2},
         p + "encoder output `ctc_logits` has shape [132, 160]; [1, frames, vocabulary] is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto sensevoice = manager(c.options);
        // EXPECT_THROW would check only the type, and here the whole message matters. ADD_FAILURE
        // covers a call that returns normally.
        try {
            sensevoice->transcribeDetailed(frames(10, 16));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The plain form has to pass the error on and not turn it into an empty text.
        EXPECT_THROW(sensevoice->transcribe(frames(10, 16)), ASRError);
    }
}

TEST_F(SenseVoiceManagerTest, AudioFilesAreConvertedFirst) {
    auto sensevoice = manager();
    const auto audio = rows({16, 16, 0, 20});
    const fs::path file = tmp / "speech.wav";
    // Both channels carry the same samples, so the mix to mono keeps the levels and the words stay
    // predictable.
    testing::writeAudioFile(file, testing::interleave({audio, audio}), 16000, 2,
                            platform::avfoundation::AVAudioFile::FileType::wav,
                            platform::avfoundation::AVAudioFile::SampleFormat::float32);
    EXPECT_EQ(sensevoice->transcribe(file), "w56 w60");
    EXPECT_ANY_THROW(sensevoice->transcribe(tmp / "missing.wav"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is opened for reading.
    std::ofstream(tmp / "broken.wav") << "not audio";
    EXPECT_ANY_THROW(sensevoice->transcribe(tmp / "broken.wav"));
    // Only the good file got as far as the models; the missing and the broken one failed before a
    // prediction was started.
    EXPECT_EQ(sensevoice->predictionCounts(), (Counts{1, 1}));
}

}  // namespace
}  // namespace aurelon
